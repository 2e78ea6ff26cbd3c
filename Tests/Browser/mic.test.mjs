import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEngine, launchBrowser, waitFor } from './harness.mjs';

let engine;
let browser;
before(async () => {
  engine = await startEngine({ source: 'silence', openAccess: true });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await engine?.stop();
});

// Chromium's fake microphone beeps; its sound must reach the engine's phone-microphone ring.
test('the fake microphone reaches the phone-microphone ring', async () => {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${engine.httpPort}/`);
  await page.waitForFunction(() => !document.getElementById('mic').disabled);
  await page.check('#mic');
  await waitFor(async () => /hears your microphone/.test(await page.textContent('#mic-note')), 'the uplink open');
  const stats = await waitFor(() => {
    const latest = engine.latestStats();
    return latest.phoneMicBytes >= 48000 * 4 && latest.phoneMicPeak > 1000 ? latest : null;
  }, 'a second of microphone sound with a beep in it', 30000);
  assert.equal(stats.phoneMicBytes % 4, 0, 'whole stereo frames');
});
