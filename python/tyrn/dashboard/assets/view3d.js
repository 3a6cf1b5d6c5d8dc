// A small 3D view drawn on a 2D canvas: an orthographic camera that the mouse turns, and
// the few shapes the dashboard draws (faces back to front, lines, dots, labels).
//
// The page's 3D views hold a box, and a sphere of a hundred faces and some hundred dots. A canvas draws them
// in about a millisecond without WebGL, which a browser without a GPU emulates at tens of
// milliseconds a frame, and some machines lack.

export class View3D {
  // host: the element the canvas fills. extent: world units from the centre to the nearest
  // edge of the view. azimuth, elevation: the camera's direction, in degrees (z is up).
  // onTurn: called when the user turns the view, to have it redrawn.
  constructor(host, { extent, azimuth, elevation, onTurn }) {
    this.canvas = document.createElement("canvas");
    this.canvas.style.width = "100%";
    this.canvas.style.height = "100%";
    this.canvas.style.touchAction = "none";
    this.canvas.title = "Drag to turn the view";
    host.appendChild(this.canvas);
    this.context = this.canvas.getContext("2d");
    this.extent = extent;
    this.onTurn = onTurn;
    this.turnTo(azimuth, elevation);
    this.size = [1, 1];
    new ResizeObserver(([entry]) => {
      const ratio = window.devicePixelRatio || 1;
      const { width, height } = entry.contentRect;
      this.size = [width, height];
      this.canvas.width = Math.max(1, Math.round(width * ratio));
      this.canvas.height = Math.max(1, Math.round(height * ratio));
      this.onTurn();
    }).observe(this.canvas);
    let last = null;
    this.canvas.addEventListener("pointerdown", (e) => {
      last = [e.clientX, e.clientY];
      this.canvas.setPointerCapture(e.pointerId);
    });
    for (const end of ["pointerup", "pointercancel"]) this.canvas.addEventListener(end, () => { last = null; });
    this.canvas.addEventListener("pointermove", (e) => {
      if (!last) return;
      this.turnTo(this.azimuth - (e.clientX - last[0]) * 0.5, this.elevation + (e.clientY - last[1]) * 0.5);
      last = [e.clientX, e.clientY];
      this.onTurn();
    });
  }

  turnTo(azimuth, elevation) {
    this.azimuth = azimuth;
    this.elevation = Math.max(-89, Math.min(89, elevation));
    const a = this.azimuth * Math.PI / 180, e = this.elevation * Math.PI / 180;
    const [ca, sa, ce, se] = [Math.cos(a), Math.sin(a), Math.cos(e), Math.sin(e)];
    this.toEye = [ce * ca, ce * sa, se]; // from the centre towards the viewer
    this.right = [-sa, ca, 0];
    this.up = [-se * ca, -se * sa, ce];
  }

  // A world point's place on the canvas (CSS pixels) and its nearness to the viewer.
  project(p) {
    const dot = (v) => p[0] * v[0] + p[1] * v[1] + p[2] * v[2];
    const [width, height] = this.size;
    const scale = Math.min(width, height) / 2 / this.extent;
    return [width / 2 + scale * dot(this.right), height / 2 - scale * dot(this.up), dot(this.toEye)];
  }

  // How much a surface with this outward normal faces the viewer, from -1 to 1.
  facing(normal) {
    return normal[0] * this.toEye[0] + normal[1] * this.toEye[1] + normal[2] * this.toEye[2];
  }

  clear() {
    const ratio = this.canvas.width / Math.max(1, this.size[0]);
    this.context.setTransform(ratio, 0, 0, ratio, 0, 0);
    this.context.clearRect(0, 0, this.size[0], this.size[1]);
  }

  // Filled polygons, farthest first: [{points, fill, alpha?, stroke?}].
  faces(list) {
    const c = this.context;
    const drawn = list.map((face) => {
      const screen = face.points.map((p) => this.project(p));
      return { face, screen, depth: screen.reduce((sum, s) => sum + s[2], 0) / screen.length };
    });
    drawn.sort((a, b) => a.depth - b.depth);
    for (const { face, screen } of drawn) {
      c.beginPath();
      screen.forEach(([x, y], i) => (i ? c.lineTo(x, y) : c.moveTo(x, y)));
      c.closePath();
      c.globalAlpha = face.alpha ?? 1;
      c.fillStyle = face.fill;
      c.fill();
      if (face.stroke) { c.strokeStyle = face.stroke; c.lineWidth = 0.5; c.stroke(); }
    }
    c.globalAlpha = 1;
  }

  // A polyline; a null among the points breaks it.
  line(points, color, width) {
    const c = this.context;
    c.beginPath();
    let open = false;
    for (const p of points) {
      if (!p) { open = false; continue; }
      const [x, y] = this.project(p);
      if (open) c.lineTo(x, y); else c.moveTo(x, y);
      open = true;
    }
    c.strokeStyle = color;
    c.lineWidth = width;
    c.lineCap = "round";
    c.stroke();
  }

  // Square dots of `size` CSS pixels.
  dots(points, color, size) {
    const c = this.context;
    c.fillStyle = color;
    for (const p of points) {
      const [x, y] = this.project(p);
      c.fillRect(x - size / 2, y - size / 2, size, size);
    }
  }

  label(p, text, color) {
    const [x, y] = this.project(p);
    const c = this.context;
    c.fillStyle = color;
    c.font = "11px system-ui, sans-serif";
    c.textAlign = "center";
    c.textBaseline = "middle";
    c.fillText(text, x, y);
  }
}
