// The screen's rate on a weak path, with the rate controller and without it (see run.sh). Prints,
// for each run: when the page decoded its first picture, from when on (counted from its request)
// the page's received video rate stays under the limit (every later second under it), the mean rate then, frames per second and freezes, the
// sound's concealment and longest gap, and after the limit lifts, how long the rate takes to reach
// 80 % of its ceiling. The ratio column compares the controller's run with the baseline's.

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startEngine, launchBrowser, waitFor, startLink } from '../../Tests/Browser/harness.mjs';
import { collect, soundFigures, videoFigures } from '../../Tests/Browser/lowdata-stats.mjs';

const limitedSeconds = Number(process.argv[2] || 40);
const liftedSeconds = Number(process.argv[3] || 30);
const LIMIT = 2000000;
const CEILING = 6000000; // the default quality's (720p)

// A display whose screen never stands still.
async function busyScreen() {
  const display = `:${90 + (process.pid % 50)}`;
  const home = mkdtempSync(path.join(tmpdir(), 'loftsound-bench-'));
  const xvfb = spawn('Xvfb', [display, '-noreset', '-nolisten', 'tcp', '-screen', '0', '1280x800x24'],
    { stdio: 'ignore' });
  await waitFor(async () => {
    const probe = spawn('xdpyinfo', ['-display', display], { stdio: 'ignore' });
    return new Promise((resolve) => probe.on('exit', (code) => resolve(code === 0)));
  }, 'Xvfb', 10000, 100);
  const player = spawn('ffplay', ['-loglevel', 'error', '-an', '-noborder', '-left', '0', '-top', '0', '-f', 'lavfi',
    'life=s=640x360:mold=10:rate=30:ratio=0.5:random_fill_ratio=0.3,scale=1280:720:flags=neighbor,format=yuv420p'],
  { stdio: 'ignore', env: { ...process.env, DISPLAY: display, HOME: home, SDL_AUDIODRIVER: 'dummy' } });
  await new Promise((resolve) => setTimeout(resolve, 1500));
  return {
    display,
    stop() {
      player.kill('SIGTERM');
      xvfb.kill('SIGTERM');
      rmSync(home, { recursive: true, force: true });
    },
  };
}

async function run(controller, display) {
  const link = await startLink();
  link.set(`rate ${LIMIT}`);
  link.set('loss 1');
  link.set('delay 20');
  process.env.DISPLAY = display;
  process.env.LOFTSOUND_WEBRTC_FIXED_RATE = controller ? '0' : '1';
  const engine = await startEngine({ openAccess: true, extra: ['--low-data'], netns: link.netns });
  const browser = await launchBrowser(['--disable-features=WebRtcHideLocalIpsWithMdns']);
  try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 390, height: 844 } });
    const page = await context.newPage();
    await page.goto(`https://${link.far}:${engine.httpPort + 1}/`);
    await page.waitForSelector('#lowdata-start');
    await page.check('#lowdata-video');
    await page.click('#lowdata-start');
    const requestedAt = performance.now();
    const stamp = () => ((performance.now() - requestedAt) / 1000).toFixed(2).padStart(6);
    const push = engine.log.push.bind(engine.log);
    engine.log.push = (...lines) => push(...lines.map((line) => `${stamp()} ${line}`));
    // The limited phase starts with the page's request; without a picture in it, the figures say so.
    const limited = await collect(page, limitedSeconds);
    link.set('rate 0');
    engine.log.push('limit lifted');
    const lifted = await collect(page, liftedSeconds);
    await context.close();
    // RATE_TRACE=1: the controller's changes as the engine logged them.
    if (process.env.RATE_TRACE === '1') {
      console.log(engine.log.filter((line) => /video rate|limit lifted/.test(line)).join('\n'));
    }

    const video = videoFigures(limited);
    const sound = soundFigures(limited);
    // Settled: the first second from which every 1 s rate stays under the limit.
    let settledAt = null;
    for (let i = video.rates.length - 1; i >= 0 && video.rates[i].bitsPerSecond < LIMIT; i--) settledAt = video.rates[i].t;
    const after = video.rates.filter((r) => settledAt !== null && r.t >= settledAt);
    const liftedVideo = videoFigures(lifted);
    const climbed = liftedVideo.rates.find((r) => r.bitsPerSecond >= 0.8 * CEILING);
    return {
      firstPictureAt: video.firstPictureAt,
      settledAt,
      meanAfter: after.length ? after.reduce((sum, r) => sum + r.bitsPerSecond, 0) / after.length : null,
      meanAll: video.rates.reduce((sum, r) => sum + r.bitsPerSecond, 0) / Math.max(video.rates.length, 1),
      framesPerSecond: video.framesPerSecond,
      freezes: video.freezes,
      freezeSeconds: video.freezeSeconds,
      concealed: sound.concealed,
      longestGap: sound.longestGap,
      climbedAt: climbed ? climbed.t : null,
      liftedMean: liftedVideo.rates.reduce((sum, r) => sum + r.bitsPerSecond, 0) / Math.max(liftedVideo.rates.length, 1),
    };
  } finally {
    await browser.close();
    await engine.stop();
    await link.close();
  }
}

const screen = await busyScreen();
try {
  const on = await run(true, screen.display);
  const off = process.env.RATE_BASELINE === '0' ? on : await run(false, screen.display);
  const format = (value, unit = '', digits = 1) => (value === null || value === undefined ? 'never'
    : `${value.toFixed(digits)}${unit}`);
  const mb = (v) => (v === null ? null : v / 1e6);
  const rows = [
    ['first picture after', format(on.firstPictureAt, ' s'), format(off.firstPictureAt, ' s'), null],
    ['settled under 2 Mb/s after', format(on.settledAt, ' s'), format(off.settledAt, ' s'), null],
    ['video rate once settled', format(mb(on.meanAfter), ' Mb/s', 2), format(mb(off.meanAfter), ' Mb/s', 2), null],
    ['video rate while limited (all)', format(mb(on.meanAll), ' Mb/s', 2), format(mb(off.meanAll), ' Mb/s', 2),
      on.meanAll / off.meanAll],
    ['frames decoded per second', format(on.framesPerSecond), format(off.framesPerSecond),
      off.framesPerSecond >= 0.5 ? on.framesPerSecond / off.framesPerSecond : null],
    ['freezes (time frozen)', `${on.freezes} (${format(on.freezeSeconds, ' s')})`,
      `${off.freezes} (${format(off.freezeSeconds, ' s')})`, null],
    ['sound concealed', format(on.concealed * 100, ' %', 2), format(off.concealed * 100, ' %', 2), null],
    ['longest sound gap', format(on.longestGap * 1000, ' ms', 0), format(off.longestGap * 1000, ' ms', 0), null],
    ['limit lifted: 80 % of 6 Mb/s after', format(on.climbedAt, ' s'), format(off.climbedAt, ' s'), null],
    ['limit lifted: mean video rate', format(mb(on.liftedMean), ' Mb/s', 2), format(mb(off.liftedMean), ' Mb/s', 2),
      on.liftedMean / off.liftedMean],
  ];
  console.log(`low-data screen on a 2 Mb/s path, 1 % loss, 40 ms round trip: ${limitedSeconds} s limited, `
    + `${liftedSeconds} s lifted; baseline = the same run without the rate controller`);
  console.log(`${'figure'.padEnd(36)}${'controller'.padEnd(16)}${'baseline'.padEnd(16)}ratio`);
  for (const [name, a, b, ratio] of rows) {
    console.log(`${name.padEnd(36)}${a.padEnd(16)}${b.padEnd(16)}${ratio === null ? '' : ratio.toFixed(2)}`);
  }
} finally {
  screen.stop();
}
