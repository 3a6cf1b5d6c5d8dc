// The time plots, drawn with uPlot (loaded as a classic script before the modules: it
// defines the global `uPlot`).

import { Series } from "./series.js";
import { COLORS } from "./colors.js";
import { resolution, viewEnd } from "./state.js";
import { drawEventMarks } from "./flight.js";

const PLOT_SECONDS = 0.1; // a time plot is redrawn at most this often
const AXIS_FONT = "11px system-ui, sans-serif";
// Ticks on steps of 1, 2 or 5 times a power of ten, each labelled with the digits its step
// needs: uPlot's own labels stop at three decimals, so a step of 0.0025 read "0.003".
const TICK_STEPS = [];
for (let e = -9; e <= 12; e++) for (const m of [1, 2, 5]) TICK_STEPS.push(m * 10 ** e);
const tickLabels = (chart, splits, axis, space, step) =>
  splits.map((v) => v.toFixed(Math.max(0, Math.ceil(-Math.log10(step) - 1e-9))));
const AXIS = { font: AXIS_FONT, labelFont: AXIS_FONT, stroke: "#5b6575", incrs: TICK_STEPS, values: tickLabels,
  grid: { stroke: "#eceff3", width: 1 }, ticks: { stroke: "#d8dde5", width: 1 } };

// The plots of the server's layout in `host`, each a view for the scheduler. `noteDraw`
// hears how long each redraw took.
export function createPlots(host, state, sight, noteDraw) {
  let plots = [];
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

  function build(layout) {
    for (const plot of plots) plot.chart.destroy();
    host.textContent = "";
    plots = layout.map((entry) => {
      const div = document.createElement("div");
      div.className = "plot";
      div.id = "plot-" + entry.key;
      host.appendChild(div);
      sight.observe(div);
      for (const s of entry.series) {
        if (!state.series.has(s.key)) state.series.set(s.key, state.windows.map(() => new Series()));
      }
      const plot = createPlot(entry, div, state, sight, noteDraw);
      sizes.observe(div);
      return plot;
    });
  }

  return {
    build,
    views: () => plots,
    charts: () => Object.fromEntries(plots.map((p) => [p.key, p.chart])),
    eventMarks: () => Object.fromEntries(plots.map((p) => [p.key, p.marks])),
    markAll: () => { for (const plot of plots) plot.dirty = true; },
  };
}

function createPlot(entry, div, state, sight, noteDraw) {
  const plot = {
    ...entry, div, kind: "plot", period: PLOT_SECONDS, dirty: true, drawn: -Infinity,
    yRange: null, preparing: null, rendering: 0, renderBegun: 0, marks: [],
    visible: () => sight.has(div) && Number.isFinite(viewEnd(state)),
    // uPlot draws at the end of the task that changed the chart. So the redraw's time is
    // noted when it has drawn, and the scheduler counts on it taking as long as the last one.
    draw: () => {
      const begun = performance.now();
      const end = viewEnd(state);
      plot.chart.batch(() => {
        plot.chart.setData(chartData(plot, state, end - state.windowSeconds, end), false);
        plot.chart.setScale("x", { min: end - state.windowSeconds, max: end });
      });
      plot.preparing = performance.now() - begun;
      return plot.rendering;
    },
  };
  const hooks = {
    drawClear: [() => { plot.renderBegun = performance.now(); }],
    draw: [(chart) => { plot.marks = drawEventMarks(chart, state); }, () => {
      plot.rendering = performance.now() - plot.renderBegun;
      if (plot.preparing !== null) noteDraw("plot", plot.preparing + plot.rendering);
      plot.preparing = null;
    }],
  };
  plot.chart = new uPlot(chartOptions(plot, hooks), chartData(plot, state, -Infinity, Infinity), div);
  return plot;
}

function chartOptions(plot, hooks) {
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
    hooks,
    series: [
      { label: "board time (s)" },
      ...plot.series.map((s, i) => ({ label: s.label, stroke: COLORS[i], width: 1.5, points: { show: false } })),
    ],
  };
}

// The plot's series over [from, to], joined on one time axis as uPlot draws them: a series
// has no value (undefined) at another's times, and the line runs on across those; a null is
// a gap in the board's own values.
function chartData(plot, state, from, to) {
  const level = resolution(state);
  const tables = plot.series.map((s) => state.series.get(s.key)[level].slice(from, to));
  return tables.length === 1 ? tables[0] : uPlot.join(tables);
}

// The y range kept while the drawn values fit it and fill at least a third of it, so the
// axis does not relabel on every redraw; else a new one on round steps. It spans at least
// the plot's min_span, so that a quiet sensor's noise is not blown up.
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
