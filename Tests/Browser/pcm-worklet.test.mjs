import { test } from 'node:test';
import assert from 'node:assert/strict';

// The audio worklet's player run in node: its render loop fed chunks on a schedule of our own, to
// see what a listener would hear when sound comes late.

const RATE = 48000;
const QUANTUM = 128;
const CHUNK = 256;

let Processor;
globalThis.currentTime = 0;
globalThis.AudioWorkletProcessor = class {
  constructor() { this.port = { postMessage() {}, onmessage: null }; }
};
globalThis.registerProcessor = (name, processor) => { Processor = processor; };
await import('../../Web/pcm-worklet.js');
const { createRing, RingWriter, RING_FRAMES, decodeStereo } = await import('../../Web/pcm-ring.js');

// A player fed as the socket worker feeds it: through the shared buffer (`ring`), else in messages.
function makePlayer(ring) {
  const shared = ring ? createRing() : null;
  const processor = new Processor({ processorOptions: { steer: { minMs: 10, startMs: 20 }, ring: shared } });
  const writer = ring ? new RingWriter(shared) : null;
  processor.port.onmessage({ data: { type: 'accept', id: 1 } });
  // Stereo 16-bit samples of connection `id`, interleaved, as they come from the socket.
  processor.give = (samples, id = 1) => {
    if (writer) return writer.write(samples, id);
    const frames = samples.length >> 1;
    const [left, right] = [new Float32Array(frames), new Float32Array(frames)];
    decodeStereo(samples, left, right);
    return processor.port.onmessage({ data: { type: 'pcm', id, left, right, at: Date.now() } });
  };
  return processor;
}

// Plays `seconds` of a steady level-0.5 signal whose chunks arrive `lateMs(t)` after they are due
// (ms since the start). Returns the output's silent runs (start ms, length ms) after sound began.
function play(seconds, lateMs, ring = false) {
  const player = makePlayer(ring);
  const chunk = new Int16Array(CHUNK * 2).fill(16384);
  const out = [new Float32Array(QUANTUM), new Float32Array(QUANTUM)];
  const silences = [];
  let sent = 0;
  let heard = false;
  let silentFrom = -1;
  for (let frame = 0; frame < seconds * RATE; frame += QUANTUM) {
    const now = frame * 1000 / RATE;
    // Every chunk due by now whose lateness has passed: a late one holds back those after it.
    while (sent * CHUNK * 1000 / RATE + lateMs(sent * CHUNK * 1000 / RATE) <= now) {
      player.give(chunk);
      sent++;
    }
    globalThis.currentTime = frame / RATE;
    player.process([], [out]);
    for (let i = 0; i < QUANTUM; i++) {
      const at = now + i * 1000 / RATE;
      if (out[0][i] !== 0) {
        heard = true;
        if (silentFrom >= 0) silences.push([silentFrom, at - silentFrom]);
        silentFrom = -1;
      } else if (heard && silentFrom < 0) silentFrom = at;
    }
  }
  return { silences, player };
}

test('sound late by a moment leaves a silence only as long as it was late, and a margin that covers it', () => {
  // A stretch of sound arrives `late` ms late, all at once, at 10 s, and the same again at 11 s.
  const burst = (from, late) => (t) => (t >= from && t < from + late ? from + late - t : 0);
  for (const [late, ring] of [[15, false], [20, false], [25, false], [20, true]]) {
    const bursts = [burst(10000, late), burst(11000, late)];
    const { silences, player } = play(12, (t) => Math.max(...bursts.map((b) => b(t))), ring);
    const said = `${late} ms late${ring ? ', shared buffer' : ''}: silences ${JSON.stringify(silences.map(([at, length]) => [at, length.toFixed(1)]))}`;
    // The margin was 10 ms: the rest of the lateness is silent, and no more.
    assert.equal(silences.length, 1, said);
    assert.ok(silences[0][0] > 10000 && silences[0][1] <= late - 5, said);
    assert.equal(player.underruns, 1, said);
  }
});

test('through the shared buffer: a connection no longer played is not heard; sound kept while nothing played is the newest', () => {
  const out = [new Float32Array(QUANTUM), new Float32Array(QUANTUM)];
  const render = (p, quanta) => {
    let loudest = 0;
    for (let i = 0; i < quanta; i++) {
      globalThis.currentTime += QUANTUM / RATE;
      p.process([], [out]);
      loudest = Math.max(loudest, ...out[0].map(Math.abs));
    }
    return loudest;
  };
  const chunk = (level) => new Int16Array(CHUNK * 2).fill(level * 32768);

  const stale = makePlayer(true);
  for (let i = 0; i < 20; i++) stale.give(chunk(0.5), 2);
  assert.equal(render(stale, 100), 0, 'sound of connection 2 while 1 is played');
  for (let i = 0; i < 200; i++) {
    stale.give(chunk(0.5));
    render(stale, 2);
  }
  assert.ok(render(stale, 2) > 0.4, 'and that of connection 1 plays');

  // Five seconds written while the audio thread stood still: the buffer went round. What plays
  // then is the newest sound, not a mix of old and new.
  const held = makePlayer(true);
  const seconds = 5;
  for (let i = 0; i < seconds * RATE / CHUNK; i++) held.give(chunk(i * CHUNK < (seconds - 3) * RATE ? 0.9 : 0.3));
  const loudest = render(held, 3 * RATE / QUANTUM);
  assert.ok(loudest > 0.25 && loudest < 0.35, `the newest sound only: loudest sample ${loudest}`);
  assert.ok(RING_FRAMES < seconds * RATE);
});
