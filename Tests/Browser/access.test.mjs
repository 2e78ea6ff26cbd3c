import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEngine, launchBrowser, waitFor, seriousIssues, shortTargets } from './harness.mjs';

// Both pages on a phone-sized screen, light and dark: axe-core finds no serious issue, every row
// and button is at least 44 px tall; the pairing page says its own messages.
const PHONE = { width: 390, height: 844 };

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

for (const colorScheme of ['light', 'dark']) {
  test(`the pages pass axe-core in ${colorScheme} mode`, async () => {
    const context = await browser.newContext({ viewport: PHONE, colorScheme });
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${engine.httpPort}/`);
    await page.waitForSelector('#code');
    await page.fill('#code', '12345');
    await page.click('#submit');
    assert.deepEqual(await seriousIssues(page), [], 'the pairing page');
    assert.deepEqual(await shortTargets(page, 'button, input'), []);

    await page.fill('#code', engine.code);
    await Promise.all([page.waitForSelector('#start', { timeout: 20000 }), page.click('#submit')]);
    await page.click('#start');
    await waitFor(() => page.evaluate(() => window.loftsound.state === 'playing'), 'playing');
    for (const state of ['playing', 'silent', 'tap', 'stopped']) {
      // Each state's colours, as they appear.
      await page.evaluate((s) => { document.body.dataset.state = s; }, state);
      assert.deepEqual(await seriousIssues(page), [], `the listening page, ${state}`);
    }
    assert.deepEqual(await shortTargets(page, 'button, .row, summary'), []);
    const level = await waitFor(async () => {
      const value = Number(await page.getAttribute('#meter', 'aria-valuenow'));
      return value > -60 ? value : null;
    }, 'the meter showing the tone');
    // The tone peaks at 0.092 of full scale: -20.7 dBFS.
    assert.ok(level > -25 && level < -17, `meter at ${level} dB`);
    await page.click('#start');
    await waitFor(async () => (await page.getAttribute('#meter', 'aria-valuetext')) === 'silent', 'the meter emptying');
    await context.close();
  });
}

test('the pairing page: short codes, a live lockout countdown and the reason for pairing again', async () => {
  const context = await browser.newContext({ viewport: PHONE });
  const page = await context.newPage();
  await page.route('**/pair', (route) => route.fulfill({
    status: 429, contentType: 'application/json',
    body: JSON.stringify({ ok: false, reason: 'too many attempts', retryAfterSeconds: 3 }),
  }));
  await page.goto(`http://127.0.0.1:${engine.httpPort}/?reason=revoked`);
  assert.equal(await page.isVisible('#why'), true);

  const cases = [['', /Enter the six-digit code/], ['12345', /six digits; you entered 5/], ['1234567', null]];
  for (const [typed, message] of cases) {
    await page.fill('#code', typed);
    if (!message) {
      assert.equal(await page.inputValue('#code'), '123456', 'at most six digits are kept');
      continue;
    }
    await page.click('#submit');
    assert.match(await page.textContent('#status'), message);
  }

  await page.click('#submit');
  const first = await waitFor(async () => (await page.textContent('#status')).match(/Try again in (\d+)/), 'a lockout');
  assert.equal(await page.isDisabled('#submit'), true);
  await waitFor(async () => {
    const now = (await page.textContent('#status')).match(/Try again in (\d+)/);
    return now && Number(now[1]) < Number(first[1]);
  }, 'the countdown going down');
  await waitFor(async () => /try again now/.test(await page.textContent('#status')), 'the end of the lockout');
  assert.equal(await page.isDisabled('#submit'), false);
  await context.close();
});
