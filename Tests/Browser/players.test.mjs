// One player at a time, heard: the page plays into a private PulseAudio sink that is recorded
// (listening.mjs). The test tone sweeps 300 -> 3000 Hz once a second, so one stream is one tone at
// any moment; a second stream a fraction of a second behind it (an echo) is a second tone, hundreds
// of hertz away, in the same short window.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEngine, waitFor } from './harness.mjs';
import { startPulse, launchAudibleBrowser, startRecording } from './listening.mjs';

const RATE = 48000;
const WINDOW = 1024;

let pulse;
let engine;
let browser;
before(async () => {
  pulse = await startPulse();
  engine = await startEngine({ openAccess: true, extra: ['--sync'] });
  browser = await launchAudibleBrowser(pulse);
});
after(async () => {
  await browser?.close();
  await engine?.stop();
  await pulse?.stop();
});

// The amplitude of `hz` in `samples` from `at` under a Hann window (Goertzel).
function level(samples, at, hz) {
  const k = 2 * Math.cos((2 * Math.PI * hz) / RATE);
  let s1 = 0;
  let s2 = 0;
  for (let i = 0; i < WINDOW; i++) {
    const s = samples[at + i] * 0.5 * (1 - Math.cos((2 * Math.PI * i) / (WINDOW - 1))) + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return Math.sqrt(Math.max(0, s1 * s1 + s2 * s2 - k * s1 * s2));
}

// Of the recorded windows with sound, how many hold one tone and how many two (a second peak at
// least a third as strong, more than 250 Hz from the first).
function tonesAtOnce(samples) {
  const figures = { sound: 0, windows: 0, two: 0 };
  for (let at = 0; at + WINDOW <= samples.length; at += 2 * WINDOW) {
    figures.windows++;
    const levels = [];
    for (let hz = 250; hz <= 3200; hz += 25) levels.push([hz, level(samples, at, hz)]);
    const [peakHz, peak] = levels.reduce((a, b) => (b[1] > a[1] ? b : a));
    if (peak < 2) continue; // the tone at full strength gives about 23
    figures.sound++;
    if (levels.some(([hz, l]) => Math.abs(hz - peakHz) > 250 && l > peak / 3)) figures.two++;
  }
  return figures;
}

async function listenFor(seconds) {
  const recording = startRecording(pulse, engine);
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  await recording.stop();
  return tonesAtOnce(recording.played.samples());
}

test('starting Broadcast mode while listening live leaves one stream playing, and one control', async (t) => {
  const page = await browser.newPage({ viewport: { width: 390, height: 844 } });
  await page.goto(`http://127.0.0.1:${engine.httpPort}/`);
  await page.click('#start');
  await waitFor(() => page.evaluate(() => window.loftsound.state === 'playing'), 'listening live');
  const live = await listenFor(3);
  t.diagnostic(`live: ${JSON.stringify(live)}`);
  // Half the windows at least: a loaded machine's gaps are not this test's matter, an echo is.
  assert.ok(live.sound > live.windows * 0.5, 'the live tone heard');
  assert.ok(live.two < live.sound * 0.15, 'one tone at a time while listening live');

  await page.click('#broadcast');
  const tappedAt = Date.now();
  await waitFor(() => page.evaluate(() => window.loftsoundSync?.audible), 'playing in step', 60000);
  t.diagnostic(`in step ${Date.now() - tappedAt} ms after the tap`);
  assert.equal(await page.evaluate(() => window.loftsound.wanted), false, 'the live stream stopped');
  const inStep = await listenFor(4);
  t.diagnostic(`in step: ${JSON.stringify(inStep)}`);
  assert.ok(inStep.sound > inStep.windows * 0.5, 'the tone heard in step');
  assert.ok(inStep.two < inStep.sound * 0.15, `no echo: two tones in ${inStep.two} of ${inStep.sound} windows`);

  // One status line and one control say what plays.
  await waitFor(async () => (await page.textContent('#state')) === 'Playing in step', 'the status line');
  assert.match(await page.textContent('#detail'), /^\d+ ms behind the computer, ±\d+\.\d ms$/);
  assert.equal(await page.textContent('#start'), 'Stop');
  assert.equal(await page.isVisible('#broadcast'), false);

  await page.click('#start');
  assert.equal(await page.evaluate(() => window.loftsoundSync.context), null, 'Broadcast mode stopped');
  assert.equal(await page.textContent('#state'), 'Stopped');
  assert.equal(await page.textContent('#start'), 'Listen');
  assert.equal(await page.isVisible('#broadcast'), true);
  await page.close();
});
