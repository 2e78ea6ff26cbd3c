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

// Plays `seconds` of a steady level-0.5 signal whose chunks arrive `lateMs(t)` after they are due
// (ms since the start). Returns the output's silent runs (start ms, length ms) after sound began.
function play(seconds, lateMs) {
  const player = new Processor({ processorOptions: { steer: { minMs: 10, startMs: 20 } } });
  player.port.onmessage({ data: { type: 'accept', id: 1 } });
  const out = [new Float32Array(QUANTUM), new Float32Array(QUANTUM)];
  const silences = [];
  let sent = 0;
  let heard = false;
  let silentFrom = -1;
  for (let frame = 0; frame < seconds * RATE; frame += QUANTUM) {
    const now = frame * 1000 / RATE;
    // Every chunk due by now whose lateness has passed: a late one holds back those after it.
    while (sent * CHUNK * 1000 / RATE + lateMs(sent * CHUNK * 1000 / RATE) <= now) {
      const left = new Float32Array(CHUNK).fill(0.5);
      player.port.onmessage({ data: { type: 'pcm', id: 1, left, right: left, at: Date.now() } });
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
  for (const late of [15, 20, 25]) {
    const bursts = [burst(10000, late), burst(11000, late)];
    const { silences, player } = play(12, (t) => Math.max(...bursts.map((b) => b(t))));
    const said = `${late} ms late: silences ${JSON.stringify(silences.map(([at, length]) => [at, length.toFixed(1)]))}`;
    // The margin was 10 ms: the rest of the lateness is silent, and no more.
    assert.equal(silences.length, 1, said);
    assert.ok(silences[0][0] > 10000 && silences[0][1] <= late - 5, said);
    assert.equal(player.underruns, 1, said);
  }
});
