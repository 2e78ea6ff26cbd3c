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

test('a page is silent until its clocks have settled, then opens its output', () => {
  // Context time starts at 100.3 s. The output's figures as a sound server gives them while it times
  // a new stream: creeping 0.25 ms a second under the saw for as long as the page lives (it need not
  // hold still to be followed); moving 2 ms a second for 6 s, then still (an underrun's jump on the
  // way changes nothing); or moving 1 ms a second for ever; and a page whose probes are not answered.
  const saw = (s) => (((s * 1000) % 140) / 140) * 11 - 5.5;
  const settling = (s) => Math.min(s - 100.3, 6) * 2 + (s > 103 ? 40 : 0);
  const cases = [
    { why: 'the figures creep', lagMs: (s) => (s - 100.3) / 4 + saw(s), probes: 8, silentAt: 102.5, openBy: 104,
      openedBy: 'settled' },
    { why: 'the figures settle', lagMs: settling, probes: 8, silentAt: 107.5, openBy: 109.5, openedBy: 'settled' },
    { why: 'figures that never hold still', lagMs: (s) => s - 100.3, probes: 8, silentAt: 111, openBy: 113,
      openedBy: 'fallback' },
    { why: 'no clock probe answered yet', lagMs: settling, probes: 0, silentAt: 130, openBy: null },
  ];
  for (const { why, lagMs, probes: answered, silentAt, openBy, openedBy } of cases) {
    const { player, runUntil, gain, probes } = scheduledPage({ lagMs });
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
