// How far apart two headless Chromium pages in Broadcast mode play one stamp, as heard: both play
// into channels of one PulseAudio recording (Tests/Browser/synced-pages.mjs). Each run starts both
// browsers afresh and records from the moment both play: the first STARTUP_S seconds apart from the
// given seconds after them, since for about ten seconds after a stream starts the latency figures
// PulseAudio's client library hands the browser are still settling (its timing smoother), which
// moves a page's sound by up to tens of milliseconds without the page being able to see it. The
// median and p95 of every run and of all runs together are printed beside the machine's load,
// against the target of 2 ms.
// Baseline, measured in the same run: how far the browser's own output timestamps (the page time at
// which context time 0 is heard) spread within a second (p95 - p5, the median over the seconds),
// which a page that trusted each timestamp as it comes would play with.
// Usage (inside a network namespace of its own): node sync.mjs [seconds] [runs]

import { loadavg } from 'node:os';
import { startEngine } from '../../Tests/Browser/harness.mjs';
import { startPulse, startPages, measureApart, percentile } from '../../Tests/Browser/synced-pages.mjs';

const SECONDS = Number(process.argv[2] || 20);
const RUNS = Number(process.argv[3] || 3);
const TARGET_MS = 2;
const STARTUP_S = 12;

const f = (v) => (Number.isFinite(v) ? v.toFixed(2) : 'n/a');
const pulse = await startPulse();
const engine = await startEngine({ openAccess: true, extra: ['--sync', '--sync-test'] });
try {
  const all = [];
  for (let run = 1; run <= RUNS; run++) {
    const loadBefore = loadavg()[0];
    const { pages, close } = await startPages(pulse, engine);
    try {
      await Promise.all(pages.map((page) => page.evaluate(() => {
        window.outputLags = [];
        window.outputLagTimer = setInterval(() => {
          const { contextTime, performanceTime } = window.loftsoundSync.context.getOutputTimestamp();
          if (contextTime > 0) window.outputLags.push([performanceTime, performanceTime - contextTime * 1000]);
        }, 5);
      })));
      const before = await Promise.all(pages.map((page) => page.evaluate(
        () => ({ seams: window.loftsoundSync.seams, late: window.loftsoundSync.late }))));
      const whole = measureApart(pulse, STARTUP_S + SECONDS);
      const startup = whole.signedMs.slice(0, STARTUP_S).map(Math.abs);
      const r = { ...whole, signedMs: whole.signedMs.slice(STARTUP_S) };
      const apart = r.signedMs.map(Math.abs);
      Object.assign(r, { blips: apart.length, medianMs: percentile(apart, 0.5), p95Ms: percentile(apart, 0.95) });
      const pageFigures = await Promise.all(pages.map((page) => page.evaluate(() => ({
        lags: window.outputLags, seams: window.loftsoundSync.seams, late: window.loftsoundSync.late }))));
      const spread = pageFigures.map(({ lags }) => {
        const seconds = new Map();
        for (const [at, lag] of lags) {
          const second = Math.floor(at / 1000);
          if (!seconds.has(second)) seconds.set(second, []);
          seconds.get(second).push(lag);
        }
        return percentile([...seconds.values()].map((v) => percentile(v, 0.95) - percentile(v, 0.05)), 0.5);
      });
      all.push(...apart);
      console.log(`two pages, run ${run}: ${SECONDS} s after the first ${STARTUP_S} s, ${r.blips} blips; `
        + `load ${loadBefore.toFixed(1)} -> ${r.load.toFixed(1)}`);
      console.log(`  the first ${STARTUP_S} s: apart median ${f(percentile(startup, 0.5))} ms, p95 ${f(percentile(startup, 0.95))} ms`);
      console.log(`  then apart ms: median ${f(r.medianMs)}  p95 ${f(r.p95Ms)}  max ${f(Math.max(...r.signedMs.map(Math.abs)))}`
        + `  (target ${TARGET_MS}: median / target ${f(r.medianMs / TARGET_MS)}x, p95 / target ${f(r.p95Ms / TARGET_MS)}x)`);
      console.log(`  second page later by ms: ${r.signedMs.map((v) => v.toFixed(1)).join(' ')}`);
      console.log(`  baseline: the browsers' output timestamps spread ${spread.map(f).join(' / ')} ms (p95 - p5 within a second); `
        + `p95 apart / baseline ${f(r.p95Ms / Math.min(...spread))}x; seams during the run: `
        + `${pageFigures.map((p, i) => p.seams - before[i].seams).join(' / ')}, chunks too late to play: `
        + `${pageFigures.map((p, i) => p.late - before[i].late).join(' / ')}`);
    } finally {
      await close();
    }
  }
  console.log(`two pages, all ${RUNS} runs after their first ${STARTUP_S} s: ${all.length} blips, apart median ${f(percentile(all, 0.5))} ms, `
    + `p95 ${f(percentile(all, 0.95))} ms (target ${TARGET_MS} ms); load now ${loadavg()[0].toFixed(1)}`);
} finally {
  await engine.stop();
  await pulse.stop();
}
