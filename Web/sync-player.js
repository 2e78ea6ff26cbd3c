// Broadcast mode: every device plays the computer's sound in step. Each packet carries a stamp on
// the computer's clock; this page plays the sound of stamp t at computer time t + delay + its own
// latency. It relates its clock to the computer's with "sync"/"syncAck" probes (the probe with the
// smallest round trip wins, refreshed all along), plays stamped PCM through scheduled buffers (any
// page) or AAC through WebCodecs (secure pages only), and reports how far off it is.
//
// Self-contained: it adds its own button to the page's <main>; what it plays is said in the page's
// status line (players.js).

import { register, begin, report, end, current, computerStatus } from './players.js';

const SAMPLE_RATE = 48000;
const HEADER_BYTES = 16;
const TYPE_PCM = 1;
const TYPE_AAC = 2;
const REPORT_MS = 2000;
const PROBE_FAST_MS = 200;
const PROBE_MS = 1000;
const PROBE_WINDOW_MS = 30000;
// Probes within this of the smallest round trip (or within twice it) count as good for the drift,
// which is known once they span DRIFT_SPAN_MS, and is at most MAX_DRIFT.
const GOOD_PROBE_MS = 0.5;
const DRIFT_SPAN_MS = 10000;
const MAX_DRIFT = 200e-6;
// A chunk whose ideal start is within this of where the previous one ends joins it without a seam;
// further off, frames are dropped (late) or silence is left (early), to the frame. Two devices each
// this far off their places can sit twice as far apart; a sound card whose clock runs 150 ppm
// apart from the page's (the stamps' clock) costs a seam of 12 frames every 1.7 s.
const SNAP_MS = 0.25;
// Further off than this, the playout starts again from the chunk's ideal time.
const RESTART_MS = 100;
// The span of output timestamps the output clock's mean is taken over, and how many pairs in a row
// this far off it mean the output really moved.
const OUTPUT_WINDOW_MS = 1000;
const OUTPUT_JUMP_MS = 15;
const OUTPUT_JUMP_PAIRS = 3;
// How many one-second figures of the output's latency its median is taken over while they have
// not held still; and how many in a row within how much of each other count as holding still.
const LATENCY_SECONDS = 7;
const STEADY_SECONDS = 5;
const STEADY_BUDGET_MS = 1;
// Once the page is heard, a steady latency further than STEADY_BUDGET_MS from the one it plays by
// is taken only after its figures have held within STEADY_BUDGET_MS for this long.
const MOVE_HOLD_SECONDS = 8;
// Sound that would start sooner than this is too late to schedule.
const LEAD_MS = 20;
// Chunks wait in the page until their sound is this close, so that a change of the output clock
// (an underrun upstream) is heard as soon as possible rather than a whole delay later; and at most
// this many wait (the clock not known yet).
const SCHEDULE_AHEAD_MS = 120;
const PUMP_MS = 10;
const MAX_WAITING = 2000;
const BLIP_MS = 60;
// Start-up: nothing is heard before the page can place it. Its first output timestamps are far off
// (the sound server has not yet timed the new stream), and until its first probes are in so is the
// clock's estimate. Chunks are scheduled from the first moment all the same, into a silent output
// ("Getting in step…"), which is opened once SETTLE_PROBES probes have been answered and the output
// clock is steady: its latency figures held still (see OutputClock) with LATENCY_SECONDS of them
// behind it. It then rises over FADE_MS. The rendering is not waited on to hold still: its mean
// wanders by a few tenths of a millisecond, and a sound card's clock may run apart from the page's.
const SETTLE_PROBES = 6;
// An output whose figures never hold still is opened this long after its first timestamp.
const SETTLE_MAX_MS = 20000;
const FADE_MS = 30;

function deviceID() {
  const key = 'loftsound-device-id';
  let id = null;
  try { id = localStorage.getItem(key); } catch { /* private mode */ }
  if (!id) {
    id = (crypto.randomUUID ? crypto.randomUUID()
      : Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join(''));
    try { localStorage.setItem(key, id); } catch { /* kept for this visit only */ }
  }
  return id;
}

// What a person calls this device, from what the browser says of it (never its address, which
// tells two phones apart to no one): the platform and model where the browser gives them
// (navigator.userAgentData, `model` from its high-entropy values), else read from the user agent.
// "Android phone (Pixel 7)", "iPhone", "Chrome on Linux".
export function deviceName({ userAgent = '', userAgentData = null, maxTouchPoints = 0 } = {}, model = '') {
  const ua = userAgent;
  const platform = (userAgentData && userAgentData.platform) || '';
  if (/\b(SMART-TV|SmartTV|Tizen|Web0S|webOS|CrKey|BRAVIA|AFT[A-Z]{1,4})\b/.test(ua)) return 'TV';
  if (/iPhone|iPod/.test(ua)) return /iPod/.test(ua) ? 'iPod' : 'iPhone';
  if (/iPad/.test(ua) || (/Macintosh/.test(ua) && maxTouchPoints > 1)) return 'iPad';
  if (platform === 'Android' || /Android/.test(ua)) {
    const mobile = userAgentData ? Boolean(userAgentData.mobile) || /Mobile/.test(ua) : /Mobile/.test(ua);
    // A reduced user agent says "K" in place of the model; older ones may put a language there.
    const fromUA = (/Android[^;)]*;\s*([^;)]+?)(?:\s+Build\/[^;)]*)?\)/.exec(ua) || [])[1] || '';
    const meaningless = fromUA === 'K' || /^(Mobile|Tablet|wv|[a-z]{2}[-_][A-Za-z]{2})$/.test(fromUA);
    const named = (model || (meaningless ? '' : fromUA)).trim();
    const kind = `Android ${mobile ? 'phone' : 'tablet'}`;
    return named ? `${kind} (${named.slice(0, 40)})` : kind;
  }
  const browser = /Edg\//.test(ua) ? 'Edge' : /OPR\//.test(ua) ? 'Opera' : /Firefox\//.test(ua) ? 'Firefox'
    : /Chrom(e|ium)\//.test(ua) ? 'Chrome' : /Safari\//.test(ua) ? 'Safari' : 'Browser';
  const system = /Windows/.test(platform || ua) ? 'Windows' : /mac/i.test(platform) || /Macintosh/.test(ua) ? 'Mac'
    : /Chrome OS|ChromeOS|CrOS/.test(platform || ua) ? 'ChromeOS' : /Linux/.test(platform || ua) ? 'Linux' : '';
  return system ? `${browser} on ${system}` : browser;
}

function base64Bytes(text) {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

// The computer's clock as seen from this page: hostMs ≈ performance.now() + offset. The probe with
// the smallest round trip tells the offset best, but the two clocks drift apart (tens of ppm between
// devices: a millisecond in half a minute), so once the good probes (round trip near the smallest)
// span long enough and show a drift, a line with their slope through the best gives the offset at
// any moment.
export class HostClockEstimate {
  constructor() { this.samples = []; this.best = null; this.line = null; }

  add(t0, t1, t2, t3) {
    const rtt = (t3 - t0) - (t2 - t1);
    if (!(rtt >= 0)) return;
    this.samples.push({ at: t3, rtt, offset: ((t1 - t0) + (t2 - t3)) / 2 });
    this.samples = this.samples.filter((s) => t3 - s.at <= PROBE_WINDOW_MS);
    this.best = this.samples.reduce((a, b) => (b.rtt < a.rtt ? b : a));
    this.fitDrift();
  }

  // The line goes through the best probe, whose offset is the least skewed: a slower answer is
  // mostly slower one way (the page's thread busy when it came), so the good probes' mean sits off
  // the true offset by a fraction of their round trips. Their slope is the drift, once it stands
  // out of their scatter (twice its standard error); a slope inside it is noise, and none is taken.
  fitDrift() {
    const limit = this.best.rtt + Math.max(GOOD_PROBE_MS, this.best.rtt);
    const good = this.samples.filter((s) => s.rtt <= limit);
    this.line = null;
    if (good.length < 4 || good[good.length - 1].at - good[0].at < DRIFT_SPAN_MS) return;
    const at = good.reduce((sum, s) => sum + s.at, 0) / good.length;
    const offset = good.reduce((sum, s) => sum + s.offset, 0) / good.length;
    let sxx = 0;
    let sxy = 0;
    for (const s of good) {
      sxx += (s.at - at) ** 2;
      sxy += (s.at - at) * (s.offset - offset);
    }
    const slope = sxy / sxx;
    const residuals = good.reduce((sum, s) => sum + (s.offset - offset - slope * (s.at - at)) ** 2, 0);
    const standardError = Math.sqrt(residuals / (good.length - 2) / sxx);
    if (Math.abs(slope) <= 2 * standardError) return;
    this.line = { at: this.best.at, offset: this.best.offset, drift: Math.min(MAX_DRIFT, Math.max(-MAX_DRIFT, slope)) };
  }

  offsetAt(pageMs) {
    return this.line ? this.line.offset + (pageMs - this.line.at) * this.line.drift : this.best.offset;
  }

  get ready() { return this.best !== null; }
  get rttMs() { return this.best ? this.best.rtt : null; }
  hostFromPage(pageMs) { return pageMs + this.offsetAt(pageMs); }
  // The offset is a function of page time: start from the best probe's offset, then refine.
  pageFromHost(hostMs) {
    const guess = hostMs - this.best.offset;
    return hostMs - this.offsetAt(hostMs - this.offsetAt(guess));
  }
}

// Which context time is heard at which page time. Each output timestamp pairs the frame being heard
// with the moment of the audio callback that measured it, but the sound server's latency figure
// behind it moves in steps of its own: on PulseAudio the pairs saw back and forth by about 11 ms
// every 100 to 150 ms, and the whole figure wanders for seconds while what is heard does not move:
// up to 7 ms off over a new stream's first 10 to 20 s, creeping back as the server times it, and
// again in a stream already playing when another starts; later swings of 5 to 25 ms last 5 to 15 s.
// A page that followed it moved its sound by as much. The rendering does not swing: the context
// time the page reads beside its own clock keeps to what is heard but for the output's latency,
// which moves only when the output really changes. So the relation is the rendering's (the mean of
// its last second: it follows an underrun's delay, or a sound card running at its own rate, within
// a second) plus the latency the timestamps give beyond it, read as one figure a second. The
// latency taken is the median of the last STEADY_SECONDS figures that held within STEADY_BUDGET_MS
// of each other, and it stays while the figures wander: a figure on its way somewhere is not
// followed, one that moved and holds there is, STEADY_SECONDS later. Until the figures first hold
// still, the median of the last LATENCY_SECONDS is taken. Once the page is heard (`commit`), what
// it plays by moves with the rendering only: the figures then move it by at most STEADY_BUDGET_MS
// a step (a new stream's figure creeping in), and further only once they have held still for
// MOVE_HOLD_SECONDS: a figure can swing 5 to 25 ms away, pausing on its way, and jump 2 to 7 ms
// when another stream starts on the same sound server, then creep back, while what is heard stays;
// but the sound server can also really move what is heard by as much, and the figures then hold
// there. An underrun moves the rendering and what is heard together and leaves the latency beyond
// the rendering as it was: the latency taken is kept across it, the figures read afresh. A pair or
// a reading well off the mean is left out, but a few in a row mean the output really moved (an
// underrun delays everything after it): the older ones are dropped and the new ones taken.
export class OutputClock {
  constructor() {
    this.output = new Relation();
    this.rendering = new Relation();
    this.latencies = []; // one a second: the timestamps' relation less the rendering's
    this.latencyAt = -Infinity;
    this.steadyMs = null; // the latency of the figures' last steady span
    this.committed = false; // the page is heard: the latency taken moves by small steps only
    this.lagMs = null;
  }

  commit() { this.committed = true; }

  // `renderedTime` and `atMs`: the context's current time and the page's clock read beside it
  // (left out, the timestamps alone tell the relation).
  add(contextTime, performanceTime, renderedTime, atMs) {
    this.output.add(contextTime, performanceTime);
    if (renderedTime === undefined) {
      this.lagMs = this.output.lagMs;
      return;
    }
    // The rendering moved for good: the output really did (the timestamps may take it in a few
    // readings apart). A second passes before the latency is read again, the latency taken (if
    // any) or the timestamps alone telling the relation meanwhile. The timestamps alone jumping
    // is their latency figure's.
    if (this.rendering.add(renderedTime, atMs) || this.latencyAt === -Infinity) {
      this.latencies = [];
      this.latencyAt = atMs;
    }
    if (this.output.ready && this.rendering.ready && atMs - this.latencyAt >= 1000) {
      this.latencies.push(this.output.lagMs - this.rendering.lagMs);
      if (this.latencies.length > Math.max(LATENCY_SECONDS, MOVE_HOLD_SECONDS)) this.latencies.shift();
      this.latencyAt = atMs;
      const still = (count) => {
        const last = this.latencies.slice(-count);
        return last.length === count && Math.max(...last) - Math.min(...last) <= STEADY_BUDGET_MS;
      };
      if (still(STEADY_SECONDS)) {
        const latency = median(this.latencies.slice(-STEADY_SECONDS));
        if (!this.committed || this.steadyMs === null || Math.abs(latency - this.steadyMs) <= STEADY_BUDGET_MS
          || still(MOVE_HOLD_SECONDS)) {
          this.steadyMs = latency;
        }
      }
    }
    if (this.steadyMs === null && this.latencies.length === 0) {
      this.lagMs = this.output.lagMs;
      return;
    }
    this.lagMs = this.rendering.lagMs + (this.steadyMs ?? median(this.latencies.slice(-LATENCY_SECONDS)));
  }

  get ready() { return this.lagMs !== null; }
  // The latency's figures have a whole span behind them and have held still.
  get steady() { return this.latencies.length >= LATENCY_SECONDS && this.steadyMs !== null; }
  contextAt(pageMs) { return (pageMs - this.lagMs) / 1000; }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// One relation between context time and page time: the mean of its last OUTPUT_WINDOW_MS of
// readings, far-off readings left out unless OUTPUT_JUMP_PAIRS in a row. `add` tells whether the
// relation moved for good.
class Relation {
  constructor() { this.pairs = []; this.lagMs = null; this.moved = []; this.lastX = -Infinity; }

  add(contextTime, pageMs) {
    if (!(contextTime > 0 && pageMs > 0)) return false;
    const x = contextTime * 1000;
    if (x <= this.lastX) return false;
    this.lastX = x;
    const lag = pageMs - x;
    let jumped = false;
    if (this.lagMs !== null && Math.abs(lag - this.lagMs) > OUTPUT_JUMP_MS) {
      this.moved.push({ x, lag });
      if (this.moved.length < OUTPUT_JUMP_PAIRS) return false;
      this.pairs = this.moved;
      jumped = true;
    } else {
      this.pairs.push({ x, lag });
    }
    this.moved = [];
    while (x - this.pairs[0].x > OUTPUT_WINDOW_MS) this.pairs.shift();
    this.lagMs = this.pairs.reduce((sum, p) => sum + p.lag, 0) / this.pairs.length;
    return jumped;
  }

  get ready() { return this.lagMs !== null; }
}

export class SyncPlayer {
  constructor({ onStatus = () => {} } = {}) {
    this.onStatus = onStatus;
    this.clock = new HostClockEstimate();
    this.delayMs = 500;
    this.latencyMs = 0;
    this.generation = 0;
    this.codec = 'pcm';
    this.primingFrames = 0;
    this.test = { on: false };
    this.outputClock = new OutputClock();
    this.nextFrame = null; // context frame where the previous chunk ends
    this.waiting = []; // chunks not scheduled yet, oldest first
    this.errors = [];
    this.played = 0; // chunks scheduled
    this.seams = 0; // chunks not joined to the previous one: frames dropped or silence left
    this.late = 0; // chunks that came too late to schedule
    this.decoder = null;
    this.audible = false; // the output is open: the page is in step
    this.openedBy = null; // 'settled', or 'fallback' when the output's figures never settled
    this.testKnown = false; // the join's "sync-test" has come: which blips to mute is known
    this.probesAnswered = 0;
    this.name = deviceName(typeof navigator === 'undefined' ? {} : navigator);
  }

  canDecodeAAC() {
    return window.isSecureContext && typeof AudioDecoder === 'function' && typeof EncodedAudioChunk === 'function';
  }

  // Call from a tap: the audio context may only start there.
  async start() {
    this.context = new AudioContext({ sampleRate: SAMPLE_RATE, latencyHint: 'interactive' });
    // The model comes later, if the browser gives it; the reports carry the name from then on.
    navigator.userAgentData?.getHighEntropyValues?.(['model'])
      .then(({ model }) => { if (model) this.name = deviceName(navigator, model); }, () => {});
    await this.context.resume();
    this.output = this.context.createGain();
    this.output.gain.value = 0; // until the page is in step (settle)
    this.output.connect(this.context.destination);
    this.analyser = this.context.createAnalyser(); // the page's level meter reads what plays
    this.analyser.fftSize = 2048;
    this.output.connect(this.analyser);
    // The connection's life: a connection lost, gone silent or never answered is joined again by
    // itself, for as long as the listener wants to play in step and "/info" says the computer is in
    // Broadcast mode; only "/info" says the mode is off (a refused join closes like a lost one).
    this.link = { wanted: true, connected: false, welcomed: false, heard: false, failures: 0, nextJoinAt: 0,
      connectedAt: 0, lastPacketAt: 0, playedAtWelcome: 0, lastWatch: performance.now(), off: false,
      looks: 0, answered: 0, lookTimer: 0, lookingSince: 0 };
    this.link.watchTimer = setInterval(() => this.watch(), WATCH_MS);
    this.connect();
  }

  // A new socket to the computer, joined as soon as it opens.
  connect() {
    const link = this.link;
    clearTimeout(link.lookTimer);
    link.lookTimer = 0;
    Object.assign(link, { connected: true, welcomed: false, heard: false, off: false, connectedAt: performance.now() });
    this.testKnown = false; // this join's "sync-test" is awaited before anything is scheduled
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    this.socket = new WebSocket(`${scheme}//${location.host}/ws-sync`, 'loftsound.v1');
    this.socket.binaryType = 'arraybuffer';
    this.socket.onopen = () => {
      this.probeBurst();
      this.socket.send(JSON.stringify({
        type: 'sync-join',
        codecs: this.canDecodeAAC() ? ['pcm', 'aac'] : ['pcm'],
        deviceId: deviceID(),
        name: this.name,
      }));
      this.reportTimer = setInterval(() => this.report(), REPORT_MS);
      this.probeTimer = setInterval(() => this.probe(), PROBE_MS);
      this.pumpTimer = setInterval(() => this.pump(), PUMP_MS);
    };
    this.socket.onmessage = (event) => {
      if (typeof event.data === 'string') {
        const message = JSON.parse(event.data);
        this.onText(message);
        if (message.type === 'sync-hello') this.welcomed();
      } else {
        link.lastPacketAt = performance.now();
        this.onPacket(event.data);
      }
    };
    // A refusal (Broadcast mode off) closes the socket too: "/info" tells the two apart.
    this.socket.onclose = () => this.lost('closed');
    this.onStatus('Joining…', 'joining');
  }

  welcomed() {
    const link = this.link;
    link.welcomed = true;
    link.lastPacketAt = performance.now();
    link.playedAtWelcome = this.played;
    this.onStatus('', 'welcome');
  }

  // Lets the socket go: its timers stop and nothing still on its way from it is played.
  dropSocket() {
    clearInterval(this.reportTimer);
    clearInterval(this.probeTimer);
    clearInterval(this.pumpTimer);
    this.waiting = [];
    this.nextFrame = null;
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = null;
    const socket = this.socket;
    socket.onopen = socket.onmessage = socket.onclose = null;
    if (socket.readyState <= 1) socket.close();
    this.link.connected = false;
  }

  // The connection closed, went silent or never welcomed this page: say so, and look at the
  // computer until it can be joined again.
  lost(why) {
    const link = this.link;
    if (!link.wanted) return;
    this.dropSocket();
    link.failures++;
    link.off = false;
    link.lookingSince = performance.now();
    link.nextJoinAt = link.lookingSince + joinBackoffMs(link.failures);
    this.onStatus(why === 'silent' ? 'No sound from the computer — reconnecting' : 'Connection lost — reconnecting…',
      why === 'silent' ? 'silent' : 'lost');
    this.look();
  }

  // A look at "/info" goes out every LOOK_MS, not waiting for the one before: one sent while the
  // network was down waits for TCP's own retry, and the first one sent after its return answers.
  look() {
    const link = this.link;
    if (!link.wanted || link.connected) return;
    const lostFor = performance.now() - link.lookingSince;
    link.lookTimer = setTimeout(() => this.look(), link.off || lostFor > 60000 ? LOOK_SLOW_MS : LOOK_MS);
    const n = ++link.looks;
    fetch('/info', { cache: 'no-store', credentials: 'same-origin', signal: AbortSignal.timeout(LOOK_WAIT_MS) })
      .then(async (response) => [response.status, response.ok ? await response.json() : null])
      .catch(() => [0, null])
      .then(([status, info]) => this.looked(n, status, info));
  }

  // Only the newest answer counts: a look lost with the network may time out after a later one
  // came back.
  looked(n, status, info) {
    const link = this.link;
    if (!link.wanted || link.connected || n < link.answered) return;
    link.answered = n;
    if (status === 401) {
      this.onStatus('', 'revoked');
    } else if (status === 200 && !info?.sync) {
      if (!link.off) this.onStatus('Broadcast mode is off on the computer', 'off');
      link.off = true;
    } else if (status === 200 && performance.now() >= link.nextJoinAt) {
      this.connect();
    }
  }

  // The watchdog: sound must keep arriving once the computer welcomed the page, and the welcome
  // must come soon after the socket is made.
  watch() {
    const link = this.link;
    const now = performance.now();
    // A late call means the page itself was held up (a busy phone): judge nothing this time.
    const late = now - link.lastWatch > WATCH_LATE_MS;
    link.lastWatch = now;
    if (late || !link.connected) return;
    if (!link.welcomed) {
      if (now - link.connectedAt > JOIN_WAIT_MS) this.lost('closed');
    } else if (now - link.lastPacketAt > SILENT_MS) {
      this.lost('silent');
    } else if (!link.heard && this.played > link.playedAtWelcome) {
      link.heard = true;
      link.failures = 0;
      this.onStatus('', 'heard');
    }
  }

  stop() {
    if (this.link) {
      this.link.wanted = false;
      clearTimeout(this.link.lookTimer);
      clearInterval(this.link.watchTimer);
    }
    clearInterval(this.reportTimer);
    clearInterval(this.probeTimer);
    clearInterval(this.pumpTimer);
    this.waiting = [];
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = null;
    // Stopped here: the socket's closing is no news from the computer.
    if (this.socket) this.socket.onclose = null;
    if (this.socket && this.socket.readyState <= 1) this.socket.close();
    if (this.context) this.context.close();
    this.context = null;
  }

  probe() {
    if (this.socket.readyState === 1) this.socket.send(JSON.stringify({ type: 'sync', t0: performance.now() }));
  }

  probeBurst() {
    for (let i = 0; i < 8; i++) setTimeout(() => this.probe(), i * PROBE_FAST_MS);
  }

  onText(message) {
    switch (message.type) {
      case 'syncAck':
        this.clock.add(message.t0, message.t1, message.t2, performance.now());
        this.probesAnswered++;
        break;
      case 'sync-hello':
        this.delayMs = message.delayMs;
        this.generation = message.generation;
        this.codec = message.codec;
        this.primingFrames = message.primingFrames || 0;
        this.nextFrame = null;
        this.waiting = []; // the welcome's backlog sends them again
        if (this.codec === 'aac') this.configureDecoder(message);
        break;
      case 'sync-tighten':
        this.generation = message.generation;
        this.nextFrame = null;
        this.probeBurst();
        break;
      case 'sync-latency':
        this.latencyMs = message.ms;
        this.nextFrame = null;
        break;
      case 'sync-test':
        // On a first join it follows the hello and the backlog: what waits is muted now, and
        // nothing is scheduled before it has come.
        this.test = message;
        this.testKnown = true;
        for (const { stamp, left, right } of this.waiting) this.muteOtherSlots(stamp, left, right);
        break;
      default:
        break;
    }
  }

  configureDecoder(hello) {
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = new AudioDecoder({
      output: (data) => this.onDecoded(data),
      error: () => this.onStatus('This browser cannot decode the compressed sound', 'error'),
    });
    this.decoder.configure({
      codec: hello.codecString, sampleRate: hello.sampleRate, numberOfChannels: hello.channels,
      description: base64Bytes(hello.descriptionBase64),
    });
  }

  onPacket(buffer) {
    if (buffer.byteLength < HEADER_BYTES) return;
    const view = new DataView(buffer);
    const type = view.getUint8(0);
    const stamp = view.getFloat64(8, true);
    if (type === TYPE_PCM && this.codec === 'pcm') {
      const samples = new Int16Array(buffer, HEADER_BYTES, (buffer.byteLength - HEADER_BYTES) >> 1);
      const frames = samples.length >> 1;
      const left = new Float32Array(frames);
      const right = new Float32Array(frames);
      for (let i = 0; i < frames; i++) {
        left[i] = samples[2 * i] / 32768;
        right[i] = samples[2 * i + 1] / 32768;
      }
      this.enqueue(stamp, left, right);
    } else if (type === TYPE_AAC && this.decoder && this.decoder.state === 'configured') {
      this.decoder.decode(new EncodedAudioChunk({
        type: 'key', timestamp: Math.round(stamp * 1000), data: new Uint8Array(buffer, HEADER_BYTES),
      }));
    }
  }

  onDecoded(data) {
    const frames = data.numberOfFrames;
    const left = new Float32Array(frames);
    const right = new Float32Array(frames);
    const planar = data.format && data.format.endsWith('-planar');
    if (planar) {
      data.copyTo(left, { planeIndex: 0, format: 'f32-planar' });
      data.copyTo(right, { planeIndex: data.numberOfChannels > 1 ? 1 : 0, format: 'f32-planar' });
    } else {
      const both = new Float32Array(frames * data.numberOfChannels);
      data.copyTo(both, { planeIndex: 0, format: 'f32' });
      for (let i = 0; i < frames; i++) {
        left[i] = both[i * data.numberOfChannels];
        right[i] = both[i * data.numberOfChannels + (data.numberOfChannels > 1 ? 1 : 0)];
      }
    }
    // The decoder hands back the encoder's priming first: the sound of a stamp comes that much later.
    const stamp = data.timestamp / 1000 - (this.primingFrames * 1000) / SAMPLE_RATE;
    data.close();
    this.enqueue(stamp, left, right);
  }

  // While auto-sync measures, only the seconds of this device's slot keep their blip. A device
  // that joined after the slots were handed out has slot -1: it keeps none, for any blip it
  // sounded would be heard as another device's. Blips switched on by hand come without slots and
  // are all kept.
  muteOtherSlots(stamp, left, right) {
    const { on, slots, slot } = this.test;
    if (!on || slots === undefined) return;
    const slotted = slots > 0 && slot >= 0;
    for (let i = 0; i < left.length; i++) {
      const t = stamp + (i * 1000) / SAMPLE_RATE;
      const second = Math.floor(t / 1000);
      if (t - second * 1000 < BLIP_MS && (!slotted || ((second % slots) + slots) % slots !== slot)) {
        left[i] = 0;
        right[i] = 0;
      }
    }
  }

  // The context time whose sound is heard at computer time `hostMs`. The output timestamp pairs the
  // frame being heard with the page's clock, so the output latency is already inside it.
  contextTimeFor(hostMs) {
    this.readOutput();
    if (!this.outputClock.ready) return null;
    return this.outputClock.contextAt(this.clock.pageFromHost(hostMs));
  }

  // What the output and the rendering say now (see OutputClock).
  readOutput() {
    const { contextTime, performanceTime } = this.context.getOutputTimestamp();
    this.outputClock.add(contextTime, performanceTime, this.context.currentTime, performance.now());
  }

  outputLatency() {
    return this.context.outputLatency || this.context.baseLatency || 0;
  }

  enqueue(stamp, left, right) {
    this.muteOtherSlots(stamp, left, right);
    this.waiting.push({ stamp, left, right });
    if (this.waiting.length > MAX_WAITING) this.waiting.shift();
    this.pump();
  }

  // Opens the output once the clock and the output clock are settled (see SETTLE_PROBES).
  settle() {
    if (this.audible) return;
    this.readOutput();
    if (!this.outputClock.ready) return;
    const now = performance.now();
    this.settlingSince ??= now;
    const settled = this.outputClock.steady;
    const fallback = now - this.settlingSince > SETTLE_MAX_MS;
    if (this.probesAnswered < SETTLE_PROBES || !(settled || fallback)) return;
    this.audible = true;
    this.openedBy = settled ? 'settled' : 'fallback';
    this.outputClock.commit();
    const at = this.context.currentTime;
    this.output.gain.setValueAtTime(0, at);
    this.output.gain.linearRampToValueAtTime(1, at + FADE_MS / 1000);
    this.onStatus('', 'audible');
  }

  // Schedules the waiting chunks whose sound starts within SCHEDULE_AHEAD_MS.
  pump() {
    if (!this.context || !this.clock.ready || !this.testKnown) return;
    this.settle();
    const horizon = (this.context.currentTime + SCHEDULE_AHEAD_MS / 1000) * SAMPLE_RATE;
    while (this.waiting.length > 0) {
      const { stamp, left, right } = this.waiting[0];
      const ideal = this.contextTimeFor(stamp + this.delayMs + this.latencyMs);
      if (ideal === null) return;
      if (Math.min(ideal * SAMPLE_RATE, this.nextFrame ?? Infinity) > horizon) return;
      this.waiting.shift();
      this.play(ideal, left, right);
    }
  }

  // Schedules a chunk to the frame. Chunks follow each other without a seam while the ideal start
  // stays within SNAP_MS of the previous chunk's end; beyond that the playout catches up by dropping
  // the frames it is late by, or waits by leaving the frames it is early by silent.
  play(ideal, left, right) {
    const idealFrame = Math.round(ideal * SAMPLE_RATE);
    let frame = idealFrame;
    let skip = 0;
    if (this.nextFrame !== null) {
      const off = this.nextFrame - idealFrame; // > 0: the contiguous schedule is late
      if (Math.abs(off) <= (SNAP_MS * SAMPLE_RATE) / 1000) {
        frame = this.nextFrame;
      } else if (off > 0 && off < (RESTART_MS * SAMPLE_RATE) / 1000) {
        frame = this.nextFrame;
        skip = Math.min(off, left.length);
      }
    }
    const length = left.length - skip;
    if (length === 0) return; // dropped whole: the next chunk takes its place in the schedule
    if (frame < (this.context.currentTime + LEAD_MS / 1000) * SAMPLE_RATE) {
      if (this.nextFrame !== null) this.late++;
      this.nextFrame = null;
      return;
    }
    const buffer = this.context.createBuffer(2, length, SAMPLE_RATE);
    buffer.copyToChannel(skip ? left.subarray(skip) : left, 0);
    buffer.copyToChannel(skip ? right.subarray(skip) : right, 1);
    const source = this.context.createBufferSource();
    source.buffer = buffer;
    source.connect(this.output);
    source.start(frame / SAMPLE_RATE);
    if (this.nextFrame !== null && (skip > 0 || frame !== this.nextFrame)) this.seams++;
    this.nextFrame = frame + length;
    this.played++;
    this.errors.push(((frame - skip - idealFrame) * 1000) / SAMPLE_RATE);
    if (this.errors.length > 200) this.errors.shift();
  }

  get errorMs() {
    if (this.errors.length === 0) return null;
    return this.errors.reduce((a, b) => a + b, 0) / this.errors.length;
  }

  report() {
    if (!this.socket || this.socket.readyState !== 1 || !this.context) return;
    const error = this.errorMs;
    const message = {
      type: 'sync-report',
      name: this.name,
      latencyMs: this.latencyMs,
      heardBehindMs: this.delayMs + this.latencyMs,
      soundRunning: this.context.state === 'running',
      outputLatencyMs: this.outputLatency() * 1000,
      decoderShiftMs: this.codec === 'aac' ? (this.primingFrames * 1000) / SAMPLE_RATE : 0,
      diagnostics: { codec: this.codec, generation: this.generation, secure: window.isSecureContext },
    };
    if (error !== null) message.errorMs = error;
    if (this.clock.rttMs !== null) message.rttMs = this.clock.rttMs;
    this.socket.send(JSON.stringify(message));
    const shown = error === null ? 'waiting for sound' : `${error >= 0 ? '+' : ''}${error.toFixed(1)} ms`;
    this.onStatus(`In step (${this.codec}, delay ${this.delayMs} ms): ${shown}`, 'report');
  }
}

// The connection's watch and its timing. While the connection is lost the computer is looked at
// every LOOK_MS (every LOOK_SLOW_MS after a minute, and while Broadcast mode is off there); a join
// after repeated failures waits a backoff capped at 2.5 s.
const WATCH_MS = 250;
const WATCH_LATE_MS = 750;
const SILENT_MS = 1500; // this long without a packet is a lost connection
const JOIN_WAIT_MS = 5000; // the welcome comes within this of making the socket, or it is made again
const LOOK_MS = 250;
const LOOK_SLOW_MS = 1000;
const LOOK_WAIT_MS = 1000; // an answer takes milliseconds on a LAN
const FOLLOW_MS = 10000; // how often the page's button reads whether Broadcast mode is on

function joinBackoffMs(failures) {
  if (failures <= 1) return 0;
  return Math.min(2500, 250 * 2 ** (failures - 2)) * (0.75 + Math.random() * 0.5);
}

const TROUBLES = ['lost', 'silent', 'off'];

// What the listener reads in the page's status line: the player's own figures stay in its report.
function statusOf(player, text, kind) {
  if (kind === 'error' || kind === 'silent') return ['silent', text, ''];
  if (kind === 'lost') return ['reconnecting', text, navigator.onLine ? '' : 'This device reports no network.'];
  if (kind === 'off') return ['off', text, 'In step again once it is back on.'];
  const error = player.errorMs;
  if (!player.link?.heard || error === null || !player.audible) {
    return ['starting', 'Starting…', kind === 'joining' ? 'Joining the devices in step…'
      : player.link?.heard ? 'Getting in step…' : 'Waiting for sound…'];
  }
  // Short enough for one line on a phone: a line more would move the control below it.
  const within = Math.max(0.1, Math.abs(error)).toFixed(1);
  return ['playing', 'Playing in step', `${player.delayMs} ms behind the computer, ±${within} ms`];
}

// The page's part: one button that starts Broadcast mode, shown while the computer is in Broadcast
// mode. While it plays, the page's own control stops it, so the button steps aside.
function mount() {
  const main = document.querySelector('main');
  if (!main) return;
  const section = document.createElement('section');
  section.className = 'broadcast';
  section.hidden = true; // until "/info" says Broadcast mode is on
  const button = document.createElement('button');
  button.type = 'button';
  button.id = 'broadcast';
  button.textContent = 'Play in step with other devices';
  section.append(button);
  main.append(section);
  let player = null;
  let begun = false; // the player took over the page (players.js)
  let trouble = null;
  let on = false; // Broadcast mode on the computer, as last read
  const showButton = () => {
    section.hidden = !on;
    button.hidden = Boolean(player);
  };
  const stop = (why = '') => {
    if (!player) return;
    player.stop();
    player = null;
    trouble = null;
    showButton();
    begun = false;
    end('broadcast', why);
  };
  register('broadcast', { stop: () => stop(), analyser: () => player?.analyser ?? null });
  const takeOver = () => {
    if (begun) return;
    begun = true;
    begin('broadcast'); // whatever else plays stops: one stream at a time
  };

  // The button follows the computer: at load, every FOLLOW_MS and whenever the page is seen again.
  const follow = async () => {
    const status = await computerStatus();
    if (!status) return;
    on = Boolean(status.sync);
    showButton();
  };

  const onStatus = (mine) => (text, kind) => {
    if (player !== mine) return;
    if (kind === 'revoked') {
      stop();
      location.assign('/?reason=revoked');
      return;
    }
    if (kind === 'off') on = false;
    if (kind === 'heard') on = true;
    if (!begun) {
      // Another player still plays: it stops only once this one is heard in step (not at the
      // welcome: the page then gets in step silently for seconds), and goes on playing if this
      // one cannot join.
      if (TROUBLES.includes(kind) || kind === 'error') {
        stop();
        follow();
        return;
      }
      if (kind !== 'audible') return;
      takeOver();
    }
    // A lost connection or silence is said until sound is heard again (or Broadcast mode is back on).
    if (TROUBLES.includes(kind)) trouble = statusOf(mine, text, kind);
    else if (kind === 'heard' || (kind === 'joining' && trouble?.[0] === 'off')) trouble = null;
    report('broadcast', ...(trouble || statusOf(mine, text, kind)));
  };

  button.addEventListener('click', async () => {
    if (player) return;
    const mine = new SyncPlayer();
    mine.onStatus = onStatus(mine);
    player = mine;
    window.loftsoundSync = mine;
    trouble = null;
    begun = false;
    showButton();
    // With nothing else playing, this player is what the page shows from the tap on.
    if (!current()) {
      takeOver();
      report('broadcast', 'starting', 'Starting…', 'Opening the sound output…');
    }
    try {
      await mine.start();
    } catch (error) {
      if (player === mine) stop(`Playing in step could not start: ${error.message}`);
    }
  });

  follow();
  setInterval(follow, FOLLOW_MS);
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') follow(); });
}

if (typeof document !== 'undefined') mount();
