// The screen page against a clock on the screen: the engine captures a private X display (Xvfb)
// that shows the wall clock (loftsound-test-clock, path in LOFTSOUND_TEST_CLOCK), a phone-sized
// page shows it, and the clock is read back from the pixels of the page's canvas and set against
// the time then. Used by the live-video test and by the screen page's benchmark.

import { spawn } from 'node:child_process';
import { waitFor } from './harness.mjs';

// The display the clock is drawn on, in pixels; its cells are CLOCK_CELL pixels square.
const SCREEN_WIDTH = 1280;
const CLOCK_CELL = 48;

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

// Xvfb with the clock on it; DISPLAY names it from here on (the engine started afterwards captures
// it). `stop()` ends both.
export async function startScreenClock() {
  // Xvfb picks a free display number itself; -noreset keeps it up between clients.
  const xvfb = startChild('Xvfb', ['-displayfd', '3', '-noreset', '-nolisten', 'tcp', '-screen', '0',
    `${SCREEN_WIDTH}x720x24`], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] }, (text) => /^\d+$/.test(text));
  process.env.DISPLAY = `:${await xvfb.line}`;
  const clock = startChild(process.env.LOFTSOUND_TEST_CLOCK, [], { stdio: ['pipe', 'pipe', 'pipe'] },
    (text) => text === 'ready');
  try {
    await clock.line;
  } catch (error) {
    await stopChild(xvfb.child);
    throw error;
  }
  delete process.env.LOFTSOUND_VIDEO_TEST_PATTERN;
  return {
    async stop() {
      clock.child.stdin.end();
      await stopChild(clock.child);
      await stopChild(xvfb.child);
    },
  };
}

// A phone-sized page showing the screen, its CPU slowed `cpu` times (`setCPU` changes it later),
// once its first picture is drawn.
export async function openScreenPage(browser, engine, cpu = 1) {
  const context = await browser.newContext({
    ignoreHTTPSErrors: true, viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true,
  });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  const setCPU = (rate) => cdp.send('Emulation.setCPUThrottlingRate', { rate });
  await setCPU(cpu);
  await page.goto(`https://127.0.0.1:${engine.httpPort + 1}/`);
  await page.click('#screen-start');
  await waitFor(() => page.evaluate(() => window.loftsoundScreen?.view.drawn > 0), 'a first picture', 60000, 100);
  return { context, page, setCPU, view: (key) => page.evaluate((name) => window.loftsoundScreen.view[name], key) };
}

// In the page: every `everyMs`, the clock on the canvas is read and set against Date.now(), until
// `readClock` collects the readings. The canvas may be smaller than the screen: the cells scale.
export function startClockReadings(page, everyMs = 100) {
  return page.evaluate(({ interval, screenWidth, cellPixels }) => {
    const canvas = document.getElementById('screen');
    const context2d = canvas.getContext('2d', { willReadFrequently: true });
    const record = { samples: [], misreads: 0 };
    window.liveClock = record;
    const read = () => {
      const cell = cellPixels * canvas.width / screenWidth;
      if (cell < 4 || canvas.height < 8 * cell) return null;
      let high = 0;
      let low = 0;
      for (let row = 0; row < 8; row++) {
        const strip = context2d.getImageData(0, Math.floor(row * cell + cell / 2), Math.ceil(8 * cell), 1).data;
        for (let column = 0; column < 8; column++) {
          const x = Math.floor(column * cell + cell / 2);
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
      record.samples.push({ at: now, behind: ((now >>> 0) - shown) | 0 });
    }, interval);
    record.stop = () => clearInterval(timer);
  }, { interval: everyMs, screenWidth: SCREEN_WIDTH, cellPixels: CLOCK_CELL });
}

// The readings since the last call ({at, behind} in ms), and what the page's player counted.
export function readClock(page, { stop = false } = {}) {
  return page.evaluate((stopReading) => {
    const record = window.liveClock;
    if (stopReading) record.stop();
    const samples = record.samples;
    record.samples = [];
    const { misreads } = record;
    record.misreads = 0;
    const view = window.loftsoundScreen.view;
    return {
      samples, misreads, drawn: view.drawn, skipped: view.skipped, replaced: view.replaced, drawMs: view.drawMs,
      keysOnly: view.keysOnly, behind: view.behind, status: document.getElementById('screen-status').textContent,
      canvas: [document.getElementById('screen').width, document.getElementById('screen').height],
    };
  }, stop);
}

// Median, 95th percentile and worst of how far behind the readings were, with the worst one's time.
export function behindFigures(samples) {
  if (samples.length === 0) return null;
  const sorted = samples.map((s) => s.behind).sort((a, b) => a - b);
  const worst = samples.reduce((a, b) => (b.behind > a.behind ? b : a), samples[0]);
  return {
    median: sorted[sorted.length >> 1], p95: sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))],
    worst: worst.behind, worstAt: worst.at, least: sorted[0],
  };
}
