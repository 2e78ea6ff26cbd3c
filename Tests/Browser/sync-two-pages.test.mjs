// Two headless Chromium pages in Broadcast mode, recorded on one time base (synced-pages.mjs):
// prints the median and p95 of how far apart they play one stamp. The target figure is the
// benchmark's (Benchmarks/Browser/sync.mjs); this checks that the pages play together at all and
// that their playout runs on without seams.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEngine, waitFor } from './harness.mjs';
import { startPulse, startPages, measureApart } from './synced-pages.mjs';

let engine;
let pulse;
let pages;

before(async () => {
  pulse = await startPulse();
  engine = await startEngine({ openAccess: true, extra: ['--sync', '--sync-test'] });
});
after(async () => {
  await pages?.close();
  await engine?.stop();
  await pulse?.stop();
});

const PHONE = 'Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) '
  + 'Chrome/120.0.0.0 Mobile Safari/537.36';

test('two pages in Broadcast mode play the same stamp together', async (t) => {
  // The first says it is a phone; the second is the headless browser as it is.
  pages = await startPages(pulse, engine, [{ userAgent: PHONE }]);
  // The computer lists and logs them by the names their pages give, not by their addresses.
  const names = await waitFor(() => {
    const listed = engine.latestStats().syncListeners || [];
    return listed.length === 2 && listed;
  }, 'both pages on the sync card', 10000);
  assert.deepEqual([...names].sort(), ['Android phone (Pixel 7)', 'Chrome on Linux']);
  assert.ok(engine.log.some((line) => line.includes('sync: Android phone (Pixel 7) (') && line.includes(') joined (')),
    engine.log.filter((line) => line.includes('sync: ')).join('\n'));
  const before = await Promise.all(pages.pages.map((page) => page.evaluate(
    () => ({ played: window.loftsoundSync.played, seams: window.loftsoundSync.seams }))));
  const figures = measureApart(pulse, 12);
  const reported = await Promise.all(pages.pages.map((page) => page.evaluate(() => ({
    played: window.loftsoundSync.played, seams: window.loftsoundSync.seams, errorMs: window.loftsoundSync.errorMs,
    rttMs: window.loftsoundSync.clock.rttMs, outputLatencyMs: window.loftsoundSync.outputLatency() * 1000,
  }))));
  t.diagnostic(JSON.stringify({ ...figures, reported }));
  console.log(`two pages apart: median ${figures.medianMs.toFixed(2)} ms, p95 ${figures.p95Ms.toFixed(2)} ms `
    + `over ${figures.blips} blips (load ${figures.load.toFixed(1)})`);
  assert.ok(figures.blips >= 5, `blips heard in both channels: ${figures.blips}`);
  // Pages out of step are apart by a delay, a latency or a clock offset (hundreds of ms); the
  // figures themselves are printed above (a busy machine's sound server spreads them).
  assert.ok(figures.medianMs < 50, `the pages play ${figures.medianMs} ms apart`);
  // The output clock's own saw (about 10 ms on PulseAudio) must not reach the schedule: chunks
  // follow each other, and only a real change of the output (an underrun) makes a seam.
  reported.forEach((now, i) => {
    const chunks = now.played - before[i].played;
    const seams = now.seams - before[i].seams;
    assert.ok(seams < chunks / 10, `page ${i + 1}: ${seams} seams in ${chunks} chunks`);
  });
});
