// The telemetry WebSocket, opened again a second after it closes.

const RECONNECT_MS = 1000;

// The socket's address on the page's own host, by the page's own scheme: a page served over
// https (behind a proxy) may only open a secure socket.
export const socketUrl = (location) => `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/ws`;

export function connect(url, onMessage, onClose) {
  const ws = new WebSocket(url);
  ws.onmessage = (event) => onMessage(JSON.parse(event.data));
  ws.onclose = () => {
    onClose();
    setTimeout(() => connect(url, onMessage, onClose), RECONNECT_MS);
  };
}
