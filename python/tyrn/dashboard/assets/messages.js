// What the server's messages do: they only fill the state and mark views dirty; drawing is
// the scheduler's. Messages arrive at most 60 times a second.

import { show } from "./dom.js";
import { HISTORY_SECONDS, SPHERE_POINTS, forgetSeries } from "./state.js";
import { applyState } from "./panels.js";

// A handler of the server's messages; `views` are {plots, attitude, sphere, health, flight}.
export function createMessages(state, views) {
  function onHello(m) {
    forgetSeries(state); // the backlog that follows starts again
    state.series.clear(); // and the plots' series are made anew, one for each of the windows
    state.windows = m.windows;
    views.plots.build(m.plots);
    views.sphere.build(m.regions.bands, m.regions.sectors);
    state.lastSeq = null;
  }

  function onFrame(m) {
    if (state.lastSeq !== null && m.seq > state.lastSeq + 1) {
      state.lost += m.seq - state.lastSeq - 1;
      show("health-lost", String(state.lost));
    }
    state.lastSeq = m.seq;
    if (m.series) takeSeries(m.series);
    if (m.attitude) { state.quaternion = m.attitude; views.attitude.dirty = true; }
    if (m.mag) {
      const live = state.live;
      live.points.push(...m.mag);
      if (live.points.length > SPHERE_POINTS) live.points.splice(0, live.points.length - SPHERE_POINTS);
      if (!state.calibrationView) views.sphere.dirty = true;
    }
    if (m.coverage) {
      state.live.covered = m.coverage.regions;
      state.live.share = m.coverage.share;
      views.sphere.dirty = true;
    }
    if (m.health) { state.health = m.health; views.health.dirty = true; }
  }

  // `levels`: for each of the windows, the new points of each series by key.
  function takeSeries(levels) {
    // The finest resolution is the newest: a coarser run goes out only once it is over.
    let first = Infinity, last = -Infinity;
    for (const [ts] of Object.values(levels[0] || {})) {
      if (ts.length) { first = Math.min(first, ts[0]); last = Math.max(last, ts[ts.length - 1]); }
    }
    if (!Number.isFinite(first)) return;
    if (first < state.latest - 1) forgetSeries(state); // the board's clock started again: a reboot
    levels.forEach((incoming, level) => {
      for (const [key, [ts, vs]] of Object.entries(incoming)) state.series.get(key)?.[level]?.append(ts, vs);
    });
    state.latest = Math.max(state.latest, last);
    // Bounded even while paused: a pause longer than the history loses its oldest view.
    for (const series of state.series.values()) for (const s of series) s.trim(state.latest - HISTORY_SECONDS);
    if (!state.paused) views.plots.markAll();
  }

  function takeFlight(flight) {
    state.flight = flight;
    views.flight.dirty = true;
    views.plots.markAll(); // paused or not: the marks are news
  }

  return (m) => {
    if (m.type === "hello") onHello(m);
    if (m.state) applyState(m.state, state, views.sphere);
    if (m.state && "flight" in m.state) takeFlight(m.state.flight);
    if (m.type === "backlog") for (const part of m.series) takeSeries(part);
    if (m.type === "frame") onFrame(m);
  };
}
