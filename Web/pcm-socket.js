// The live-sound socket, in a worker of its own: it receives and decodes the PCM frames off the
// page's main thread, so a busy page (or a slow phone) delays neither. Decoded sound goes straight to
// the audio worklet when there is one (into its shared buffer, else through a message port), else
// to the page, which schedules it.
//
// From the page: {type: 'feed', ring} or {type: 'feed', port} once (the worklet's shared buffer, or
// its port), {type: 'open', url, id}, {type: 'close'}, {type: 'spare', pcm} (a buffer handed back).
// Every report about a connection carries the id it was opened with.
// Into the worklet's shared buffer: each chunk as it comes (pcm-ring.js). Else to the worklet's
// port: {type: 'pcm', left, right, id, at} for each chunk, `at` being when the worker sent it, by
// Date.now(), so the receiver can tell how long delivery took.
// To the page: {type: 'pcm', pcm, frames, id, at} without a port, a few chunks in one message, `pcm`
// being an array buffer handed over with their 16-bit samples as they came (left and right in turn)
// and `frames` how many there are; the page hands each buffer back, {type: 'spare', pcm}, to be
// filled again;
// {type: 'hello', hello},
// {type: 'silent'} (the watchdog: no sound for SILENT_MS, the socket is given up),
// {type: 'closed', opened} and {type: 'tick', frames, bytes, gapMs} four times a second, gapMs being
// the longest time between two arrivals since the tick before.

import { RingWriter, decodeStereo } from './pcm-ring.js';

const HEADER_BYTES = 8;
const SILENT_MS = 1500;
const CONNECT_MS = 2000; // an answer takes milliseconds on a LAN: longer is a lost network
// Sound for the page goes in batches of at least this many frames (16 ms): each message is a task
// of the page's main thread. Whatever a message carries stays reachable from its event until a full
// collection of the page's heap, so it outlives every young collection in between: sent as a string
// (or a fresh buffer), each batch's samples were copied by every young collection and then promoted
// (180 KB a second; young collections kept half of what they held, 15-50 ms each at CPU x6, and the
// page's first memory-reducing collection compacted 8 MB of them, 56-100 ms, past the margin). The
// batches travel in a few array buffers handed back and forth instead: what an event keeps is an
// emptied buffer's small handle. The page keeps its margin ahead of the batch, so a batch costs its
// length less one chunk in latency.
const PAGE_BATCH_FRAMES = 768;
const PAGE_BATCH_WAIT_MS = 12; // and sound that waits this long for the rest of its batch goes alone
// Each message from the socket leaves an event and an array buffer that only a full collection of
// this worker's heap frees. Chromium starts its first one some 45 s after the sound does (its heap
// limit is high until then) and sweeps all 8000-odd messages of those seconds in one go: 30-50 ms
// in which this worker takes no sound, past the worklet's margin. Reserving more memory than that
// limit, untouched and let go at once, as a socket opens (before its sound) sets the first
// collection going while there is next to nothing to sweep; the limit is then set from the small
// heap, and the later collections come every 10-20 s with that much to sweep (5-20 ms). The first
// two of them are the collector's memory-reducing ones, 8 s after the one before and again 9 s on
// (10-13 ms each with their steps, at load 11-16): the hold-up some 7 s into the sound. Set going
// every 2 s instead, each collection came with a young one before it (together 5-27 ms at load
// 20): no shorter, and more often.
const NUDGE_BYTES = 128 << 20;

let socket = null;
let ring = null; // the worklet's shared buffer
let sink = null; // else the worklet's port, or null to post to the page
let opened = false;
let socketId = 0;
let lastSoundAt = 0;
let openedAt = 0;
let frames = 0;
let bytes = 0;
let longestGap = 0;

// The samples of a frame from the socket, read in place, or null if it carries none.
function samplesOf(data) {
  if (data.byteLength <= HEADER_BYTES) return null;
  const count = (data.byteLength - HEADER_BYTES) >> 2;
  return new Int16Array(data, HEADER_BYTES, count * 2);
}

// The page's batch: the samples as they came, in a buffer of the pool that the page hands back.
const SPARE_BUFFERS = 16; // more than enough: the page hands a buffer back as soon as it has placed it
const spare = [];
let batch = null;
let batchFrames = 0;
let batchTimer = 0;

function sendBatch() {
  clearTimeout(batchTimer);
  batchTimer = 0;
  if (!batchFrames) return;
  const pcm = batch.buffer;
  postMessage({ type: 'pcm', pcm, frames: batchFrames, id: socketId, at: Date.now() }, [pcm]);
  batch = null;
  batchFrames = 0;
}

function toPage(samples) {
  const count = samples.length >> 1;
  if (batch && (batchFrames + count) * 2 > batch.length) sendBatch();
  if (!batch) {
    const units = Math.max(PAGE_BATCH_FRAMES, count) * 2;
    const buffer = spare.length && spare[spare.length - 1].byteLength >= units * 2 ? spare.pop() : new ArrayBuffer(units * 2);
    batch = new Int16Array(buffer);
  }
  batch.set(samples, batchFrames * 2);
  batchFrames += count;
  if (batchFrames >= PAGE_BATCH_FRAMES) sendBatch();
  else if (!batchTimer) batchTimer = setTimeout(sendBatch, PAGE_BATCH_WAIT_MS);
}

function toWorklet(samples) {
  const count = samples.length >> 1;
  const left = new Float32Array(count);
  const right = new Float32Array(count);
  decodeStereo(samples, left, right);
  sink.postMessage({ type: 'pcm', left, right, id: socketId, at: Date.now() }, [left.buffer, right.buffer]);
}

function drop(reason) {
  clearTimeout(batchTimer);
  batchTimer = 0;
  batchFrames = 0;
  if (!socket) return;
  const old = socket;
  socket = null;
  old.onmessage = old.onclose = old.onopen = old.onerror = null;
  try { old.close(); } catch (_) { /* closing anyway */ }
  if (reason) postMessage({ type: reason, opened, id: socketId });
}

function nudgeCollector() {
  try { new ArrayBuffer(NUDGE_BYTES); } catch (_) { /* not that much memory: no nudge */ }
}

function open(url, id) {
  drop();
  nudgeCollector();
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
    const samples = samplesOf(event.data);
    if (!samples) return;
    const now = performance.now();
    longestGap = Math.max(longestGap, now - lastSoundAt);
    lastSoundAt = now;
    frames += samples.length >> 1;
    if (ring) ring.write(samples, id);
    else if (sink) toWorklet(samples);
    else toPage(samples);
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
  if (message.type === 'feed') {
    ring = message.ring ? new RingWriter(message.ring) : null;
    sink = message.port || null;
  }
  else if (message.type === 'open') open(message.url, message.id);
  else if (message.type === 'close') drop();
  else if (message.type === 'spare' && spare.length < SPARE_BUFFERS) spare.push(message.pcm);
};
