// One scheduler for every view. A view is a record {kind, period, dirty, drawn, visible(),
// draw(now)}: it is due when it is dirty, in sight, and `period` seconds have passed since
// it was last drawn. Each animation frame draws the due views, the one that waited longest
// first, until the frame's budget is spent; the others wait for the next frame.
//
// draw() returns what the view will still spend drawing once it returns (a chart that draws
// at the end of the task), or nothing. A record with `notesTime` has its draw's time noted
// here; the others note their own.

const FRAME_BUDGET_MS = 6; // a frame draws no further view after this much
// Animation frames come a display frame apart, give or take a little: a view due within a
// quarter of a frame is drawn in this one, or 1/30 s would often stretch to three frames.
const SLACK_SECONDS = 1 / 240;

// Draws `views()` (the records of the moment) on every animation frame from now on.
export function runScheduler(views, noteDraw) {
  function animate(ms) {
    requestAnimationFrame(animate);
    const now = ms / 1000;
    const due = views().filter((view) => view.dirty && now - view.drawn >= view.period - SLACK_SECONDS && view.visible());
    due.sort((a, b) => a.drawn - b.drawn);
    let spent = 0;
    for (const view of due) {
      if (spent > FRAME_BUDGET_MS) break;
      const begun = performance.now();
      view.drawn = now;
      view.dirty = false;
      const later = view.draw(now) || 0;
      const took = performance.now() - begun;
      spent += took + later;
      if (view.notesTime) noteDraw(view.kind, took);
    }
  }
  requestAnimationFrame(animate);
}

// How long the recent redraws of each kind took (ms), for whoever measures the page.
export function createDrawTimes() {
  const times = { plot: [], attitude: [], sphere: [] };
  const note = (kind, ms) => {
    const list = times[kind];
    list.push(ms);
    if (list.length > 600) list.shift();
  };
  return { times, note };
}
