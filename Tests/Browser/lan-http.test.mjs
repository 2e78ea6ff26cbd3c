import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEngine, launchBrowser, waitFor, analyse, addLANAddress, removeLANAddress, LAN_ADDRESS } from './harness.mjs';

let engine;
let browser;
before(async () => {
  addLANAddress();
  engine = await startEngine({ openAccess: true });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await engine?.stop();
  removeLANAddress();
});

test('the client plays on a LAN address over plain HTTP without AudioWorklet', async () => {
  const page = await browser.newPage();
  await page.goto(`http://${LAN_ADDRESS}:${engine.httpPort}/`);
  assert.equal(await page.evaluate(() => window.isSecureContext), false);
  await page.click('#start');
  await waitFor(() => page.evaluate(() => window.loftsound.state === 'playing'), 'playing');
  assert.equal(await page.evaluate(() => window.loftsound.sink.kind), 'scheduled');
  await waitFor(() => page.evaluate(() => window.loftsound.sink.stats.played > 48000 * 2), 'two seconds scheduled');
  const heard = await waitFor(async () => {
    const reading = await analyse(page);
    return reading.peak > 0.02 ? reading : null;
  }, 'the tone through scheduled buffers');
  assert.ok(heard.hz >= 250 && heard.hz <= 3150, `the loudest frequency ${heard.hz} Hz is within the sweep`);
  assert.equal(await page.evaluate(() => document.getElementById('mic').disabled), true, 'no microphone here');
  assert.match(await page.textContent('#mic-note'), /secure/);
});
