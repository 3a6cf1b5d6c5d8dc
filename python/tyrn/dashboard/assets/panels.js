// The panels that show the server's shared state (link, device, calibration, recording) and
// the link's figures.

import { $, show } from "./dom.js";

// The link's figures are read, not watched: shown 4 times a second, they spare the page a
// layout and paint in every frame.
const HEALTH_SECONDS = 0.25;

// The link's figures as a view for the scheduler; a frame's figures make it dirty.
export function createHealth(state) {
  return {
    kind: "health", period: HEALTH_SECONDS, dirty: false, drawn: -Infinity,
    visible: () => true,
    draw: () => showHealth(state.health),
  };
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

// Shows the parts of the shared state that `s` carries; a new calibration view marks the
// sphere for redrawing.
export function applyState(s, state, sphere) {
  if (s.link) showLink(s.link);
  if ("device" in s) showDevice(s.device);
  if ("calibration" in s) showCalibration(s.calibration, state, sphere);
  if ("recording" in s) showRecording(s.recording);
}

export function showUnreachable() {
  const badge = $("link-state");
  badge.textContent = "dashboard not reachable";
  badge.className = "badge bad";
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

function showCalibration(c, state, sphere) {
  const running = Boolean(c && c.running);
  const imu = Boolean(c && c.kind === "imu");
  // The running kind's button cancels it; the other waits.
  for (const [id, label, mine] of [["calibrate", "Calibrate", !imu], ["calibrate-imu", "IMU", imu]]) {
    const button = $(id);
    button.textContent = running && mine ? "Cancel" : label;
    button.dataset.running = running && mine ? "1" : "";
    button.disabled = running && !mine;
  }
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
  if (running && !state.calibrationRunning) state.sphereFollowsCalibration = true; // a new run: show it
  state.calibrationRunning = running;
  const shown = c && c.sphere && state.sphereFollowsCalibration ? c.sphere : null;
  state.calibrationView = shown ? { label: shown.label, points: shown.points, covered: shown.regions,
    share: shown.share } : null;
  $("sphere-live").hidden = !state.calibrationView || running;
  sphere.dirty = true;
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
