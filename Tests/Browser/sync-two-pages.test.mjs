// Two headless Chromium pages in Broadcast mode, recorded on one time base (synced-pages.mjs), the
// second joining while the first plays: the joiner gets in step silently, is then heard, and plays
// the same stamp as the first. The figures (median and p95 of how far apart) are printed; the target
// is the benchmark's (Benchmarks/Browser/sync.mjs), which a busy machine's sound server moves: this
// checks that the pages play together at all and that their playout runs on without seams.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { loadavg } from 'node:os';
import { setTimeout as sleep } from 'node:timers/promises';
import { startEngine, waitFor } from './harness.mjs';
import { startRig, openPage, waitPlaying, startRecording, apartOf, percentile } from './synced-pages.mjs';

let engine;
let pulse;
const opened = [];
let recording;

before(async () => {
  pulse = await startRig('pulse');
  engine = await startEngine({ openAccess: true, extra: ['--sync', '--sync-test'] });
});
after(async () => {
  await recording?.stop();
  for (const { browser } of opened) await browser.close();
  await engine?.stop();
  await pulse?.stop();
});

const PHONE = 'Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) '
  + 'Chrome/120.0.0.0 Mobile Safari/537.36';

const figuresOf = (page) => page.evaluate(() => {
  const player = window.loftsoundSync;
  return { played: player.played, seams: player.seams, errorMs: player.errorMs, rttMs: player.clock.rttMs,
    outputLatencyMs: player.outputLatency() * 1000, openedBy: player.openedBy };
});

test('a page that joins late is heard in step with the one playing', async (t) => {
  // The first says it is a phone; the joiner is the headless browser as it is.
  const first = await openPage(pulse, engine, 'pageA', { userAgent: PHONE });
  opened.push(first);
  const joiner = await openPage(pulse, engine, 'pageB');
  opened.push(joiner);
  await first.tap();
  await waitPlaying(first.page, engine);
  recording = await startRecording(pulse);
  await joiner.tap();
  // It gets in step silently ("Getting in step…"), then opens its output and plays on.
  await waitPlaying(joiner.page, engine);
  // The computer lists and logs them by the names their pages give, not by their addresses.
  const names = await waitFor(() => {
    const listed = engine.latestStats().syncListeners || [];
    return listed.length === 2 && listed;
  }, 'both pages on the sync card', 10000);
  assert.deepEqual([...names].sort(), ['Android phone (Pixel 7)', 'Chrome on Linux']);
  assert.ok(engine.log.some((line) => line.includes('sync: Android phone (Pixel 7) (') && line.includes(') joined (')),
    engine.log.filter((line) => line.includes('sync: ')).join('\n'));
  const pages = [first.page, joiner.page];
  const before = await Promise.all(pages.map(figuresOf));
  await sleep(12000);
  const { left, right } = await recording.stop();
  recording = null;
  const reported = await Promise.all(pages.map(figuresOf));
  // Every blip both pages sounded, the joiner's first audible ones among them.
  const { signedMs } = apartOf(left, right);
  const apart = signedMs.map(Math.abs);
  const figures = { signedMs, medianMs: percentile(apart, 0.5), p95Ms: percentile(apart, 0.95), load: loadavg()[0] };
  t.diagnostic(JSON.stringify({ ...figures, reported }));
  console.log(`two pages apart, the joiner from its first sound: median ${figures.medianMs.toFixed(2)} ms, `
    + `p95 ${figures.p95Ms.toFixed(2)} ms over ${apart.length} blips (load ${figures.load.toFixed(1)}; `
    + `the joiner's output opened: ${reported[1].openedBy})`);
  assert.ok(apart.length >= 5, `blips heard in both channels: ${apart.length}`);
  // Pages out of step are apart by a delay, a latency or a clock offset (hundreds of ms), or echo
  // each other while one still places its sound by its first output timestamps (tens of ms); a busy
  // machine's sound server spreads the figures by a few milliseconds.
  assert.ok(figures.medianMs < 20, `the pages play ${figures.medianMs} ms apart`);
  // The output clock's own saw (about 11 ms on PulseAudio) must not reach the schedule, or nearly
  // every chunk would start a seam: chunks follow each other, and only a change of the output (an
  // underrun, many of them on a busy machine) makes one.
  reported.forEach((now, i) => {
    const chunks = now.played - before[i].played;
    const seams = now.seams - before[i].seams;
    assert.ok(seams < chunks / 4, `page ${i + 1}: ${seams} seams in ${chunks} chunks`);
  });
});
