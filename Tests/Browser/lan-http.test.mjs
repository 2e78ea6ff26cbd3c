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
  // Chromium's buffer sources play the buffer's own memory: the page writes into one looping buffer.
  assert.equal(await page.evaluate(() => Boolean(window.loftsound.sink.ring)), true, 'the ring is used');
  await hearTone(page);
  // Each batch of sound comes in an array buffer that goes back to the socket worker once placed:
  // kept by its event instead, each batch would stay until the page's next full collection.
  const handed = await page.evaluate(() => new Promise((resolve) => {
    const { sink, worker } = window.loftsound;
    const giveBack = sink.giveBack;
    let received = 0;
    let back = 0;
    sink.giveBack = (pcm) => {
      const filled = pcm.byteLength > 0;
      giveBack(pcm);
      if (filled && pcm.byteLength === 0) back++; // handed over, not copied
    };
    const count = (event) => {
      if (event.data.type !== 'pcm') return;
      if (++received < 40) return;
      worker.removeEventListener('message', count);
      sink.giveBack = giveBack;
      resolve({ received, back });
    };
    worker.addEventListener('message', count);
  }));
  assert.equal(handed.back, handed.received, 'every buffer of sound handed back');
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

// Where sound written into a playing buffer is not heard (a browser that copies the buffer as its
// source starts), the page falls back to a buffer source for each batch of sound.
test('without writes into a playing buffer the plain page plays a node per batch', async () => {
  const page = await browser.newPage();
  await page.addInitScript(() => { delete window.OfflineAudioContext; });
  await page.goto(`http://${ADDRESS}:${engine.httpPort}/`);
  await page.click('#start');
  await waitFor(() => page.evaluate(() => window.loftsound.state === 'playing'), 'playing');
  assert.equal(await page.evaluate(() => Boolean(window.loftsound.sink.ring)), false, 'no ring');
  await hearTone(page);
  await page.close();
});

async function hearTone(page) {
  await waitFor(() => page.evaluate(() => window.loftsound.sink.stats.played > 48000 * 2), 'two seconds scheduled');
  const heard = await waitFor(async () => {
    const reading = await analyse(page);
    return reading.peak > 0.02 ? reading : null;
  }, 'the tone through scheduled buffers');
  assert.ok(heard.hz >= 250 && heard.hz <= 3150, `the loudest frequency ${heard.hz} Hz is within the sweep`);
}
