// The dashboard's page: telemetry from the server's WebSocket, drawn with uPlot (the time
// plots) and on canvases of our own (the 3D views, see view3d.js).
//
// Messages arrive at most 60 times a second; they only fill buffers. Drawing happens in
// requestAnimationFrame, within a budget per frame, and only for views in sight.
"use strict";

(() => {
  const TOKEN = document.querySelector('meta[name="tyrn-token"]').content;
  const HISTORY_SECONDS = 300; // the longest window one can choose
  const MAX_DRAWN_POINTS = 600; // per series: the lowest and highest of 300 runs across the plot
  const PLOT_SECONDS = 0.1; // a time plot is redrawn at most this often
  const ATTITUDE_SECONDS = 1 / 30;
  const SPHERE_SECONDS = 0.25;
  // The link's figures are read, not watched: shown 4 times a second, they spare the page a
  // layout and paint in every frame.
  const HEALTH_SECONDS = 0.25;
  const FRAME_BUDGET_MS = 6; // a frame draws no further view after this much
  // Animation frames come a display frame apart, give or take a little: a view due within a
  // quarter of a frame is drawn in this one, or 1/30 s would often stretch to three frames.
  const SLACK_SECONDS = 1 / 240;
  const SPHERE_POINTS = 800;
  const SPHERE_STEPS = 4; // each edge of a region of the sphere is drawn in 4 straight steps
  const RECONNECT_MS = 1000;
  const COLORS = ["#1f77b4", "#d62728", "#2ca02c"];

  const $ = (id) => document.getElementById(id);
  // Sets an element's text; the same text again is left alone, as setting it would still
  // cost the page a layout.
  const show = (id, text) => { const element = $(id); if (element.textContent !== text) element.textContent = text; };
  // Views scrolled out of sight are not redrawn until they come back.
  const onScreen = new Set();
  const sight = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (entry.isIntersecting) onScreen.add(entry.target);
      else onScreen.delete(entry.target);
    }
  });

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
  // Ticks on steps of 1, 2 or 5 times a power of ten, each labelled with the digits its step
  // needs: uPlot's own labels stop at three decimals, so a step of 0.0025 read "0.003".
  const TICK_STEPS = [];
  for (let e = -9; e <= 12; e++) for (const m of [1, 2, 5]) TICK_STEPS.push(m * 10 ** e);
  const tickLabels = (chart, splits, axis, space, step) =>
    splits.map((v) => v.toFixed(Math.max(0, Math.ceil(-Math.log10(step) - 1e-9))));
  const AXIS = { font: AXIS_FONT, labelFont: AXIS_FONT, stroke: "#5b6575", incrs: TICK_STEPS, values: tickLabels,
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
      const entry = { ...plot, div, drawn: -Infinity, dirty: true, yRange: null, preparing: null, rendering: 0 };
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
      // The legend reads the values under the cursor.
      legend: { show: true },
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
      hooks: {
        drawClear: [() => { plot.renderBegun = performance.now(); }],
        draw: [() => {
          plot.rendering = performance.now() - plot.renderBegun;
          if (plot.preparing !== null) noteDraw("plot", plot.preparing + plot.rendering);
          plot.preparing = null;
        }],
      },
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

  // uPlot draws at the end of the task that changed the chart. So the redraw's time is noted
  // when it has drawn, and the scheduler counts on it taking as long as the last one.
  function drawPlot(plot, now) {
    const begun = performance.now();
    plot.drawn = now;
    plot.dirty = false;
    const end = viewEnd();
    plot.chart.batch(() => {
      plot.chart.setData(chartData(plot, end - windowSeconds, end), false);
      plot.chart.setScale("x", { min: end - windowSeconds, max: end });
    });
    plot.preparing = performance.now() - begun;
    return plot.rendering;
  }

  // -- attitude ------------------------------------------------------------------------

  // The board as a flat box, nose along its x axis, turned by the quaternion into the world
  // frame (z up). Corners and faces of a box: half sizes along x, y, z.
  const HALF = [0.9, 0.5, 0.1];
  const CORNERS = []; // corner index = 4*(x>0) + 2*(y>0) + (z>0)
  for (const sx of [-1, 1]) for (const sy of [-1, 1]) for (const sz of [-1, 1]) {
    CORNERS.push([sx * HALF[0], sy * HALF[1], sz * HALF[2]]);
  }
  const BOX_FACES = [ // corners around each face, and its outward normal in the board's frame
    [[0, 1, 3, 2], [-1, 0, 0]], [[4, 6, 7, 5], [1, 0, 0]],
    [[0, 4, 5, 1], [0, -1, 0]], [[2, 3, 7, 6], [0, 1, 0]],
    [[0, 2, 6, 4], [0, 0, -1]], [[1, 5, 7, 3], [0, 0, 1]],
  ];
  const NOSE = [1.3, 0, 0], UP = [0, 0, 0.8], ORIGIN = [0, 0, 0];
  const WORLD_AXES = [["x", [1.35, 0, 0]], ["y", [0, 1.35, 0]], ["z (up)", [0, 0, 1.35]]];
  let quaternion = null;
  let attitudeDirty = true;
  let attitudeDrawn = -Infinity;
  let drawnCorners = null; // the turned corners last drawn
  const attitudeView = new View3D($("attitude"), { extent: 1.5, azimuth: -45, elevation: 24,
    onTurn: () => { attitudeDirty = true; attitudeDrawn = -Infinity; } });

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

  function drawAttitude(now) {
    attitudeDrawn = now;
    attitudeDirty = false;
    const view = attitudeView;
    view.clear();
    for (const [name, end] of WORLD_AXES) {
      view.line([end.map((c) => -c), end], "#c3c9d3", 1);
      view.label(end.map((c) => c * 1.08), name, "#5b6575");
    }
    // Until the first packet the board is shown level.
    const q = quaternion === null ? [1, 0, 0, 0] : unit(quaternion);
    if (!q) { drawnCorners = null; show("attitude-text", "no valid attitude"); return; }
    const corners = CORNERS.map((p) => rotate(q, p));
    // A box is convex: the faces turned to the viewer are all that shows.
    const faces = [];
    for (const [around, normal] of BOX_FACES) {
      const facing = view.facing(rotate(q, normal));
      if (facing > 0) {
        const light = Math.round(38 + 30 * facing);
        faces.push({ points: around.map((i) => corners[i]), fill: `hsl(218, 58%, ${light}%)`, stroke: "#2b4f8f" });
      }
    }
    view.faces(faces);
    view.line([ORIGIN, rotate(q, NOSE)], COLORS[1], 3);
    view.line([ORIGIN, rotate(q, UP)], COLORS[2], 3);
    drawnCorners = corners;
    if (quaternion === null) return;
    const [w, x, y, z] = q;
    show("attitude-text", `q = (${w.toFixed(3)}, ${x.toFixed(3)}, ${y.toFixed(3)}, ${z.toFixed(3)}), tilt ${tiltText()}`);
  }

  function tiltText() {
    const tilt = series.get("tilt");
    const v = tilt && tilt.v.length ? tilt.v[tilt.v.length - 1] : null;
    return v === null ? "–" : `${v.toFixed(1)}°`;
  }

  // -- magnetometer sphere -------------------------------------------------------------

  // The regions are those of the server's coverage figure: `bands` equal steps of z, each
  // cut into `sectors` equal steps of longitude measured from -180 degrees.
  let regions = null; // {bands, sectors, outlines: [{points, region}]}
  let live = { points: [], covered: [], share: null };
  let calibrationView = null; // the calibration's readings while one runs or was judged
  let calibrationRunning = false;
  let sphereFollowsCalibration = true; // until the user goes back to the recent readings
  let sphereDirty = false;
  let sphereDrawn = -Infinity;
  const sphereView = new View3D($("sphere"), { extent: 1.2, azimuth: -60, elevation: 20,
    onTurn: () => { sphereDirty = true; sphereDrawn = -Infinity; } });

  function buildSphere(bands, sectors) {
    const rows = bands * SPHERE_STEPS, cols = sectors * SPHERE_STEPS;
    const vertex = (r, c) => {
      const z = -1 + 2 * r / rows, ring = Math.sqrt(Math.max(0, 1 - z * z));
      const phi = -Math.PI + 2 * Math.PI * c / cols;
      return [ring * Math.cos(phi), ring * Math.sin(phi), z];
    };
    // Each region is one polygon: its four edges, each followed along the sphere in steps.
    const outlines = [];
    for (let band = 0; band < bands; band++) {
      for (let sector = 0; sector < sectors; sector++) {
        const r0 = band * SPHERE_STEPS, r1 = r0 + SPHERE_STEPS, c0 = sector * SPHERE_STEPS, c1 = c0 + SPHERE_STEPS;
        const points = [];
        for (let c = c0; c < c1; c++) points.push(vertex(r0, c));
        for (let r = r0; r < r1; r++) points.push(vertex(r, c1));
        for (let c = c1; c > c0; c--) points.push(vertex(r1, c));
        for (let r = r1; r > r0; r--) points.push(vertex(r, c0));
        outlines.push({ points, region: band * sectors + sector });
      }
    }
    regions = { bands, sectors, outlines };
    sphereDirty = true;
  }

  function drawSphere(now) {
    sphereDrawn = now;
    sphereDirty = false;
    const view = calibrationView || live;
    const near = [], far = [];
    for (const p of view.points) {
      if (p.some((c) => c === null)) continue;
      const n = Math.hypot(...p);
      if (n === 0) continue;
      const direction = p.map((c) => 1.01 * c / n);
      (sphereView.facing(direction) >= 0 ? near : far).push(direction);
    }
    const covered = new Set(view.covered);
    sphereView.clear();
    // Readings behind the sphere show through its shading, fainter than those in front.
    sphereView.dots(far, "#8a93a3", 2);
    sphereView.faces(regions.outlines.map((outline) => ({
      points: outline.points, alpha: 0.55, fill: covered.has(outline.region) ? "#2ca02c" : "#d8dde5" })));
    sphereView.dots(near, "#1d2430", 2.5);
    show("coverage", view.share === null ? "–" : `${Math.round(view.share * 100)}%`);
    show("sphere-source", calibrationView ? calibrationView.label : "Recent readings (about the origin)");
  }

  // -- the scheduler -------------------------------------------------------------------

  let health = null; // the link's newest figures, not shown yet
  let healthShown = -Infinity;
  // Each frame draws the views that are due, the one that waited longest first, until the
  // frame's budget is spent; the others wait for the next frame.
  function animate(ms) {
    requestAnimationFrame(animate);
    const now = ms / 1000;
    const isDue = (drawn, every) => now - drawn >= every - SLACK_SECONDS;
    if (health !== null && isDue(healthShown, HEALTH_SECONDS)) {
      showHealth(health);
      health = null;
      healthShown = now;
    }
    const due = []; // [waited, kind, draw]
    if (Number.isFinite(viewEnd())) {
      for (const plot of plots) {
        if (plot.dirty && onScreen.has(plot.div) && isDue(plot.drawn, PLOT_SECONDS)) due.push([now - plot.drawn, "plot", () => drawPlot(plot, now)]);
      }
    }
    if (attitudeDirty && onScreen.has($("attitude")) && isDue(attitudeDrawn, ATTITUDE_SECONDS)) {
      due.push([now - attitudeDrawn, "attitude", () => drawAttitude(now)]);
    }
    if (sphereDirty && regions && onScreen.has($("sphere")) && isDue(sphereDrawn, SPHERE_SECONDS)) {
      due.push([now - sphereDrawn, "sphere", () => drawSphere(now)]);
    }
    due.sort((a, b) => b[0] - a[0]);
    let spent = 0;
    for (const [, kind, draw] of due) {
      if (spent > FRAME_BUDGET_MS) break;
      const begun = performance.now();
      const later = draw() || 0; // what the view will spend drawing once this callback returns
      const took = performance.now() - begun;
      spent += took + later;
      if (kind !== "plot") noteDraw(kind, took);
    }
  }

  // How long the recent redraws of each kind took (ms), for whoever measures the page.
  const drawTimes = { plot: [], attitude: [], sphere: [] };
  function noteDraw(kind, ms) {
    const times = drawTimes[kind];
    times.push(ms);
    if (times.length > 600) times.shift();
  }
  window.tyrnDrawTimes = drawTimes;
  // What the views hold, for whoever tests the page: the time plots' charts by key, and the
  // attitude view's turned corners.
  window.tyrnCharts = () => Object.fromEntries(plots.map((p) => [p.key, p.chart]));
  window.tyrnAttitudeCorners = () => drawnCorners;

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
      show("health-lost", String(lost));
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
    if (m.health) health = m.health;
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
    show("health-rate", h.rate.toFixed(0));
    show("health-packets", String(h.packets));
    show("health-gaps", h.gaps ? `${h.gaps} (${h.missing} packets)` : "0");
    show("health-longest", h.longest_gap ? `${(h.longest_gap * 1000).toFixed(0)} ms` : "–");
    show("health-restarts", String(h.restarts));
    show("health-silence", h.silence === null ? "no packet yet" : `${h.silence.toFixed(1)} s`);
    $("health-silence").classList.toggle("error", h.silence === null || h.silence > 1);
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

  // A matrix the server writes on one line, "  A = [a, b, c; d, e, f; g, h, i]", shown a row
  // a line with the rows' numbers under each other; any other line as it is.
  function matrixRows(line) {
    const m = /^(\s*\S+ = \[)(.*;.*)\]$/.exec(line);
    if (!m) return [line];
    const rows = m[2].split(";").map((row) => row.trim());
    const indent = " ".repeat(m[1].length);
    return rows.map((row, i) => (i === 0 ? m[1] : indent) + row + (i === rows.length - 1 ? "]" : ";"));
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
    // One block a line: sentences wrap, but an indented line of numbers (the offsets, a
    // matrix's row) is never broken; should one not fit, the box scrolls sideways.
    const lines = (c && c.lines ? c.lines : []).flatMap((line) => (/^\s/.test(line) ? matrixRows(line) : [line]));
    result.replaceChildren(...lines.map((line) => {
      const block = document.createElement("div");
      block.textContent = line;
      if (/^\s/.test(line)) block.className = "numbers";
      return block;
    }));
    result.scrollTop = result.scrollHeight; // the latest lines in view
    result.className = c && c.ok === false ? "log error" : "log";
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

  sight.observe($("attitude"));
  sight.observe($("sphere"));
  connect();
  requestAnimationFrame(animate);
})();
