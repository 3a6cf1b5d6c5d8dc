// The dashboard's page: telemetry from the server's WebSocket, drawn with uPlot (the time
// plots) and plotly.js (the 3D views).
//
// Messages arrive at most 60 times a second; they only fill buffers. Drawing happens in
// requestAnimationFrame. A plotly view costs a good part of a frame, so a frame draws at most
// one of them (whichever has waited longest); the time plots are cheap and share what is
// left of a frame's budget.
"use strict";

(() => {
  const TOKEN = document.querySelector('meta[name="tyrn-token"]').content;
  const HISTORY_SECONDS = 300; // the longest window one can choose
  const MAX_DRAWN_POINTS = 600; // per series: the lowest and highest of 300 runs across the plot
  const PLOT_SECONDS = 0.1; // a time plot is redrawn at most this often
  const FRAME_BUDGET_MS = 6; // time plots drawn in one frame stop after this much
  const ATTITUDE_SECONDS = 0.1;
  const SPHERE_SECONDS = 1;
  const SPHERE_POINTS = 800;
  const SPHERE_STEPS = 3; // each region of the sphere is drawn as 3 x 3 cells
  const RECONNECT_MS = 1000;
  const COLORS = ["#1f77b4", "#d62728", "#2ca02c"];

  const $ = (id) => document.getElementById(id);
  // Views scrolled out of sight are not redrawn until they come back.
  const onScreen = new Set();
  const sight = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (entry.isIntersecting) onScreen.add(entry.target);
      else onScreen.delete(entry.target);
    }
  });
  const config = { displayModeBar: false, responsive: true };

  // -- buffers -------------------------------------------------------------------------

  // One series' samples in time order; values may be null (a gap).
  class Series {
    constructor() { this.clear(); }
    clear() { this.t = []; this.v = []; this.start = 0; }
    append(ts, vs) {
      for (let i = 0; i < ts.length; i++) { this.t.push(ts[i]); this.v.push(vs[i]); }
    }
    trim(before) {
      while (this.start < this.t.length && this.t[this.start] < before) this.start++;
      if (this.start > 4096 && this.start * 2 > this.t.length) {
        this.t = this.t.slice(this.start); this.v = this.v.slice(this.start); this.start = 0;
      }
    }
    // The first index at or after time t.
    find(t) {
      let lo = this.start, hi = this.t.length;
      while (lo < hi) { const mid = (lo + hi) >> 1; if (this.t[mid] < t) lo = mid + 1; else hi = mid; }
      return lo;
    }
    // The samples from time `from` to `to`, at most MAX_DRAWN_POINTS of them: beyond that,
    // the lowest and highest value of each run of samples, so peaks survive.
    window(from, to) {
      const lo = this.find(from), end = this.find(to + 1e-9), n = end - lo;
      if (n <= MAX_DRAWN_POINTS) return [this.t.slice(lo, end), this.v.slice(lo, end)];
      const runs = MAX_DRAWN_POINTS / 2, xs = [], ys = [];
      for (let r = 0; r < runs; r++) {
        const a = lo + Math.floor(r * n / runs), b = lo + Math.floor((r + 1) * n / runs);
        let low = -1, high = -1;
        for (let i = a; i < b; i++) {
          const v = this.v[i];
          if (v === null) continue;
          if (low < 0 || v < this.v[low]) low = i;
          if (high < 0 || v > this.v[high]) high = i;
        }
        if (low < 0) { xs.push(this.t[a]); ys.push(null); continue; }
        for (const i of low === high ? [low] : [Math.min(low, high), Math.max(low, high)]) {
          xs.push(this.t[i]); ys.push(this.v[i]);
        }
      }
      return [xs, ys];
    }
  }

  const series = new Map(); // key -> Series
  let plots = []; // {key, title, unit, series: [{key, label}], div, drawn, dirty, yRange}
  let latest = -Infinity; // the newest board time seen
  let windowSeconds = Number($("window").value);
  let paused = false;
  let pausedAt = -Infinity; // the newest board time when the plots were paused
  const viewEnd = () => (paused ? pausedAt : latest);

  // -- time plots (uPlot) --------------------------------------------------------------

  const AXIS_FONT = "11px system-ui, sans-serif";
  const AXIS = { font: AXIS_FONT, labelFont: AXIS_FONT, stroke: "#5b6575",
    grid: { stroke: "#eceff3", width: 1 }, ticks: { stroke: "#d8dde5", width: 1 } };

  function buildPlots(layout) {
    const host = $("plots");
    for (const plot of plots) plot.chart.destroy();
    host.textContent = "";
    plots = layout.map((plot) => {
      const div = document.createElement("div");
      div.className = "plot";
      div.id = "plot-" + plot.key;
      host.appendChild(div);
      sight.observe(div);
      for (const s of plot.series) if (!series.has(s.key)) series.set(s.key, new Series());
      const entry = { ...plot, div, drawn: -Infinity, dirty: true, yRange: null };
      entry.chart = new uPlot(chartOptions(entry), chartData(entry, -Infinity, Infinity), div);
      sizes.observe(div);
      return entry;
    });
  }

  function chartOptions(plot) {
    return {
      title: plot.title,
      width: 400,
      height: 200, // both set from the plot's box as soon as it is laid out
      legend: { show: plot.series.length > 1 },
      cursor: { points: { show: false } },
      scales: {
        x: { time: false },
        // The y range follows the drawn values, steadied by fitRange.
        y: { range: (chart, low, high) => (plot.yRange = fitRange(plot.yRange, low, high, plot.min_span)) },
      },
      axes: [
        { ...AXIS, label: "board time (s)", labelSize: 16, size: 36 },
        { ...AXIS, label: plot.unit, labelSize: plot.unit ? 16 : 0, size: 52 },
      ],
      series: [
        { label: "board time (s)" },
        ...plot.series.map((s, i) => ({ label: s.label, stroke: COLORS[i], width: 1.5, points: { show: false } })),
      ],
    };
  }

  // The plot's series over [from, to], joined on one time axis as uPlot draws them: a series
  // has no value (undefined) at another's times, and the line runs on across those; a null is
  // a gap in the board's own values.
  function chartData(plot, from, to) {
    const tables = plot.series.map((s) => series.get(s.key).window(from, to));
    return tables.length === 1 ? tables[0] : uPlot.join(tables);
  }

  // Each plot's chart fills its box, less the title and the legend above and below it.
  const sizes = new ResizeObserver((entries) => {
    for (const entry of entries) {
      const plot = plots.find((p) => p.div === entry.target);
      if (!plot) continue;
      const root = plot.chart.root;
      const besides = [".u-title", ".u-legend"].reduce((sum, name) => sum + (root.querySelector(name)?.offsetHeight || 0), 0);
      const box = entry.contentRect;
      plot.chart.setSize({ width: Math.floor(box.width), height: Math.max(80, Math.floor(box.height - besides)) });
    }
  });

  // The y range kept while the drawn values fit it and fill at least a third of it, so
  // the axis does not relabel on every redraw; else a new one on round steps. It spans at
  // least the plot's min_span, so that a quiet sensor's noise is not blown up.
  function fitRange(current, low, high, minSpan) {
    if (low === null || high === null || !Number.isFinite(low) || !Number.isFinite(high)) {
      return current || [-minSpan / 2, minSpan / 2];
    }
    if (high - low < minSpan) {
      const middle = (high + low) / 2;
      low = middle - minSpan / 2;
      high = middle + minSpan / 2;
    }
    if (current && low >= current[0] && high <= current[1] && (high - low) * 3 >= current[1] - current[0]) {
      return current;
    }
    const span = high - low;
    const step = 10 ** Math.floor(Math.log10(span)) / 2;
    return [Math.floor((low - 0.1 * span) / step) * step, Math.ceil((high + 0.1 * span) / step) * step];
  }

  function drawPlot(plot, now) {
    plot.drawn = now;
    plot.dirty = false;
    const end = viewEnd();
    plot.chart.batch(() => {
      plot.chart.setData(chartData(plot, end - windowSeconds, end), false);
      plot.chart.setScale("x", { min: end - windowSeconds, max: end });
    });
  }

  // The time plots' charts by key, for whoever tests or measures the page.
  window.tyrnCharts = () => Object.fromEntries(plots.map((p) => [p.key, p.chart]));

  // -- attitude ------------------------------------------------------------------------

  // The board as a flat box, nose along its x axis, turned by the quaternion into the world
  // frame (z up). Corners and faces of a box: half sizes along x, y, z.
  const HALF = [0.9, 0.5, 0.1];
  const CORNERS = [];
  for (const sx of [-1, 1]) for (const sy of [-1, 1]) for (const sz of [-1, 1]) {
    CORNERS.push([sx * HALF[0], sy * HALF[1], sz * HALF[2]]);
  }
  const FACES = { // corner index = 4*(x>0) + 2*(y>0) + (z>0)
    i: [0, 0, 4, 4, 0, 0, 2, 2, 0, 0, 1, 1],
    j: [1, 3, 5, 7, 1, 5, 3, 7, 2, 6, 3, 7],
    k: [3, 2, 7, 6, 5, 4, 7, 6, 6, 4, 7, 5],
  };
  // The nose (x) and up (z) markers, one line trace broken by a gap.
  const MARKERS = [[0, 0, 0], [1.3, 0, 0], null, [0, 0, 0], [0, 0, 0.8]];
  const MARKER_COLORS = ["#d62728", "#d62728", "#d62728", "#2ca02c", "#2ca02c"];
  let quaternion = null;
  let attitudeDirty = false;
  let attitudeDrawn = -Infinity;

  function rotate(q, v) { // q (w, x, y, z) carries the board's vector v into the world frame
    const [w, x, y, z] = q;
    const tx = 2 * (y * v[2] - z * v[1]), ty = 2 * (z * v[0] - x * v[2]), tz = 2 * (x * v[1] - y * v[0]);
    return [v[0] + w * tx + (y * tz - z * ty), v[1] + w * ty + (z * tx - x * tz), v[2] + w * tz + (x * ty - y * tx)];
  }

  function unit(q) {
    if (!q || q.some((c) => c === null)) return null;
    const n = Math.hypot(...q);
    return n > 1e-6 ? q.map((c) => c / n) : null;
  }

  function columns(points) {
    return [points.map((p) => p[0]), points.map((p) => p[1]), points.map((p) => p[2])];
  }

  function attitudeTraces(q) {
    const turn = (points) => columns(points.map((p) => (p ? rotate(q, p) : [null, null, null])));
    const [bx, by, bz] = turn(CORNERS), [mx, my, mz] = turn(MARKERS);
    return { x: [bx, mx], y: [by, my], z: [bz, mz] };
  }

  function buildAttitude() {
    const t = attitudeTraces([1, 0, 0, 0]);
    const axis = (title) => ({ range: [-1.4, 1.4], title: { text: title }, showspikes: false });
    Plotly.newPlot($("attitude"), [
      { type: "mesh3d", x: t.x[0], y: t.y[0], z: t.z[0], ...FACES, color: "#4a7bd0", opacity: 1,
        flatshading: true, hoverinfo: "skip", name: "board" },
      { type: "scatter3d", mode: "lines", x: t.x[1], y: t.y[1], z: t.z[1], connectgaps: false,
        line: { width: 6, color: MARKER_COLORS }, hoverinfo: "skip", name: "nose (x), up (z)" },
    ], {
      margin: { l: 0, r: 0, t: 0, b: 0 },
      showlegend: false,
      scene: { xaxis: axis("x"), yaxis: axis("y"), zaxis: axis("z (up)"), aspectmode: "cube",
        camera: { eye: { x: 1.4, y: -1.4, z: 0.9 } } },
      uirevision: "attitude",
    }, config);
  }

  function drawAttitude(now) {
    attitudeDrawn = now;
    attitudeDirty = false;
    const q = unit(quaternion);
    if (!q) { $("attitude-text").textContent = "no valid attitude"; return; }
    Plotly.restyle($("attitude"), attitudeTraces(q), [0, 1]);
    const [w, x, y, z] = q;
    $("attitude-text").textContent =
      `q = (${w.toFixed(3)}, ${x.toFixed(3)}, ${y.toFixed(3)}, ${z.toFixed(3)}), tilt ${tiltText()}`;
  }

  function tiltText() {
    const tilt = series.get("tilt");
    const v = tilt && tilt.v.length ? tilt.v[tilt.v.length - 1] : null;
    return v === null ? "–" : `${v.toFixed(1)}°`;
  }

  // -- magnetometer sphere -------------------------------------------------------------

  // The regions are those of the server's coverage figure: `bands` equal steps of z, each
  // cut into `sectors` equal steps of longitude measured from -180 degrees.
  let regions = null; // {bands, sectors, faceRegion: [region of each triangle], mesh}
  let live = { points: [], covered: [], share: null };
  let calibrationView = null; // the calibration's readings while one runs or was judged
  let calibrationRunning = false;
  let sphereFollowsCalibration = true; // until the user goes back to the recent readings
  let sphereDirty = false;
  let sphereDrawn = -Infinity;
  let drawnCoverage = "";

  function buildSphere(bands, sectors) {
    const rows = bands * SPHERE_STEPS, cols = sectors * SPHERE_STEPS;
    const x = [], y = [], z = [], i = [], j = [], k = [], faceRegion = [];
    for (let r = 0; r <= rows; r++) {
      const zz = -1 + 2 * r / rows, ring = Math.sqrt(Math.max(0, 1 - zz * zz));
      for (let c = 0; c < cols; c++) {
        const phi = -Math.PI + 2 * Math.PI * c / cols;
        x.push(ring * Math.cos(phi)); y.push(ring * Math.sin(phi)); z.push(zz);
      }
    }
    for (let r = 0; r < rows; r++) {
      for (let c = 0; c < cols; c++) {
        const a = r * cols + c, b = r * cols + (c + 1) % cols, d = a + cols, e = b + cols;
        const region = Math.floor(r / SPHERE_STEPS) * sectors + Math.floor(c / SPHERE_STEPS);
        i.push(a, b); j.push(b, e); k.push(e, d); faceRegion.push(region, region);
      }
    }
    regions = { bands, sectors, faceRegion, mesh: { x, y, z, i, j, k } };
    const axis = { range: [-1.25, 1.25], showticklabels: false, title: { text: "" } };
    Plotly.newPlot($("sphere"), [
      { type: "mesh3d", ...regions.mesh, facecolor: faceColors([]), opacity: 0.55, hoverinfo: "skip",
        flatshading: true },
      { type: "scatter3d", mode: "markers", x: [], y: [], z: [], marker: { size: 2, color: "#1d2430" },
        hoverinfo: "skip" },
    ], {
      margin: { l: 0, r: 0, t: 0, b: 0 },
      showlegend: false,
      scene: { xaxis: axis, yaxis: axis, zaxis: axis, aspectmode: "cube" },
      uirevision: "sphere",
    }, config);
  }

  function faceColors(covered) {
    const set = new Set(covered);
    return regions.faceRegion.map((r) => (set.has(r) ? "#2ca02c" : "#d8dde5"));
  }

  function drawSphere(now) {
    sphereDrawn = now;
    sphereDirty = false;
    const view = calibrationView || live;
    const directions = [];
    for (const p of view.points) {
      if (p.some((c) => c === null)) continue;
      const n = Math.hypot(...p);
      if (n > 0) directions.push(p.map((c) => 1.01 * c / n));
    }
    const [px, py, pz] = columns(directions);
    // The shading changes far less often than the points: it is sent only when it changed.
    const coverage = view.covered.join(",");
    if (coverage === drawnCoverage) {
      Plotly.restyle($("sphere"), { x: [px], y: [py], z: [pz] }, [1]);
    } else {
      drawnCoverage = coverage;
      Plotly.restyle($("sphere"), { facecolor: [faceColors(view.covered)], x: [undefined, px], y: [undefined, py],
        z: [undefined, pz] }, [0, 1]);
    }
    $("coverage").textContent = view.share === null ? "–" : `${Math.round(view.share * 100)}%`;
    $("sphere-source").textContent = calibrationView ? calibrationView.label : "Recent readings (about the origin)";
  }

  // -- the scheduler: one redraw per animation frame -----------------------------------

  function animate(ms) {
    requestAnimationFrame(animate);
    const now = ms / 1000;
    const due = []; // [waited, kind, draw]
    if (Number.isFinite(viewEnd())) {
      for (const plot of plots) {
        if (plot.dirty && onScreen.has(plot.div) && now - plot.drawn >= PLOT_SECONDS) due.push([now - plot.drawn, "plot", () => drawPlot(plot, now)]);
      }
    }
    if (attitudeDirty && onScreen.has($("attitude")) && now - attitudeDrawn >= ATTITUDE_SECONDS) {
      due.push([now - attitudeDrawn, "attitude", () => drawAttitude(now)]);
    }
    if (sphereDirty && regions && onScreen.has($("sphere")) && now - sphereDrawn >= SPHERE_SECONDS) {
      due.push([now - sphereDrawn, "sphere", () => drawSphere(now)]);
    }
    due.sort((a, b) => b[0] - a[0]);
    const started = performance.now();
    let first = true;
    for (const [, kind, draw] of due) {
      // The first view is always drawn; after it, only time plots, while the budget lasts.
      if (!first && (kind !== "plot" || performance.now() - started > FRAME_BUDGET_MS)) continue;
      first = false;
      const begun = performance.now();
      draw();
      const took = drawTimes[kind];
      took.push(performance.now() - begun);
      if (took.length > 600) took.shift();
    }
  }

  // How long the recent redraws of each kind took (ms), for whoever measures the page.
  const drawTimes = { plot: [], attitude: [], sphere: [] };
  window.tyrnDrawTimes = drawTimes;

  // -- messages from the server --------------------------------------------------------

  let lastSeq = null;
  let lost = 0;

  function onHello(m) {
    for (const s of series.values()) s.clear(); // the backlog that follows starts again
    latest = pausedAt = -Infinity;
    buildPlots(m.plots);
    buildSphere(m.regions.bands, m.regions.sectors);
    lastSeq = null;
  }

  function onFrame(m) {
    if (lastSeq !== null && m.seq > lastSeq + 1) {
      lost += m.seq - lastSeq - 1;
      $("health-lost").textContent = String(lost);
    }
    lastSeq = m.seq;
    if (m.series) takeSeries(m.series);
    if (m.attitude) { quaternion = m.attitude; attitudeDirty = true; }
    if (m.mag) {
      live.points.push(...m.mag);
      if (live.points.length > SPHERE_POINTS) live.points.splice(0, live.points.length - SPHERE_POINTS);
      if (!calibrationView) sphereDirty = true;
    }
    if (m.coverage) { live.covered = m.coverage.regions; live.share = m.coverage.share; sphereDirty = true; }
    showHealth(m.health);
  }

  function takeSeries(incoming) {
    let first = Infinity, last = -Infinity;
    for (const [ts] of Object.values(incoming)) {
      if (ts.length) { first = Math.min(first, ts[0]); last = Math.max(last, ts[ts.length - 1]); }
    }
    if (!Number.isFinite(first)) return;
    if (first < latest - 1) { // the board's clock started again: a reboot
      for (const s of series.values()) s.clear();
      latest = pausedAt = -Infinity;
    }
    for (const [key, [ts, vs]] of Object.entries(incoming)) {
      const s = series.get(key);
      if (s) s.append(ts, vs);
    }
    latest = Math.max(latest, last);
    // Bounded even while paused: a pause longer than the history loses its oldest view.
    for (const s of series.values()) s.trim(latest - HISTORY_SECONDS);
    if (!paused) markPlots();
  }

  function showHealth(h) {
    if (!h) return;
    $("health-rate").textContent = h.rate.toFixed(0);
    $("health-packets").textContent = String(h.packets);
    $("health-gaps").textContent = h.gaps ? `${h.gaps} (${h.missing} packets)` : "0";
    $("health-longest").textContent = h.longest_gap ? `${(h.longest_gap * 1000).toFixed(0)} ms` : "–";
    $("health-restarts").textContent = String(h.restarts);
    const silence = $("health-silence");
    silence.textContent = h.silence === null ? "no packet yet" : `${h.silence.toFixed(1)} s`;
    silence.className = h.silence === null || h.silence > 1 ? "error" : "";
  }

  function applyState(s) {
    if (s.link) showLink(s.link);
    if ("device" in s) showDevice(s.device);
    if ("calibration" in s) showCalibration(s.calibration);
    if ("recording" in s) showRecording(s.recording);
  }

  function showLink(link) {
    const badge = $("link-state");
    badge.textContent = link.connected ? `connected to ${link.port}` : `not connected (${link.port})`;
    badge.className = "badge " + (link.connected ? "good" : "bad");
    $("link-error").hidden = !link.error;
    $("link-error").textContent = link.error || "";
  }

  function showDevice(device) {
    const fields = ["name", "id", "firmware", "frequency", "protocol", "port"];
    for (const f of fields) {
      const value = device ? device[f] : null;
      $("device-field-" + f).textContent = value === null || value === undefined ? "–"
        : f === "frequency" ? `${value} Hz` : String(value);
    }
    $("device-name").textContent = device && device.name !== null ? device.name : "…";
    $("device-error").hidden = !(device && device.error);
    $("device-error").textContent = (device && device.error) || "";
  }

  function showCalibration(c) {
    const button = $("calibrate");
    const running = Boolean(c && c.running);
    button.textContent = running ? "Cancel" : "Calibrate";
    button.dataset.running = running ? "1" : "";
    $("calibration-duration").disabled = running;
    $("calibration-progress").textContent = (c && c.progress) || "";
    const result = $("calibration-result");
    result.hidden = !(c && c.lines && c.lines.length);
    result.textContent = c && c.lines ? c.lines.join("\n") : "";
    result.scrollTop = result.scrollHeight; // the latest lines in view
    result.className = c && c.ok === false ? "error" : "";
    if (running && !calibrationRunning) sphereFollowsCalibration = true; // a new run: show it
    calibrationRunning = running;
    const sphere = c && c.sphere && sphereFollowsCalibration ? c.sphere : null;
    calibrationView = sphere ? { label: sphere.label, points: sphere.points, covered: sphere.regions,
      share: sphere.share } : null;
    $("sphere-live").hidden = !calibrationView || running;
    sphereDirty = true;
  }

  function showRecording(r) {
    const button = $("record");
    const running = Boolean(r && r.running);
    button.textContent = running ? "Stop" : "Record";
    button.dataset.running = running ? "1" : "";
    const name = $("recording-name");
    name.disabled = running;
    if (r && r.suggested && !running && !name.dataset.edited) name.value = r.suggested;
    $("recording-status").textContent = (r && r.status) || "Not recording.";
    $("recording-status").className = r && r.error ? "error" : "note";
  }

  // -- the connection ------------------------------------------------------------------

  function connect() {
    const ws = new WebSocket(`ws://${location.host}/ws`);
    ws.onmessage = (event) => {
      const m = JSON.parse(event.data);
      if (m.type === "hello") onHello(m);
      if (m.state) applyState(m.state);
      if (m.type === "backlog") for (const part of m.series) takeSeries(part);
      if (m.type === "frame") onFrame(m);
    };
    ws.onclose = () => {
      const badge = $("link-state");
      badge.textContent = "dashboard not reachable";
      badge.className = "badge bad";
      setTimeout(connect, RECONNECT_MS);
    };
  }

  // -- commands ------------------------------------------------------------------------

  async function command(name, body) {
    try {
      const response = await fetch(`/api/${name}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Tyrn-Token": TOKEN },
        body: JSON.stringify(body || {}),
      });
      const answer = await response.json();
      if (!response.ok) throw new Error(answer.error || `the server answered ${response.status}`);
      $("command-error").hidden = true;
      return answer;
    } catch (error) {
      const toast = $("command-error");
      toast.textContent = error.message;
      toast.hidden = false;
      setTimeout(() => { toast.hidden = true; }, 6000);
      return null;
    }
  }

  function markPlots() { for (const plot of plots) plot.dirty = true; }

  $("window").addEventListener("change", (e) => {
    windowSeconds = Number(e.target.value);
    markPlots();
  });
  $("pause").addEventListener("click", (e) => {
    paused = !paused;
    pausedAt = latest;
    e.target.textContent = paused ? "Resume" : "Pause";
    markPlots();
  });
  $("identify").addEventListener("click", () => command("identify"));
  $("calibrate").addEventListener("click", (e) => {
    if (e.target.dataset.running) command("calibrate-cancel");
    else command("calibrate", { duration: Number($("calibration-duration").value) });
  });
  $("record").addEventListener("click", (e) => {
    if (e.target.dataset.running) command("record-stop");
    else command("record-start", { name: $("recording-name").value });
  });
  $("recording-name").addEventListener("input", (e) => { e.target.dataset.edited = "1"; });
  $("sphere-live").addEventListener("click", () => {
    sphereFollowsCalibration = false;
    calibrationView = null;
    $("sphere-live").hidden = true;
    sphereDirty = true;
  });

  buildAttitude();
  sight.observe($("attitude"));
  sight.observe($("sphere"));
  connect();
  requestAnimationFrame(animate);
})();
