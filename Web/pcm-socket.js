// The live-sound socket, in a worker of its own: it receives and decodes the PCM frames off the
// page's main thread, so a busy page (or a slow phone) delays neither. Decoded sound goes straight to
// the audio worklet through a message port when there is one, else to the page, which schedules it.
//
// From the page: {type: 'feed', port} once (the worklet's port), {type: 'open', url, id}, {type: 'close'}.
// Every report about a connection carries the id it was opened with.
// To the page: {type: 'hello', hello}, {type: 'pcm', left, right, at} (without a port; `at` is when
// the worker sent it, by Date.now(), so the receiver can tell how long delivery took),
// {type: 'silent'} (the watchdog: no sound for SILENT_MS, the socket is given up),
// {type: 'closed', opened} and {type: 'tick', frames, bytes, gapMs} four times a second, gapMs being
// the longest time between two arrivals since the tick before.

const HEADER_BYTES = 8;
const SILENT_MS = 1500;
const CONNECT_MS = 2000; // an answer takes milliseconds on a LAN: longer is a lost network

let socket = null;
let sink = null; // the worklet's port, or null to post to the page
let opened = false;
let socketId = 0;
let lastSoundAt = 0;
let openedAt = 0;
let frames = 0;
let bytes = 0;
let longestGap = 0;

function decode(data) {
  if (data.byteLength <= HEADER_BYTES) return null;
  const count = (data.byteLength - HEADER_BYTES) >> 2;
  const samples = new Int16Array(data.slice(HEADER_BYTES, HEADER_BYTES + count * 4));
  const left = new Float32Array(count);
  const right = new Float32Array(count);
  for (let i = 0, j = 0; i < count; i++, j += 2) {
    left[i] = samples[j] / 32768;
    right[i] = samples[j + 1] / 32768;
  }
  return { left, right };
}

function drop(reason) {
  if (!socket) return;
  const old = socket;
  socket = null;
  old.onmessage = old.onclose = old.onopen = old.onerror = null;
  try { old.close(); } catch (_) { /* closing anyway */ }
  if (reason) postMessage({ type: reason, opened, id: socketId });
}

function open(url, id) {
  drop();
  socketId = id;
  opened = false;
  lastSoundAt = 0;
  openedAt = performance.now();
  const ws = new WebSocket(url, 'loftsound.v1');
  ws.binaryType = 'arraybuffer';
  socket = ws;
  ws.onopen = () => {
    opened = true;
    lastSoundAt = performance.now();
    longestGap = 0;
  };
  ws.onmessage = (event) => {
    if (typeof event.data === 'string') {
      try {
        const message = JSON.parse(event.data);
        if (message.type === 'hello') postMessage({ type: 'hello', hello: message, id });
      } catch (_) { /* not ours */ }
      return;
    }
    bytes += event.data.byteLength;
    const pcm = decode(event.data);
    if (!pcm) return;
    const now = performance.now();
    longestGap = Math.max(longestGap, now - lastSoundAt);
    lastSoundAt = now;
    frames += pcm.left.length;
    const message = { type: 'pcm', left: pcm.left, right: pcm.right, id: socketId, at: Date.now() };
    (sink || self).postMessage(message, [pcm.left.buffer, pcm.right.buffer]);
  };
  ws.onclose = () => { if (socket === ws) drop('closed'); };
}

let lastTick = performance.now();
setInterval(() => {
  postMessage({ type: 'tick', frames, bytes, gapMs: longestGap });
  longestGap = 0;
  const now = performance.now();
  // A late tick means this worker itself was held up: sound may be waiting in its queue, unread.
  const late = now - lastTick > 750;
  lastTick = now;
  if (late) return;
  if (socket && opened && now - lastSoundAt > SILENT_MS) drop('silent');
  else if (socket && !opened && now - openedAt > CONNECT_MS) drop('closed');
}, 250);

self.onmessage = (event) => {
  const message = event.data;
  if (message.type === 'feed') sink = message.port;
  else if (message.type === 'open') open(message.url, message.id);
  else if (message.type === 'close') drop();
};
