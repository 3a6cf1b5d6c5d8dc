// The attitude view: the board as a flat box, nose along its x axis, turned by the
// quaternion into the world frame (z up).

import { show } from "./dom.js";
import { COLORS } from "./colors.js";
import { View3D } from "./view3d.js";

const ATTITUDE_SECONDS = 1 / 30;
// Corners and faces of a box: half sizes along x, y, z.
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

function tiltText(state) {
  const tilt = state.series.get("tilt"); // at the finest resolution
  const v = tilt ? tilt[0].last() : null;
  return v === null ? "–" : `${v.toFixed(1)}°`;
}

// The view in `host`, a record for the scheduler; `corners` are the turned corners last
// drawn (null while the attitude is not valid).
export function createAttitude(host, state, sight) {
  const record = {
    kind: "attitude", period: ATTITUDE_SECONDS, dirty: true, drawn: -Infinity, notesTime: true, corners: null,
    visible: () => sight.has(host),
    draw: () => draw(record, view, state),
  };
  const view = new View3D(host, { extent: 1.5, azimuth: -45, elevation: 24,
    onTurn: () => { record.dirty = true; record.drawn = -Infinity; } });
  sight.observe(host);
  return record;
}

function draw(record, view, state) {
  view.clear();
  for (const [name, end] of WORLD_AXES) {
    view.line([end.map((c) => -c), end], "#c3c9d3", 1);
    view.label(end.map((c) => c * 1.08), name, "#5b6575");
  }
  // Until the first packet the board is shown level.
  const q = state.quaternion === null ? [1, 0, 0, 0] : unit(state.quaternion);
  if (!q) { record.corners = null; show("attitude-text", "no valid attitude"); return; }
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
  record.corners = corners;
  if (state.quaternion === null) return;
  const [w, x, y, z] = q;
  show("attitude-text", `q = (${w.toFixed(3)}, ${x.toFixed(3)}, ${y.toFixed(3)}, ${z.toFixed(3)}), tilt ${tiltText(state)}`);
}
