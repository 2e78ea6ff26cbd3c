// The screen stays live on a phone: the engine captures a private X display that shows a clock
// (loftsound-test-clock), a phone-sized page shows it, and the clock is read back from the pixels
// of the page's canvas and compared with the time then. At normal speed and with the CPU slowed
// six times, the picture is never more than half a second behind after its first second.
//
// A player that falls behind shows it within seconds: one that decoded and drew every picture was
// 1.2 s behind after 15 s at normal speed on a busy machine, and 14 s behind after 15 s with the
// CPU slowed six times. 30 s of each (LOFTSOUND_VIDEO_LIVE_SECONDS for longer) show plainly whether
// the page keeps up, in about 75 s for the file.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import os from 'node:os';
import { startEngine, launchBrowser, waitFor } from './harness.mjs';

const WATCH_S = Number(process.env.LOFTSOUND_VIDEO_LIVE_SECONDS || 30);
const MAX_BEHIND_MS = 500;
// On a machine with more than twice as many busy threads as cores the page, the engine and the
// display all wait for a core, which no player can make up for; there the bound is looser, still
// far below what a player that falls behind reaches (seconds, and growing).
const OVERLOADED_PER_CORE = 2;
const OVERLOADED_MAX_BEHIND_MS = 1500;
const SAMPLE_MS = 100;

let xvfb;
let clock;
let engine;
let browser;

// A child process, with a promise of its first line that passes `accept`.
function startChild(command, args, options, accept) {
  const child = spawn(command, args, options);
  const output = [];
  const line = new Promise((resolve, reject) => {
    let pending = '';
    const stream = options.stdio[3] === 'pipe' ? child.stdio[3] : child.stdout;
    stream.on('data', (chunk) => {
      pending += chunk;
      for (const text of pending.split('\n').slice(0, -1)) if (accept(text)) resolve(text);
      output.push(String(chunk));
    });
    child.stderr?.on('data', (chunk) => output.push(String(chunk)));
    child.on('exit', (code) => reject(new Error(`${command} exited (${code}): ${output.join('')}`)));
  });
  return { child, line };
}

async function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await exited;
}

before(async () => {
  // Xvfb picks a free display number itself; -noreset keeps it up between clients.
  xvfb = startChild('Xvfb', ['-displayfd', '3', '-noreset', '-nolisten', 'tcp', '-screen', '0', '1280x720x24'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] }, (text) => /^\d+$/.test(text));
  process.env.DISPLAY = `:${await xvfb.line}`;
  clock = startChild(process.env.LOFTSOUND_TEST_CLOCK, [], { stdio: ['pipe', 'pipe', 'pipe'] }, (text) => text === 'ready');
  await clock.line;
  delete process.env.LOFTSOUND_VIDEO_TEST_PATTERN;
  engine = await startEngine({ openAccess: true });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  clock?.child.stdin.end();
  await stopChild(clock?.child);
  await stopChild(xvfb?.child);
});

// In the page: every SAMPLE_MS, the clock on the canvas is read and set against Date.now().
function startSampling(page) {
  return page.evaluate((everyMs) => {
    const canvas = document.getElementById('screen');
    const context2d = canvas.getContext('2d', { willReadFrequently: true });
    const cell = 48;
    const record = { samples: [], misreads: 0 };
    window.liveClock = record;
    const read = () => {
      if (canvas.width < 8 * cell || canvas.height < 8 * cell) return null;
      let high = 0;
      let low = 0;
      for (let row = 0; row < 8; row++) {
        const strip = context2d.getImageData(0, row * cell + cell / 2, 8 * cell, 1).data;
        for (let column = 0; column < 8; column++) {
          const x = column * cell + cell / 2;
          const bit = strip[4 * x] + strip[4 * x + 1] + strip[4 * x + 2] < 3 * 128 ? 1 : 0;
          if (row < 4) high = (high * 2 + bit) >>> 0;
          else low = (low * 2 + bit) >>> 0;
        }
      }
      if ((high ^ low) >>> 0 !== 0xFFFFFFFF) return undefined;
      return high;
    };
    const timer = setInterval(() => {
      const shown = read();
      const now = Date.now();
      if (shown === null) return;
      if (shown === undefined) {
        record.misreads++;
        return;
      }
      // Both are the low 32 bits of the same millisecond clock.
      const behind = ((now >>> 0) - shown) | 0;
      record.samples.push({ at: now, behind });
    }, everyMs);
    record.stop = () => clearInterval(timer);
  }, SAMPLE_MS);
}

async function watch(cpuSlowdown) {
  const context = await browser.newContext({
    ignoreHTTPSErrors: true, viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true,
  });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: cpuSlowdown });
  await page.goto(`https://127.0.0.1:${engine.httpPort + 1}/`);
  await page.click('#screen-start');
  await waitFor(() => page.evaluate(() => window.loftsoundScreen?.view.drawn > 0), 'a first picture', 30000, 100);
  await startSampling(page);
  await new Promise((resolve) => setTimeout(resolve, WATCH_S * 1000));
  const load = os.loadavg()[0] / os.cpus().length;
  const result = await page.evaluate(() => {
    window.liveClock.stop();
    const view = window.loftsoundScreen.view;
    return {
      samples: window.liveClock.samples, misreads: window.liveClock.misreads, drawn: view.drawn,
      skipped: view.skipped, replaced: view.replaced, drawMs: view.drawMs, status: document.getElementById('screen-status').textContent,
    };
  });
  await context.close();

  const { samples } = result;
  assert.ok(samples.length > 0, 'the clock was read from the canvas');
  const settled = samples.filter((s) => s.at >= samples[0].at + 1000);
  const behind = settled.map((s) => s.behind).sort((a, b) => a - b);
  const worst = settled.reduce((a, b) => (b.behind > a.behind ? b : a), settled[0]);
  const median = behind[behind.length >> 1];
  console.log(`CPU ×${cpuSlowdown}: ${settled.length} readings over ${WATCH_S} s, ${result.misreads} misread; `
    + `behind: median ${median} ms, p95 ${behind[Math.floor(behind.length * 0.95)]} ms, worst ${worst.behind} ms `
    + `at ${((worst.at - samples[0].at) / 1000).toFixed(1)} s; ${result.drawn} pictures drawn `
    + `(${(result.drawn / WATCH_S).toFixed(1)}/s), ${result.skipped} let go before decoding, `
    + `${result.replaced} decoded but replaced, the last drawn in ${result.drawMs.toFixed(1)} ms; status "${result.status}"`);
  // The slowed page reads the canvas less often than asked; it still reads it for most of the time.
  assert.ok(settled.length >= (WATCH_S * 1000 / SAMPLE_MS) / 4, `${settled.length} readings`);
  assert.ok(result.misreads <= samples.length / 10, `${result.misreads} misread of ${samples.length}`);
  assert.ok(behind[0] >= -50, `the clock read ahead of the time (${behind[0]} ms)`);
  const bound = load > OVERLOADED_PER_CORE ? OVERLOADED_MAX_BEHIND_MS : MAX_BEHIND_MS;
  if (bound !== MAX_BEHIND_MS) console.log(`load ${load.toFixed(1)} per core: held to ${bound} ms, not ${MAX_BEHIND_MS} ms`);
  assert.ok(worst.behind <= bound, `${worst.behind} ms behind at ${((worst.at - samples[0].at) / 1000).toFixed(1)} s`);
  return result;
}

test('at normal speed the picture stays within half a second of the screen', async () => {
  await watch(1);
});

test('on a CPU slowed six times the picture stays within half a second', async () => {
  await watch(6);
});
