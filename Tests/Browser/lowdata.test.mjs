// Low-data mode: with the computer's switch on, the page plays over WebRTC. On the secure address of
// a veth pair in this test's namespace, it hears the tone, shows the test pattern and sends its
// fake microphone back to the engine, and comes back after a restart of the computer's engine; a
// plain page keeps the microphone off; an open page follows the switch both ways, listening and
// microphone carried over.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEngine, launchBrowser, waitFor, addLanAddress, seriousIssues, shortTargets,
  patternBackground } from './harness.mjs';

const LAN_ADDRESS = '10.78.0.1';

let engine;
let browser;
let removeAddress;
before(async () => {
  removeAddress = addLanAddress('lsd', LAN_ADDRESS);
  process.env.LOFTSOUND_VIDEO_TEST_PATTERN = '1';
  engine = await startEngine({ openAccess: true, extra: ['--low-data'] });
  // Real addresses in the candidates, not mDNS names the engine cannot resolve.
  browser = await launchBrowser(['--disable-features=WebRtcHideLocalIpsWithMdns']);
});
after(async () => {
  await browser?.close();
  await engine?.stop();
  removeAddress?.();
});

// The page's inbound figures: audio energy, decoded pictures.
function inbound(page) {
  return page.evaluate(async () => {
    const pc = window.loftsoundLowData?.pc;
    if (!pc) return { energy: 0, frames: 0 };
    const figures = { energy: 0, frames: 0 };
    (await pc.getStats()).forEach((report) => {
      if (report.type !== 'inbound-rtp') return;
      if (report.kind === 'audio') figures.energy = report.totalAudioEnergy || 0;
      if (report.kind === 'video') figures.frames = report.framesDecoded || 0;
    });
    return figures;
  });
}

test('the secure page plays the tone, shows the pattern and sends its microphone', async () => {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  await page.goto(`https://${LAN_ADDRESS}:${engine.httpPort + 1}/`);
  await page.waitForSelector('#lowdata-start');
  assert.equal(await page.isVisible('#start'), false, 'the WebSocket player steps aside');
  // Only what this mode can do, and one status line: no full-data players, no idle listening status.
  for (const selector of ['#state', '#broadcast', '#screen-start'])
    assert.equal(await page.isVisible(selector), false, `${selector} hidden in low-data mode`);
  await page.check('#lowdata-video');
  await page.check('#lowdata-mic');
  await page.click('#lowdata-start');

  try {
    await waitFor(async () => (await inbound(page)).energy > 0, 'audio energy', 30000, 200);
  } catch (error) {
    console.log(await page.textContent('#lowdata-status'), engine.log.slice(-10).join('\n'));
    throw error;
  }
  const first = (await inbound(page)).frames;
  await waitFor(async () => (await inbound(page)).frames > first + 10, 'more decoded pictures', 30000, 200);
  const pixel = await waitFor(() => patternBackground(page, 'lowdata-screen'), 'a picture with the pattern\'s background',
    30000, 200);
  assert.ok(pixel);

  // Chromium's fake microphone beeps; the beeps reach the engine's phone-microphone ring.
  await waitFor(() => {
    const latest = engine.latestStats();
    return latest.phoneMicBytes >= 48000 * 2 && latest.phoneMicPeak > 1000;
  }, 'microphone sound with a beep in it', 30000, 200);

  // The computer restarts: the page reconnects by itself and plays again.
  const sessions = await page.evaluate(() => window.loftsoundLowData.sessions);
  await engine.stop({ keep: true });
  engine = await startEngine({ openAccess: true, extra: ['--low-data'], httpPort: engine.httpPort,
    supportDir: engine.supportDir });
  await waitFor(async () => await page.evaluate(() => window.loftsoundLowData.sessions) > sessions
    && (await inbound(page)).energy > 0, 'sound again after the restart', 40000, 200);
  await context.close();
});

test('a plain page offers low-data listening, keeps the microphone off and stays accessible', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, colorScheme });
    const page = await context.newPage();
    await page.goto(`http://${LAN_ADDRESS}:${engine.httpPort}/`);
    await page.waitForSelector('#lowdata-start');
    assert.equal(await page.evaluate(() => window.isSecureContext), false);
    assert.equal(await page.isDisabled('#lowdata-mic'), true);
    assert.match(await page.textContent('#lowdata-mic-note'), /secure \(HTTPS\) page/);
    await page.click('#lowdata-start');
    assert.equal(await page.getAttribute('#lowdata-start', 'aria-pressed'), 'true');
    assert.deepEqual(await seriousIssues(page), [], colorScheme);
    assert.deepEqual(await shortTargets(page, 'button, .row, summary'), []);
    await context.close();
  }
});

test('an open page follows the switch both ways and carries listening and the microphone over', async () => {
  // The computer starts with the switch off; each restart below flips it, as the tray's switch would.
  const restart = async (lowData) => {
    await engine.stop({ keep: true });
    engine = await startEngine({ openAccess: true, extra: lowData ? ['--low-data'] : [], httpPort: engine.httpPort,
      supportDir: engine.supportDir });
  };
  await restart(false);
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  await page.goto(`https://${LAN_ADDRESS}:${engine.httpPort + 1}/`);
  await page.click('#start');
  await page.check('#mic');
  await waitFor(() => page.evaluate(() => window.loftsound.state === 'playing'), 'the WebSocket player playing');
  await waitFor(() => engine.latestStats().phoneMicBytes > 0, 'the microphone over the WebSocket', 20000, 200);

  await restart(true);
  await waitFor(async () => await page.isVisible('#lowdata-start') && !await page.isVisible('#start'),
    'the low-data controls in place of the WebSocket player', 30000, 200);
  await waitFor(async () => (await inbound(page)).energy > 0, 'sound over WebRTC without a tap', 30000, 200);
  assert.equal(await page.evaluate(() => window.loftsound.wanted), false, 'the WebSocket player stopped');
  assert.equal(await page.isChecked('#lowdata-mic'), true);
  assert.equal(await page.isChecked('#mic'), false);

  await restart(false);
  await waitFor(async () => await page.isVisible('#start') && !await page.isVisible('#lowdata-start'),
    'the WebSocket player back', 30000, 200);
  await waitFor(() => page.evaluate(() => window.loftsound.state === 'playing'), 'the WebSocket player playing again',
    30000, 200);
  assert.equal(await page.evaluate(() => window.loftsoundLowData.pc), null, 'the WebRTC connection closed');
  assert.equal(await page.isChecked('#mic'), true);
  await context.close();
});
