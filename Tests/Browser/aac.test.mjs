import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEngine, launchBrowser, waitFor, analyse } from './harness.mjs';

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

test('"/stream.aac" plays in the audio element', async () => {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${engine.httpPort}/`);
  await page.check('input[name=mode][value=aac]');
  await page.click('#start');
  await waitFor(() => page.evaluate(() => window.loftsound.state === 'playing'), 'the AAC stream playing');
  const start = await page.evaluate(() => document.getElementById('aac').currentTime);
  await waitFor(async () => (await page.evaluate(() => document.getElementById('aac').currentTime)) > start + 2,
    'two seconds of AAC played');
  const heard = await waitFor(async () => {
    const reading = await analyse(page);
    return reading.peak > 0.02 ? reading : null;
  }, 'the decoded tone');
  assert.ok(heard.hz >= 250 && heard.hz <= 3150, `the loudest frequency ${heard.hz} Hz is within the sweep`);
  await waitFor(() => engine.latestStats().aacListeners === 1, 'the engine counting one AAC stream');
});
