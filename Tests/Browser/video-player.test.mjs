import { test } from 'node:test';
import assert from 'node:assert/strict';

// The video page's player run in node: a decoder of our own that decodes only when told, a clock
// and display refresh of our own, and the server's messages in the server's order.

class FakeDecoder {
  static last = null;
  constructor({ output, error }) {
    this.output = output;
    this.error = error;
    this.state = 'unconfigured';
    this.queue = []; // chunks not decoded yet
    this.resets = 0;
    FakeDecoder.last = this;
  }
  get decodeQueueSize() { return this.queue.length; }
  configure(config) { this.config = config; this.state = 'configured'; }
  decode(chunk) { this.queue.push(chunk); }
  reset() { this.queue = []; this.resets++; this.state = 'unconfigured'; }
  close() { this.state = 'closed'; }
  // What the browser does on a decoding error: the decoder closes, then says why.
  fail(message) {
    this.state = 'closed';
    this.queue = [];
    this.error(new Error(message));
  }
  // Decodes `count` queued chunks (all by default), handing each picture out.
  run(count = this.queue.length) {
    for (const chunk of this.queue.splice(0, count)) {
      const frame = FakeDecoder.picture?.(chunk.timestamp)
        || { timestamp: chunk.timestamp, displayWidth: 1280, displayHeight: 720, closed: false };
      frame.close = () => { frame.closed = true; };
      this.output(frame);
    }
  }
}
globalThis.VideoDecoder = FakeDecoder;
globalThis.ImageData = class {
  constructor(width, height) {
    Object.assign(this, { width, height, data: new Uint8ClampedArray(width * height * 4) });
  }
};

// A 1280 × 720 picture of one colour ([Y, U, V], BT.709 limited range) in the planes a software
// decoder gives (I420), rows padded as decoders do.
function planarPicture([y, u, v]) {
  const width = 1280;
  const height = 720;
  const stride = width + 64;
  const chroma = stride * height;
  const size = chroma + 2 * (stride / 2) * (height / 2);
  return (timestamp) => ({
    timestamp, displayWidth: width, displayHeight: height, format: 'I420', visibleRect: { width, height },
    colorSpace: { matrix: 'bt709', fullRange: false }, closed: false,
    allocationSize: () => size,
    copyTo: async (buffer) => {
      buffer.fill(y, 0, chroma);
      buffer.fill(u, chroma, chroma + (stride / 2) * (height / 2));
      buffer.fill(v, chroma + (stride / 2) * (height / 2), size);
      return [{ offset: 0, stride }, { offset: chroma, stride: stride / 2 },
        { offset: chroma + (stride / 2) * (height / 2), stride: stride / 2 }];
    },
  });
}
globalThis.EncodedVideoChunk = class { constructor(init) { Object.assign(this, init); } };

const {
  ScreenViewer, LIVE_MAX_QUEUED, LIVE_MAX_QUEUED_MS, LIVE_MAX_LATE_MS, BEHIND_NOTICE_MS, KEYS_ONLY_SKIPS, KEYS_ONLY_MS,
} = await import('../../Web/video-player.js');

const CONFIG = { type: 'video-config', codec: 'avc1.640c1f', width: 1280, height: 720, descriptionBase64: 'AWQMHw==' };
const SHOWING = 'Showing the screen (1280 × 720)';

// A viewer with a socket, canvas, clock and display refresh of our own. `frame(isKey, captureMs)`
// delivers one binary message; host capture times run `offsetMs` behind the page's clock.
function makeViewer({ offsetMs = 5000, clientWidth = 0 } = {}) {
  const drawn = [];
  const put = [];
  const canvas = {
    width: 0, height: 0, clientWidth,
    getContext: () => ({ drawImage: (frame) => drawn.push(frame), putImageData: (image) => put.push(image) }),
  };
  const clock = { ms: 100000, refresh: null };
  Object.assign(clock, {
    now: () => clock.ms,
    nextFrame: (callback) => { clock.refresh = callback; return 1; },
    cancelFrame: () => { clock.refresh = null; },
  });
  const statuses = [];
  const viewer = new ScreenViewer(canvas, { clock, onStatus: (text) => statuses.push(text) });
  const sent = [];
  viewer.socket = { readyState: 1, send: (text) => sent.push(JSON.parse(text)) };
  const text = (message) => viewer.onText(message);
  const frame = (isKey, captureMs = clock.ms - offsetMs) => {
    const buffer = new ArrayBuffer(20);
    const view = new DataView(buffer);
    view.setUint8(0, isKey ? 1 : 0);
    view.setFloat64(8, captureMs, true);
    viewer.onFrame(buffer);
    return captureMs;
  };
  const refresh = () => {
    const callback = clock.refresh;
    clock.refresh = null;
    callback?.();
  };
  // Time passes at 60 pictures a second: each picture arrives, is decoded and drawn.
  const keepUp = (count, isKey = () => false) => {
    for (let i = 0; i < count; i++) {
      clock.ms += 1000 / 60;
      frame(isKey(i));
      FakeDecoder.last.run();
      refresh();
    }
  };
  const status = () => statuses[statuses.length - 1];
  return {
    viewer, canvas, clock, drawn, put, statuses, sent, text, frame, refresh, keepUp, status, decoder: () => FakeDecoder.last,
  };
}

const PROBLEM = 'Editor has no open window on screen \u2014 open one on the computer.';
const SOURCE = { type: 'video-source', label: 'Editor', windows: [], problem: PROBLEM };

test('a source\'s problem stays in the status line past the config until the screen moves again', () => {
  const page = makeViewer();
  // A welcome: the cached source, then the cached config; then the last picture again as a keyframe.
  page.text(SOURCE);
  page.text(CONFIG);
  assert.equal(page.status(), PROBLEM);
  page.keepUp(1, () => true);
  assert.equal(page.drawn.length, 1);
  assert.equal(page.status(), PROBLEM, 'a keyframe may only repeat the last picture');
  page.keepUp(1);
  assert.equal(page.status(), SHOWING, 'a new capture');

  // A problem while pictures flow: pictures that came before it, drawn after it, do not hide it.
  page.clock.ms += 1000 / 60;
  page.frame(false);
  page.text(SOURCE);
  page.decoder().run();
  page.refresh();
  assert.equal(page.drawn.length, 3);
  assert.equal(page.status(), PROBLEM);
  // The source's own word that all is well clears it at once.
  page.text({ type: 'video-source', label: 'Editor', windows: [{ id: 3, title: 'Editor' }], selected: 3 });
  assert.equal(page.status(), SHOWING);
});

// The problem names the app once, as the computer words it; when the app's last window is gone the
// computer knows it only as "The selected app", and the name from the viewer's last source stands in.
test('a source\'s problem is said once, with the app\'s last known name', () => {
  const window = (title) => ({ type: 'video-source', label: `Editor \u2014 ${title}`, windows: [{ id: 3, title: `Editor \u2014 ${title}` }],
    selected: 3 });
  const minimised = 'Editor\u2019s window isn\u2019t on screen. The desktop doesn\u2019t draw minimized windows \u2014 restore it on the computer (behind other windows is fine) and the picture continues.';
  const gone = { type: 'video-source', label: 'The selected app', windows: [],
    problem: 'The selected app has no open window on screen \u2014 open one on the computer.' };
  const cases = [
    ['a minimised window', [{ ...window('notes.txt'), problem: minimised }], minimised],
    ['every window closed', [window('notes.txt'), gone], PROBLEM],
    ['closed, then a new viewer of the same page', [window('a \u2014 b'), gone, gone], PROBLEM],
    ['several apps without windows', [{ ...SOURCE, label: 'Editor, Viewer',
      problem: 'Editor, Viewer has no open window on screen \u2014 open one on the computer.' }],
    'Editor, Viewer has no open window on screen \u2014 open one on the computer.'],
    ['no name ever known', [gone], gone.problem],
  ];
  for (const [what, messages, said] of cases) {
    const page = makeViewer();
    for (const message of messages) page.text(message);
    assert.equal(page.status(), said, what);
  }
});

test('an error or a closed socket holds the status until a picture, or for good', () => {
  const page = makeViewer();
  page.text(CONFIG);
  page.text({ type: 'video-error', message: 'H.264 encoder unavailable (-1).' });
  assert.equal(page.status(), 'The computer reports: H.264 encoder unavailable (-1).');
  page.keepUp(1, () => true);
  assert.equal(page.status(), SHOWING, 'the encoder works again');

  page.viewer.socket.onclose = null;
  page.viewer.tell('The screen is not shared right now', 'nothing');
  page.keepUp(3, (i) => i === 0);
  assert.equal(page.status(), 'The screen is not shared right now');
});

test('after a decoding error the next keyframe goes to a new decoder, and the picture comes back', () => {
  const page = makeViewer();
  page.text(CONFIG);
  page.keepUp(5, (i) => i === 0);
  const failed = page.decoder();
  page.clock.ms += 1000;
  failed.fail('bad slice');
  assert.equal(page.status(), 'The picture could not be decoded (bad slice)');
  assert.deepEqual(page.sent, [{ type: 'video-keyframe' }]);
  page.keepUp(3);
  assert.equal(page.decoder(), failed, 'pictures that depend on lost ones wait');
  page.keepUp(1, () => true);
  assert.notEqual(page.decoder(), failed);
  assert.equal(page.decoder().config.codec, 'avc1.640c1f');
  assert.equal(page.drawn.length, 6);
  assert.equal(page.status(), SHOWING);
});

test('only the newest decoded picture is drawn at each display refresh', () => {
  const page = makeViewer();
  page.text(CONFIG);
  const decoded = [];
  page.frame(true);
  for (let i = 0; i < 2; i++) page.frame(false);
  const output = page.decoder().output;
  page.decoder().output = (frame) => { decoded.push(frame); output(frame); };
  page.decoder().run();
  page.refresh();
  assert.deepEqual(page.drawn, [decoded[2]]);
  assert.deepEqual(decoded.map((f) => f.closed), [true, true, true]);
  assert.equal(page.viewer.view.replaced, 2);
  page.refresh();
  assert.equal(page.drawn.length, 1, 'nothing new, nothing drawn');
});

// The decoder stalls while pictures keep coming, 60 a second: they queue up until the queue holds
// more than a couple spanning more than a moment; then the next is let go, the queue dropped and a
// keyframe asked for. Returns the keyframe's capture time once it has been drawn.
function fallBehind(page) {
  const asked = page.sent.length;
  const resets = page.decoder().resets;
  let given = 0;
  let queued = 0;
  while (page.sent.length === asked) {
    queued = page.decoder().decodeQueueSize;
    page.clock.ms += 1000 / 60;
    page.frame(false);
    given++;
    assert.ok(given < 20, 'a stalled decoder is noticed');
  }
  assert.ok(queued > LIVE_MAX_QUEUED);
  assert.ok((queued - 1) * 1000 / 60 >= LIVE_MAX_QUEUED_MS - 1000 / 60, `${queued} pictures queued`);
  // What the decoder still holds is dropped (it would only be drawn late), and nothing more goes
  // to it.
  assert.equal(page.decoder().resets, resets + 1);
  page.clock.ms += 1000 / 60;
  page.frame(false);
  assert.equal(page.decoder().decodeQueueSize, 0);
  assert.deepEqual(page.sent.slice(asked), [{ type: 'video-keyframe' }]);
  // The keyframe is what comes out next.
  const key = page.frame(true);
  assert.equal(page.decoder().queue.length, 1);
  page.decoder().run();
  page.refresh();
  assert.equal(page.drawn[page.drawn.length - 1].timestamp, Math.round(key * 1000));
  return key;
}

test('pictures that come in a burst are all decoded: the queue fills for a moment only', () => {
  const page = makeViewer();
  page.text(CONFIG);
  page.keepUp(10, (i) => i === 0);
  // The page was busy for 80 ms: five pictures come at once, their capture times 16.7 ms apart.
  page.clock.ms += 80;
  for (let i = 4; i >= 0; i--) page.frame(false, page.clock.ms - 5000 - i * 1000 / 60);
  assert.equal(page.decoder().decodeQueueSize, 5);
  assert.equal(page.viewer.view.skipped, 0);
  page.decoder().run();
  page.refresh();
  assert.equal(page.drawn.length, 11);
});

test('a decoder that falls behind skips to a keyframe, asked for at once; the status says so when it lives on keyframes', () => {
  const page = makeViewer();
  page.text(CONFIG);
  page.keepUp(30, (i) => i === 0);
  assert.equal(page.status(), SHOWING);
  fallBehind(page);
  page.keepUp(60);
  fallBehind(page);
  assert.equal(page.status(), SHOWING, 'hiccups after which the page keeps up are not worth a word');
  for (let i = 2; i < KEYS_ONLY_SKIPS; i++) fallBehind(page);
  page.keepUp(1);
  assert.equal(page.status(), `${SHOWING}, skipping pictures: this device cannot keep up`);
  // Keeping up again: the status says so once the page has not lived on keyframes for a while.
  page.clock.ms += KEYS_ONLY_MS;
  page.keepUp(Math.ceil(BEHIND_NOTICE_MS / (1000 / 60)) + 2, (i) => i === 0);
  assert.equal(page.status(), SHOWING);
});

test('a page that keeps falling behind lives on keyframes for a while, then tries every picture again', () => {
  const page = makeViewer();
  page.text(CONFIG);
  page.keepUp(5, (i) => i === 0);
  for (let i = 0; i < KEYS_ONLY_SKIPS; i++) fallBehind(page);
  // Keyframes alone now: pictures between them are let go though the decoder is idle, and each
  // keyframe asks for the next.
  const asked = page.sent.length;
  page.clock.ms += 300;
  page.frame(true);
  assert.equal(page.sent.length, asked + 1);
  page.decoder().run();
  page.keepUp(10);
  assert.equal(page.decoder().decodeQueueSize, 0);
  assert.equal(page.drawn.length, 5 + KEYS_ONLY_SKIPS + 1, 'only keyframes drawn');
  // Once the falls are long enough ago, every picture is decoded again.
  page.clock.ms += KEYS_ONLY_MS;
  page.frame(true);
  page.keepUp(10);
  assert.equal(page.drawn.length, 5 + KEYS_ONLY_SKIPS + 1 + 10);
});

test('pictures that arrive late are let go even while the decoder keeps up', () => {
  const page = makeViewer();
  page.text(CONFIG);
  page.keepUp(10, (i) => i === 0);
  const sentBefore = page.sent.length;
  // Arrivals within the allowance are decoded; one past it is not.
  page.frame(false, page.clock.ms - 5000 - (LIVE_MAX_LATE_MS - 20));
  assert.equal(page.decoder().decodeQueueSize, 1);
  page.decoder().run();
  page.frame(false, page.clock.ms - 5000 - (LIVE_MAX_LATE_MS + 20));
  assert.equal(page.decoder().decodeQueueSize, 0);
  assert.equal(page.sent.length, sentBefore + 1);
  assert.equal(page.sent[sentBefore].type, 'video-keyframe');
  // A keyframe that comes late is still the newest picture there is: it is decoded.
  page.frame(true, page.clock.ms - 5000 - (LIVE_MAX_LATE_MS + 20));
  assert.equal(page.decoder().decodeQueueSize, 1);
});

test('a page that stays behind asks for keyframes again, but not at every picture', () => {
  const page = makeViewer();
  page.text(CONFIG);
  page.keepUp(5, (i) => i === 0);
  // Every picture comes a second late for two seconds, and no keyframe comes.
  for (let i = 0; i < 120; i++) {
    page.clock.ms += 1000 / 60;
    page.frame(false, page.clock.ms - 5000 - 1000);
  }
  const asks = page.sent.filter((m) => m.type === 'video-keyframe').length;
  assert.ok(asks >= 4 && asks <= 10, `${asks} keyframe requests in 2 s`);
});

test('a picture larger than it is shown is drawn at the size shown, and cheaper for a page that keeps falling behind', async () => {
  const page = makeViewer({ clientWidth: 320 });
  page.text(CONFIG);
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  // Red, as the encoder codes it.
  FakeDecoder.picture = planarPicture([63, 102, 240]);
  try {
    page.keepUp(1, () => true);
    await settle();
    assert.deepEqual([page.canvas.width, page.canvas.height], [320, 180]);
    assert.equal(page.put.length, 1);
    assert.equal(page.drawn.length, 0, 'not drawn by the browser at full size');
    const [r, g, b, a] = page.put[0].data.slice(4 * (90 * 320 + 160), 4 * (90 * 320 + 160) + 4);
    assert.ok(r >= 253 && g <= 2 && b <= 2 && a === 255, `red came out as ${[r, g, b, a]}`);
    assert.equal(page.viewer.view.drawn, 1);

    FakeDecoder.picture = null;
    fallBehind(page);
    page.keepUp(30);
    fallBehind(page);
    FakeDecoder.picture = planarPicture([63, 102, 240]);
    page.clock.ms += 1000;
    page.keepUp(1, () => true);
    await settle();
    assert.deepEqual([page.canvas.width, page.canvas.height], [160, 90], 'a quarter of the pixels');
  } finally {
    FakeDecoder.picture = null;
  }
});
