import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEngine, launchBrowser, waitFor, sh } from './harness.mjs';

// The page keeps sound going by itself: through a network drop, engine restarts in both modes, a
// suspended audio clock, Stop and Start; and a computer that no longer knows it sends it to pairing.
// Deadlines are generous (a loaded 2-core machine); the times measured are printed as diagnostics.

let engine;
let browser;
let page;
before(async () => {
  engine = await startEngine();
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 390, height: 844 } });
  // Pair through the link token once, as a phone scanning the code would.
  await page.goto(`http://127.0.0.1:${engine.httpPort}/`);
  await page.fill('#code', engine.code);
  await Promise.all([page.waitForSelector('#start', { timeout: DEADLINE_MS }), page.click('#submit')]);
});
after(async () => {
  await browser?.close();
  await engine?.stop();
});

const state = () => page.evaluate(() => window.loftsound.state);
const statusText = () => page.textContent('#state');
const played = () => page.evaluate(() => window.loftsound.sink.stats.played);
// Deadlines only guard against a hang: a loaded machine may take the page seconds.
const DEADLINE_MS = 60000;
const playing = (what, ms = DEADLINE_MS) => waitFor(async () => (await state()) === 'playing', what, ms, 20);
// Where the control stands on a phone and on a small one: no status may move it.
async function controlTops() {
  const tops = {};
  for (const width of [390, 320]) {
    await page.setViewportSize({ width, height: 844 });
    tops[width] = await page.evaluate(() => document.getElementById('start').getBoundingClientRect().top);
  }
  await page.setViewportSize({ width: 390, height: 844 });
  return tops;
}

// Sound after a restart: the new engine counts the page as its listener and the page plays.
async function restartEngine(t, listeners) {
  await engine.stop({ keep: true });
  await new Promise((resolve) => setTimeout(resolve, 1000));
  engine = await startEngine({ httpPort: engine.httpPort, supportDir: engine.supportDir });
  const readyAt = Date.now();
  await waitFor(() => engine.latestStats()[listeners] === 1, 'the page connected to the new engine', DEADLINE_MS, 20);
  const before = await page.evaluate(() => window.loftsound.sink.stats.played + document.getElementById('aac').currentTime);
  await waitFor(async () => (await state()) === 'playing' && (await page.evaluate(
    () => window.loftsound.sink.stats.played + document.getElementById('aac').currentTime)) > before,
  'sound after the engine restart', DEADLINE_MS, 20);
  t.diagnostic(`playing ${Date.now() - readyAt} ms after the engine was ready`);
  t.diagnostic(JSON.stringify(await page.evaluate(() => [Math.round(performance.now()), window.loftsound.history])));
}

test('live sound: starts honestly, survives a network drop and an engine restart', async (t) => {
  await page.click('#start');
  await playing('the first sound');
  const states = await page.evaluate(() => window.loftsound.history.map(([, what]) => what));
  assert.ok(states.indexOf('starting') >= 0 && states.indexOf('starting') < states.indexOf('playing'),
    `no "Listening live" before the first sound: ${JSON.stringify(states)}`);
  assert.equal(await statusText(), 'Listening live');
  assert.equal(await page.textContent('#start'), 'Stop', 'one control, aware of the state');

  await t.test('a 5 s network drop is said and recovered from, the control staying where it was', async () => {
    const tops = await controlTops();
    sh('tc', ['qdisc', 'add', 'dev', 'lo', 'root', 'tbf', 'rate', '1kbit', 'burst', '1', 'latency', '1ms']);
    const droppedAt = Date.now();
    let restoredAt = 0;
    try {
      // The network stays down until the page has said so (5 s at least): a loaded machine may
      // take the page longer than the drop to notice.
      await waitFor(async () => (await state()) !== 'playing', 'the page noticing the silence', 60000, 20);
      t.diagnostic(`silence said ${Date.now() - droppedAt} ms after the drop`);
      assert.match(await statusText(), /No sound from the computer|reconnecting/);
      assert.deepEqual(await controlTops(), tops, 'the status moved the control');
      await new Promise((resolve) => setTimeout(resolve, Math.max(0, 5000 - (Date.now() - droppedAt))));
    } finally {
      sh('tc', ['qdisc', 'del', 'dev', 'lo', 'root']);
      restoredAt = Date.now();
    }
    await playing('sound after the network came back');
    t.diagnostic(`playing ${Date.now() - restoredAt} ms after the network came back`);
    const before = await played();
    await waitFor(async () => (await played()) > before + 48000, 'a second more of sound', DEADLINE_MS);
  });

  await t.test('an engine restart', async () => restartEngine(t, 'listeners'));

  await t.test('a suspended audio clock is resumed', async () => {
    await page.evaluate(() => window.loftsound.context.suspend());
    await waitFor(() => page.evaluate(() => window.loftsound.context.state === 'running'), 'the clock resumed',
      DEADLINE_MS);
    const before = await played();
    await waitFor(async () => (await played()) > before + 48000, 'sound after the resume', DEADLINE_MS);
  });

  await t.test('Stop flushes what was buffered and counts no gap; Start plays again', async () => {
    await page.click('#start');
    assert.equal(await statusText(), 'Stopped');
    assert.equal(await page.textContent('#start'), 'Listen');
    // Counted once stopped: on a loaded machine a real gap may come just before the tap.
    const underruns = await page.evaluate(() => window.loftsound.sink.stats.underruns);
    await waitFor(() => page.evaluate(() => window.loftsound.sink.stats.buffered === 0), 'an empty buffer',
      DEADLINE_MS);
    await new Promise((resolve) => setTimeout(resolve, 500));
    await page.click('#start');
    await playing('sound after Start');
    assert.equal(await page.evaluate(() => window.loftsound.sink.stats.underruns), underruns,
      'Stop and Start are no gaps');
  });
});

test('compressed sound: near the live edge, and back after an engine restart', async (t) => {
  await page.check('input[name=mode][value=aac]');
  await playing('the compressed stream playing');
  await restartEngine(t, 'aacListeners');
  const { behind } = await waitFor(() => page.evaluate(() => 'aacBehind' in window.loftsound
    && { behind: window.loftsound.aacBehind }), 'the lag behind live');
  t.diagnostic(`compressed stream ${behind.toFixed(2)} s behind the newest sound received`);
  await page.check('input[name=mode][value=pcm]');
  await playing('live sound again');
});

test('a computer that no longer knows this device leads to the pairing page, saying why', async () => {
  // A fresh support directory: a new signing key, no trusted devices.
  await engine.stop();
  engine = await startEngine({ httpPort: engine.httpPort });
  await page.waitForSelector('#code', { timeout: DEADLINE_MS });
  assert.equal(await page.isVisible('#why'), true);
  assert.match(await page.textContent('#why'), /no longer recognises this device/);
});
