// The computer's screen on this page: "/ws-video" frames (H.264, HEVC where the browser decodes
// it) go through WebCodecs into a canvas. WebCodecs exists only on secure pages, so a plain HTTP
// page says so and links to the secure address. In Broadcast mode the synced player's socket also
// carries the screen, stamped on the computer's clock: each picture is drawn when the sound of the
// same moment is heard.
//
// Live viewing stays at the live edge: a device too slow for every picture lets pictures go up to
// the next keyframe (asked for at once) instead of falling further behind, lives on keyframes
// while that keeps happening, draws only the newest decoded picture at each display refresh, at
// the size it is shown (with fewer pixels still while it keeps falling behind), and says so in its
// status line when it lives on keyframes.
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
// Live viewing has fallen behind when the decoder holds more than LIVE_MAX_QUEUED pictures
// spanning more than LIVE_MAX_QUEUED_MS, or when a picture arrives LIVE_MAX_LATE_MS later than the
// quickest ones did.
export const LIVE_MAX_QUEUED = 2;
export const LIVE_MAX_QUEUED_MS = 100;
export const LIVE_MAX_LATE_MS = 150;
// How fast the quickest arrival is forgotten (ms per second): the computer's and this device's
// clocks drift apart slowly, and a path that became slower for good must not count as late for ever.
const QUICKEST_CREEP_MS_PER_S = 1;
// While pictures are let go, a keyframe is asked for again at most this often (the computer
// holds closer requests back and serves them together).
const SKIP_KEYFRAME_RETRY_MS = 250;
// Time left to other work after drawing, per unit of time spent drawing.
const DRAW_SHARE_REST = 0.5;
// A page that fell behind this many times within KEYS_ONLY_MS cannot keep up with every picture:
// it lives on keyframes alone, each asked for as soon as the one before comes, until fewer falls
// lie within that time, when it tries every picture again.
export const KEYS_ONLY_SKIPS = 4;
export const KEYS_ONLY_MS = 4000;
// A page that fell behind CHEAPER_SKIPS times within BEHIND_NOTICE_MS gets cheaper pictures (drawn
// with a quarter of the pixels shown) until it has not fallen behind for CHEAPER_HOLD_MS: a device
// that was slow once is likely slow again. Its status says it cannot keep up only while it lived on
// keyframes within BEHIND_NOTICE_MS: a loaded machine's hiccups, after which it keeps up, are not
// worth a word.
export const CHEAPER_SKIPS = 2;
export const CHEAPER_HOLD_MS = 60000;
export const BEHIND_NOTICE_MS = 12000;
// Picture layouts that live viewing converts itself, at the size shown (see ShownPicture).
const CONVERTED_FORMATS = new Set(['I420', 'NV12']);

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

// A picture drawn at the size the canvas is shown at, converted from the decoder's planes here. The
// browser's own drawing of a picture converts every pixel of it on the page's thread (with helpers
// that a busy machine keeps waiting): 50-85 ms for a 1280 × 720 picture at normal speed on a loaded
// machine, several times that on a slow phone, which then lets most pictures go. A phone shows that
// picture some 800 pixels wide: converting only what is shown, straight from the decoded planes,
// costs a fraction of it. Each shown pixel takes the mean of the 2 × 2 brightness samples under it.
class ShownPicture {
  constructor() {
    this.buffer = null;
    this.image = null;
    this.columns = null;
    this.rows = null;
  }

  // The size the canvas shows `frame` at (device pixels; half that each way when `cheaper`), or null
  // when that is not smaller or the frame is not in a layout converted here.
  static sizeFor(canvas, frame, cheaper) {
    const cssWidth = canvas.clientWidth;
    if (!cssWidth || typeof frame.copyTo !== 'function' || !CONVERTED_FORMATS.has(frame.format)) return null;
    const ratio = ((typeof devicePixelRatio === 'number' && devicePixelRatio) || 1) * (cheaper ? 0.5 : 1);
    const width = Math.round(cssWidth * ratio);
    if (width >= frame.displayWidth * 0.9) return null;
    return { width, height: Math.max(1, Math.round(width * frame.displayHeight / frame.displayWidth)) };
  }

  // Sample positions: for each shown column (row), the first of the two source columns (rows) it
  // takes its brightness from.
  static positions(shown, source) {
    const at = new Int32Array(shown);
    for (let i = 0; i < shown; i++) {
      at[i] = Math.min(source - 2, Math.max(0, Math.floor(((i + 0.5) * source) / shown - 0.5)));
    }
    return at;
  }

  // Draws `frame` into `context2d` at `width` × `height`, `prepare()` called just before.
  async draw(frame, context2d, { width, height }, prepare) {
    const size = frame.allocationSize();
    if (!this.buffer || this.buffer.byteLength < size) this.buffer = new Uint8Array(size);
    const layout = await frame.copyTo(this.buffer);
    const sourceWidth = frame.visibleRect.width;
    const sourceHeight = frame.visibleRect.height;
    if (!this.image || this.image.width !== width || this.image.height !== height
      || this.sourceWidth !== sourceWidth || this.sourceHeight !== sourceHeight) {
      this.image = new ImageData(width, height);
      this.columns = ShownPicture.positions(width, sourceWidth);
      this.rows = ShownPicture.positions(height, sourceHeight);
      this.sourceWidth = sourceWidth;
      this.sourceHeight = sourceHeight;
    }
    this.convert(frame, layout);
    prepare();
    context2d.putImageData(this.image, 0, 0);
  }

  convert(frame, layout) {
    const { buffer: data, image, columns, rows } = this;
    const out = image.data;
    const space = frame.colorSpace || {};
    const full = space.fullRange === true;
    // BT.709 for HD pictures unless the picture says BT.601.
    const bt601 = space.matrix === 'bt470bg' || space.matrix === 'smpte170m';
    const [kr, kgU, kgV, kb] = bt601 ? [1.402, 0.344136, 0.714136, 1.772] : [1.5748, 0.187324, 0.468124, 1.8556];
    const yScale = full ? 1 : 255 / 219;
    const cScale = full ? 1 : 255 / 224;
    const yBase = full ? 0 : 16;
    const nv12 = frame.format === 'NV12';
    const y = layout[0];
    const u = layout[1];
    const v = nv12 ? { offset: u.offset + 1, stride: u.stride } : layout[2];
    const chromaStep = nv12 ? 2 : 1;
    let o = 0;
    for (let r = 0; r < rows.length; r++) {
      const sy = rows[r];
      const line = y.offset + sy * y.stride;
      const next = line + y.stride;
      const cy = sy >> 1;
      const uLine = u.offset + cy * u.stride;
      const vLine = v.offset + cy * v.stride;
      for (let c = 0; c < columns.length; c++) {
        const sx = columns[c];
        const luma = ((data[line + sx] + data[line + sx + 1] + data[next + sx] + data[next + sx + 1]) * 0.25 - yBase) * yScale;
        const cx = (sx >> 1) * chromaStep;
        const cu = (data[uLine + cx] - 128) * cScale;
        const cv = (data[vLine + cx] - 128) * cScale;
        out[o] = luma + kr * cv;
        out[o + 1] = luma - kgU * cu - kgV * cv;
        out[o + 2] = luma + kb * cu;
        out[o + 3] = 255;
        o += 4;
      }
    }
  }
}

const pageClock = {
  now: () => performance.now(),
  nextFrame: (callback) => requestAnimationFrame(callback),
  cancelFrame: (handle) => cancelAnimationFrame(handle),
};

// One decoder and one canvas. `decode` takes the encoded pictures in order. Without a schedule
// (live viewing) the newest decoded picture is drawn at each display refresh and the others are
// let go; with one (`dueAt(timestampMs)` → page time in ms) each is drawn at that time.
// `onBehind(true/false)`: live viewing started or stopped living on keyframes lately;
// `onDrawn(timestampMs, isKey)`: a picture was drawn. `clock` stands in for the page's clock and
// display refresh.
export class ScreenView {
  constructor(canvas, { onStatus = () => {}, onNeedKeyframe = () => {}, dueAt = null, onBehind = () => {},
    onDrawn = () => {}, clock = pageClock } = {}) {
    this.canvas = canvas;
    this.context2d = canvas.getContext('2d');
    this.onStatus = onStatus;
    this.onNeedKeyframe = onNeedKeyframe;
    this.onBehind = onBehind;
    this.onDrawn = onDrawn;
    this.dueAt = dueAt;
    this.clock = clock;
    this.decoder = null;
    this.decoderConfig = null;
    this.openedMs = -Infinity;
    this.needKey = true;
    this.waiting = [];
    this.newest = null; // live viewing: the newest decoded picture not drawn yet
    this.keys = new Set(); // timestamps of keyframes in the decoder
    this.drawn = 0;
    this.skipped = 0; // live viewing: pictures let go before decoding to keep up
    this.replaced = 0; // live viewing: decoded pictures replaced by a newer one before drawing
    this.drawLog = []; // the latest pictures drawn: their timestamps and when (page time)
    this.lastKeyframeAskMs = -Infinity;
    this.frameLoop = 0;
    this.quickestMs = Infinity; // the least (arrival − capture time) seen, page and host clocks mixed
    this.quickestAtMs = 0;
    this.behind = false; // the page lived on keyframes lately
    this.keysOnly = false; // the page lives on keyframes alone for now
    this.keysOnlySpells = 0; // how many times it started to
    this.skipTimes = []; // when the page fell behind, within the last BEHIND_NOTICE_MS
    this.keysOnlyAtMs = -Infinity; // when it last lived on keyframes alone
    this.cheaperUntilMs = -Infinity; // live viewing: pictures are drawn cheaper until then
    this.nextDrawMs = -Infinity;
    this.lastInputMs = 0; // capture times of the latest picture given to the decoder and out of it
    this.lastOutputMs = 0;
    this.drawMs = 0; // how long the latest picture took to draw
    this.shown = new ShownPicture();
    this.converting = false; // live viewing: a picture is being converted to the size shown
  }

  configure(config) {
    this.decoderConfig = {
      codec: config.codec, codedWidth: config.width, codedHeight: config.height,
      description: base64Bytes(config.descriptionBase64), optimizeForLatency: true,
    };
    this.openDecoder();
  }

  openDecoder() {
    this.closeDecoder();
    this.decoder = new VideoDecoder({
      output: (frame) => this.onDecoded(frame),
      error: (error) => {
        this.onStatus(`The picture could not be decoded (${error.message})`);
        this.needKey = true;
        this.askForKeyframe(KEYFRAME_RETRY_MS);
      },
    });
    this.decoder.configure(this.decoderConfig);
    this.openedMs = this.clock.now();
    this.needKey = true;
    this.keys.clear();
  }

  askForKeyframe(retryMs) {
    const now = this.clock.now();
    if (now - this.lastKeyframeAskMs < retryMs) return;
    this.lastKeyframeAskMs = now;
    this.onNeedKeyframe();
  }

  decode(isKey, timestampMs, data) {
    // The browser closes a decoder that met an error; a new one takes the next keyframe (at most
    // once a second, so a configuration it cannot decode at all is not retried in a loop).
    if (isKey && this.decoder?.state === 'closed' && this.clock.now() - this.openedMs >= KEYFRAME_RETRY_MS) {
      this.openDecoder();
    }
    if (!this.decoder || this.decoder.state !== 'configured') return;
    if (!this.dueAt && !this.keepsLive(isKey, timestampMs)) return;
    if (this.needKey && !isKey) return;
    // A keyframe starts afresh: nothing before it is owed.
    if (isKey) this.lastOutputMs = timestampMs;
    this.lastInputMs = timestampMs;
    this.needKey = false;
    try {
      this.decoder.decode(new EncodedVideoChunk({
        type: isKey ? 'key' : 'delta', timestamp: Math.round(timestampMs * 1000), data,
      }));
      if (isKey) this.keys.add(Math.round(timestampMs * 1000));
    } catch (error) {
      this.needKey = true;
      this.askForKeyframe(KEYFRAME_RETRY_MS);
    }
  }

  // Live viewing: whether this picture goes to the decoder. A page that has fallen behind drops
  // what the decoder still holds and lets the pictures that depend on earlier ones go until the
  // next keyframe, which is asked for at once; a keyframe that finds the decoder still busy with
  // older pictures drops them too, so what comes out next is the keyframe itself.
  keepsLive(isKey, timestampMs) {
    const now = this.clock.now();
    // The computer's capture time and this page's clock differ by an unknown constant; the
    // quickest arrival so far stands for it, forgotten slowly.
    const transit = now - timestampMs;
    const creep = ((now - this.quickestAtMs) / 1000) * QUICKEST_CREEP_MS_PER_S;
    if (transit <= this.quickestMs + creep) {
      this.quickestMs = transit;
      this.quickestAtMs = now;
    }
    const late = transit - (this.quickestMs + creep) > LIVE_MAX_LATE_MS;
    // Pictures that came together (after the page was busy for a moment) fill the queue for a
    // moment only: the queue counts when it also holds more time than a burst does.
    const queued = this.decoder.decodeQueueSize > LIVE_MAX_QUEUED
      && this.lastInputMs - this.lastOutputMs > LIVE_MAX_QUEUED_MS;
    while (this.skipTimes.length > 0 && now - this.skipTimes[0] > BEHIND_NOTICE_MS) this.skipTimes.shift();
    const keysOnly = this.skipTimes.filter((t) => now - t <= KEYS_ONLY_MS).length >= KEYS_ONLY_SKIPS;
    if (keysOnly && !this.keysOnly) this.keysOnlySpells++;
    this.keysOnly = keysOnly;
    if (keysOnly) this.keysOnlyAtMs = now;
    this.setBehind(now - this.keysOnlyAtMs <= BEHIND_NOTICE_MS);
    if (isKey) {
      // Whatever the decoder still holds is older than this keyframe; a queue drops it. (A page
      // living on keyframes lets the one before finish: it is nearly there.)
      if (queued) this.restartDecoder();
      // A page that cannot keep up lives on keyframes, the next asked for as soon as one comes.
      if (keysOnly) this.askForKeyframe(SKIP_KEYFRAME_RETRY_MS);
      return true;
    }
    if (this.needKey || keysOnly) {
      this.skipped++;
      this.needKey = true;
      this.askForKeyframe(SKIP_KEYFRAME_RETRY_MS);
      return false;
    }
    if (!late && !queued) return true;
    // What the decoder still holds would only be drawn late, and keep it from the keyframe.
    if (this.decoder.decodeQueueSize > 0) this.restartDecoder();
    this.needKey = true;
    this.skipped++;
    this.skipTimes.push(now);
    if (this.skipTimes.length >= CHEAPER_SKIPS) this.cheaperUntilMs = now + CHEAPER_HOLD_MS;
    this.askForKeyframe(0);
    return false;
  }

  setBehind(behind) {
    if (behind === this.behind) return;
    this.behind = behind;
    this.onBehind(behind);
  }

  // Drops every picture the decoder still holds; it takes a keyframe next.
  restartDecoder() {
    this.decoder.reset();
    this.decoder.configure(this.decoderConfig);
    this.keys.clear();
    this.needKey = true;
  }

  onDecoded(frame) {
    this.lastOutputMs = Math.max(this.lastOutputMs, frame.timestamp / 1000);
    if (!this.dueAt) {
      if (this.newest) {
        this.newest.close();
        this.replaced++;
      }
      this.newest = frame;
      if (!this.frameLoop) this.frameLoop = this.clock.nextFrame(() => this.drawNewest());
      return;
    }
    this.waiting.push(frame);
    while (this.waiting.length > MAX_WAITING) this.waiting.shift().close();
    if (!this.frameLoop) this.frameLoop = this.clock.nextFrame(() => this.drawDue());
  }

  // Drawing is the costliest step on a slow device (the picture is converted for the canvas on
  // the page's own thread): at most about half the page's time goes to it, so that the rest keeps
  // the decoder fed instead of it falling behind.
  drawNewest() {
    this.frameLoop = 0;
    const frame = this.newest;
    if (!frame || this.converting) return;
    const start = this.clock.now();
    if (start < this.nextDrawMs) {
      this.frameLoop = this.clock.nextFrame(() => this.drawNewest());
      return;
    }
    this.newest = null;
    this.draw(frame, start < this.cheaperUntilMs, () => {
      const end = this.clock.now();
      this.drawMs = end - start;
      this.nextDrawMs = end + (end - start) * DRAW_SHARE_REST;
    });
  }

  // The newest picture whose time has come is drawn; older ones are let go unseen.
  drawDue() {
    this.frameLoop = 0;
    if (this.converting) return; // the conversion's end looks again
    const now = this.clock.now();
    let due = null;
    while (this.waiting.length > 0) {
      const at = this.dueAt(this.waiting[0].timestamp / 1000);
      if (at === null || at > now) break;
      if (due) due.close();
      due = this.waiting.shift();
    }
    if (due) this.draw(due);
    if (this.waiting.length > 0 && !this.frameLoop) this.frameLoop = this.clock.nextFrame(() => this.drawDue());
  }

  sizeCanvas(width, height) {
    if (this.canvas.width !== width || this.canvas.height !== height) {
      this.canvas.width = width;
      this.canvas.height = height;
    }
  }

  // Draws `frame` at the size shown where it is converted here (then `done()` may come later),
  // else as it is.
  draw(frame, cheaper = false, done = () => {}) {
    const size = ShownPicture.sizeFor(this.canvas, frame, cheaper);
    if (!size) {
      this.sizeCanvas(frame.displayWidth, frame.displayHeight);
      this.context2d.drawImage(frame, 0, 0);
      this.drawnPicture(frame);
      done();
      return;
    }
    this.converting = true;
    this.shown.draw(frame, this.context2d, size, () => this.sizeCanvas(size.width, size.height)).then(
      () => this.drawnPicture(frame),
      () => frame.close(),
    ).finally(() => {
      this.converting = false;
      done();
      if (this.frameLoop) return;
      if (this.dueAt && this.waiting.length > 0) this.frameLoop = this.clock.nextFrame(() => this.drawDue());
      if (!this.dueAt && this.newest) this.frameLoop = this.clock.nextFrame(() => this.drawNewest());
    });
  }

  drawnPicture(frame) {
    this.drawn++;
    const timestampMs = frame.timestamp / 1000;
    const isKey = this.keys.delete(frame.timestamp);
    for (const key of this.keys) if (key < frame.timestamp) this.keys.delete(key);
    this.drawLog.push({ timestampMs, atMs: this.clock.now() });
    if (this.drawLog.length > DRAW_LOG_LENGTH) this.drawLog.shift();
    frame.close();
    this.onDrawn(timestampMs, isKey);
  }

  closeDecoder() {
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = null;
  }

  close() {
    this.closeDecoder();
    if (this.frameLoop) this.clock.cancelFrame(this.frameLoop);
    this.frameLoop = 0;
    for (const frame of this.waiting) frame.close();
    this.waiting = [];
    if (this.newest) this.newest.close();
    this.newest = null;
  }
}

// A source's problem names the app itself. Once the app's last window is gone the computer calls it
// "The selected app", so the name it had in the viewer's last source stands in.
// A chosen window's label is its app's name, a dash and its title.
const UNNAMED_APP = 'The selected app';
const appNameOf = ({ label, selected }) => (!label || label === UNNAMED_APP ? null
  : selected === undefined ? label : label.split(' \u2014 ')[0]);
const namedProblem = (problem, appName) => (problem.startsWith(UNNAMED_APP) && appName
  ? appName + problem.slice(UNNAMED_APP.length) : problem);

// The screen on its own: "/ws-video", with the window list when the computer offers one.
//
// The status line: what the computer reports (a source's problem, an error) stays until the
// screen visibly moves again: for a problem of the source, a picture of a new capture (a keyframe
// may only repeat the last picture of a window that is gone); for an error, any picture. Then the
// size shown, and whether this device keeps up.
export class ScreenViewer {
  constructor(canvas, { onStatus = () => {}, onSource = () => {}, clock = pageClock } = {}) {
    this.onStatus = onStatus;
    this.onSource = onSource;
    this.view = new ScreenView(canvas, {
      clock,
      onStatus: (text) => this.tell(text, 'picture'),
      onNeedKeyframe: () => this.send({ type: 'video-keyframe' }),
      onBehind: () => this.showStatus(),
      onDrawn: (timestampMs, isKey) => this.pictureDrawn(timestampMs, isKey),
    });
    this.socket = null;
    this.size = null; // the configured picture size
    this.notice = null; // { text, clearedBy: 'picture' | 'capture' | 'nothing', after: timestamp }
    this.lastTimestampMs = -Infinity; // the capture time of the latest picture received
    this.status = '';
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
    this.socket.onclose = () => this.tell('The screen is not shared right now', 'nothing');
    this.showStatus();
  }

  send(message) {
    if (this.socket && this.socket.readyState === 1) this.socket.send(JSON.stringify(message));
  }

  selectWindow(id) { this.send({ type: 'video-window', id }); }

  onText(message) {
    switch (message.type) {
      case 'video-config':
        this.view.configure(message);
        this.size = { width: message.width, height: message.height };
        this.showStatus();
        break;
      case 'video-source':
        this.onSource(message);
        this.appName = appNameOf(message) ?? this.appName;
        if (message.problem) this.tell(namedProblem(message.problem, this.appName), 'capture');
        else if (this.notice?.clearedBy === 'capture') this.clearNotice();
        break;
      case 'video-error':
        this.tell(`The computer reports: ${message.message}`, 'picture');
        break;
      default:
        break;
    }
  }

  onFrame(buffer) {
    if (buffer.byteLength <= HEADER_BYTES) return;
    const view = new DataView(buffer);
    const timestampMs = view.getFloat64(8, true);
    this.lastTimestampMs = Math.max(this.lastTimestampMs, timestampMs);
    this.view.decode(view.getUint8(0) === 1, timestampMs, new Uint8Array(buffer, HEADER_BYTES));
  }

  // A notice holds the status line until a picture received after it clears it.
  tell(text, clearedBy) {
    this.notice = { text, clearedBy, after: this.lastTimestampMs };
    this.showStatus();
  }

  clearNotice() {
    this.notice = null;
    this.showStatus();
  }

  pictureDrawn(timestampMs, isKey) {
    const notice = this.notice;
    if (!notice || timestampMs <= notice.after) return;
    if (notice.clearedBy === 'picture' || (notice.clearedBy === 'capture' && !isKey)) this.clearNotice();
  }

  showStatus() {
    let text = 'Waiting for the screen…';
    if (this.notice) text = this.notice.text;
    else if (this.size && this.view.behind) text = `Showing the screen (${this.size.width} × ${this.size.height}), skipping pictures: this device cannot keep up`;
    else if (this.size) text = `Showing the screen (${this.size.width} × ${this.size.height})`;
    if (text === this.status) return;
    this.status = text;
    this.onStatus(text);
  }

  stop() {
    if (this.socket && this.socket.readyState <= 1) {
      this.socket.onclose = null;
      this.socket.close();
    }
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

// Synced players on a secure page show the screen too, on every socket they make (they join again
// after a lost connection).
function hookSyncedPlayers(canvas) {
  const connect = SyncPlayer.prototype.connect;
  SyncPlayer.prototype.connect = function connectWithScreen(...args) {
    connect.apply(this, args);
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
