// The page's buttons and choices, and the commands they send the server.

import { $ } from "./dom.js";

const TOAST_MS = 6000;

// Posts a command with the page's token; a refusal or a failure shows as a toast, and gives null.
async function command(token, name, body) {
  try {
    const response = await fetch(`/api/${name}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Tyrn-Token": token },
      body: JSON.stringify(body || {}),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(answer.error || `the server answered ${response.status}`);
    $("command-error").hidden = true;
    return answer;
  } catch (error) {
    const toast = $("command-error");
    toast.textContent = error.message;
    toast.hidden = false;
    setTimeout(() => { toast.hidden = true; }, TOAST_MS);
    return null;
  }
}

export function wireControls(token, state, views) {
  const send = (name, body) => command(token, name, body);
  $("window").addEventListener("change", (e) => {
    state.windowSeconds = Number(e.target.value);
    views.plots.markAll();
  });
  $("pause").addEventListener("click", (e) => {
    state.paused = !state.paused;
    state.pausedAt = state.latest;
    e.target.textContent = state.paused ? "Resume" : "Pause";
    views.plots.markAll();
  });
  $("identify").addEventListener("click", () => send("identify"));
  $("calibrate").addEventListener("click", (e) => {
    if (e.target.dataset.running) send("calibrate-cancel");
    else send("calibrate", { duration: Number($("calibration-duration").value) });
  });
  $("calibrate-imu").addEventListener("click", (e) => {
    if (e.target.dataset.running) send("calibrate-cancel");
    else send("calibrate", { kind: "imu" });
  });
  $("record").addEventListener("click", (e) => {
    if (e.target.dataset.running) send("record-stop");
    else send("record-start", { name: $("recording-name").value });
  });
  $("recording-name").addEventListener("input", (e) => { e.target.dataset.edited = "1"; });
  $("sphere-live").addEventListener("click", () => {
    state.sphereFollowsCalibration = false;
    state.calibrationView = null;
    $("sphere-live").hidden = true;
    views.sphere.dirty = true;
  });
}
