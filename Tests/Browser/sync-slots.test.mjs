// The Broadcast page's test blips without a browser: which blips a page keeps while auto-sync
// measures, as the "sync-test" message tells it. Chunks go through the page's own message and
// enqueue path; with no audio context they wait, muted, in the page's queue.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SyncPlayer } from '../../Web/sync-player.js';
import { scheduledPage } from './sync-page-double.mjs';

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

// Full-scale chunks of 4096 frames stamped from `fromMs` for `ms`: every second's start carries
// what a blip would be.
function sound(player, fromMs, ms) {
  for (let at = 0; at < (ms * RATE) / 1000; at += 4096) {
    player.enqueue(fromMs + (at * 1000) / RATE, new Float32Array(4096).fill(1), new Float32Array(4096).fill(1));
  }
}

test('a page that joins while auto-sync measures sounds no blip from its backlog', () => {
  const cases = [
    { why: 'a joiner without a slot: its backlog, then its test text', slot: -1, on: true, heard: [] },
    { why: 'a joiner with slot 1 of 2', slot: 1, on: true, heard: [101] },
    { why: 'no measuring: every blip is heard', slot: 0, on: false, heard: [100, 101] },
  ];
  for (const { why, slot, on, heard } of cases) {
    const { player, scheduled, runUntil } = scheduledPage();
    // As the computer sends a first join: the hello, the backlog (the last delay + 300 ms of
    // stamps), then the latency and the test texts.
    player.onText({ type: 'sync-hello', delayMs: 500, generation: 0, codec: 'pcm', sampleRate: RATE, channels: 2 });
    sound(player, 99800, 800);
    runUntil(100.45);
    assert.equal(scheduled.length, 0, `${why}: nothing is scheduled before the test text`);
    player.onText({ type: 'sync-latency', ms: 0 });
    player.onText(on ? { type: 'sync-test', on, slots: 2, slot } : { type: 'sync-test', on });
    sound(player, 100600, 1200); // live chunks after it
    runUntil(102);
    assert.ok(scheduled.length > 10, `${why}: the sound is scheduled (${scheduled.length} chunks)`);
    const blips = new Set();
    for (const { heardMs, left } of scheduled) {
      for (let i = 0; i < left.length; i++) {
        const stampMs = heardMs - 500 + (i * 1000) / RATE;
        if (stampMs - Math.floor(stampMs / 1000) * 1000 < 50 && left[i] !== 0) blips.add(Math.floor(stampMs / 1000));
      }
    }
    assert.deepEqual([...blips].sort(), heard, why);
  }
});

test('blips switched on while chunks wait are muted in them too', () => {
  const { player, scheduled, runUntil } = scheduledPage();
  player.onText({ type: 'sync-test', on: false });
  sound(player, 99800, 2000); // waiting, unmuted: the blips were mixed before the text came
  player.onText({ type: 'sync-test', on: true, slots: 3, slot: -1 });
  runUntil(102);
  assert.ok(scheduled.length > 10);
  for (const { heardMs, left } of scheduled) {
    const stampMs = heardMs - 500;
    const second = Math.ceil(stampMs / 1000) * 1000;
    const index = Math.round(((second - stampMs) * RATE) / 1000);
    if (index < left.length) assert.equal(left[index], 0, `the blip of ${second / 1000} s is muted`);
  }
});
