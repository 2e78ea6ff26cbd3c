// Low-data mode as a phone on weak Wi-Fi meets it: the engine in a network namespace of its own,
// the page in this test's, joined by an emulated path (loftsound-link). What the page plays is
// measured from its own statistics: concealed samples, the level against the test tone's, bursts.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEngine, launchBrowser, waitFor, startLink } from './harness.mjs';
import { collect, soundFigures } from './lowdata-stats.mjs';

// How long the sound is measured on each path; long enough for a 1 % loss to show several times.
const SOUND_SECONDS = Number(process.env.LOFTSOUND_SOUND_SECONDS || 20);

let link;
let engine;
let browser;
before(async () => {
  link = await startLink();
  engine = await startEngine({ openAccess: true, extra: ['--low-data'], netns: link.netns });
  browser = await launchBrowser(['--disable-features=WebRtcHideLocalIpsWithMdns']);
});
after(async () => {
  await browser?.close();
  await engine?.stop();
  await link?.close();
});

async function open(video = false) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 390, height: 844 } });
  const page = await context.newPage();
  await page.goto(`https://${link.far}:${engine.httpPort + 1}/`);
  await page.waitForSelector('#lowdata-start');
  if (video) await page.check('#lowdata-video');
  await page.click('#lowdata-start');
  return { context, page };
}

async function listen(video = false) {
  const { context, page } = await open(video);
  await waitFor(async () => (await collect(page, 0.05)).at(-1)?.audio?.totalAudioEnergy > 0, 'sound', 30000, 200);
  return { context, page };
}

// The test tone: a sweep at 3000 of 32767 on both channels. Chromium's audio level is the largest
// sample of every 10 ms, so the page's level of a clean tone is its peak.
const TONE_LEVEL = 3000 / 32767;

// At most 1 % of the samples concealed, on a clean path and through loss alike: every sound packet
// is sent twice, so the page plays a lost packet from its copy instead of concealing it.
function checkSound(figures, what) {
  const info = JSON.stringify(figures);
  console.log(`${what}: ${info}`);
  assert.ok(figures.concealed <= 0.01, `${what}: ${(figures.concealed * 100).toFixed(2)} % concealed ${info}`);
  const level = 20 * Math.log10(figures.level / TONE_LEVEL);
  assert.ok(Math.abs(level) <= 3, `${what}: level ${level.toFixed(2)} dB from the tone's ${info}`);
  const loudest = 20 * Math.log10(figures.loudestWindow / TONE_LEVEL);
  assert.ok(loudest <= 3, `${what}: a burst ${loudest.toFixed(2)} dB over the tone ${info}`);
}

test('the sound starts live: no burst of what was made while the connection came up', async () => {
  // From the page's request on: the sound made while ICE and DTLS came up, arriving in one burst,
  // would sit in the page's jitter buffer as delay (440-558 ms seen) and then be played fast.
  const { context, page } = await open(true);
  const samples = await collect(page, 8);
  const heard = samples.filter((s) => s.audio?.totalSamplesReceived > 0);
  assert.ok(heard.length > 0, 'sound within 8 s');
  const firstSecond = heard.filter((s) => s.t - heard[0].t <= 1);
  const buffered = (from, to) => 1000 * (to.jitterBufferDelay - (from.jitterBufferDelay || 0))
    / Math.max(to.jitterBufferEmittedCount - (from.jitterBufferEmittedCount || 0), 1);
  const firstMs = buffered({}, firstSecond.at(-1).audio);
  const wholeMs = buffered({}, heard.at(-1).audio);
  // Chromium counts the samples it drops to catch up, per channel at 48 kHz: 4800 are 100 ms. The
  // burst left 440-1280 ms of delay and some 43000 samples to drop; on a clean start, a loaded
  // machine's own late packets still leave up to some 100 ms of delay and 1700 samples (seen), so
  // the bounds below hold room for a busier one.
  const removed = heard.at(-1).audio.removedSamplesForAcceleration || 0;
  console.log(`jitter buffer ${firstMs.toFixed(0)} ms in the first second, ${wholeMs.toFixed(0)} ms over `
    + `${(heard.at(-1).t - heard[0].t).toFixed(1)} s; ${removed} samples removed to catch up`);
  assert.ok(firstMs < 150, `the first second's jitter buffer holds ${firstMs.toFixed(0)} ms`);
  assert.ok(wholeMs < 250, `the jitter buffer holds ${wholeMs.toFixed(0)} ms`);
  assert.ok(removed < 4800, `${removed} samples removed to catch up`);
  await context.close();
});

test('the page plays the tone whole and at its level, on a clean path and through 1 % loss', async () => {
  const { context, page } = await listen();
  // The first seconds settle the page's jitter buffer (the start has a test of its own above);
  // what follows is what a listener hears.
  await new Promise((resolve) => setTimeout(resolve, 2000));
  checkSound(soundFigures(await collect(page, SOUND_SECONDS)), 'clean path');

  link.set('loss 1');
  link.set('delay 20');
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const before = await link.stats();
  const lossy = soundFigures(await collect(page, SOUND_SECONDS));
  // The page itself hardly sees a loss (a packet is lost to it only when both copies are), so the
  // path's own count shows that it did lose packets.
  const pathLost = (await link.stats()).lost - before.lost;
  console.log(`1 % loss: the path lost ${pathLost} packets`);
  assert.ok(pathLost > 0, 'the path did lose packets');
  checkSound(lossy, '1 % loss');
  // A sound packet is lost to the page only when the path loses both copies: about 1 in 10000
  // here (0 to 2 of 1000 seen), where one copy alone loses 1 in 100 (11 of 1000 seen).
  assert.ok(lossy.packetsLost <= 0.004 * (lossy.packetsReceived + lossy.packetsLost),
    `1 % loss: the page lost ${lossy.packetsLost} sound packets`);
  link.set('loss 0');
  link.set('delay 0');
  await context.close();
});
