// The listening page: one tap starts sound (browsers require it); from then on the page keeps it
// playing by itself and says what the listener hears, not what it hopes: "Starting…" until the
// first sound reaches the speaker, a watchdog that notices silence, quick capped reconnection, and
// the pairing page when the computer no longer knows this device.

import { SAMPLE_RATE, createSink, clockMoving, latencyHint } from './pcm-player.js';
import { MicUplink, micAvailability, micErrorText } from './mic-uplink.js';
import { AACFeed, canFeedAAC } from './aac-player.js';
import { register, begin, end, current, watch as watchPlayers, stopAll, playingAnalyser } from './players.js';

const $ = (id) => document.getElementById(id);
const ui = {
  computer: $('computer'), state: $('state'), start: $('start'), modes: document.querySelectorAll('input[name=mode]'),
  meter: $('meter'), meterFill: $('meter-fill'), detail: $('detail'), mic: $('mic'), micNote: $('mic-note'),
  micHelp: $('mic-help'), aac: $('aac'),
};

const STATES = {
  idle: 'Ready to listen',
  starting: 'Starting…',
  playing: 'Listening live',
  silent: 'No sound from the computer — reconnecting',
  reconnecting: 'Connection lost — reconnecting…',
  tap: 'The browser paused the sound — tap Resume',
  stopped: 'Stopped',
};

const SILENT_MS = 1500; // the watchdog: this long without sound is a lost connection
const AAC_START_MS = 6000; // the compressed stream must start playing within this
const AAC_WINDOW_MS = 3000; // the compressed stream's lag is judged by its lowest value over this
const AAC_BEHIND_S = 0.5; // further behind live than this, the stream plays faster
const AAC_CAUGHT_UP_S = 0.2; // and back at normal speed below this
const AAC_STALL_S = 3; // further still, it jumps (or reconnects) to the live edge
// While the connection is lost the computer is looked at this often, a look not waiting for the one
// before: a request sent while the network was down waits for TCP's own retry (1 s, then 3 s), so
// the first look sent after the network's return is the one that finds it, and the socket opens then.
const PROBE_MS = 250;
const PROBE_WAIT_MS = 1000; // an answer takes milliseconds on a LAN
const PROBE_SLOW_MS = 1000; // and after a minute lost, at this pace

const page = {
  state: 'idle', detail: '', mode: 'pcm', context: null, analyser: null, sink: null, worker: null,
  bytesReceived: 0, framesReceived: 0, wanted: false, failures: 0, micUplink: null, hello: null,
  connectedAt: 0, lastTransitionAt: performance.now(), history: [], longestArrivalGapMs: 0, socketId: 0,
};
window.loftsound = page; // for the curious (and the tests): live figures of this page

const timers = { retry: 0, probe: 0 };
let probeReachable = true;
// Why the last other player (Broadcast mode) stopped by itself, shown until something plays again.
let endedNote = '';
const looks = { sent: 0, answered: 0, since: 0 }; // the looks at the computer while the connection is lost

function setState(state, detail) {
  if (page.state !== state) {
    page.lastTransitionAt = performance.now();
    page.history.push([Math.round(page.lastTransitionAt), state]);
    if (page.history.length > 20) page.history.shift();
  }
  page.state = state;
  page.detail = detail || '';
  render();
}

// One status line and one control for whatever plays: this page's own live sound, or another
// player (Broadcast mode) that took over.
function render() {
  const other = current();
  const shown = other && other.name !== 'live' ? other : null;
  const state = shown ? shown.state : page.state;
  const quiet = !shown && !page.wanted;
  ui.state.textContent = shown ? shown.text : STATES[state];
  ui.state.dataset.state = state;
  document.body.dataset.state = state;
  const playing = Boolean(shown) || page.wanted;
  ui.start.textContent = state === 'tap' && !shown ? 'Resume sound' : playing ? 'Stop' : 'Listen';
  ui.start.setAttribute('aria-pressed', String(playing));
  ui.detail.textContent = shown ? shown.detail : (quiet && endedNote) || page.detail;
  // The stream choice says what plays: neither of its streams while another player does.
  for (const radio of ui.modes) radio.checked = !shown && radio.value === page.mode;
}

register('live', { stop: () => { if (page.wanted) stop(); }, analyser: () => page.analyser });
watchPlayers((playing, ended) => {
  if (playing) endedNote = '';
  if (ended && ended.name !== 'live' && !page.wanted) {
    endedNote = ended.why;
    setState('stopped');
  } else {
    render();
  }
});

function wsURL(path) {
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}${path}`;
}

async function ensureAudio() {
  if (!page.context) {
    page.context = new AudioContext({ sampleRate: SAMPLE_RATE, latencyHint: latencyHint() });
    page.analyser = page.context.createAnalyser();
    page.analyser.fftSize = 2048;
    page.analyser.connect(page.context.destination);
    page.context.addEventListener('statechange', checkAudio);
  }
  if (page.context.state !== 'running') await page.context.resume().catch(() => {});
}

// ---- connection ----------------------------------------------------------------------------

function stopTimers() {
  clearTimeout(timers.retry);
  clearTimeout(timers.probe);
  timers.retry = timers.probe = 0;
}

function closeTransport() {
  page.socketId++; // sound still on its way from the old connection is dropped
  page.sink?.accept(page.socketId);
  page.worker?.postMessage({ type: 'close' });
  page.aacFeed?.close();
  page.aacFeed = null;
  const audio = ui.aac;
  audio.onplaying = audio.onerror = audio.onended = null;
  if (audio.getAttribute('src')) {
    audio.pause();
    audio.removeAttribute('src');
    audio.load();
  }
}

function connect() {
  clearTimeout(timers.retry);
  timers.retry = 0;
  if (!page.wanted) return;
  page.history.push([Math.round(performance.now()), `connect ${page.mode}`]);
  closeTransport();
  page.connectedAt = performance.now();
  if (page.mode === 'pcm') page.worker.postMessage({ type: 'open', url: wsURL('/ws'), id: page.socketId });
  else openAAC();
}

// The connection failed or went silent: try again at once, then with a backoff capped at 2.5 s,
// and meanwhile look at the server itself: it may be down, back, or no longer know this device.
function lost(why) {
  if (!page.wanted) return;
  closeTransport();
  page.failures++;
  setState(why === 'silent' ? 'silent' : 'reconnecting', navigator.onLine ? '' : 'This device reports no network.');
  clearTimeout(timers.retry);
  timers.retry = 0;
  if (!timers.probe) {
    looks.since = performance.now();
    probeReachable = true; // until a look finds otherwise
    probe();
  }
  if (page.failures === 1) {
    connect();
    return;
  }
  const backoff = Math.min(2500, 250 * 2 ** (page.failures - 2));
  timers.retry = setTimeout(connect, backoff * (0.75 + Math.random() * 0.5));
}

// Looks at the computer until sound plays again: it may be down, back, or no longer know this
// device. The next look goes out whether the last one answered or not.
function probe() {
  timers.probe = 0;
  if (!page.wanted || page.state === 'playing') return;
  timers.probe = setTimeout(probe, performance.now() - looks.since < 60000 ? PROBE_MS : PROBE_SLOW_MS);
  look(++looks.sent);
}

async function look(n) {
  let status = 0;
  try {
    const response = await fetch('/info', { cache: 'no-store', credentials: 'same-origin',
      signal: AbortSignal.timeout(PROBE_WAIT_MS) });
    status = response.status;
  } catch (_) { /* unreachable */ }
  // Only the newest answer counts: a look lost with the network may time out after a later one came
  // back.
  if (!page.wanted || !timers.probe || page.state === 'playing' || n < looks.answered) return;
  looks.answered = n;
  if (status === 401) {
    goToPairing();
    return;
  }
  const reachable = status === 200;
  const cameBack = reachable && !probeReachable;
  probeReachable = reachable;
  // The computer answers again: a socket opened while the network was down may wait seconds for
  // TCP's retry, and the backoff longer still; a new one opens at once.
  if (cameBack && (page.mode !== 'pcm' || page.openSocket !== page.socketId)) connect();
}

function goToPairing() {
  page.wanted = false;
  stopTimers();
  closeTransport();
  end('live');
  location.assign('/?reason=revoked');
}

function onSocketMessage(event) {
  const message = event.data;
  if (message.id !== undefined && message.id !== page.socketId) { // about a connection given up
    if (message.pcm) page.sink.giveBack(message.pcm);
    return;
  }
  if (message.type === 'pcm') page.sink.push(message);
  else if (message.type === 'tick') {
    page.framesReceived = message.frames;
    page.bytesReceived = message.bytes;
    if (page.state === 'playing') page.longestArrivalGapMs = Math.max(page.longestArrivalGapMs, message.gapMs);
  } else if (message.type === 'hello') {
    page.hello = message.hello;
    page.openSocket = page.socketId;
    page.sink.flush(); // a new connection starts afresh (and "Starting…" waits for its sound)
    if (page.state !== 'playing') setState('starting', 'Connected, buffering…');
  } else if (message.type === 'silent' || message.type === 'closed') {
    if (page.mode === 'pcm') lost(message.type === 'silent' ? 'silent' : 'closed');
  }
}

function openAAC() {
  const audio = ui.aac;
  audio.playbackRate = 1;
  const url = `/stream.aac?t=${Date.now()}`;
  if (canFeedAAC()) {
    const feed = new AACFeed(audio, (why) => { if (page.aacFeed === feed) lost(why); });
    page.aacFeed = feed;
    feed.open(url);
  } else {
    audio.src = url;
  }
  audio.onplaying = () => { aacWatch.lastTime = -1; };
  audio.onerror = audio.onended = () => lost('closed');
  aacWatch.lastTime = -1;
  aacWatch.since = aacWatch.windowStart = performance.now();
  aacWatch.lowLag = Infinity;
  audio.play().catch(() => {});
}

// ---- what is heard ---------------------------------------------------------------------------

const aacWatch = { lastTime: -1, since: 0, lowLag: Infinity, windowStart: 0 };

function watchAAC(now) {
  const audio = ui.aac;
  if (audio.currentTime !== aacWatch.lastTime) {
    const moved = aacWatch.lastTime >= 0;
    aacWatch.lastTime = audio.currentTime;
    aacWatch.since = now;
    if (moved && page.state !== 'playing') {
      page.failures = 0;
      setState('playing', '256 kb/s AAC');
    }
  } else if (now - aacWatch.since > (page.state === 'playing' ? SILENT_MS : AAC_START_MS)) {
    lost(page.state === 'playing' ? 'silent' : 'closed');
    return;
  }
  // Stay near the live edge. The browser takes in the stream in blocks (about a second each at
  // this rate), so the lag after each block says little: its lowest value over a few seconds is
  // how far behind live the listener really is. Behind, it plays 10 % faster until caught up.
  const ranges = audio.buffered;
  if (ranges.length === 0) return;
  const lag = ranges.end(ranges.length - 1) - audio.currentTime;
  page.aacLag = lag;
  aacWatch.lowLag = Math.min(aacWatch.lowLag, lag);
  if (now - aacWatch.windowStart < AAC_WINDOW_MS) return;
  const low = aacWatch.lowLag;
  page.aacBehind = low;
  aacWatch.lowLag = Infinity;
  aacWatch.windowStart = now;
  if (low > AAC_STALL_S && !page.aacFeed) lost('silent');
  else if (low > AAC_STALL_S) page.aacFeed.catchUp(AAC_CAUGHT_UP_S);
  else if (low > AAC_BEHIND_S) audio.playbackRate = 1.1;
  else if (low < AAC_CAUGHT_UP_S) audio.playbackRate = 1;
}

let lastWatch = performance.now();
function watch() {
  const now = performance.now();
  // A late call means the page itself was held up (a busy phone): judge nothing this time.
  const late = now - lastWatch > 750;
  lastWatch = now;
  if (late) return;
  if (page.wanted && page.state !== 'tap') {
    if (page.mode === 'aac' && ui.aac.getAttribute('src')) watchAAC(now);
    else if (page.mode === 'pcm' && page.sink?.heard() && page.state === 'starting') {
      page.failures = 0;
      const { channels, sampleRate } = page.hello || { channels: 2, sampleRate: SAMPLE_RATE };
      setState('playing', `${sampleRate / 1000} kHz, ${channels} channels, uncompressed`);
    }
    checkClock(now);
  }
}
setInterval(watch, 100);

// The audio clock: a page in the background, a phone call or a locked screen can suspend it.
const clock = { last: -1, since: 0 };
function checkClock(now) {
  const context = page.context;
  if (!context) return;
  if (context.currentTime !== clock.last) {
    clock.last = context.currentTime;
    clock.since = now;
  } else if (now - clock.since > SILENT_MS) {
    clock.since = now;
    checkAudio();
  }
}

async function checkAudio() {
  const context = page.context;
  if (!page.wanted || !context || document.visibilityState === 'hidden') return;
  if (context.state === 'running' && clock.last !== context.currentTime) return;
  await context.resume().catch(() => {});
  const moving = await clockMoving(context, 1000);
  if (!page.wanted) return;
  if (!moving || context.state !== 'running') setState('tap', 'Sound needs a tap to go on.');
  else if (page.state === 'tap') setState('starting');
}

document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') checkAudio(); });
window.addEventListener('online', () => { if (page.wanted && page.state !== 'playing') connect(); });
window.addEventListener('offline', () => { if (page.wanted) ui.detail.textContent = 'This device reports no network.'; });

// ---- controls --------------------------------------------------------------------------------

async function start() {
  begin('live'); // whatever else plays stops: one stream at a time
  page.wanted = true;
  setState('starting', 'Opening the sound output…');
  await ensureAudio();
  if (!page.sink) {
    page.sink = await createSink(page.context, page.analyser);
    page.worker = new Worker('pcm-socket.js', { type: 'module' });
    page.worker.onmessage = onSocketMessage;
    const worker = page.worker;
    page.sink.giveBack = (pcm) => worker.postMessage({ type: 'spare', pcm }, [pcm]);
    const { port, ring } = page.sink.feed();
    if (port || ring) page.worker.postMessage({ type: 'feed', port, ring }, port ? [port] : []);
    page.aacSource = page.context.createMediaElementSource(ui.aac);
    page.aacSource.connect(page.analyser);
  }
  if (!page.wanted) return;
  page.failures = 0;
  probeReachable = true;
  setState('starting', 'Connecting…');
  connect();
}

function stop() {
  page.wanted = false;
  stopTimers();
  closeTransport();
  page.sink?.flush(); // what was buffered must not play on
  setState('stopped');
  end('live');
}

// For lowdata.js, which takes listening over while the computer's low-data switch is on and hands
// it back when it goes off.
window.loftsoundPlayer = {
  get playing() { return page.wanted; },
  start() { if (!page.wanted) start(); },
  stop() { if (page.wanted) stop(); },
};

ui.start.addEventListener('click', () => {
  const other = current();
  if (other && other.name !== 'live') stopAll();
  else if (page.state === 'tap') checkAudio();
  else if (page.wanted) stop();
  else start();
});
for (const radio of ui.modes) {
  radio.addEventListener('change', () => {
    page.mode = radio.value;
    const other = current();
    if (other && other.name !== 'live') { // a stream chosen while another player plays: listen to it
      start();
      return;
    }
    if (!page.wanted) return;
    page.sink.flush();
    page.failures = 0;
    setState('starting', 'Switching…');
    connect();
  });
}

// ---- level meter, in dB: -60 dBFS (or silence) is empty ------------------------------------

// Drawn some 25 times a second (not at every frame), and only when it moved: the page's main thread
// also places the sound on plain HTTP, and every frame costs it style, layout and paint.
const METER_FLOOR_DB = -60;
const METER_EVERY_MS = 30;
const samples = new Float32Array(2048);
let shownDb = METER_FLOOR_DB;
let shownScale = -1;
let lastDraw = 0;
let lastLabel = 0;
let shownLabel = NaN;
const nextMeter = () => setTimeout(() => requestAnimationFrame(drawMeter), METER_EVERY_MS);
function drawMeter(time) {
  nextMeter();
  let db = METER_FLOOR_DB;
  const analyser = playingAnalyser();
  if (analyser) {
    analyser.getFloatTimeDomainData(samples);
    let peak = 0;
    for (let i = 0; i < samples.length; i++) {
      const s = samples[i] < 0 ? -samples[i] : samples[i];
      if (s > peak) peak = s;
    }
    db = Math.max(METER_FLOOR_DB, 20 * Math.log10(peak || 1e-9));
  }
  // Rises at once, falls back at 24 dB a second.
  shownDb = Math.max(db, shownDb - 24 * Math.min(0.1, (time - lastDraw) / 1000));
  lastDraw = time;
  const scale = Math.round((shownDb - METER_FLOOR_DB) / -METER_FLOOR_DB * 500) / 500;
  if (scale !== shownScale) {
    shownScale = scale;
    ui.meterFill.style.transform = `scaleX(${scale})`;
  }
  if (time - lastLabel > 500 && Math.round(shownDb) !== shownLabel) {
    lastLabel = time;
    const rounded = Math.round(shownDb);
    shownLabel = rounded;
    ui.meter.setAttribute('aria-valuenow', String(rounded));
    ui.meter.setAttribute('aria-valuetext', rounded <= METER_FLOOR_DB ? 'silent' : `${rounded} dB`);
  }
}
requestAnimationFrame(drawMeter);

// ---- microphone to the computer --------------------------------------------------------------

async function setUpMic() {
  const availability = await micAvailability();
  if (!availability.ok) {
    ui.mic.disabled = true;
    ui.mic.closest('label').classList.add('disabled');
    ui.micNote.textContent = availability.reason;
    if (availability.secureURL) {
      ui.micHelp.hidden = false;
      $('secure-link').href = availability.secureURL;
      $('ca-link').href = '/loftsound-ca.crt';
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
        page.micUplink.stop();
        page.micUplink = null;
        ui.mic.checked = false;
        ui.micNote.textContent = micErrorText(error);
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
    if (info.mac) {
      ui.computer.textContent = `Sound from ${info.mac}`;
      document.title = `Loftsound: ${info.mac}`;
    }
  } catch (_) { /* the name is a nicety */ }
}

setState('idle');
showComputer();
setUpMic();
