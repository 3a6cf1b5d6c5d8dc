// The flight's events as the server finds them live: a strip with the phase and the events,
// and the marks on the time plots (a vertical line and its name at each event's board time).

import { $, show } from "./dom.js";

// One colour an event, the same on every plot and in the strip.
const EVENT_COLORS = { liftoff: "#c0392b", burnout: "#d35400", apogee: "#1f5fa8", deployment: "#7d3c98", landing: "#1f8a3b" };
const MARK_FONT = "11px system-ui, sans-serif";

// The strip as a view for the scheduler; the server's `flight` state makes it dirty.
export function createFlight(state) {
  return {
    kind: "flight", period: 0.25, dirty: false, drawn: -Infinity,
    visible: () => true,
    draw: () => showFlight(state.flight),
  };
}

function showFlight(flight) {
  $("flight").hidden = !flight; // the server does not look for events (--no-events)
  show("flight-phase", flight && flight.phase ? flight.phase : "–");
  $("flight-note").hidden = !(flight && flight.note);
  show("flight-note", (flight && flight.note) || "");
  const list = $("flight-events");
  const events = flight ? flight.events : [];
  list.replaceChildren(...events.map((e) => {
    const item = document.createElement("li");
    const name = document.createElement("span");
    name.textContent = e.name;
    name.style.color = EVENT_COLORS[e.name] || "inherit";
    const time = document.createElement("span");
    time.textContent = `${e.time.toFixed(2)} s`;
    item.append(name, time);
    return item;
  }));
  $("flight-none").hidden = events.length > 0;
}

// A uPlot draw hook: each event within the plotted time marked on `chart`. Returns the
// names marked, for whoever tests the page.
export function drawEventMarks(chart, state) {
  const events = state.flight ? state.flight.events : [];
  const { left, top, width, height } = chart.bbox;
  const ctx = chart.ctx;
  const marked = [];
  const labelled = new Map(); // x -> how far down the line its labels already reach
  const px = devicePixelRatio;
  ctx.save();
  ctx.font = MARK_FONT.replace(/^\d+/, (size) => String(Math.round(size * px)));
  ctx.textBaseline = "bottom";
  ctx.textAlign = "left"; // uPlot leaves its axes' alignment behind
  for (const e of events) {
    const x = Math.round(chart.valToPos(e.time, "x", true));
    if (!(x >= left && x <= left + width)) continue;
    const color = EVENT_COLORS[e.name] || "#5b6575";
    ctx.strokeStyle = color;
    ctx.lineWidth = px;
    ctx.setLineDash([4 * px, 3 * px]);
    ctx.beginPath();
    ctx.moveTo(x + 0.5, top);
    ctx.lineTo(x + 0.5, top + height);
    ctx.stroke();
    // Written down the line, so that events a moment apart do not overprint their names.
    const down = labelled.get(x) || 2 * px;
    ctx.fillStyle = color;
    ctx.save();
    ctx.translate(x + 2 * px, top + down);
    ctx.rotate(Math.PI / 2);
    ctx.fillText(e.name, 0, 0);
    ctx.restore();
    labelled.set(x, down + ctx.measureText(e.name).width + 6 * px);
    marked.push(e.name);
  }
  ctx.restore();
  return marked;
}
