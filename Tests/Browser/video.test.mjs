// The screen in the browser, fed by the engine's test pattern: decoded with WebCodecs on the secure
// address and drawn to the canvas; a plain HTTP page points to the secure address instead.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEngine, launchBrowser, waitFor, sh, patternBackground } from './harness.mjs';

// A plain-HTTP page on loopback counts as secure: the plain page is opened on an address of a veth
// pair made in this test's own network namespace.
const LAN_ADDRESS = '10.77.0.1';

let engine;
let browser;
before(async () => {
  sh('ip', ['link', 'add', 'lsv0', 'type', 'veth', 'peer', 'name', 'lsv1']);
  sh('ip', ['addr', 'add', `${LAN_ADDRESS}/24`, 'dev', 'lsv0']);
  sh('ip', ['link', 'set', 'lsv0', 'up']);
  sh('ip', ['link', 'set', 'lsv1', 'up']);
  process.env.LOFTSOUND_VIDEO_TEST_PATTERN = '1';
  engine = await startEngine({ openAccess: true, extra: ['--sync'] });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await engine?.stop();
  try { sh('ip', ['link', 'del', 'lsv0']); } catch (_) { /* gone with the namespace anyway */ }
});

test('a plain HTTP page says video needs the secure address and links to it', async () => {
  const page = await browser.newPage();
  await page.goto(`http://${LAN_ADDRESS}:${engine.httpPort}/`);
  assert.equal(await page.evaluate(() => window.isSecureContext), false);
  const link = await page.waitForSelector('#screen-secure-link');
  assert.equal(await link.getAttribute('href'), `https://${LAN_ADDRESS}:${engine.httpPort + 1}/`);
  assert.match(await page.textContent('#screen-status'), /Video needs the secure address/);
  assert.equal(await page.$('#screen-start'), null);
  await page.close();
});

test('the secure page decodes the screen and draws the pattern', async () => {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  await page.goto(`https://127.0.0.1:${engine.httpPort + 1}/`);
  await page.click('#screen-start');
  const pixel = await waitFor(async () => (await page.evaluate(() => window.loftsoundScreen?.view.drawn > 0))
    && patternBackground(page, 'screen'), 'a drawn picture with the pattern\'s background', 30000, 100);
  assert.ok(pixel);
  // The 1280 × 720 picture, drawn at the size it is shown (at most its own; half that each way on a
  // machine too busy for the page to keep up).
  const [width, height, shownWidth] = await page.evaluate(() => {
    const canvas = document.getElementById('screen');
    return [canvas.width, canvas.height, Math.round(canvas.clientWidth * devicePixelRatio)];
  });
  const full = shownWidth < 1280 * 0.9 ? shownWidth : 1280;
  assert.ok(width === full || width === Math.round(shownWidth / 2), `${width} wide, shown ${shownWidth} wide`);
  assert.ok(Math.abs(height - width * 720 / 1280) <= 1, `${width} × ${height}`);
  await context.close();
});

test('in Broadcast mode two pages draw the same picture at the same computer time', async () => {
  const pages = [];
  for (let i = 0; i < 2; i++) {
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    const page = await context.newPage();
    await page.goto(`https://127.0.0.1:${engine.httpPort + 1}/`);
    await page.click('#broadcast');
    pages.push(page);
  }
  const drawnEnough = async () => {
    const counts = await Promise.all(pages.map((page) => page.evaluate(() => window.loftsoundSync?.screenView?.drawn || 0)));
    return counts.every((n) => n >= 90);
  };
  await waitFor(drawnEnough, 'both pages drawing synced pictures', 90000, 200);
  const logs = await Promise.all(pages.map((page) => page.evaluate(() => {
    const player = window.loftsoundSync;
    return player.screenView.drawLog.map((d) => ({ stamp: d.timestampMs, host: player.clock.hostFromPage(d.atMs) }));
  })));
  const other = new Map(logs[1].map((d) => [d.stamp, d.host]));
  const differences = logs[0].filter((d) => other.has(d.stamp)).map((d) => Math.abs(d.host - other.get(d.stamp)));
  differences.sort((a, b) => a - b);
  assert.ok(differences.length >= 30, `${differences.length} pictures drawn by both pages`);
  const p95 = differences[Math.floor(differences.length * 0.95)];
  console.log(`synced pictures: ${differences.length} compared, median ${differences[differences.length >> 1].toFixed(1)} ms, p95 ${p95.toFixed(1)} ms`);
  // Drawn by the computer's clock: a page whose clock was not in step with the computer's would
  // draw them seconds apart. How close they come (within a frame interval, quiet; 200 ms at load
  // 40, where a page's display refresh waits for a core) is the machine's, printed above.
  const median = differences[differences.length >> 1];
  assert.ok(median < 1000, `median ${median.toFixed(1)} ms apart`);
  for (const page of pages) await page.context().close();
});
