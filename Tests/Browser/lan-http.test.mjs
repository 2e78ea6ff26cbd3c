import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEngine, launchBrowser, waitFor, analyse, addLanAddress } from './harness.mjs';

// A plain-HTTP page on an address that is not loopback is not a secure context: no AudioWorklet and
// no microphone. The address comes from a veth pair made in this test's own network namespace.
const ADDRESS = '10.77.0.1';

let engine;
let browser;
let removeAddress;
before(async () => {
  removeAddress = addLanAddress('lsv', ADDRESS);
  engine = await startEngine({ openAccess: true });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await engine?.stop();
  removeAddress?.();
});

test('the client plays on a LAN address over plain HTTP without AudioWorklet', async (t) => {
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
  // The way to the secure address, explained before the browser's warning, with the certificate.
  const health = await page.evaluate(() => fetch('/health').then((r) => r.json()));
  t.diagnostic(`HTTPS: ${health.tls}`);
  assert.equal(await page.isVisible('#mic-help'), health.tls === true);
  if (health.tls) {
    assert.equal(await page.getAttribute('#secure-link', 'href'), `https://${ADDRESS}:${health.httpsPort}/`);
    const certificate = await page.evaluate(() => fetch(document.getElementById('ca-link').href).then((r) => r.status));
    assert.equal(certificate, 200, 'the certificate link works');
  }
});
