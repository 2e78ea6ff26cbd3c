// How far apart two headless Chromium pages in Broadcast mode play one stamp, as heard, when one of
// them joins late: both play into channels of one PulseAudio recording
// (Tests/Browser/synced-pages.mjs). Each run starts both browsers afresh; the first page taps
// "Play in step" and plays; then, with the recording running, the second taps too, and the
// recording goes on for the given seconds after that tap. Every blip both pages sounded counts:
// the joiner's first seconds as much as the rest (a page stays silent, "Getting in step…", until it
// can place its sound; the seconds it is silent have no blip of its own to compare). Printed per
// run and for all runs together, beside the machine's load: the median, p95 and largest distance
// against the goal (p95 at most 1 ms), the joiner's first 20 s and its first audible second on
// their own against the same goal, and its time to first sound: how long it stayed silent after its
// tap, and whether its output opened because its figures settled or only on the settling's fallback
// (12 s after its first output timestamp), which a normal machine should never need.
// SYNC_TRACE=1 adds both pages' clock and output figures four times a second, each page's blips
// against a steady second (which of the two moved when they came apart) and the output timestamps
// each page's main thread read, a quarter second at a time.
// Usage (inside a network namespace of its own): node sync.mjs [seconds after the joiner's tap] [runs]

import { loadavg } from 'node:os';
import { startEngine, waitFor } from '../../Tests/Browser/harness.mjs';
import { startPulse, openPage, waitPlaying, startRecording, apartOf, blipsOf, percentile } from '../../Tests/Browser/synced-pages.mjs';

const SECONDS = Number(process.argv[2] || 30);
const RUNS = Number(process.argv[3] || 3);
const GOAL_P95_MS = 1;
const JOINER_S = 20; // the joiner's first seconds, shown apart as well
const TRACE = process.env.SYNC_TRACE === '1';

const f = (v) => (Number.isFinite(v) ? v.toFixed(2) : 'n/a');
const figures = (values) => {
  const apart = values.map(Math.abs);
  return `median ${f(percentile(apart, 0.5))}  p95 ${f(percentile(apart, 0.95))}  max ${f(Math.max(...apart))} ms`
    + ` (${apart.length} blips)`;
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A page's clock and output figures now; `err` is how far its last chunk was placed from where its
// estimates put it (the schedule's own snap, ms).
const sample = (page) => page.evaluate(() => {
  const p = window.loftsoundSync;
  const lags = (p?.lagTrail || []).map((q) => q.lag);
  return p && { audible: p.audible, lag: p.outputClock.lagMs,
    spread: lags.length ? Math.max(...lags) - Math.min(...lags) : null,
    offset: p.clock.ready ? p.clock.offsetAt(performance.now()) : null, rtt: p.clock.rttMs,
    probes: p.probesAnswered, err: p.errors.length ? p.errors[p.errors.length - 1] : null };
});
// Every output timestamp a page's main thread can read, every 10 ms from now on.
const watchPairs = (page) => page.evaluate(() => {
  window.tracedPairs = [];
  window.tracedFrom = performance.now();
  setInterval(() => {
    const context = window.loftsoundSync?.context;
    if (!context) return;
    const { contextTime, performanceTime } = context.getOutputTimestamp();
    const last = window.tracedPairs[window.tracedPairs.length - 1];
    if (contextTime > 0 && (!last || contextTime > last[0])) {
      window.tracedPairs.push([contextTime, performanceTime, context.currentTime, performance.now()]);
    }
  }, 10);
});
// The pairs' relation (page ms less context ms) a quarter second at a time: mean, least and most.
const pairsByQuarter = async (page) => {
  const [pairs, from] = await page.evaluate(() => [window.tracedPairs, window.tracedFrom]);
  const quarters = new Map();
  for (const [x, y, rx, ry] of pairs) {
    const q = Math.floor((y - from) / 250);
    if (!quarters.has(q)) quarters.set(q, []);
    quarters.get(q).push([y - x * 1000, ry - rx * 1000]);
  }
  const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;
  return [...quarters].map(([q, lags]) => {
    const out = mean(lags.map(([o]) => o));
    return `${q / 4}:${out.toFixed(2)}/${Math.min(...lags.map(([o]) => o)).toFixed(1)}/${(out - mean(lags.map(([, r]) => r))).toFixed(2)}`;
  });
};

const pulse = await startPulse();
const engine = await startEngine({ openAccess: true, extra: ['--sync', '--sync-test'] });
try {
  const all = [];
  const firstSeconds = [];
  const silentFor = [];
  const openedBy = [];
  for (let run = 1; run <= RUNS; run++) {
    const loadBefore = loadavg()[0];
    const first = await openPage(pulse, engine, 'pageA');
    const joiner = await openPage(pulse, engine, 'pageB');
    try {
      await first.tap();
      if (TRACE) await watchPairs(first.page);
      await waitPlaying(first.page, engine);
      const recording = await startRecording(pulse);
      await sleep(1500);
      const tapAt = Date.now();
      await joiner.tap();
      if (TRACE) await watchPairs(joiner.page);
      const trace = [];
      const until = tapAt + SECONDS * 1000;
      while (Date.now() < until) {
        if (TRACE) trace.push({ at: Date.now() - tapAt, pages: await Promise.all([first.page, joiner.page].map(sample)) });
        await sleep(250);
      }
      const { left, right } = await recording.stop();
      const { signedMs, atS } = apartOf(left, right);
      const tapS = (tapAt - recording.startedAt) / 1000;
      const joined = signedMs.filter((_, i) => atS[i] >= tapS);
      const firstAudibleS = atS.find((at) => at >= tapS);
      const early = signedMs.filter((_, i) => atS[i] >= tapS && atS[i] < tapS + JOINER_S);
      all.push(...signedMs);
      if (joined.length) firstSeconds.push(joined[0]);
      if (firstAudibleS !== undefined) silentFor.push(firstAudibleS - tapS);
      const counts = await Promise.all([first.page, joiner.page].map((page) => page.evaluate(
        () => { const { seams, late, openedBy } = window.loftsoundSync; return { seams, late, openedBy }; })));
      openedBy.push(counts[1].openedBy);
      console.log(`two pages, run ${run}: the joiner recorded for ${SECONDS} s after its tap; `
        + `load ${loadBefore.toFixed(1)} -> ${loadavg()[0].toFixed(1)}`);
      console.log(`  whole run: apart ${figures(signedMs)}; goal p95 <= ${GOAL_P95_MS} ms: `
        + `p95 / goal ${f(percentile(signedMs.map(Math.abs), 0.95) / GOAL_P95_MS)}x`);
      console.log(`  the joiner's first ${JOINER_S} s: apart ${figures(early)}; `
        + `p95 / goal ${f(percentile(early.map(Math.abs), 0.95) / GOAL_P95_MS)}x`);
      console.log(`  the joiner's first sound ${f(firstAudibleS - tapS)} s after its tap `
        + `("Getting in step…" till then; `
        + `opened: ${counts[1].openedBy}); its first audible second apart ${f(joined[0])} ms, `
        + `/ goal ${f(Math.abs(joined[0]) / GOAL_P95_MS)}x`);
      console.log(`  joiner later by ms, from its first audible second: ${joined.map((v) => v.toFixed(2)).join(' ')}`);
      console.log(`  seams: ${counts.map((c) => c.seams).join(' / ')}, chunks too late to play: `
        + `${counts.map((c) => c.late).join(' / ')}`);
      if (TRACE) {
        // Which page moved: each page's own blips against a steady second (the recording's clock is
        // the computer's), from the first page's first blip.
        const base = blipsOf(left)[0];
        for (const [name, channel] of [['first page', left], ['joiner', right]]) {
          const grid = blipsOf(channel).map((at) => [at - tapS, (((at - base) * 1000) % 1000 + 1500) % 1000 - 500]);
          console.log(`    the ${name}'s blips off a steady second (s after the tap: ms): `
            + `${grid.map(([at, ms]) => `${at.toFixed(0)}:${ms.toFixed(2)}`).join(' ')}`);
        }
        for (const { at, pages } of trace) {
          const line = pages.map((s) => (s ? `${s.audible ? 'open' : 'shut'} lag ${f(s.lag)} spread ${f(s.spread)}`
            + ` offset ${f(s.offset)} rtt ${f(s.rtt)} probes ${s.probes} err ${f(s.err)}` : '-'));
          console.log(`    ${(at / 1000).toFixed(2)} s | first: ${line[0]} | joiner: ${line[1]}`);
        }
        for (const [name, page] of [['first page', first.page], ['joiner', joiner.page]]) {
          console.log(`    the ${name}'s output timestamps, page ms less context ms a quarter second at a time from its tap (mean/least/less the rendering's): `
            + `${(await pairsByQuarter(page)).join(' ')}`);
        }
      }
    } finally {
      await first.browser.close();
      await joiner.browser.close();
    }
  }
  const firsts = firstSeconds.map(Math.abs);
  console.log(`two pages, all ${RUNS} runs: apart ${figures(all)}; goal p95 <= ${GOAL_P95_MS} ms: `
    + `p95 / goal ${f(percentile(all.map(Math.abs), 0.95) / GOAL_P95_MS)}x`);
  console.log(`  the joiner's first audible second apart: ${firstSeconds.map(f).join(' / ')} ms `
    + `(largest ${f(Math.max(...firsts))}, `
    + `/ goal ${f(Math.max(...firsts) / GOAL_P95_MS)}x); first sound after its tap: ${silentFor.map(f).join(' / ')} s `
    + `(opened: ${openedBy.join(' / ')}); load now ${loadavg()[0].toFixed(1)}`);
} finally {
  await engine.stop();
  await pulse.stop();
}
