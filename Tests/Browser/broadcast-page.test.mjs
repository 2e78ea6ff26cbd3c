import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEngine, launchBrowser, waitFor, sh } from './harness.mjs';

// The listening page on a phone-sized screen, in Broadcast mode: it plays in step again by itself
// after whatever a room does to it (its socket closed, a network drop, the engine restarted, Broadcast
// mode switched off and on), says the truth meanwhile, offers "Play in step" only while the computer
// is in Broadcast mode, and never moves its control under the finger. Deadlines are generous and
// only guard against a hang; the times measured are printed as diagnostics.

let engine;
let browser;
before(async () => {
  process.env.LOFTSOUND_VIDEO_TEST_PATTERN = '1'; // the screen shown in step: the engine's test pattern
  engine = await startEngine({ openAccess: true, extra: ['--sync'] });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await engine?.stop();
});

const RECOVERY_MS = 15000;

// The engine again on the same port and support folder, Broadcast mode on or off as the tray's switch
// would leave it; resolves with the moment it was ready.
async function restartEngine({ sync = true } = {}) {
  await engine.stop({ keep: true });
  engine = await startEngine({ openAccess: true, extra: sync ? ['--sync'] : [], httpPort: engine.httpPort,
    supportDir: engine.supportDir });
  return Date.now();
}

// A phone's page, which keeps a log of its status lines and of where its controls stood: from the
// first frame on, the top of "Listen"/"Stop" (and of low-data mode's) at every frame.
async function openPage() {
  const page = await browser.newPage({ viewport: { width: 390, height: 844 } });
  await page.addInitScript(() => {
    const seen = { statuses: [], tops: {} };
    window.seen = seen;
    const sample = () => {
      const state = document.getElementById('state')?.textContent;
      if (state && state !== seen.statuses[seen.statuses.length - 1]) seen.statuses.push(state);
      for (const id of ['start', 'lowdata-start']) {
        const control = document.getElementById(id);
        if (!control || control.getClientRects().length === 0) continue;
        const top = control.getBoundingClientRect().top;
        const range = seen.tops[id] ||= { min: top, max: top };
        range.min = Math.min(range.min, top);
        range.max = Math.max(range.max, top);
      }
      requestAnimationFrame(sample);
    };
    requestAnimationFrame(sample);
  });
  await page.goto(`http://127.0.0.1:${engine.httpPort}/`);
  return page;
}

const seen = (page) => page.evaluate(() => window.seen);
const forgetSeen = (page) => page.evaluate(() => { window.seen.statuses = []; window.seen.tops = {}; });
const played = (page) => page.evaluate(() => window.loftsoundSync?.played ?? 0);
const status = (page) => page.evaluate(() => [document.getElementById('state').textContent,
  document.getElementById('detail').textContent]);

// In step: the status says so and more sound is scheduled to play.
async function inStep(page, what, timeoutMs = RECOVERY_MS) {
  const before = await played(page);
  try {
    await waitFor(async () => (await status(page))[0] === 'Playing in step' && (await played(page)) > before + 20,
      what, timeoutMs, 20);
  } catch (error) {
    throw new Error(`${error.message}: ${JSON.stringify({ seen: (await seen(page)).statuses, now: await status(page) })}`);
  }
}

// Playing in step again after `event`, without a tap, with "reconnecting" said meanwhile; `since`
// is the moment the page could first have joined again.
async function recovers(t, page, event, since) {
  await inStep(page, `playing in step after ${event}`);
  t.diagnostic(`${event}: in step again ${Date.now() - since} ms later`);
  const { statuses } = await seen(page);
  assert.ok(statuses.includes('Connection lost — reconnecting…')
    || statuses.includes('No sound from the computer — reconnecting'), `reconnecting said: ${statuses}`);
  assert.equal(await page.textContent('#start'), 'Stop');
}

test('in step, the page plays again by itself after its socket, its network or the engine fails it',
  async (t) => {
    const page = await openPage();
    await page.click('#start');
    await waitFor(() => page.evaluate(() => window.loftsound.state === 'playing'), 'listening live');
    // The page has loaded and listens: its control stood in one place all along.
    const loading = (await seen(page)).tops.start;
    assert.ok(loading.max - loading.min <= 1, `the control moved while the page loaded: ${JSON.stringify(loading)}`);
    await forgetSeen(page);

    await page.click('#broadcast');
    await inStep(page, 'playing in step', 30000); // a new page is silent until it has settled
    const { tops } = await seen(page);
    assert.ok(tops.start.max - tops.start.min <= 1, `"Play in step" moved the control: ${JSON.stringify(tops.start)}`);
    assert.equal(await page.evaluate(() => window.loftsound.wanted), false, 'the live player stopped');
    assert.deepEqual(await page.$$eval('input[name=mode]', (radios) => radios.map((r) => r.checked)), [false, false],
      'neither live stream is said to play');
    // The level meter reads what plays.
    await waitFor(async () => Number(await page.getAttribute('#meter', 'aria-valuenow')) > -60, 'the meter moving');

    await t.test('the page\'s socket closed under it, the screen shown in step again too', async () => {
      await forgetSeen(page);
      const pictures = () => page.evaluate(() => window.loftsoundSync.screenView?.drawn ?? 0);
      await waitFor(async () => (await pictures()) > 0, 'the screen shown in step');
      await page.evaluate(() => { window.firstScreen = window.loftsoundSync.screenView; });
      // Aborts the page's connections to the engine, as a phone's Wi-Fi or screen lock does; the
      // engine's listening socket stays.
      sh('ss', ['-K', '-4', '-t', 'dst', '127.0.0.1', 'dport', '=', String(engine.httpPort)]);
      await recovers(t, page, 'the closed socket', Date.now());
      await waitFor(async () => (await page.evaluate(() => window.loftsoundSync.screenView !== window.firstScreen))
        && (await pictures()) > 0, 'the screen shown in step again', RECOVERY_MS);
    });

    await t.test('a 5 s network drop: said while it lasts', async () => {
      await forgetSeen(page);
      sh('tc', ['qdisc', 'add', 'dev', 'lo', 'root', 'tbf', 'rate', '1kbit', 'burst', '1', 'latency', '1ms']);
      const droppedAt = Date.now();
      let restoredAt = 0;
      try {
        await waitFor(async () => (await status(page))[0] === 'No sound from the computer — reconnecting',
          'the page saying the sound stopped', 8000, 20);
        t.diagnostic(`silence said ${Date.now() - droppedAt} ms after the drop`);
        const tops = (await seen(page)).tops.start;
        assert.ok(tops.max - tops.min <= 1, `the status moved the control: ${JSON.stringify(tops)}`);
        await new Promise((resolve) => setTimeout(resolve, Math.max(0, 5000 - (Date.now() - droppedAt))));
        assert.notEqual((await status(page))[0], 'Playing in step', 'no "in step" over silence');
      } finally {
        sh('tc', ['qdisc', 'del', 'dev', 'lo', 'root']);
        restoredAt = Date.now();
      }
      await recovers(t, page, 'the network drop', restoredAt);
    });

    await t.test('an engine restart', async () => {
      await forgetSeen(page);
      const readyAt = await restartEngine();
      await recovers(t, page, 'the engine restart', readyAt);
    });

    await t.test('Broadcast mode switched off and on', async () => {
      await forgetSeen(page);
      await restartEngine({ sync: false });
      await waitFor(async () => (await status(page))[0] === 'Broadcast mode is off on the computer', 'the page saying so',
        RECOVERY_MS, 20);
      assert.equal(await page.textContent('#start'), 'Stop', 'still the listener\'s wish');
      const readyAt = await restartEngine();
      await recovers(t, page, 'Broadcast mode back on', readyAt);
    });
    await page.close();
  });

test('Broadcast mode off on the computer: no "Play in step", and live listening goes on', async () => {
  await restartEngine({ sync: false });
  const page = await openPage();
  const sockets = [];
  page.on('websocket', (socket) => sockets.push(new URL(socket.url()).pathname));
  await page.click('#start');
  await waitFor(() => page.evaluate(() => window.loftsound.state === 'playing'), 'listening live');
  // The computer was asked, more than once.
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.equal(await page.isVisible('#broadcast'), false);
  assert.equal(await page.evaluate(() => window.loftsound.state), 'playing');
  assert.deepEqual(sockets.filter((path) => path === '/ws-sync'), []);

  // Switched on: the page offers it without a reload.
  await restartEngine();
  await waitFor(() => page.evaluate(() => window.loftsound.state === 'playing'), 'listening live again');
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  await page.waitForSelector('#broadcast', { state: 'visible', timeout: RECOVERY_MS });
  await page.close();
});

test('"Play in step" leaves live listening playing until the page is heard in step', async () => {
  const page = await openPage();
  await page.routeWebSocket(/\/ws-sync$/, () => {}); // a socket that opens and is never answered
  await page.click('#start');
  await waitFor(() => page.evaluate(() => window.loftsound.state === 'playing'), 'listening live');
  await forgetSeen(page);
  await page.click('#broadcast');
  // The page gives the join up after a few seconds without a welcome; the sound played on meanwhile.
  await page.waitForSelector('#broadcast', { state: 'visible', timeout: RECOVERY_MS });
  assert.equal(await page.evaluate(() => window.loftsound.state), 'playing');
  assert.deepEqual((await seen(page)).statuses, ['Listening live'], 'live listening all along');
  await page.close();
});

test('low-data mode takes over with its control where the page\'s control was', async () => {
  const page = await openPage();
  await page.click('#start');
  await waitFor(() => page.evaluate(() => window.loftsound.state === 'playing'), 'listening live');
  const { tops } = await seen(page);
  // The computer switches to low data: "/info" says so (and Broadcast mode is off with it).
  await page.route('**/info', async (route) => {
    const info = await (await route.fetch()).json();
    delete info.sync;
    await route.fulfill({ json: { ...info, lowData: true } });
  });
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  await page.waitForSelector('#lowdata-start', { state: 'visible', timeout: RECOVERY_MS });
  const after = (await seen(page)).tops['lowdata-start'];
  assert.ok(Math.abs(after.min - tops.start.min) <= 1 && Math.abs(after.max - tops.start.min) <= 1,
    `the control moved from ${tops.start.min} to ${JSON.stringify(after)}`);
  const statusBottom = await page.evaluate(() => document.getElementById('lowdata-status').getBoundingClientRect().bottom);
  assert.ok(statusBottom <= after.min, 'the status above its control');
  await page.close();
});
