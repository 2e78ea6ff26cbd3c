// The Broadcast page's test blips without a browser: which blips a page keeps while auto-sync
// measures, as the "sync-test" message tells it. Chunks go through the page's own message and
// enqueue path; with no audio context they wait, muted, in the page's queue.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SyncPlayer } from '../../Web/sync-player.js';

const RATE = 48000;
const BLIP_FRAMES = (60 * RATE) / 1000;

// Six seconds of full-scale sound from host second 100 on, in chunks of 4096 frames as the computer
// sends them (so chunks straddle the seconds), through a page told `message`; returns which of the
// seconds 100...105 still have their blip, and whether the rest of each second was left alone.
function keptBlips(message) {
  const player = new SyncPlayer();
  player.onText(message);
  const total = 6 * RATE;
  for (let at = 0; at < total; at += 4096) {
    const frames = Math.min(4096, total - at);
    player.enqueue(100000 + (at * 1000) / RATE, new Float32Array(frames).fill(1), new Float32Array(frames).fill(0.5));
  }
  const left = new Float32Array(total);
  const right = new Float32Array(total);
  let at = 0;
  for (const chunk of player.waiting) {
    left.set(chunk.left, at);
    right.set(chunk.right, at);
    at += chunk.left.length;
  }
  assert.equal(at, total, 'every chunk waits for the sound to start');
  const kept = [];
  for (let s = 0; s < 6; s++) {
    const blip = left.subarray(s * RATE, s * RATE + BLIP_FRAMES);
    const blipRight = right.subarray(s * RATE, s * RATE + BLIP_FRAMES);
    const whole = blip.every((v) => v === 1) && blipRight.every((v) => v === 0.5);
    const silent = blip.every((v) => v === 0) && blipRight.every((v) => v === 0);
    assert.ok(whole || silent, `second ${100 + s}: its blip is kept or muted whole`);
    if (whole) kept.push(100 + s);
    const rest = left.subarray(s * RATE + BLIP_FRAMES, (s + 1) * RATE);
    assert.ok(rest.every((v) => v === 1), `second ${100 + s}: only its first 60 ms are touched`);
  }
  return kept;
}

test('a page keeps the blips of its own slot, and none when it has no slot', () => {
  const cases = [
    { why: 'blips off', message: { type: 'sync-test', on: false }, kept: [100, 101, 102, 103, 104, 105] },
    { why: 'blips on by hand, no slots', message: { type: 'sync-test', on: true }, kept: [100, 101, 102, 103, 104, 105] },
    { why: 'slot 0 of 2', message: { type: 'sync-test', on: true, slots: 2, slot: 0 }, kept: [100, 102, 104] },
    { why: 'slot 1 of 2: another slot\'s seconds are muted', message: { type: 'sync-test', on: true, slots: 2, slot: 1 }, kept: [101, 103, 105] },
    { why: 'slot 2 of 3', message: { type: 'sync-test', on: true, slots: 3, slot: 2 }, kept: [101, 104] },
    { why: 'slot -1: joined after the slots were handed out', message: { type: 'sync-test', on: true, slots: 3, slot: -1 }, kept: [] },
    { why: 'slot -1 of a single slot', message: { type: 'sync-test', on: true, slots: 1, slot: -1 }, kept: [] },
  ];
  for (const { why, message, kept } of cases) assert.deepEqual(keptBlips(message), kept, why);
});

test('the blips come back once the measuring ends', () => {
  const player = new SyncPlayer();
  player.onText({ type: 'sync-test', on: true, slots: 2, slot: -1 });
  player.onText({ type: 'sync-test', on: false });
  player.enqueue(7000, new Float32Array(480).fill(1), new Float32Array(480).fill(1));
  assert.ok(player.waiting[0].left.every((v) => v === 1));
});
