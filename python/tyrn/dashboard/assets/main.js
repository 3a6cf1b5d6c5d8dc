// The dashboard's page: telemetry from the server's WebSocket, drawn with uPlot (the time
// plots) and on canvases of our own (the 3D views, see view3d.js).
//
// Messages only fill the state (state.js); drawing happens in requestAnimationFrame, within a
// budget per frame, and only for views in sight (scheduler.js).

import { createAttitude } from "./attitude.js";
import { createFlight } from "./flight.js";
import { connect, socketUrl } from "./connection.js";
import { wireControls } from "./controls.js";
import { $, watchSight } from "./dom.js";
import { createMessages } from "./messages.js";
import { createHealth, showUnreachable } from "./panels.js";
import { createPlots } from "./plots.js";
import { createDrawTimes, runScheduler } from "./scheduler.js";
import { createSphere } from "./sphere.js";
import { createState } from "./state.js";

const token = document.querySelector('meta[name="tyrn-token"]').content;
const state = createState(Number($("window").value));
const sight = watchSight();
const drawTimes = createDrawTimes();
const views = {
  plots: createPlots($("plots"), state, sight, drawTimes.note),
  attitude: createAttitude($("attitude"), state, sight),
  sphere: createSphere($("sphere"), state, sight),
  health: createHealth(state),
  flight: createFlight(state),
};

// What the views hold, for whoever tests or measures the page: the time plots' charts by
// key, the flight's events each marks, the attitude view's turned corners, and how long the
// recent redraws took.
window.tyrnCharts = views.plots.charts;
window.tyrnEventMarks = views.plots.eventMarks;
window.tyrnAttitudeCorners = () => views.attitude.corners;
window.tyrnDrawTimes = drawTimes.times;

wireControls(token, state, views);
connect(socketUrl(window.location), createMessages(state, views), showUnreachable);
runScheduler(() => [...views.plots.views(), views.attitude, views.sphere, views.health, views.flight], drawTimes.note);
