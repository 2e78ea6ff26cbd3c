// How far behind the computer's screen the screen page shows it, on a phone and on a slow one: the
// engine captures a private X display with a clock on it, a phone-sized page (390 × 844, 2 device
// pixels to one) shows it, and the clock is read back from the page's canvas ten times a second
// (Tests/Browser/screen-clock.mjs). Each speed (SCREEN_CPU, "1,6": Chromium's CPU throttling of the
// page) is watched SCREEN_SECONDS (90) after its first second. Goal: p95 at most 0.5 s behind at
// every speed. Printed with the median and the worst, the pictures drawn and let go, the time the
// last picture took to draw and the machine's load (other work on it slows the page as a slower
// phone would). Usage (inside a network namespace of its own): node screen.mjs

import { loadavg, cpus } from 'node:os';
import { startEngine, launchBrowser } from '../../Tests/Browser/harness.mjs';
import {
  startScreenClock, openScreenPage, startClockReadings, readClock, behindFigures,
} from '../../Tests/Browser/screen-clock.mjs';

const SECONDS = Number(process.env.SCREEN_SECONDS || 90);
const SPEEDS = (process.env.SCREEN_CPU || '1,6').split(',').map(Number);
const GOAL_P95_MS = 500;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const load = () => loadavg()[0].toFixed(1);

const screenClock = await startScreenClock();
const engine = await startEngine({ openAccess: true });
const browser = await launchBrowser();
const results = [];
try {
  for (const cpu of SPEEDS) {
    const { context, page } = await openScreenPage(browser, engine, cpu);
    const loadBefore = load();
    await startClockReadings(page);
    await sleep(1000);
    const first = await readClock(page);
    await sleep(SECONDS * 1000);
    const reading = await readClock(page, { stop: true });
    await context.close();
    const figures = behindFigures(reading.samples);
    const drawn = reading.drawn - first.drawn;
    const skipped = reading.skipped - first.skipped;
    const result = { cpu, loadBefore, loadAfter: load(), figures, reading, drawn, skipped };
    results.push(result);
    console.log(`CPU x${cpu}: ${reading.samples.length} readings over ${SECONDS} s (${reading.misreads} misread), load `
      + `${loadBefore} -> ${result.loadAfter} on ${cpus().length} cores`);
    if (!figures) {
      console.log('  the clock was never read from the canvas');
      continue;
    }
    console.log(`  behind the screen: median ${figures.median} ms, p95 ${figures.p95} ms, worst ${figures.worst} ms`);
    console.log(`  ${(drawn / SECONDS).toFixed(1)} pictures drawn a second, ${skipped} let go before decoding, `
      + `the last drawn in ${reading.drawMs.toFixed(1)} ms on a ${reading.canvas.join(' × ')} canvas; `
      + `status "${reading.status}"`);
  }
} finally {
  await browser.close();
  await engine.stop();
  await screenClock.stop();
}

console.log(`\nScreen page summary (${SECONDS} s per speed; goal: p95 at most ${GOAL_P95_MS} ms behind the screen)`);
for (const { cpu, loadBefore, loadAfter, figures, drawn } of results) {
  const verdict = !figures ? 'not measured'
    : figures.p95 <= GOAL_P95_MS ? 'meets the goal'
      : `misses the goal by ${figures.p95 - GOAL_P95_MS} ms`;
  console.log(`CPU x${cpu}  load ${loadBefore}-${loadAfter}  median ${figures?.median ?? '-'} ms  p95 `
    + `${figures?.p95 ?? '-'} ms  worst ${figures?.worst ?? '-'} ms  ${(drawn / SECONDS).toFixed(1)} drawn/s: ${verdict}`);
}
