// The listening page: one tap starts sound (browsers require it), then it stays connected,
// reconnecting with backoff, and shows what it is doing.

import { SAMPLE_RATE, createSink, decodePCMFrame } from './pcm-player.js';
import { MicUplink, micAvailability } from './mic-uplink.js';

const $ = (id) => document.getElementById(id);
const ui = {
  computer: $('computer'), state: $('state'), start: $('start'), modes: document.querySelectorAll('input[name=mode]'),
  meter: $('meter'), detail: $('detail'), mic: $('mic'), micNote: $('mic-note'), aac: $('aac'),
};

const STATES = {
  idle: 'Tap to listen',
  connecting: 'Connecting…',
  playing: 'Listening live',
  reconnecting: 'Connection lost, reconnecting…',
  stopped: 'Stopped',
};

const page = {
  state: 'idle', mode: 'pcm', context: null, analyser: null, sink: null, socket: null,
  bytesReceived: 0, framesReceived: 0, retryMs: 500, retryTimer: 0, wanted: false, micUplink: null,
};
window.loftsound = page; // for the curious (and the tests): live figures of this page

function setState(state, detail) {
  page.state = state;
  ui.state.textContent = STATES[state];
  ui.state.dataset.state = state;
  ui.start.textContent = page.wanted ? 'Stop' : 'Tap to listen';
  ui.detail.textContent = detail || '';
}

async function ensureAudio() {
  if (!page.context) {
    page.context = new AudioContext({ sampleRate: SAMPLE_RATE, latencyHint: 'interactive' });
    page.analyser = page.context.createAnalyser();
    page.analyser.fftSize = 4096;
    page.analyser.connect(page.context.destination);
  }
  if (page.context.state !== 'running') await page.context.resume();
}

function wsURL(path) {
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}${path}`;
}

function scheduleReconnect() {
  if (!page.wanted) return;
  setState('reconnecting', `next try in ${(page.retryMs / 1000).toFixed(1)} s`);
  clearTimeout(page.retryTimer);
  page.retryTimer = setTimeout(connect, page.retryMs);
  page.retryMs = Math.min(page.retryMs * 2, 8000);
}

function connectPCM() {
  const socket = new WebSocket(wsURL('/ws'), 'loftsound.v1');
  socket.binaryType = 'arraybuffer';
  page.socket = socket;
  socket.onmessage = (event) => {
    if (typeof event.data === 'string') {
      const message = JSON.parse(event.data);
      if (message.type === 'hello') {
        page.retryMs = 500;
        setState('playing', `${message.sampleRate / 1000} kHz, ${message.channels} channels, uncompressed`);
      }
      return;
    }
    page.bytesReceived += event.data.byteLength;
    const frames = decodePCMFrame(event.data);
    if (frames && page.sink) {
      page.framesReceived += frames.length >> 1;
      page.sink.push(frames);
    }
  };
  socket.onclose = () => {
    if (page.socket === socket) {
      page.socket = null;
      scheduleReconnect();
    }
  };
}

function connectAAC() {
  const audio = ui.aac;
  audio.src = `/stream.aac?t=${Date.now()}`;
  audio.onplaying = () => { page.retryMs = 500; setState('playing', 'AAC stream'); };
  audio.onerror = audio.onended = () => { if (page.mode === 'aac') scheduleReconnect(); };
  audio.play().catch(() => scheduleReconnect());
}

async function connect() {
  if (!page.wanted) return;
  setState('connecting');
  if (page.mode === 'pcm') connectPCM();
  else connectAAC();
}

function disconnect() {
  clearTimeout(page.retryTimer);
  if (page.socket) {
    const socket = page.socket;
    page.socket = null;
    socket.close();
  }
  ui.aac.pause();
  ui.aac.removeAttribute('src');
  ui.aac.load();
}

async function start() {
  page.wanted = true;
  await ensureAudio();
  if (!page.sink) page.sink = await createSink(page.context, page.analyser);
  if (!page.aacSource) {
    page.aacSource = page.context.createMediaElementSource(ui.aac);
    page.aacSource.connect(page.analyser);
  }
  page.retryMs = 500;
  await connect();
}

function stop() {
  page.wanted = false;
  disconnect();
  setState('stopped');
}

ui.start.addEventListener('click', () => (page.wanted ? stop() : start()));
for (const radio of ui.modes) {
  radio.addEventListener('change', () => {
    page.mode = radio.value;
    if (page.wanted) {
      disconnect();
      connect();
    }
  });
}

// Level meter: the loudest sample of the last analyser window.
const samples = new Float32Array(4096);
function drawMeter() {
  if (page.analyser) {
    page.analyser.getFloatTimeDomainData(samples);
    let peak = 0;
    for (const s of samples) peak = Math.max(peak, Math.abs(s));
    ui.meter.value = peak;
  }
  requestAnimationFrame(drawMeter);
}
requestAnimationFrame(drawMeter);

// Microphone to the computer: only where the browser allows capture (a secure page).
async function setUpMic() {
  const availability = await micAvailability();
  if (!availability.ok) {
    ui.mic.disabled = true;
    ui.micNote.textContent = availability.reason;
    if (availability.secureURL) {
      const link = document.createElement('a');
      link.href = availability.secureURL;
      link.textContent = ' Open the secure address.';
      ui.micNote.append(link);
    }
    return;
  }
  ui.mic.addEventListener('change', async () => {
    if (ui.mic.checked) {
      await ensureAudio();
      page.micUplink = new MicUplink(page.context, wsURL('/ws-mic'), (text) => { ui.micNote.textContent = text; });
      try {
        await page.micUplink.start();
      } catch (error) {
        ui.mic.checked = false;
        ui.micNote.textContent = `The microphone could not start: ${error.message}`;
      }
    } else if (page.micUplink) {
      page.micUplink.stop();
      page.micUplink = null;
    }
  });
}

async function showComputer() {
  try {
    const info = await (await fetch('/info', { credentials: 'same-origin' })).json();
    if (info.mac) ui.computer.textContent = info.mac;
  } catch (_) { /* the name is a nicety */ }
}

setState('idle');
showComputer();
setUpMic();
