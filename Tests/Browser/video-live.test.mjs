// The screen stays live on a phone: the engine captures a private X display that shows a clock
// (screen-clock.mjs), a phone-sized page shows it, and the clock is read back from the pixels of
// the page's canvas. What is asserted is what the page does, not how far behind a busy machine
// leaves it (Benchmarks/Browser/screen.mjs measures that, against its goal): held up for seconds,
// the page lets the late pictures go and comes back to where it was; slowed far past what it can
// draw, it lives on keyframes, and once it is fast again it leaves them and says nothing of not
// keeping up. A player that decoded every picture never came back on a slow device (14 s behind
// after 15 s with the CPU slowed six times). Deadlines are generous and only guard against a hang;
// the figures measured are printed.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import os from 'node:os';
import { startEngine, launchBrowser, waitFor } from './harness.mjs';
import { startScreenClock, openScreenPage, startClockReadings, readClock, behindFigures } from './screen-clock.mjs';

const HOLD_MS = 3000; // the page's thread held up this long: seconds of pictures behind
// Slowed this many times, no page draws a 720p picture every 1/30 s.
const SLOW_CPU = 20;

let screenClock;
let engine;
let browser;

before(async () => {
  screenClock = await startScreenClock();
  engine = await startEngine({ openAccess: true });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  await screenClock?.stop();
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const load = () => `load ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`;
const describe = (figures) => (figures ? `median ${figures.median} ms, p95 ${figures.p95} ms, worst ${figures.worst} ms`
  : 'no readings');

test('held up for seconds, the page lets the late pictures go and comes back', async (t) => {
  const { context, page } = await openScreenPage(browser, engine);
  try {
    await startClockReadings(page);
    await sleep(5000);
    const steady = await readClock(page);
    const before = behindFigures(steady.samples);
    assert.ok(before, 'the clock is read from the canvas');
    assert.ok(steady.misreads <= steady.samples.length / 10, `${steady.misreads} misread of ${steady.samples.length}`);
    assert.ok(before.least >= -50, `the clock read ahead of the time (${before.least} ms)`);
    t.diagnostic(`before: ${describe(before)}; ${steady.drawn} drawn, ${steady.skipped} let go; ${load()}`);

    // Everything the socket brings meanwhile waits for the page's thread.
    await page.evaluate((ms) => { const end = performance.now() + ms; while (performance.now() < end); }, HOLD_MS);
    const heldAt = Date.now();
    // Back: the clock read as close as before (its 95th percentile, and half a second for the
    // moment a reading falls in), where the hold left it seconds behind.
    const backWithin = before.p95 + 500;
    let after = [];
    const back = await waitFor(async () => {
      const reading = await readClock(page);
      after = after.concat(reading.samples);
      const settled = after.filter((s) => s.at > heldAt);
      return settled.length >= 3 && settled.slice(-3).every((s) => s.behind <= backWithin) && reading;
    }, `the picture back within ${backWithin} ms of the screen`, 60000, 250);
    t.diagnostic(`back ${Date.now() - heldAt} ms after a ${HOLD_MS} ms hold; readings after it: `
      + `${describe(behindFigures(after))}; ${back.skipped - steady.skipped} pictures let go; ${load()}`);
    assert.ok(back.skipped > steady.skipped, 'the late pictures were let go, not decoded one by one');
  } finally {
    await context.close();
  }
});

test('slowed down, the page lives on keyframes; fast again, it leaves them and keeps up', async (t) => {
  const { context, page, setCPU } = await openScreenPage(browser, engine);
  try {
    await setCPU(SLOW_CPU);
    const slowAt = Date.now();
    const slowed = await waitFor(async () => {
      const view = await page.evaluate(() => {
        const { keysOnlySpells, behind, drawn, skipped } = window.loftsoundScreen.view;
        return { keysOnlySpells, behind, drawn, skipped };
      });
      return view.keysOnlySpells > 0 && view.behind && view;
    }, 'keyframes only', 90000, 500);
    t.diagnostic(`on keyframes alone ${Date.now() - slowAt} ms after the CPU was slowed ${SLOW_CPU} times: `
      + `${slowed.drawn} drawn, ${slowed.skipped} let go; ${load()}`);

    await setCPU(1);
    const fastAt = Date.now();
    await startClockReadings(page);
    const left = await waitFor(async () => {
      const reading = await readClock(page);
      return !reading.keysOnly && !reading.behind && reading;
    }, 'every picture again, and no word of not keeping up', 90000, 500);
    t.diagnostic(`every picture again ${Date.now() - fastAt} ms after full speed came back; status "${left.status}"`);
    const drawnBefore = left.drawn;
    const skippedBefore = left.skipped;
    await sleep(3000);
    const now = await readClock(page, { stop: true });
    t.diagnostic(`then 3 s: ${now.drawn - drawnBefore} drawn, ${now.skipped - skippedBefore} let go, `
      + `${describe(behindFigures(now.samples))}; ${load()}`);
    assert.doesNotMatch(now.status, /keep up/);
  } finally {
    await context.close();
  }
});
