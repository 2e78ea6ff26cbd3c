import { test } from 'node:test';
import assert from 'node:assert/strict';
import { BufferSteer, ClockWatch, RATE } from '../../Web/steer.js';

// The steering's arithmetic, without a browser: gaps raise the target, steady delivery brings it
// back (not while the buffer dips deep into it), and the machine's own stalls raise nothing.

const ms = (frames) => frames * 1000 / RATE;
const WORKLET = { minMs: 10, startMs: 20 };
const SCHEDULER = { minMs: 35, startMs: 40, slower: true };

// Plays `seconds` of steady sound with the buffer's low exactly at the target, in render quanta.
function steady(steer, seconds) {
  for (let i = 0; i < seconds * RATE / 128; i++) steer.observe(steer.target, 128);
}

// Gaps in one stall (each the moment playout resumed) until the target reaches `toMs`.
function raise(steer, toMs) {
  while (ms(steer.target) < toMs) steer.underrun();
}

test('after a raise, steady delivery brings the target back to its floor in seconds', () => {
  const cases = [
    // [options, raised to (ms), steady seconds, target at most (ms), target at least (ms)]
    [WORKLET, 400, 1, 400, 400], // held a moment first
    [WORKLET, 400, 5, 60, 20],
    [WORKLET, 400, 10, 14, 10],
    [WORKLET, 400, 15, 11, 10],
    [WORKLET, 40, 6, 12, 10], // one gap from the start
    [SCHEDULER, 400, 10, 45, 35],
    [SCHEDULER, 400, 15, 36, 35],
    [SCHEDULER, 70, 6, 40, 35],
  ];
  for (const [options, toMs, seconds, most, least] of cases) {
    const steer = new BufferSteer(options);
    raise(steer, toMs);
    steady(steer, seconds);
    const target = ms(steer.target);
    assert.ok(target <= most && target >= least,
      `raised to ${toMs} ms, ${seconds} s steady: ${target} ms, expected ${least}-${most}`);
  }
});

// Steady sound whose buffer dips to a third of its target once a second: its margin is in use.
function dipping(steer, seconds) {
  for (let i = 0; i < seconds * RATE / 128; i++) {
    steer.observe(i % (RATE / 128) === 0 ? Math.round(steer.target / 3) : steer.target, 128);
  }
}

test('a gap soon after the target came down sets a floor, kept a while and while in use', () => {
  const learn = () => {
    const steer = new BufferSteer(WORKLET);
    steer.underrun(); // 20 -> 40 ms
    steady(steer, 3); // coming down
    steer.underrun(); // came back soon: that margin is short
    return steer;
  };
  const steer = learn();
  const learned = ms(steer.target);
  assert.ok(learned > 30, `${learned} ms`);
  steady(steer, 9);
  assert.equal(ms(steer.target), learned, 'held at the learned margin while delivery was steady a short while');
  steady(steer, 21);
  assert.ok(ms(steer.target) <= 11, `forgotten within 30 s of steady delivery: ${ms(steer.target)} ms`);

  const inUse = learn();
  dipping(inUse, 300);
  assert.equal(ms(inUse.target), learned, 'kept while the buffer dips into it');

  // Nor does a raised target come down while the buffer dips deep into it, floor or none.
  const raised = new BufferSteer(WORKLET);
  raise(raised, 100);
  const height = ms(raised.target);
  dipping(raised, 30);
  assert.equal(ms(raised.target), height, 'held while in use');
  steady(raised, 30);
  assert.ok(ms(raised.target) <= 11, `and down once steady: ${ms(raised.target)} ms`);

  // A single stall later raises the target for a while, not the floor: it comes back to it.
  const later = learn();
  steady(later, 60);
  const floor = ms(later.target);
  later.underrun();
  steady(later, 30);
  assert.ok(ms(later.target) <= floor + 1, `${ms(later.target)} ms, the floor ${floor} ms`);
});

test('a stall upstream soon after a gap costs latency for 30 s at most', () => {
  const cases = [
    // [options, steady seconds from a lone gap to the stall, gaps in the stall, target at most (ms) 30 s on]
    [SCHEDULER, 4, 1, 37],
    [SCHEDULER, 4, 3, 37],
    [SCHEDULER, 10, 2, 37],
    [SCHEDULER, 14, 1, 37],
    [WORKLET, 3, 2, 12],
    [WORKLET, 8, 1, 12],
  ];
  for (const [options, apart, stallGaps, most] of cases) {
    const steer = new BufferSteer(options);
    steady(steer, 5);
    steer.underrun(); // a late burst
    steady(steer, apart);
    for (let i = 0; i < stallGaps; i++) {
      steer.underrun(); // the stall: every restart runs dry again until delivery resumes
      steady(steer, 0.1);
    }
    const raised = ms(steer.target);
    steady(steer, 30);
    assert.ok(ms(steer.target) <= most,
      `gap ${apart} s before a stall of ${stallGaps} gaps: raised to ${raised} ms, ${ms(steer.target)} ms 30 s on`);
  }
});

test("the player's own hold-ups, recurring some 20 s apart, are covered after the first", () => {
  // A garbage collection holds the page's thread 100-140 ms every 19 s: sound handed over late runs
  // the schedule dry unless the margin covers the whole hold-up.
  const steer = new BufferSteer(SCHEDULER);
  const holds = [130, 104, 140, 120, 110, 135, 125, 140, 100, 130];
  let gaps = 0;
  for (const holdMs of holds) {
    steady(steer, 19);
    const hold = holdMs * RATE / 1000;
    if (hold >= steer.target) {
      gaps++;
      steer.underrun({ own: true, short: hold - steer.target + 15 * RATE / 1000 });
    } else {
      steer.observe(steer.target - hold, 128); // a deep dip: the margin is in use
    }
  }
  assert.ok(gaps <= 2, `${gaps} gaps in ${holds.length} hold-ups`);
  assert.ok(ms(steer.target) >= 140, `the floor covers them: ${ms(steer.target)} ms`);
  steady(steer, 19);
  assert.ok(ms(steer.target) >= 140, `kept until the next was due: ${ms(steer.target)} ms`);
  // None came: they stopped, and the target comes down within seconds of the grace.
  steady(steer, 12);
  assert.ok(ms(steer.target) <= 36, `let go once the hold-ups stopped: ${ms(steer.target)} ms`);

  // Two hold-ups 9 s apart, then none: the floor goes some seconds after the third was due, not a
  // minute on.
  const pair = new BufferSteer(SCHEDULER);
  steady(pair, 20);
  pair.underrun({ own: true, short: 15 * RATE / 1000 });
  steady(pair, 9);
  pair.underrun({ own: true, short: 10 * RATE / 1000 });
  const floor = ms(pair.target);
  assert.ok(floor >= 50, `a floor learned: ${floor} ms`);
  steady(pair, 9);
  assert.ok(ms(pair.target) >= floor, `kept while the next may come: ${ms(pair.target)} ms`);
  steady(pair, 12);
  assert.ok(ms(pair.target) <= 36, `down within seconds after that: ${ms(pair.target)} ms`);

  // A lone hold-up raises the target by as much as it was short, for a while.
  const lone = new BufferSteer(SCHEDULER);
  steady(lone, 10);
  lone.underrun({ own: true, short: 90 * RATE / 1000 });
  assert.ok(ms(lone.target) >= 125, `raised to ${ms(lone.target)} ms`);
  steady(lone, 30);
  assert.ok(ms(lone.target) <= 36, `back within 30 s: ${ms(lone.target)} ms`);
});

test('the gaps of one stall raise the target, not the floor; a machine stall raises nothing', () => {
  const steer = new BufferSteer(WORKLET);
  steer.underrun();
  steady(steer, 1);
  steer.underrun();
  steady(steer, 30);
  assert.equal(ms(steer.target), 10);

  const target = steer.target;
  steer.underrun({ machine: true });
  assert.equal(steer.target, target);
  assert.deepEqual([steer.gaps, steer.machineGaps], [3, 1]);
});

test('a margin well above the target is skipped; a small one played slightly faster, a shortfall slower', () => {
  const steer = new BufferSteer(WORKLET);
  const target = steer.target;
  let skipped = 0;
  for (let i = 0; i < RATE / 128; i++) skipped += steer.observe(target + 300 * 48, 128);
  assert.ok(skipped > 300 * 48 - (target >> 1) && skipped <= 300 * 48, `skipped ${skipped} frames`);
  for (let i = 0; i < RATE / 128; i++) steer.observe(steer.target + 10 * 48, 128);
  assert.ok(steer.rate > 1 && steer.rate <= 1.005, `rate ${steer.rate}`);
  for (let i = 0; i < RATE / 128; i++) steer.observe(steer.target, 128);
  assert.equal(steer.rate, 1);
  for (let i = 0; i < RATE / 128; i++) steer.observe(steer.target - 10 * 48, 128);
  assert.equal(steer.rate, 1, 'the worklet plays slower only to reach a target a gap raised');
  steer.underrun();
  for (let i = 0; i < RATE / 128; i++) steer.observe(steer.target - 10 * 48, 128);
  assert.ok(steer.rate < 1 && steer.rate >= 0.995, `after a gap, short of the target: rate ${steer.rate}`);
  for (let i = 0; i < RATE / 128; i++) steer.observe(steer.target, 128);
  for (let i = 0; i < RATE / 128; i++) steer.observe(steer.target - 10 * 48, 128);
  assert.equal(steer.rate, 1, 'and no longer once it got there');
  const scheduler = new BufferSteer(SCHEDULER);
  for (let i = 0; i < RATE / 128; i++) scheduler.observe(scheduler.target - 10 * 48, 128);
  assert.ok(scheduler.rate < 1 && scheduler.rate >= 0.995, `short of the target: rate ${scheduler.rate}`);
});

test('the audio clock falling behind the wall clock is told from its usual wobble and drift', () => {
  const clock = new ClockWatch();
  let wall = 1000;
  let audio = 0;
  // Ten minutes of render bursts (up to 20 ms apart) on a clock 300 ppm slow: nothing.
  for (let i = 0; i < 600 * 50; i++) {
    audio += 20;
    wall += 20 * 1.0003;
    clock.observe(wall + (i % 4) * 5, audio);
    assert.equal(clock.stalledRecently(audio), false, `at ${audio} ms`);
  }
  // The device held up for 200 ms: the wall clock moved on, the audio clock did not.
  wall += 200;
  clock.observe(wall, audio);
  assert.equal(clock.stalledRecently(audio + 500), true);
  for (let i = 0; i < 60; i++) {
    audio += 20;
    wall += 20;
    clock.observe(wall, audio);
  }
  assert.equal(clock.stalledRecently(audio), false, 'a second later');
  // Only the wall clock moving on, as in a late reading, then both catching up: no stall.
  clock.observe(wall + 30, audio);
  assert.equal(clock.stalledRecently(audio), false);
});
