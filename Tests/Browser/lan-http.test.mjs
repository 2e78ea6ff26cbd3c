import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEngine, launchBrowser, waitFor, analyse, sh } from './harness.mjs';

// A plain-HTTP page on an address that is not loopback is not a secure context: no AudioWorklet and
// no microphone. The address comes from a veth pair made in this test's own network namespace.
const ADDRESS = '10.77.0.1';

let engine;
let browser;
before(async () => {
  sh('ip', ['link', 'add', 'lsv0', 'type', 'veth', 'peer', 'name', 'lsv1']);
  sh('ip', ['addr', 'add', `${ADDRESS}/24`, 'dev', 'lsv0']);
  sh('ip', ['link', 'set', 'lsv0', 'up']);
  sh('ip', ['link', 'set', 'lsv1', 'up']);
  engine = await startEngine({ openAccess: true });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await engine?.stop();
  try { sh('ip', ['link', 'del', 'lsv0']); } catch (_) { /* gone with the namespace anyway */ }
});

test('the client plays on a LAN address over plain HTTP without AudioWorklet', async () => {
  const page = await browser.newPage();
  await page.goto(`http://${ADDRESS}:${engine.httpPort}/`);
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
