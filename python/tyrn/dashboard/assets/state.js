// The page's one mutable state: what the server sent and what the user chose. Views read it;
// each keeps only its own drawing (its chart, its canvas) and its record for the scheduler.

export const HISTORY_SECONDS = 300; // the longest window one can choose
export const SPHERE_POINTS = 800; // the recent magnetometer readings the sphere shows

export function createState(windowSeconds) {
  return {
    windows: [], // the plot windows (s) the server thins for, shortest first
    series: new Map(), // key -> a Series for each of the windows, as the server sent them
    latest: -Infinity, // the newest board time seen
    windowSeconds,
    paused: false,
    pausedAt: -Infinity, // the newest board time when the plots were paused
    quaternion: null, // the newest attitude (w, x, y, z); null before the first packet
    live: { points: [], covered: [], share: null }, // the recent readings and their coverage
    calibrationView: null, // the calibration's readings while one runs or was judged
    calibrationRunning: false,
    sphereFollowsCalibration: true, // until the user goes back to the recent readings
    health: null, // the link's newest figures
    flight: null, // the flight's phase and events as the server found them, on the board's clock
    lastSeq: null, // the number of the last frame taken, to count those lost
    lost: 0,
  };
}

// The board time at the right edge of the plots.
export const viewEnd = (state) => (state.paused ? state.pausedAt : state.latest);

// Which of the server's resolutions the chosen window draws: the first thinned for a window
// at least as long.
export function resolution(state) {
  const found = state.windows.findIndex((seconds) => seconds >= state.windowSeconds);
  return found < 0 ? state.windows.length - 1 : found;
}

// Forgets the plotted past: the board's clock started again, or the server sends it anew.
export function forgetSeries(state) {
  for (const levels of state.series.values()) for (const s of levels) s.clear();
  state.latest = state.pausedAt = -Infinity;
}
