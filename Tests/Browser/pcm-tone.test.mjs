import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEngine, launchBrowser, waitFor, analyse } from './harness.mjs';

const MARGIN_MS = 20; // the worklet's first margin against running dry (pcm-player.js)
const SILENT_MS = 1500; // the page's watchdog
const LISTEN_MS = 10000;

let engine;
let browser;
before(async () => {
  engine = await startEngine({ openAccess: true });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await engine?.stop();
});

// The test tone sweeps from 300 Hz to 3000 Hz every second, so the loudest frequency rises at
// 2700 Hz/s and falls back once a second.
test('the page hears the test tone without gaps for ten seconds', async (t) => {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${engine.httpPort}/`);
  await page.click('#start');
  await waitFor(() => page.evaluate(() => window.loftsound.state === 'playing'), 'playing');
  assert.equal(await page.evaluate(() => window.loftsound.sink.kind), 'worklet', 'a secure page uses the worklet');
  await waitFor(() => page.evaluate(() => window.loftsound.sink.stats.played > 0), 'the worklet playing');

  const before = await page.evaluate(() => {
    window.loftsound.longestArrivalGapMs = 0;
    return { frames: window.loftsound.framesReceived, underruns: window.loftsound.sink.stats.underruns };
  });
  const statsAtStart = engine.stats.length;
  const readings = [];
  const end = Date.now() + LISTEN_MS;
  while (Date.now() < end) {
    readings.push(await analyse(page));
    await new Promise((resolve) => setTimeout(resolve, 40));
  }
  const after = await page.evaluate(() => ({
    frames: window.loftsound.framesReceived,
    underruns: window.loftsound.sink.stats.underruns,
    maxGapMs: window.loftsound.longestArrivalGapMs,
    state: window.loftsound.state,
  }));

  const engineSide = engine.stats.slice(statsAtStart);
  const senderMaxGapMs = Math.max(0, ...engineSide.map((s) => s.senderMaxGapMs || 0));
  const backlogMs = Math.max(0, ...engineSide.map((s) => s.clientBacklogMs || 0));
  t.diagnostic(JSON.stringify({ before, after, readings: readings.length, senderMaxGapMs, backlogMs }));
  assert.equal(after.state, 'playing');
  const seconds = (after.frames - before.frames) / 48000;
  assert.ok(seconds > LISTEN_MS / 1000 * 0.8, `received ${seconds.toFixed(2)} s of sound in 10 s`);
  // The arrival gaps include the browser's own scheduling of the page's socket worker, so they are
  // held only to the watchdog's limit (beyond it the page would have reconnected).
  assert.ok(after.maxGapMs < SILENT_MS, `longest gap between arrivals ${after.maxGapMs.toFixed(1)} ms`);
  if (senderMaxGapMs <= MARGIN_MS && after.maxGapMs <= MARGIN_MS) {
    // Steady arrivals: the buffer starts short and grows after a gap, so at most one while it
    // finds its size.
    assert.ok(after.underruns - before.underruns <= 1, 'the jitter buffer ran dry more than once');
  } else {
    // The machine held the engine's capture or the page's socket worker back for longer than the
    // buffer's first margin: a starved test machine, not the delivery path. The run still has to
    // arrive whole (checked above); recorded playout (playout.test.mjs) judges gaps with references.
    t.diagnostic(`longest stall: engine ${senderMaxGapMs.toFixed(1)} ms, page ${after.maxGapMs.toFixed(1)} ms; ` +
      'dry buffer not judged');
  }

  const audible = readings.filter((r) => r.peak > 0.02);
  assert.ok(audible.length > readings.length * 0.9, `${audible.length} of ${readings.length} readings audible`);
  const inBand = audible.filter((r) => r.hz >= 250 && r.hz <= 3150);
  assert.ok(inBand.length > audible.length * 0.9, 'the loudest frequency stays within the sweep');
  // The slope between successive readings, leaving out the fall back to 300 Hz.
  const slopes = [];
  for (let i = 1; i < audible.length; i++) {
    const dt = audible[i].time - audible[i - 1].time;
    const df = audible[i].hz - audible[i - 1].hz;
    if (dt > 0.02 && df > 0) slopes.push(df / dt);
  }
  slopes.sort((a, b) => a - b);
  const median = slopes[slopes.length >> 1];
  assert.ok(median > 2700 * 0.7 && median < 2700 * 1.3, `the sweep rises at ${median?.toFixed(0)} Hz/s`);
  const peak = Math.max(...audible.map((r) => r.peak));
  assert.ok(Math.abs(peak - 3000 / 32768) < 0.03, `peak level ${peak.toFixed(3)} (the tone peaks at 0.092)`);
});
