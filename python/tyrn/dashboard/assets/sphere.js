// The magnetometer sphere: the readings' directions on a sphere cut into the regions of the
// server's coverage figure, `bands` equal steps of z, each cut into `sectors` equal steps of
// longitude measured from -180 degrees; the covered regions shaded.

import { show } from "./dom.js";
import { View3D } from "./view3d.js";

const SPHERE_SECONDS = 0.25;
const SPHERE_STEPS = 4; // each edge of a region of the sphere is drawn in 4 straight steps

// The view in `host`, a record for the scheduler; it draws once `build` gave it its regions.
export function createSphere(host, state, sight) {
  let outlines = null;
  const record = {
    kind: "sphere", period: SPHERE_SECONDS, dirty: false, drawn: -Infinity, notesTime: true,
    visible: () => outlines !== null && sight.has(host),
    draw: () => draw(view, outlines, state),
    build: (bands, sectors) => { outlines = regionOutlines(bands, sectors); record.dirty = true; },
  };
  const view = new View3D(host, { extent: 1.2, azimuth: -60, elevation: 20,
    onTurn: () => { record.dirty = true; record.drawn = -Infinity; } });
  sight.observe(host);
  return record;
}

function regionOutlines(bands, sectors) {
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
  return outlines;
}

function draw(view, outlines, state) {
  const shown = state.calibrationView || state.live;
  const near = [], far = [];
  for (const p of shown.points) {
    if (p.some((c) => c === null)) continue;
    const n = Math.hypot(...p);
    if (n === 0) continue;
    const direction = p.map((c) => 1.01 * c / n);
    (view.facing(direction) >= 0 ? near : far).push(direction);
  }
  const covered = new Set(shown.covered);
  view.clear();
  // Readings behind the sphere show through its shading, fainter than those in front.
  view.dots(far, "#8a93a3", 2);
  view.faces(outlines.map((outline) => ({
    points: outline.points, alpha: 0.55, fill: covered.has(outline.region) ? "#2ca02c" : "#d8dde5" })));
  view.dots(near, "#1d2430", 2.5);
  show("coverage", shown.share === null ? "–" : `${Math.round(shown.share * 100)}%`);
  show("sphere-source", state.calibrationView ? state.calibrationView.label : "Recent readings (about the origin)");
}
