// Draws the report's charts from the data the page carries; nothing is fetched.
"use strict";
(function () {
  const data = JSON.parse(document.getElementById("report-data").textContent);
  const PHASE_COLOURS = {
    pad: "rgba(120,120,120,0.10)", boost: "rgba(230,80,40,0.16)", coast: "rgba(240,180,40,0.16)",
    descent: "rgba(40,120,230,0.14)", landed: "rgba(60,160,80,0.12)",
  };
  const LINE = ["#1f5fbf", "#d0422a", "#2a9d4b", "#8a3fbf", "#c08a00", "#0f8f8f"];
  const flights = data.summary.flights;
  const shifts = data.charts.flight_shifts;
  const restarts = data.charts.restarts;
  const TIME_LABEL = restarts ? `board time (s), run on across ${restarts} restart(s) of the board's clock` : "board time (s)";

  // Phase bands behind the lines, and a labelled line at each event.
  function marks(u) {
    const ctx = u.ctx, top = u.bbox.top, height = u.bbox.height;
    ctx.save();
    ctx.beginPath();
    ctx.rect(u.bbox.left, top, u.bbox.width, height);
    ctx.clip();
    flights.forEach((flight, f) => {
      for (const phase of flight.phases) {
        const a = u.valToPos(phase.start_seconds + shifts[f], "x", true);
        const b = u.valToPos(phase.end_seconds + shifts[f], "x", true);
        ctx.fillStyle = PHASE_COLOURS[phase.name] || "transparent";
        ctx.fillRect(a, top, b - a, height);
      }
      ctx.strokeStyle = "#444";
      ctx.fillStyle = "#222";
      ctx.font = `${10 * devicePixelRatio}px sans-serif`;
      ctx.setLineDash([4, 3]);
      // Labels on alternate rows, so events close together (apogee, deployment) stay legible.
      Object.entries(flight.events).forEach(([name, time], i) => {
        if (time === null) return;
        const x = u.valToPos(time + shifts[f], "x", true);
        ctx.beginPath();
        ctx.moveTo(x, top);
        ctx.lineTo(x, top + height);
        ctx.stroke();
        ctx.fillText(name, x + 3, top + (12 + 12 * (i % 2)) * devicePixelRatio);
      });
    });
    ctx.restore();
  }

  function width() {
    return Math.max(400, document.getElementById("charts").clientWidth - 10);
  }

  function chart(title, unit, tables, labels, options, xName) {
    const holder = document.createElement("div");
    holder.className = "chart";
    document.getElementById("charts").appendChild(holder);
    const joined = tables.length > 1 ? uPlot.join(tables) : tables[0];
    const series = [{ label: xName || "time (s)" }].concat(labels.map((label, i) => ({
      label, stroke: LINE[i % LINE.length], width: 1.2, spanGaps: false,
    })));
    const opts = Object.assign({
      title, width: width(), height: 230, series,
      scales: { x: { time: false } },
      axes: [{ label: TIME_LABEL }, { label: unit }],
      hooks: { drawClear: [marks] },
    }, options || {});
    return new uPlot(opts, joined, holder);
  }

  const series = data.charts.series;
  const withSim = (name) => series["sim_" + name] ? [series[name], series["sim_" + name]] : [series[name]];
  const labels = (name, what) => series["sim_" + name] ? [what, "simulated"] : [what];
  chart("Altitude", "m", withSim("altitude"), labels("altitude", "altitude"));
  chart("Vertical velocity", "m/s", withSim("velocity"), labels("velocity", "vertical velocity"));
  chart("Vertical acceleration (gravity excluded)", "m/s²", withSim("acceleration"), labels("acceleration", "acceleration"));
  chart("Magnetic field strength", "µT", [series.magnetic], ["|B|"]);
  chart("Link: interval between packets", "ms", [series.interval], ["interval"]);
  const spectra = data.charts.spectra;
  if (spectra.length) {
    chart("Acceleration spectrum (Welch PSD)", "(m/s²)²/Hz", spectra.map((s) => s.points),
      spectra.map((s) => s.label), {
        scales: { x: { time: false, distr: 3 }, y: { distr: 3 } },
        axes: [{ label: "frequency (Hz)" }, {
          label: "(m/s²)²/Hz", size: 70, values: (u, ticks) => ticks.map((v) => (v == null ? "" : v.toExponential(0))),
        }],
        hooks: {},
      }, "frequency (Hz)");
  }
  document.body.dataset.drawn = "yes";
})();
