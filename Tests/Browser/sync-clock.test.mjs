// The Broadcast page's clocks without a browser: the computer's clock through drift, the output
// clock under the saw PulseAudio's latency figures give it and across a real jump of the output,
// and the page's silence until both have settled.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { HostClockEstimate, OutputClock } from '../../Web/sync-player.js';
import { scheduledPage } from './sync-page-double.mjs';

// Output timestamps every 10 ms of context time whose page time saws up 1 ms per timestamp and back
// by 11 ms, as Chromium on PulseAudio reports them; `lagMs` is the true page time of context time 0.
function feed(clock, fromMs, toMs, lagMs) {
  for (let x = fromMs, k = 0; x < toMs; x += 10, k++) clock.add(x / 1000, x + lagMs + (k % 11) - 5);
}

// The same saw against context time (s): up 11 ms over 140 ms and back.
const saw = (s) => (((s * 1000) % 140) / 140) * 11 - 5.5;

test('the output clock holds through the saw and follows a real jump', () => {
  const clock = new OutputClock();
  assert.equal(clock.ready, false);
  feed(clock, 10, 3000, 1700);
  // Each raw pair is up to 5 ms off; the clock is off by well under a millisecond, all along.
  const worst = { ms: 0 };
  for (let x = 3000, k = 0; x < 6000; x += 10, k++) {
    clock.add(x / 1000, x + 1700 + (k % 11) - 5);
    worst.ms = Math.max(worst.ms, Math.abs(clock.contextAt(x + 1700 + 50) * 1000 - (x + 50)));
  }
  assert.ok(worst.ms < 0.6, `off by ${worst.ms} ms within the saw`);
  // A pair or two far off (a callback held up) are left out: the clock does not move.
  clock.add(6.001, 6001 + 1700 + 250);
  clock.add(6.002, 6002 + 1700 + 250);
  assert.ok(Math.abs(clock.contextAt(6002 + 1700) * 1000 - 6002) < 0.6, 'a lone far-off pair moves the clock');
  // An underrun: everything from here on is heard 30 ms later. A few pairs later the clock knows.
  feed(clock, 6010, 6110, 1730);
  assert.ok(Math.abs(clock.contextAt(6110 + 1730) * 1000 - 6110) < 6, 'the clock follows the jump');
  // Timestamps that do not move on (a suspended context) or are not known yet change nothing.
  const before = clock.contextAt(8000);
  clock.add(6.05, 1);
  clock.add(0, 0);
  assert.equal(clock.contextAt(8000), before);
});

test('the computer\'s clock is followed as the two clocks drift apart', () => {
  // The computer's clock runs 100 ppm fast against the page's. The best probe (the smallest round
  // trip) is the oldest: taken alone, by the end it is 3 ms out of date.
  const hostOf = (pageMs) => pageMs * (1 + 100e-6) + 9e7;
  const pageOf = (hostMs) => (hostMs - 9e7) / (1 + 100e-6);
  const clock = new HostClockEstimate();
  for (let k = 0; k <= 14; k++) {
    const t0 = 2000 + k * 2000;
    const [out, back] = k === 0 ? [0.1, 0.1] : [0.2 + 0.1 * (k % 3), 0.3 - 0.1 * (k % 2)];
    const t1 = hostOf(t0 + out);
    const t2 = t1 + 0.05;
    clock.add(t0, t1, t2, pageOf(t2) + back);
  }
  assert.equal(clock.rttMs.toFixed(1), '0.2');
  const now = 32000;
  assert.ok(Math.abs(clock.pageFromHost(hostOf(now)) - now) < 0.3, `${clock.pageFromHost(hostOf(now)) - now} ms`);
  assert.ok(Math.abs(clock.hostFromPage(now) - hostOf(now)) < 0.3);
});

test('one clock: answers slowed on their way back leave the offset where the best probe puts it', () => {
  // The page's thread is often busy when an answer comes: most probes come back 0.1 to 0.6 ms late,
  // a few not at all. A line through their mean sat 0.2 to 0.7 ms off, and a slope read into their
  // scatter moved it further with every second.
  const clock = new HostClockEstimate();
  const worst = { ms: 0 };
  for (let k = 0; k <= 40; k++) {
    const t0 = 2000 + k * 1000;
    const late = k % 7 === 3 ? 0 : 0.1 + ((k * 37) % 11) / 20;
    const t1 = t0 + 9e7 + 0.3;
    clock.add(t0, t1, t1 + 0.05, t0 + 0.65 + late);
    if (k >= 12) worst.ms = Math.max(worst.ms, Math.abs(clock.hostFromPage(t0 + 500) - (t0 + 500 + 9e7)));
  }
  assert.ok(worst.ms < 0.1, `off by ${worst.ms.toFixed(3)} ms`);
});

test('a page is silent until its clocks have settled, then opens its output', () => {
  // Context time starts at 100.3 s. The output's figures as a sound server gives them while it times
  // a new stream: its latency figure creeping 0.25 ms a second under the saw for as long as the page
  // lives, what is heard holding still (it need not hold still to be followed); the figure moving
  // 2 ms a second for 6 s, then still, with an underrun on the way that moves what is heard and the
  // rendering with it; or moving 1 ms a second for ever; and a page whose probes are not answered.
  const underrun = (s) => (s > 103 ? 40 : 0);
  const settling = (s) => Math.min(s - 100.3, 6) * 2 + underrun(s);
  const cases = [
    { why: 'the figures creep', lagMs: (s) => (s - 100.3) / 4 + saw(s), probes: 8, silentAt: 107, openBy: 110,
      openedBy: 'settled' },
    { why: 'the figures settle', lagMs: settling, renderLagMs: underrun, probes: 8, silentAt: 109, openBy: 112.3,
      openedBy: 'settled' },
    { why: 'figures that never hold still', lagMs: (s) => s - 100.3, probes: 8, silentAt: 119, openBy: 121,
      openedBy: 'fallback' },
    { why: 'no clock probe answered yet', lagMs: settling, renderLagMs: underrun, probes: 0, silentAt: 130, openBy: null },
  ];
  for (const { why, lagMs, renderLagMs, probes: answered, silentAt, openBy, openedBy } of cases) {
    const { player, runUntil, gain, probes } = scheduledPage({ lagMs, renderLagMs });
    player.onText({ type: 'sync-test', on: false });
    probes(answered);
    runUntil(silentAt);
    assert.equal(player.audible, false, `${why}: silent at ${silentAt} s`);
    assert.equal(gain.opened, null, why);
    if (openBy === null) continue;
    runUntil(openBy);
    assert.equal(player.audible, true, `${why}: open by ${openBy} s`);
    assert.equal(gain.opened?.value, 1, why);
    assert.equal(player.openedBy, openedBy, why);
  }
});

// A page of scheduledPage's told of the stream, its probes answered, and fed chunks of 1024 frames up
// to `toStamp`, each sample carrying its own stamp (less 99 s); `each` looks at it after every chunk.
function playStamped({ player, runUntil, onTime, probes }, toStamp, each = () => {}) {
  player.onText({ type: 'sync-hello', delayMs: 500, generation: 0, codec: 'pcm', sampleRate: 48000, channels: 2 });
  player.onText({ type: 'sync-test', on: false });
  probes(8);
  for (let stamp = 99800; stamp < toStamp; stamp += (1024 * 1000) / 48000) {
    const left = Float32Array.from({ length: 1024 }, (_, i) => stamp - 99000 + (i * 1000) / 48000);
    onTime(() => player.enqueue(stamp, left, new Float32Array(1024)));
    if (player.waiting.length > 100) runUntil((stamp - 1500) / 1000);
    each(stamp);
  }
}

test('the sound stays put while the output latency figure swings, and follows an underrun', () => {
  // PulseAudio's latency figure swings by 5 to 25 ms for seconds at a time while what is heard does
  // not move (the rendering keeps its pace): a page that followed it moved its sound by as much.
  // An underrun moves what is heard, the rendering and the figures together; the page follows it.
  const underrun = (s) => (s > 113 ? 30 : 0);
  const swing = (s) => (s > 110 && s < 112.5 ? 20 : 0) + (s > 116 && s < 118 ? -12 : 0);
  const page = scheduledPage({ lagMs: (s) => saw(s) + swing(s) + underrun(s), renderLagMs: underrun });
  const { player, scheduled, runUntil } = page;
  playStamped(page, 119500);
  runUntil(120);
  assert.equal(player.openedBy, 'settled');
  // Where each chunk is heard against where its stamp belongs, from the moment it opened: the
  // underrun delays what is heard by 30 ms from 113 s on (the chunks already placed for the next
  // half second are heard that much late; the ones after are placed for it).
  const offMs = scheduled.filter(({ heardMs }) => heardMs > 109500 && Math.abs(heardMs - 113250) > 250)
    .map(({ heardMs, left }) => heardMs + underrun(heardMs / 1000) - (left[0] + 99000 + 500));
  const worst = Math.max(...offMs.map(Math.abs));
  assert.ok(offMs.length > 300, `${offMs.length} chunks`);
  assert.ok(worst < 1.5, `the sound moved ${worst.toFixed(2)} ms with the latency figure`);
});

test('a page opens on latency figures that hold still and does not follow them as they wander', () => {
  // One-second latency figures (ms) of Chromium pages on PulseAudio, as recorded beside where the
  // sound was heard, which held still meanwhile: a new stream's figure creeping back from 4 ms
  // too high over 20 s; one that held, then swung 25 ms away for 12 s; the figure of a stream
  // already playing when another started, where the sound really moved with it, and stayed (it
  // is followed once it has held for 8 s: until then it looks like a swing); and a page through
  // two underruns (the rendering 131 ms, then 18 ms behind), the second leaving its figure to
  // creep as a new stream's does, 10 ms away while what is heard moved with the rendering alone.
  const underruns = (s) => (s > 119.8 ? 131 : 0) + (s > 129.8 ? 18 : 0);
  const cases = [
    { why: 'a new stream\'s figure creeps back', truthMs: () => 51.6, silentAt: 110, worstMs: 1.2,
      figures: [44.1, 53.2, 54.3, 55.9, 55.6, 55.3, 54.8, 53.9, 53.6, 53.8, 52.6, 52.8, 52.7, 52.6, 52.4, 51.9, 51.9,
        51.5, 51.4, 51.6, 51.6, 51.5, 51.9, 51.5, 52.1, 51.3, 51.6, 51.4, 51.6] },
    { why: 'a swing that never holds still', truthMs: () => 44.2, silentAt: 104, worstMs: 1,
      figures: [43.6, 44.5, 45.8, 45.3, 46.2, 46.5, 44.5, 44.3, 44.3, 44.3, 43.6, 44.2, 44.1, 44.1, 43.7, 41.6, 52.4,
        61.7, 70.0, 69.8, 69.4, 66.1, 59.5, 58.1, 56.6, 53.2, 52.7, 52.2, 50.5] },
    { why: 'a real move that holds', truthMs: (s) => (s < 115.3 ? 53.3 : 47.1), silentAt: 104, worstMs: 1,
      settleAfterMoveS: 9,
      figures: [51.9, 52.6, 52.8, 53.2, 53.3, 53.8, 53.3, 53.2, 53.4, 53.1, 53.5, 53.3, 53.4, 53.3, 53.6, 47.2, 47.1,
        47.1, 47.0, 47.0, 47.0, 46.9, 47.3, 47.1, 47.9, 47.8, 48.0, 47.6, 47.9] },
    { why: 'a figure that creeps after an underrun', truthMs: (s) => 47 + underruns(s), renderLagMs: underruns,
      underrunsAt: [119.8, 129.8], silentAt: 113, worstMs: 1, untilS: 136,
      figures: [48.67, 48.67, 48.70, 49.50, 50.29, 50.62, 51.32, 44.13, 45.83, 47.20, 48.30, 48.02, 46.86, 47.30, 47.04,
        47.07, 46.95, 46.83, 45.58, 47.36, 45.85, 46.82, 46.49, 46.87, 46.42, 47.09, 47.24, 46.13, 46.50, 40.92, 36.94,
        33.85, 35.95, 37.19] },
  ];
  for (const { why, figures, truthMs, renderLagMs = () => 0, underrunsAt = [], silentAt, worstMs, settleAfterMoveS = 0,
    untilS = 129.5 } of cases) {
    const figureAt = (s) => figures[Math.min(figures.length - 1, Math.max(0, Math.floor(s - 100.3)))];
    const page = scheduledPage({ lagMs: (s) => saw(s) + figureAt(s) + renderLagMs(s), renderLagMs });
    const { player, scheduled, runUntil, gain } = page;
    playStamped(page, untilS * 1000 - 500, (stamp) => {
      if (stamp > silentAt * 1000 - 500 && stamp < silentAt * 1000) assert.equal(player.audible, false, `${why}: silent`);
    });
    runUntil(untilS);
    assert.equal(player.openedBy, 'settled', why);
    // Where each chunk is heard against where its stamp belongs, from the moment the output opened
    // (a real move is followed once its figures have held still), but for the chunks already
    // placed when an underrun delayed them.
    const delayed = (ms) => underrunsAt.some((at) => Math.abs(ms - at * 1000 - 100) < 250);
    const offMs = scheduled.filter(({ heardMs }) => heardMs > gain.opened.at * 1000 + 200 && !delayed(heardMs)
      && !(settleAfterMoveS && heardMs > 115300 && heardMs < 115300 + settleAfterMoveS * 1000))
      .map(({ heardMs, left }) => heardMs + truthMs(heardMs / 1000) - (left[0] + 99000 + 500));
    const worst = Math.max(...offMs.map(Math.abs));
    assert.ok(offMs.length > 300, `${why}: ${offMs.length} chunks`);
    assert.ok(worst < worstMs, `${why}: heard ${worst.toFixed(2)} ms off`);
  }
});

test('a sound card running apart from the page\'s clock is followed to within a quarter millisecond', () => {
  // Both pages' blips drifted 0.1 to 0.2 ms a second against the recording, and each page kept its
  // chunks joined until it was half a millisecond off: two pages then sat up to 1 ms apart. The
  // rendering and the timestamps drift together (the context's clock is the sound card's).
  for (const ppm of [150, -150]) {
    const driftMs = (s) => (s - 100.3) * ppm * 1e-3;
    const page = scheduledPage({ lagMs: (s) => saw(s) + 47 + driftMs(s), renderLagMs: driftMs });
    const { player, scheduled, runUntil, gain } = page;
    playStamped(page, 129000);
    runUntil(129.5);
    assert.equal(player.openedBy, 'settled', `${ppm} ppm`);
    const offMs = scheduled.filter(({ heardMs }) => heardMs > gain.opened.at * 1000 + 200)
      .map(({ heardMs, left }) => heardMs + 47 + driftMs(heardMs / 1000) - (left[0] + 99000 + 500));
    // How far the chunks spread about where the page puts the sound (its estimates' own error, a
    // few tenths against this saw, is the other tests' business).
    const spread = Math.max(...offMs) - Math.min(...offMs);
    const worst = Math.max(...offMs.map(Math.abs));
    assert.ok(player.seams > 5, `${ppm} ppm: ${player.seams} seams`);
    assert.ok(worst < 1, `${ppm} ppm: heard ${worst.toFixed(2)} ms off`);
    assert.ok(spread < 0.35, `${ppm} ppm: heard within ${spread.toFixed(2)} ms`);
  }
});
