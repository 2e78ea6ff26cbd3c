// The screen's rate on a weak path, with the rate controller and without it (see run.sh). The
// engine's outbound link is a token bucket of 2 Mb/s with 200 ms of queue (tbf); what the engine
// offers into it is counted on the engine's side of the shaper (the IP bytes its namespace sends,
// beside the shaper's own passed and dropped counts), second by second. Prints, for each run: the
// share of the seconds after the first 10 in which the offered rate (picture, resends and sound)
// stayed at or under 2 Mb/s, the offered rate's mean and worst second, what the engine says it
// sent of each kind, the page's longest time frozen in any 30 s after the first 10 and its
// pictures, the sound's concealment and longest gap, and after the limit lifts, how long the
// page's received picture rate takes to reach 80 % of the ceiling. Each run alternates the
// controller and the baseline (the screen at its ceiling); the goal column says what is asked.

import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startEngine, launchBrowser, waitFor, startLink } from '../../Tests/Browser/harness.mjs';
import { collect, soundFigures, videoFigures } from '../../Tests/Browser/lowdata-stats.mjs';

const limitedSeconds = Number(process.argv[2] || 60);
const liftedSeconds = Number(process.argv[3] || 30);
const runs = Number(process.argv[4] || 3);
const LIMIT = 2000000;
const CEILING = 6000000; // the default quality's (720p)
const SETTLE = 10; // seconds from the page's request before the limited phase is judged
const WINDOW = 30; // the freeze goal's window

// A display whose screen never stands still: a Game of Life from a random start, busiest in its
// first minutes (the soup settles over a few minutes into fewer changes, cheaper pictures). Each
// run, and each baseline run, gets a screen of its own, so that all meet the same: one screen for
// the whole pass gave its first run the busiest pictures and every later run calmer ones.
let screens = 0;
async function busyScreen() {
  const display = `:${90 + ((process.pid + screens++) % 50)}`;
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
  // Each ends on SIGTERM, or on SIGKILL 3 s later: an ffplay that lost its display has been seen
  // to outlive SIGTERM, and to hold the benchmarks' lock for minutes.
  const end = (child) => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) { resolve(); return; }
    const kill = setTimeout(() => child.kill('SIGKILL'), 3000);
    child.once('exit', () => { clearTimeout(kill); resolve(); });
    child.kill('SIGTERM');
  });
  return {
    display,
    async stop() {
      await end(player);
      await end(xvfb);
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// The engine's outbound link, in its namespace: the shaper, its counters, and the IP bytes the
// namespace sends (counted before any queue: what the engine offers into the path).
function engineSide(netns, engine, device) {
  const inNamespace = (args) => execFileSync('nsenter', [`--net=/proc/${netns}/ns/net`, ...args], { encoding: 'utf8' });
  return {
    limit() { inNamespace(['tc', 'qdisc', 'add', 'dev', device, 'root', 'tbf', 'rate', '2mbit', 'burst', '32kbit', 'latency', '200ms']); },
    // The limit lifts as a radio's would: what waits in the queue goes on (deleting the shaper
    // dropped it, a burst of loss no real path shows at that moment).
    lift() { inNamespace(['tc', 'qdisc', 'change', 'dev', device, 'root', 'tbf', 'rate', '10gbit', 'burst', '10mb', 'latency', '200ms']); },
    offeredBytes() {
      const lines = readFileSync(`/proc/${engine.pid}/net/netstat`, 'utf8').split('\n').filter((l) => l.startsWith('IpExt:'));
      const names = lines[0].split(/\s+/);
      return Number(lines[1].split(/\s+/)[names.indexOf('OutOctets')]);
    },
    shaper() {
      const text = inNamespace(['tc', '-s', 'qdisc', 'show', 'dev', device]);
      const counts = /Sent (\d+) bytes (\d+) pkt \(dropped (\d+)/.exec(text);
      return counts ? { bytes: Number(counts[1]), packets: Number(counts[2]), dropped: Number(counts[3]) } : null;
    },
  };
}

// Samples `read()` every 250 ms until stopped: [{ t (s, performance.now), value }].
function sampler(read) {
  const samples = [];
  const take = () => samples.push({ t: performance.now() / 1000, value: read() });
  take();
  const timer = setInterval(take, 250);
  return { samples, stop() { clearInterval(timer); take(); return samples; } };
}

// Rates per whole second from `from` (s, performance.now) on: bits per second of each second.
function perSecond(samples, from, seconds) {
  const at = (t) => {
    const i = samples.findIndex((s) => s.t >= t);
    if (i <= 0) return i === 0 ? samples[0].value : null;
    const a = samples[i - 1];
    const b = samples[i];
    return a.value + (b.value - a.value) * (t - a.t) / (b.t - a.t);
  };
  const rates = [];
  for (let s = 0; s < seconds; s++) {
    const a = at(from + s);
    const b = at(from + s + 1);
    if (a === null || b === null) break;
    rates.push(8 * (b - a));
  }
  return rates;
}

// The longest time frozen in any window of `WINDOW` seconds (sliding by the samples).
function worstFrozen(samples, from) {
  const video = samples.filter((s) => s.video && s.t >= from);
  let worst = 0;
  for (let i = 0, j = 0; i < video.length; i++) {
    while (j + 1 < video.length && video[j + 1].t - video[i].t <= WINDOW) j++;
    worst = Math.max(worst, (video[j].video.totalFreezesDuration || 0) - (video[i].video.totalFreezesDuration || 0));
    if (video.at(-1).t - video[i].t < WINDOW) break;
  }
  return worst;
}

// One line a second (from the page's request): the offered rate and the page's video figures in
// that second (kb/s received, pictures decoded and dropped, time frozen, requests for lost packets,
// keyframe requests, packets lost, keyframes decoded, the jitter buffer's mean delay).
function traceSeconds(samples, offeredRates) {
  const video = samples.filter((s) => s.video);
  if (video.length < 2) return;
  const start = samples[0].t;
  console.log('  s offered received decoded dropped frozen nack pli lost key jitter(ms)');
  for (let second = 0, i = 0; ; second++) {
    let j = i;
    while (j < video.length && video[j].t - start < second + 1) j++;
    if (j >= video.length) break;
    const a = video[i].video;
    const b = video[j].video;
    const d = (key) => (b[key] || 0) - (a[key] || 0);
    const jitter = d('jitterBufferEmittedCount') > 0 ? 1000 * d('jitterBufferDelay') / d('jitterBufferEmittedCount') : 0;
    console.log([String(second).padStart(3), String(Math.round((offeredRates[second] ?? NaN) / 1000)).padStart(7),
      String(Math.round(8 * d('bytesReceived') / (video[j].t - video[i].t) / 1000)).padStart(8),
      String(d('framesDecoded')).padStart(7), String(d('framesDropped')).padStart(7),
      d('totalFreezesDuration').toFixed(2).padStart(6), String(d('nackCount')).padStart(4),
      String(d('pliCount') + d('firCount')).padStart(3), String(d('packetsLost')).padStart(4),
      String(d('keyFramesDecoded')).padStart(3), jitter.toFixed(0).padStart(10)].join(' '));
    i = j;
  }
}

async function run(controller, display) {
  const link = await startLink();
  link.set('delay 20');
  process.env.DISPLAY = display;
  process.env.LOFTSOUND_WEBRTC_FIXED_RATE = controller ? '0' : '1';
  const engine = await startEngine({ openAccess: true, extra: ['--low-data'], netns: link.netns });
  const side = engineSide(link.netns, engine, 'lslb');
  side.limit();
  const browser = await launchBrowser(['--disable-features=WebRtcHideLocalIpsWithMdns']);
  try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 390, height: 844 } });
    const page = await context.newPage();
    await page.goto(`https://${link.far}:${engine.httpPort + 1}/`);
    await page.waitForSelector('#lowdata-start');
    await page.check('#lowdata-video');
    const offered = sampler(() => side.offeredBytes());
    const shaperBefore = side.shaper();
    await page.click('#lowdata-start');
    const requestedAt = performance.now();
    const stamp = () => ((performance.now() - requestedAt) / 1000).toFixed(2).padStart(6);
    const push = engine.log.push.bind(engine.log);
    engine.log.push = (...lines) => push(...lines.map((line) => `${stamp()} ${line}`));
    // The limited phase starts with the page's request.
    const limited = await collect(page, limitedSeconds);
    const shaperAfter = side.shaper();
    side.lift();
    engine.log.push('limit lifted');
    const lifted = await collect(page, liftedSeconds);
    offered.stop();
    await context.close();
    await waitFor(() => engine.log.some((line) => / sent: /.test(line)), 'the session\'s summary', 5000, 100)
      .catch(() => {});
    // RATE_TRACE=1: the controller's changes as the engine logged them, then the run second by
    // second: what was offered, and what the page received and showed.
    if (process.env.RATE_TRACE === '1') {
      console.log(engine.log.filter((line) => /video rate|limit lifted|sent:|starts/.test(line)).join('\n'));
      const all = perSecond(offered.samples, requestedAt / 1000, limitedSeconds + liftedSeconds);
      traceSeconds([...limited, ...lifted], all);
    }

    const from = requestedAt / 1000;
    const offeredRates = perSecond(offered.samples, from, limitedSeconds).slice(SETTLE);
    const sound = soundFigures(limited);
    const video = videoFigures(limited);
    const liftedVideo = videoFigures(lifted);
    const climbed = liftedVideo.rates.find((r) => r.bitsPerSecond >= 0.8 * CEILING);
    const summary = engine.log.find((line) => / sent: /.test(line)) || '';
    const kB = (name) => Number(new RegExp(`${name} (\\d+) kB`).exec(summary)?.[1] ?? NaN);
    // The session's totals (kB) as means over the whole run, limited and lifted (Mb/s).
    const mean = (kBytes) => kBytes * 8 / 1000 / ((performance.now() - requestedAt) / 1000);
    return {
      within: offeredRates.filter((r) => r <= LIMIT).length / Math.max(offeredRates.length, 1),
      offeredMean: offeredRates.reduce((a, b) => a + b, 0) / Math.max(offeredRates.length, 1),
      offeredWorst: Math.max(...offeredRates),
      shaperDropped: shaperAfter && shaperBefore ? shaperAfter.dropped - shaperBefore.dropped : null,
      shaperPassed: shaperAfter && shaperBefore ? 8 * (shaperAfter.bytes - shaperBefore.bytes) / limitedSeconds : null,
      picture: mean(kB('picture')),
      resent: mean(kB('resent')),
      sound: mean(kB('sound')),
      refused: /\((\d+ of \d+) requests refused/.exec(summary)?.[1] ?? '?',
      refusedWhy: /requests refused: ([^)]*)\)/.exec(summary)?.[1] ?? '',
      worstFrozen: worstFrozen(limited, limited[0].t + SETTLE),
      framesPerSecond: video.framesPerSecond,
      concealed: sound.concealed,
      longestGap: sound.longestGap,
      climbedAt: climbed ? climbed.t : null,
    };
  } finally {
    await browser.close();
    await engine.stop();
    await link.close();
  }
}

const format = (value, unit = '', digits = 1) => (value === null || value === undefined || Number.isNaN(value)
  ? 'never' : `${value.toFixed(digits)}${unit}`);
const mb = (v) => (v === null ? null : v / 1e6);
const rows = [
  ['seconds offered <= 2 Mb/s', (r) => format(r.within * 100, ' %', 0), '>= 90 %'],
  ['offered rate, mean', (r) => format(mb(r.offeredMean), ' Mb/s', 2), ''],
  ['offered rate, worst second', (r) => format(mb(r.offeredWorst), ' Mb/s', 2), ''],
  ['sent: picture/resent/sound', (r) => `${format(r.picture, '', 2)}/${format(r.resent, '', 2)}/${format(r.sound, '', 2)}`,
    'Mb/s, whole run'],
  ['resend requests refused', (r) => r.refused, ''],
  ['shaper: passed/dropped', (r) => `${format(mb(r.shaperPassed), '', 2)}/${r.shaperDropped}`, 'Mb/s / packets'],
  ['longest frozen in 30 s', (r) => (r.framesPerSecond < 0.5 ? 'no picture' : format(r.worstFrozen, ' s', 2)),
    '< 1 s'],
  ['pictures per second', (r) => format(r.framesPerSecond), ''],
  ['sound concealed', (r) => format(r.concealed * 100, ' %', 2), ''],
  ['longest sound gap', (r) => format(r.longestGap * 1000, ' ms', 0), '<= 100 ms'],
  ['lifted: 80 % of 6 Mb/s after', (r) => format(r.climbedAt, ' s'), '<= 20 s'],
];

async function runOnItsOwnScreen(controller) {
  const screen = await busyScreen();
  try {
    return await run(controller, screen.display);
  } finally {
    await screen.stop();
  }
}

const results = [];
for (let i = 0; i < runs; i++) {
  const on = await runOnItsOwnScreen(true);
  const off = process.env.RATE_BASELINE === '0' ? null : await runOnItsOwnScreen(false);
  results.push({ on, off });
}
console.log(`low-data screen through a 2 Mb/s tbf (200 ms queue), 40 ms round trip, busy screen: ${limitedSeconds} s `
  + `limited (judged after the first ${SETTLE}), ${liftedSeconds} s lifted; ${runs} runs; baseline = the same run `
  + `without the rate controller; load ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
const width = 17;
const header = ['figure'.padEnd(34), ...results.flatMap((_, i) => [`run ${i + 1}`.padEnd(width), 'baseline'.padEnd(width)]),
  'goal'];
console.log(header.join(''));
for (const [name, show, goal] of rows) {
  const cells = results.flatMap(({ on, off }) => [show(on).padEnd(width), (off ? show(off) : '-').padEnd(width)]);
  console.log(`${name.padEnd(34)}${cells.join('')}${goal}`);
}
results.forEach(({ on, off }, i) => console.log(`run ${i + 1}, requests refused: ${on.refusedWhy}`
  + (off ? `; baseline: ${off.refusedWhy}` : '')));
const met = results.every(({ on }) => on.within >= 0.9 && on.worstFrozen < 1 && on.longestGap <= 0.1
  && on.climbedAt !== null && on.climbedAt <= 20);
console.log(`verdict: ${met ? 'every run meets the goals' : 'some goal not met'}`);
