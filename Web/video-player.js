// The computer's screen on this page: "/ws-video" frames (H.264, HEVC where the browser decodes
// it) go through WebCodecs into a canvas. WebCodecs exists only on secure pages, so a plain HTTP
// page says so and links to the secure address. In Broadcast mode the synced player's socket also
// carries the screen, stamped on the computer's clock: each picture is drawn when the sound of the
// same moment is heard.
//
// Self-contained: it adds its own button, canvas and status line to the page's <main>.

import { SyncPlayer } from './sync-player.js';
import { watch } from './players.js';

const HEADER_BYTES = 16;
const TYPE_VIDEO = 3;
// Pictures waiting for their moment in Broadcast mode; more than this and the oldest go.
const MAX_WAITING = 90;
// After a decoder error, a new keyframe is asked for at most this often.
const KEYFRAME_RETRY_MS = 1000;
const DRAW_LOG_LENGTH = 300;

export function canDecodeVideo() {
  return window.isSecureContext && typeof VideoDecoder === 'function' && typeof EncodedVideoChunk === 'function';
}

function base64Bytes(text) {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

// What this device can show and decode: its screen in pixels, and HEVC when the browser has it.
export async function videoCaps() {
  const ratio = window.devicePixelRatio || 1;
  const long = Math.round(Math.max(screen.width, screen.height) * ratio);
  const short = Math.round(Math.min(screen.width, screen.height) * ratio);
  const caps = { maxWidth: Math.max(long, 320), maxHeight: Math.max(short, 180), hevc: false };
  try {
    const support = await VideoDecoder.isConfigSupported({
      codec: 'hvc1.1.6.L153.B0', codedWidth: caps.maxWidth, codedHeight: caps.maxHeight,
    });
    if (support.supported) Object.assign(caps, { hevc: true, hevcMaxWidth: caps.maxWidth, hevcMaxHeight: caps.maxHeight });
  } catch { /* no HEVC */ }
  return caps;
}

// One decoder and one canvas. `decode` takes the encoded pictures in order; without a schedule
// each picture is drawn as soon as it is decoded, with one (`dueAt(timestampMs)` → page time in
// ms) it is drawn at that time.
export class ScreenView {
  constructor(canvas, { onStatus = () => {}, onNeedKeyframe = () => {}, dueAt = null } = {}) {
    this.canvas = canvas;
    this.context2d = canvas.getContext('2d');
    this.onStatus = onStatus;
    this.onNeedKeyframe = onNeedKeyframe;
    this.dueAt = dueAt;
    this.decoder = null;
    this.needKey = true;
    this.waiting = [];
    this.drawn = 0;
    this.drawLog = []; // the latest pictures drawn: their timestamps and when (page time)
    this.lastKeyframeAskMs = -Infinity;
    this.frameLoop = 0;
  }

  configure(config) {
    this.closeDecoder();
    this.decoder = new VideoDecoder({
      output: (frame) => this.onDecoded(frame),
      error: (error) => {
        this.onStatus(`The picture could not be decoded (${error.message})`);
        this.needKey = true;
        this.askForKeyframe();
      },
    });
    this.decoder.configure({
      codec: config.codec, codedWidth: config.width, codedHeight: config.height,
      description: base64Bytes(config.descriptionBase64), optimizeForLatency: true,
    });
    this.needKey = true;
  }

  askForKeyframe() {
    const now = performance.now();
    if (now - this.lastKeyframeAskMs < KEYFRAME_RETRY_MS) return;
    this.lastKeyframeAskMs = now;
    this.onNeedKeyframe();
  }

  decode(isKey, timestampMs, data) {
    if (!this.decoder || this.decoder.state !== 'configured') return;
    if (this.needKey && !isKey) return;
    this.needKey = false;
    try {
      this.decoder.decode(new EncodedVideoChunk({
        type: isKey ? 'key' : 'delta', timestamp: Math.round(timestampMs * 1000), data,
      }));
    } catch (error) {
      this.needKey = true;
      this.askForKeyframe();
    }
  }

  onDecoded(frame) {
    if (!this.dueAt) {
      this.draw(frame);
      return;
    }
    this.waiting.push(frame);
    while (this.waiting.length > MAX_WAITING) this.waiting.shift().close();
    if (!this.frameLoop) this.frameLoop = requestAnimationFrame(() => this.drawDue());
  }

  // The newest picture whose time has come is drawn; older ones are let go unseen.
  drawDue() {
    this.frameLoop = 0;
    const now = performance.now();
    let due = null;
    while (this.waiting.length > 0) {
      const at = this.dueAt(this.waiting[0].timestamp / 1000);
      if (at === null || at > now) break;
      if (due) due.close();
      due = this.waiting.shift();
    }
    if (due) this.draw(due);
    if (this.waiting.length > 0) this.frameLoop = requestAnimationFrame(() => this.drawDue());
  }

  draw(frame) {
    if (this.canvas.width !== frame.displayWidth || this.canvas.height !== frame.displayHeight) {
      this.canvas.width = frame.displayWidth;
      this.canvas.height = frame.displayHeight;
    }
    this.context2d.drawImage(frame, 0, 0);
    this.drawn++;
    this.drawLog.push({ timestampMs: frame.timestamp / 1000, atMs: performance.now() });
    if (this.drawLog.length > DRAW_LOG_LENGTH) this.drawLog.shift();
    frame.close();
  }

  closeDecoder() {
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = null;
  }

  close() {
    this.closeDecoder();
    cancelAnimationFrame(this.frameLoop);
    this.frameLoop = 0;
    for (const frame of this.waiting) frame.close();
    this.waiting = [];
  }
}

// The screen on its own: "/ws-video", with the window list when the computer offers one.
export class ScreenViewer {
  constructor(canvas, { onStatus = () => {}, onSource = () => {} } = {}) {
    this.onStatus = onStatus;
    this.onSource = onSource;
    this.view = new ScreenView(canvas, { onStatus, onNeedKeyframe: () => this.send({ type: 'video-keyframe' }) });
    this.socket = null;
  }

  async start() {
    const caps = await videoCaps();
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    this.socket = new WebSocket(`${scheme}//${location.host}/ws-video`, 'loftsound.v1');
    this.socket.binaryType = 'arraybuffer';
    this.socket.onopen = () => this.send({ type: 'video-caps', ...caps });
    this.socket.onmessage = (event) => {
      if (typeof event.data === 'string') this.onText(JSON.parse(event.data));
      else this.onFrame(event.data);
    };
    this.socket.onclose = () => this.onStatus('The screen is not shared right now');
    this.onStatus('Waiting for the screen…');
  }

  send(message) {
    if (this.socket && this.socket.readyState === 1) this.socket.send(JSON.stringify(message));
  }

  selectWindow(id) { this.send({ type: 'video-window', id }); }

  onText(message) {
    switch (message.type) {
      case 'video-config':
        this.view.configure(message);
        this.onStatus(`Showing the screen (${message.width} × ${message.height})`);
        break;
      case 'video-source':
        this.onSource(message);
        break;
      case 'video-error':
        this.onStatus(`The computer reports: ${message.message}`);
        break;
      default:
        break;
    }
  }

  onFrame(buffer) {
    if (buffer.byteLength <= HEADER_BYTES) return;
    const view = new DataView(buffer);
    this.view.decode(view.getUint8(0) === 1, view.getFloat64(8, true), new Uint8Array(buffer, HEADER_BYTES));
  }

  stop() {
    if (this.socket && this.socket.readyState <= 1) this.socket.close();
    this.socket = null;
    this.view.close();
  }
}

// Broadcast mode: the synced player's own socket also asks for the screen; its video packets are
// drawn when the sound stamped at the same moment is heard (stamp + delay + this device's latency).
function attachSyncedVideo(player, canvas) {
  const view = new ScreenView(canvas, {
    onStatus: () => {},
    onNeedKeyframe: () => {}, // the computer sends a keyframe every 2 s in Broadcast mode
    dueAt: (stampMs) => (player.clock.ready ? player.clock.pageFromHost(stampMs + player.delayMs + player.latencyMs) : null),
  });
  player.screenView = view;
  const socket = player.socket;
  socket.addEventListener('open', async () => {
    const codecs = player.canDecodeAAC() ? ['pcm', 'aac'] : ['pcm'];
    const join = { type: 'sync-join', codecs, video: true, videoCaps: await videoCaps() };
    if (socket.readyState === 1) socket.send(JSON.stringify(join));
  });
  socket.addEventListener('message', (event) => {
    if (typeof event.data === 'string') {
      const message = JSON.parse(event.data);
      if (message.type === 'video-config') {
        canvas.style.display = 'block';
        view.configure(message);
      }
      return;
    }
    const buffer = event.data;
    if (buffer.byteLength <= HEADER_BYTES) return;
    const header = new DataView(buffer);
    if (header.getUint8(0) !== TYPE_VIDEO) return;
    view.decode(header.getUint8(1) === 1, header.getFloat64(8, true), new Uint8Array(buffer, HEADER_BYTES));
  });
  socket.addEventListener('close', () => view.close());
}

// Synced players started on a secure page show the screen too.
function hookSyncedPlayers(canvas) {
  const start = SyncPlayer.prototype.start;
  SyncPlayer.prototype.start = async function startWithScreen(...args) {
    await start.apply(this, args);
    if (canDecodeVideo() && this.socket) attachSyncedVideo(this, canvas);
  };
}

async function secureAddress() {
  try {
    const health = await (await fetch('/health')).json();
    if (!health.tls) return null;
    const port = health.httpsPort === 443 ? '' : `:${health.httpsPort}`;
    return `https://${location.hostname}${port}${location.pathname}`;
  } catch {
    return null;
  }
}

// The page's part: a button that shows the screen, the canvas, the window choice and a status line.
function mount() {
  const main = document.querySelector('main');
  if (!main) return;
  const section = document.createElement('section');
  section.className = 'screen';
  const status = document.createElement('div');
  status.id = 'screen-status';
  status.setAttribute('role', 'status');
  const canvas = document.createElement('canvas');
  canvas.id = 'screen';
  canvas.style.cssText = 'width: 100%; height: auto; display: none; margin-top: .6rem;';
  section.append(status);
  main.append(section);

  if (!canDecodeVideo()) {
    status.textContent = 'Video needs the secure address of this page.';
    secureAddress().then((address) => {
      if (!address) return;
      const link = document.createElement('a');
      link.href = address;
      link.id = 'screen-secure-link';
      link.textContent = 'Open the secure address';
      status.append(' ', link);
    });
    return;
  }

  const button = document.createElement('button');
  button.type = 'button';
  button.id = 'screen-start';
  button.textContent = 'Show the screen';
  const windows = document.createElement('select');
  windows.id = 'screen-window';
  windows.hidden = true;
  windows.setAttribute('aria-label', 'Window');
  section.prepend(button);
  section.append(windows, canvas);
  hookSyncedPlayers(canvas);

  let viewer = null;
  const hideScreen = () => {
    viewer?.stop();
    viewer = null;
    canvas.style.display = 'none';
    windows.hidden = true;
    button.textContent = 'Show the screen';
    status.textContent = '';
  };
  // Broadcast mode shows the screen itself, in step with its sound, on the same canvas.
  watch((playing) => {
    const inStep = playing?.name === 'broadcast';
    if (inStep === button.hidden) return;
    hideScreen();
    button.hidden = inStep;
  });
  const showSource = (source) => {
    windows.replaceChildren(...(source.windows || []).map((w) => new Option(w.title, String(w.id), false, w.id === source.selected)));
    windows.hidden = windows.options.length < 2;
    status.textContent = source.problem ? `${source.label}: ${source.problem}` : source.label;
  };
  windows.addEventListener('change', () => viewer && viewer.selectWindow(Number(windows.value)));
  button.addEventListener('click', async () => {
    if (viewer) {
      hideScreen();
      return;
    }
    viewer = new ScreenViewer(canvas, { onStatus: (text) => { status.textContent = text; }, onSource: showSource });
    window.loftsoundScreen = viewer;
    canvas.style.display = 'block';
    button.textContent = 'Hide the screen';
    await viewer.start();
  });
}

if (typeof document !== 'undefined') mount();
