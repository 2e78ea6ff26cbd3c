import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEngine, launchBrowser, waitFor } from './harness.mjs';

let engine;
let browser;
before(async () => {
  engine = await startEngine();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await engine?.stop();
});

test('a wrong code is refused, the right one pairs and the page then plays', async () => {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${engine.httpPort}/`);
  await page.waitForSelector('#code');

  const wrong = engine.code.replace(/./, (d) => String((Number(d) + 1) % 10));
  await page.fill('#code', wrong);
  await page.click('#submit');
  await waitFor(async () => /Codes change every 10 minutes/.test(await page.textContent('#status')),
    'the wrong-code answer, which also covers an expired code');
  assert.equal(await page.$('#start'), null, 'still on the pairing page');

  await page.fill('#code', engine.code);
  await Promise.all([page.waitForSelector('#start', { timeout: 20000 }), page.click('#submit')]);
  const cookies = await page.context().cookies();
  assert.ok(cookies.some((c) => c.name === 'loftsound_auth' && c.httpOnly), 'an http-only credential cookie');

  await page.click('#start');
  await waitFor(() => page.evaluate(() => window.loftsound.state === 'playing'), 'playing');
  await waitFor(() => page.evaluate(() => window.loftsound.framesReceived > 48000), 'a second of sound');
});
