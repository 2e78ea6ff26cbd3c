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

test('a stale pairing link says so, and the last try before a lockout is announced', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${engine.httpPort}/?p=a-token-from-before-a-restart`);
  await page.waitForSelector('#code');
  assert.equal(await page.textContent('#why'),
    'This pairing link is no longer valid; enter the code shown on the computer.');
  assert.equal(await page.isVisible('#why'), true);

  const wrong = engine.code.replace(/./, (d) => String((Number(d) + 1) % 10));
  const answers = [];
  for (let attempt = 1; attempt <= 5; attempt++) {
    await page.fill('#code', wrong);
    await page.click('#submit');
    answers.push(await waitFor(async () => {
      const text = await page.textContent('#status');
      return /not the one|Try again in/.test(text) && text;
    }, `the answer to wrong code ${attempt}`));
    await page.evaluate(() => { document.getElementById('status').textContent = ''; });
  }
  assert.deepEqual(answers.map((a) => /one more wrong code locks this device out/.test(a)),
    [false, false, false, true, false], 'the warning at the last try');
  assert.match(answers[4], /Try again in 30 seconds/, 'the wrong code that locks counts down at once');
  assert.equal(await page.isDisabled('#submit'), true);
  await context.close();
});
