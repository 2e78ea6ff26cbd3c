// End-to-end latency of the listening page, as heard: a phone-sized Chromium plays into a private
// PulseAudio sink, recorded against a reference listener (Tests/Browser/listening.mjs). Both paths:
// the AudioWorklet (a secure page, 127.0.0.1) and the plain-HTTP scheduler (a LAN address).
// Baseline: the output latency the browser itself reports (baseLatency + outputLatency), which no
// page can avoid. A run in which the machine stalled (the reference listener's stream arriving late,
// or the steady tone of a second browser breaking) is repeated, up to 3 runs.
// Then the engine is held still for 150 ms (a stall upstream) and the page has 30 s to come back to
// the latency it had before.
// Then each path again with the page's CPU slowed LISTEN_CPU times (6; 1 leaves this out, Chromium's
// own throttling of the page's threads): the gaps heard, and whether any of them clicks (a step
// between two samples at its edges larger than the tone's own). Every run is judged from the tap on:
// what a listener hears from the first sound, the page's adapting included.
// Then on each path LISTEN_DROPS (5) network drops of 5 s, some seconds apart: how long after the
// network came back the sound is heard again (goal: 1 s; LISTEN_DROP_MS sets another length).
// Every figure has the machine's load average beside it (other work on the machine stalls it).
// Usage (inside a network namespace of its own): node latency.mjs [seconds]
// LISTEN_PATH=worklet or plain measures one path only; LISTEN_PART=steady, cpu or drop one part only;
// LISTEN_TRACE=1 prints the page's target and buffer every second; LISTEN_RUNS sets the most runs
// per path (3).

import { loadavg } from 'node:os';
import { startEngine, waitFor, addLanAddress, sh } from '../../Tests/Browser/harness.mjs';
import {
  startPulse, launchAudibleBrowser, startReferenceTone, startRecording, analyse, percentile, nowMs,
} from '../../Tests/Browser/listening.mjs';

const SECONDS = Number(process.argv[2] || 60);
const ONLY = process.env.LISTEN_PATH;
const TRACE = process.env.LISTEN_TRACE === '1';
const RUNS = Number(process.env.LISTEN_RUNS || 3);
const PART = process.env.LISTEN_PART;
const DROPS = Number(process.env.LISTEN_DROPS ?? 5);
const DROP_MS = Number(process.env.LISTEN_DROP_MS || 5000);
const DROP_GOAL_MS = 1000;
const RECOVERY_MS = 30000;
const CPU = Number(process.env.LISTEN_CPU || 6);
const SPREAD_MS = 20; // the worklet's p95 within this of its p50: a raised target comes back down soon
const CLICK_STEP = 0.06; // the tone's own largest step is 0.036
const LAN = '10.77.0.1';
const PATHS = [
  { name: 'worklet', title: 'worklet (secure page)', host: '127.0.0.1', goalMs: 60, spreadMs: SPREAD_MS },
  { name: 'plain', title: 'plain HTTP (LAN address)', host: LAN, goalMs: 100 },
];

addLanAddress('lsb', LAN);

const pulse = await startPulse();
const engine = await startEngine({ openAccess: true });
const browser = await launchAudibleBrowser(pulse);
const referenceTone = await startReferenceTone(pulse);
const load = () => loadavg()[0];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The page's steering figures every second until `stop()`, on this process's clock.
function sampleStats(page) {
  const samples = [];
  let running = true;
  const done = (async () => {
    while (running) {
      try {
        const stats = await page.evaluate(() => {
          const { sink } = window.loftsound;
          const sample = { ...sink.stats, lateMs: sink.lateMs, arrivalMs: window.loftsound.longestArrivalGapMs };
          sink.lateMs = 0;
          window.loftsound.longestArrivalGapMs = 0;
          return sample;
        });
        samples.push({ at: nowMs(), ...stats });
      } catch (_) { /* the page is closing */ }
      await sleep(1000);
    }
  })();
  return { samples, async stop() { running = false; await done; } };
}

async function run(host, cpu = 1) {
  const page = await browser.newPage({ viewport: { width: 390, height: 844 } });
  await page.goto(`http://${host}:${engine.httpPort}/`);
  if (cpu > 1) {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: cpu });
  }
  const recording = startRecording(pulse, engine);
  await sleep(2500); // an idle null sink answers late at first
  // The page's own moment of each click, on the wall clock, mapped onto this process's clock: the
  // time a loaded machine takes to deliver the click is not the page's.
  await page.evaluate(() => document.addEventListener('click', () => { window.__clickedAt = Date.now(); }, true));
  const clickedAt = async () => nowMs() + (await page.evaluate(() => window.__clickedAt)) - Date.now();
  const loadBefore = load();
  await page.click('#start');
  const tapAt = await clickedAt();
  await waitFor(() => page.evaluate(() => window.loftsound.state === 'playing'), 'playing', 20000, 10);
  const playingAt = nowMs() - Date.now() + await page.evaluate(() => performance.timeOrigin
    + window.loftsound.history.find(([, state]) => state === 'playing')[0]);
  const info = await page.evaluate(() => ({
    kind: window.loftsound.sink.kind,
    outputMs: (window.loftsound.context.baseLatency + (window.loftsound.context.outputLatency || 0)) * 1000,
  }));
  const listenFrom = tapAt;
  const trace = sampleStats(page);
  await sleep(Math.max(0, listenFrom + SECONDS * 1000 - nowMs()));
  const stats = await page.evaluate(() => ({ ...window.loftsound.sink.stats, history: window.loftsound.history,
    now: performance.now() }));
  const loadAfter = load();
  if (cpu > 1) {
    const judgedTo = nowMs();
    await trace.stop();
    // Stopped before the page closes: the sound a page still had on its way as it closed was heard
    // as the next page opened its output, a blip before the tap that counted as a gap of that run.
    await page.click('#start');
    await sleep(600);
    await recording.stop();
    await page.close();
    const result = analyse(recording, listenFrom, judgedTo);
    const ms = result.latencies.map((l) => l.ms);
    return { ...info, cpu, result, recording, trace: trace.samples, listenFrom, loadBefore, loadAfter, stats,
      p50: percentile(ms, 0.5), p95: percentile(ms, 0.95), n: ms.length };
  }
  // A stall upstream: the engine held still for 150 ms, then 30 s to come back.
  const stallAt = nowMs();
  process.kill(engine.pid, 'SIGSTOP');
  await sleep(150);
  process.kill(engine.pid, 'SIGCONT');
  await sleep(RECOVERY_MS);
  await trace.stop();
  await page.click('#start'); // Stop: how long does sound go on?
  const stopAt = await clickedAt();
  await sleep(600);
  await recording.stop();
  await page.close();
  const result = analyse(recording, listenFrom, stallAt);
  const recovery = analyse(recording, stallAt + 400, stopAt);
  const afterStall = analyse(recording, stallAt, stopAt).latencies;
  const ms = result.latencies.map((l) => l.ms);
  const p50 = percentile(ms, 0.5);
  // Back at target: the first moment from which the latency heard stays within 10 ms of the p50,
  // but for a lone outlier (the machine stalling once more): the median of every five on is.
  const within = (i) => percentile(afterStall.slice(i, i + 5).map((l) => l.ms), 0.5) <= p50 + 10;
  let backIndex = afterStall.length;
  while (backIndex > 0 && within(backIndex - 1)) backIndex--;
  const back = afterStall.length === 0 ? NaN : backIndex === afterStall.length ? Infinity
    : backIndex === 0 ? 0 : afterStall[backIndex].at - stallAt;
  return {
    ...info, cpu, result, recording, trace: trace.samples, listenFrom, stallAt, loadBefore, loadAfter,
    p50, p95: percentile(ms, 0.95), max: Math.max(...ms), min: Math.min(...ms), n: ms.length,
    backAfterStallMs: back,
    stallPeak: Math.max(0, ...afterStall.map((l) => l.ms)),
    recoveryStalls: recovery.referenceStalls.length + recovery.machineGaps,
    stateAfterTapMs: playingAt - tapAt, firstSoundAfterTapMs: result.firstSoundAt - tapAt,
    soundAfterStopMs: lastAudible(recording, stopAt) - stopAt, stats,
  };
}

// Network drops of DROP_MS on one page (every packet on loopback lost, as the browser test does):
// for each, the first sound heard after the network came back, and the page's connection attempts.
async function drops(host) {
  const page = await browser.newPage({ viewport: { width: 390, height: 844 } });
  await page.goto(`http://${host}:${engine.httpPort}/`);
  const recording = startRecording(pulse, engine);
  await sleep(2500);
  await page.click('#start');
  await waitFor(() => page.evaluate(() => window.loftsound.state === 'playing'), 'playing', 20000, 10);
  const results = [];
  for (let i = 0; i < DROPS; i++) {
    await sleep(4000);
    const loadBefore = load();
    sh('tc', ['qdisc', 'add', 'dev', 'lo', 'root', 'tbf', 'rate', '1kbit', 'burst', '1', 'latency', '1ms']);
    const droppedAt = nowMs();
    await sleep(DROP_MS);
    sh('tc', ['qdisc', 'del', 'dev', 'lo', 'root']);
    const backAt = nowMs();
    const pageBack = await page.evaluate(() => performance.now());
    await waitFor(() => page.evaluate(() => window.loftsound.state === 'playing'), 'playing again', 30000, 10);
    await sleep(1000);
    const history = await page.evaluate((from) => window.loftsound.history.filter(([at]) => at >= from - 6000)
      .map(([at, what]) => `${what} ${Math.round(at - from)}`), pageBack);
    results.push({ droppedAt, backAt, loadBefore, history });
  }
  await recording.stop();
  await page.close();
  const samples = recording.played.samples();
  for (const r of results) {
    // The first sound after the silence: the page's buffer runs dry within a second of the drop.
    let k = samples.findIndex((v, j) => j % 48 === 0 && recording.played.timeOf(j) >= r.droppedAt + 1000);
    while (k >= 0 && k < samples.length && Math.abs(samples[k]) <= 0.02) k++;
    r.heardMs = k >= 0 && k < samples.length ? recording.played.timeOf(k) - r.backAt : NaN;
  }
  return results;
}

function lastAudible(recording, fromMs) {
  const samples = recording.played.samples();
  for (let i = samples.length - 1; i > 0; i--) {
    if (Math.abs(samples[i]) > 0.004) return recording.played.timeOf(i);
  }
  return fromMs;
}

const f = (v) => (Number.isFinite(v) ? v.toFixed(1) : v === Infinity ? 'never' : 'n/a');
const s = (atMs, r) => `${((atMs - r.listenFrom) / 1000).toFixed(1)} s`;
// A gap of the page's within a second after the machine stalled (seen by a reference), or where the
// sound stopped coming to the reference listener too, is the machine's.
const machineStallNear = (atMs, r) => r.result.referenceStalls.some((g) => g.at <= atMs + 200 && atMs - g.at < 1000)
  || r.result.machineGapTimes.some((t) => t <= atMs + 200 && atMs - t < 1000) || sharedHole(atMs, r);

// The page's samples around a gap heard at `atMs` (its sound left the page up to a p50 earlier):
// the one before, and the two from it on; with the reference listener's longest wait between two
// arrivals over that time.
function aroundGap(atMs, r) {
  const i = r.trace.findIndex((t) => t.at >= atMs - (r.p50 || 0));
  if (i <= 0) return null;
  const a = r.trace[i - 1];
  const around = r.trace.slice(i, i + 2);
  const b = around[around.length - 1];
  const most = (key) => Math.round(Math.max(...around.map((t) => t[key] || 0)));
  return { a, b, most, reference: Math.round(r.recording.reference.longestArrivalGapMs(a.at, b.at)) };
}

// A gap where the sound stopped coming to the page's socket worker and to the reference listener
// alike, for several chunks (every 5.3 ms when steady): a stall upstream of both, which the
// reference saw too.
const SHARED_HOLE_MS = 25;
function sharedHole(atMs, r) {
  const w = aroundGap(atMs, r);
  return w !== null && w.most('arrivalMs') >= SHARED_HOLE_MS && w.reference >= SHARED_HOLE_MS;
}

// What the page saw around a gap heard at `atMs`: its own gaps, the audio clock standing still, the
// socket worker's longest wait between two arrivals and the longest hand-over from the worker.
function explain(atMs, r) {
  const w = aroundGap(atMs, r);
  if (w === null) return 'no page figures';
  const { a, b, most, reference } = w;
  const dips = b.dips === undefined ? '' : `, near misses +${b.dips - a.dips}`;
  return `page gaps +${b.underruns - a.underruns} (the machine's +${b.machineGaps - a.machineGaps})${dips}, audio clock ` +
    `stalls +${b.clockStalls - a.clockStalls}, arrivals ${most('arrivalMs')} ms apart (the reference's ${reference}), hand-over ${most('lateMs')} ms`;
}

// The machine stalled in a run when a reference saw it: the listener's stream stopping, alone or
// at one of the page's gaps, or the steady tone breaking.
const machineStalled = (r) => r.result.referenceStalls.length > 0 || r.result.machineGaps > 0
  || r.result.gaps.some((g) => sharedHole(g.atMs, r));

const clicks = (r) => r.result.gaps.filter((g) => g.step > CLICK_STEP).length;
// The gaps that no reference explains: the page's own (or the output side's, which the page cannot
// tell from its own).
const ownGaps = (r) => r.result.gaps.filter((g) => !machineStallNear(g.atMs, r)).length;
// The latency goals a run misses, each with how much by: [] when it meets them.
function latencyMisses(path, r) {
  const misses = [];
  if (!(r.p50 <= path.goalMs)) misses.push(`p50 ${f(r.p50)} ms, ${f(r.p50 - path.goalMs)} ms over ${path.goalMs}`);
  if (path.spreadMs && !(r.p95 - r.p50 <= path.spreadMs)) {
    misses.push(`p95 ${f(r.p95 - r.p50)} ms above p50, ${f(r.p95 - r.p50 - path.spreadMs)} ms over ${path.spreadMs}`);
  }
  return misses;
}
const verdictOf = (misses) => (misses.length === 0 ? 'meets the goals' : `misses: ${misses.join('; ')}`);
const perMinute = (r) => r.result.gaps.length * 60 / SECONDS;

function reportThrottled(path, r, attempt) {
  const { result } = r;
  console.log(`${path.title} [${r.kind}], CPU x${r.cpu}, run ${attempt}: ${SECONDS} s from the tap, ` +
    `load ${f(r.loadBefore)} -> ${f(r.loadAfter)}, ${r.n} sweep restarts matched`);
  console.log(`  end-to-end latency ms: p50 ${f(r.p50)}  p95 ${f(r.p95)}; page target ${(r.stats.target / 48).toFixed(1)} ms`);
  console.log(`  gaps over 10 ms: ${result.gaps.length} (${f(perMinute(r))} a minute), ${clicks(r)} of them clicking; ` +
    `largest sample step ${result.maxStep.toFixed(3)} (the tone's own: 0.036)`);
  for (const g of result.gaps) {
    console.log(`    ${Math.round(g.ms)} ms at ${s(g.atMs, r)}, step at its edges ${g.step.toFixed(3)}` +
      `${machineStallNear(g.atMs, r) ? ' (machine stalled)' : ''}: ${explain(g.atMs, r)}`);
  }
  console.log(`  reference listener stalls over 40 ms: ${result.referenceStalls.length}; steady-tone gaps ${result.machineGaps}`);
  if (TRACE) printTrace(r);
}

function printTrace(r) {
  console.log(`  trace (s: target/the buffer's low over the second before/buffered ms, underruns/of them the ` +
    `machine's, worker arrival gaps over 15 ms, hand-overs over 20 ms): ${r.trace.map((t) => `${s(t.at, r)}: ` +
    `${Math.round(t.target / 48)}/${Math.round((t.low || 0) / 48)}/${Math.round(t.buffered / 48)} ` +
    `${t.underruns}/${t.machineGaps}${t.arrivalMs > 15 ? ` arrivals ${Math.round(t.arrivalMs)}` : ''}` +
    `${t.lateMs > 20 ? ` hand-over ${t.lateMs}` : ''}`).join(', ')}`);
}

function report(path, r, attempt) {
  const { result } = r;
  const stalls = result.referenceStalls;
  console.log(`${path.title} [${r.kind}] run ${attempt}: ${SECONDS} s, load ${f(r.loadBefore)} -> ${f(r.loadAfter)}, ` +
    `${r.n} sweep restarts matched (${result.heard} heard, ${result.sent} sent)`);
  console.log(`  end-to-end latency ms: p50 ${f(r.p50)}  p95 ${f(r.p95)}  min ${f(r.min)}  max ${f(r.max)}`);
  console.log(`  browser-reported output latency (baseline) ${f(r.outputMs)} ms; p50 / baseline = ` +
    `${f(r.p50 / r.outputMs)}x; page's own share ${f(r.p50 - r.outputMs)} ms`);
  console.log(`  gaps over 10 ms: ${result.gaps.length} ${JSON.stringify(result.gaps.map((g) => `${Math.round(g.ms)} ms at ` +
    `${s(g.atMs, r)}${machineStallNear(g.atMs, r) ? ' (machine stalled)' : ''}`))}; largest sample step ` +
    `${result.maxStep.toFixed(3)} (the tone's own: 0.036)`);
  for (const g of result.gaps) console.log(`    ${Math.round(g.ms)} ms at ${s(g.atMs, r)}: ${explain(g.atMs, r)}`);
  console.log(`  reference listener stalls over 40 ms: ${stalls.length} ` +
    `${JSON.stringify(stalls.map((g) => `${Math.round(g.ms)} ms at ${s(g.at, r)}`))}; steady-tone gaps ` +
    `${result.machineGaps} ${JSON.stringify(result.machineGapTimes.map((t) => s(t, r)))}`);
  console.log(`  "Listening live" ${f(r.stateAfterTapMs)} ms after the tap, first sound ${f(r.firstSoundAfterTapMs)} ms; ` +
    `sound after Stop ${f(r.soundAfterStopMs)} ms`);
  console.log(`  after a 150 ms engine stall: latency up to ${f(r.stallPeak)} ms, back within 10 ms of p50 ` +
    `after ${f(r.backAfterStallMs)} ms${r.recoveryStalls ? ` (the machine stalled ${r.recoveryStalls} times meanwhile)` : ''}`);
  console.log(`  page: target ${(r.stats.target / 48).toFixed(1)} ms, buffered ${(r.stats.buffered / 48).toFixed(1)} ms, ` +
    `underruns ${r.stats.underruns} (the machine's ${r.stats.machineGaps}; its audio clock stood still ` +
    `${r.stats.clockStalls} times), skipped ${(r.stats.skipped / 48).toFixed(1)} ms`);
  if (Math.max(0, ...result.gaps.map((g) => g.ms)) > 1000) {
    console.log(`  page states (ms, at ${Math.round(r.stats.now)}): ${JSON.stringify(r.stats.history)}`);
  }
  if (TRACE) printTrace(r);
}

const summary = [];
const throttled = [];
const dropped = [];
try {
  for (const path of !PART || PART === 'steady' ? PATHS : []) {
    if (ONLY && ONLY !== path.name) continue;
    // A run in which a reference saw the machine stall is repeated (up to 3 runs), and all are shown.
    for (let attempt = 1; attempt <= RUNS; attempt++) {
      const r = await run(path.host);
      report(path, r, attempt);
      const stalled = machineStalled(r);
      summary.push({ path, attempt, r, stalled, repeated: stalled && attempt < RUNS });
      if (!stalled) break;
      console.log(attempt < RUNS ? '  the machine stalled during this run: repeated' : '  the machine stalled in every run');
    }
  }
  for (const path of CPU > 1 && (!PART || PART === 'cpu') ? PATHS : []) {
    if (ONLY && ONLY !== path.name) continue;
    for (let attempt = 1; attempt <= RUNS; attempt++) {
      const r = await run(path.host, CPU);
      reportThrottled(path, r, attempt);
      const stalled = machineStalled(r);
      throttled.push({ path, attempt, r, stalled, repeated: stalled && attempt < RUNS });
      if (!stalled) break;
      console.log(attempt < RUNS ? '  the machine stalled during this run: repeated' : '  the machine stalled in every run');
    }
  }
  for (const path of DROPS > 0 && (!PART || PART === 'drop') ? PATHS : []) {
    if (ONLY && ONLY !== path.name) continue;
    const results = await drops(path.host);
    dropped.push({ path, results });
    console.log(`${path.title}: ${DROPS} network drops of ${DROP_MS / 1000} s`);
    for (const r of results) {
      console.log(`  heard again ${f(r.heardMs)} ms after the network came back (load ${f(r.loadBefore)}); ` +
        `page (ms from the return): ${r.history.join(', ')}`);
    }
  }
} finally {
  await browser.close();
  await referenceTone.close();
  await engine.stop();
  await pulse.stop();
}

const pad = (text, width) => String(text).padEnd(width);
const goals = `worklet p50 <= ${PATHS[0].goalMs} ms and p95 within ${SPREAD_MS} ms of it, plain HTTP p50 <= ` +
  `${PATHS[1].goalMs} ms`;
console.log(`\nSummary (${SECONDS} s per run from the tap; goals: ${goals}, no gap over 10 ms, ` +
  'back at target within 30 s of a 150 ms engine stall)');
console.log(['path', 'run', 'load', 'p50 ms', 'p95 ms', 'output ms', 'gaps', 'ref stalls', 'tone gaps', 'back s', 'result']
  .map((h, i) => pad(h, [9, 4, 11, 7, 7, 10, 5, 11, 10, 7][i] || 0)).join(''));
for (const { path, attempt, r, stalled, repeated } of summary) {
  const misses = latencyMisses(path, r);
  if (r.result.gaps.length > 0) misses.push(`${r.result.gaps.length} gaps over 10 ms, 0 allowed`);
  if (!(r.backAfterStallMs <= RECOVERY_MS)) {
    misses.push(`back after the stall ${Number.isFinite(r.backAfterStallMs) ? `in ${f(r.backAfterStallMs / 1000)} s` : 'never'}, ` +
      `${RECOVERY_MS / 1000} s allowed`);
  }
  const verdict = repeated ? 'machine stalled: repeated' : stalled ? `machine stalled in every run; ${verdictOf(misses)}`
    : verdictOf(misses);
  console.log([path.name, attempt, `${f(r.loadBefore)}-${f(r.loadAfter)}`, f(r.p50), f(r.p95), f(r.outputMs),
    r.result.gaps.length, r.result.referenceStalls.length, r.result.machineGaps, f(r.backAfterStallMs / 1000), verdict]
    .map((v, i) => pad(v, [9, 4, 11, 7, 7, 10, 5, 11, 10, 7][i] || 0)).join(''));
}
if (throttled.length) {
  console.log(`\nCPU x${CPU} (${SECONDS} s per run from the tap; goals: ${goals}, no recurring gap of the page's own ` +
    '(one at most), none clicking)');
  console.log(['path', 'run', 'load', 'p50 ms', 'p95 ms', 'gaps', 'own', 'clicking', 'ref stalls', 'tone gaps', 'result']
    .map((h, i) => pad(h, [9, 4, 11, 7, 7, 5, 4, 9, 11, 10][i] || 0)).join(''));
  for (const { path, attempt, r, stalled, repeated } of throttled) {
    const misses = latencyMisses(path, r);
    if (ownGaps(r) > 1) misses.push(`${ownGaps(r)} gaps of the page's own, 1 allowed`);
    if (clicks(r) > 0) misses.push(`${clicks(r)} clicking`);
    const verdict = repeated ? 'machine stalled: repeated' : stalled ? `machine stalled in every run; ${verdictOf(misses)}`
      : verdictOf(misses);
    console.log([path.name, attempt, `${f(r.loadBefore)}-${f(r.loadAfter)}`, f(r.p50), f(r.p95), r.result.gaps.length,
      ownGaps(r), clicks(r), r.result.referenceStalls.length, r.result.machineGaps, verdict]
      .map((v, i) => pad(v, [9, 4, 11, 7, 7, 5, 4, 9, 11, 10][i] || 0)).join(''));
  }
}
if (dropped.length) {
  console.log(`\nNetwork drops of ${DROP_MS / 1000} s (goal: sound heard again within ${DROP_GOAL_MS} ms of the network's return, every time)`);
  for (const { path, results } of dropped) {
    const heard = results.map((r) => r.heardMs);
    const met = heard.filter((ms) => ms <= DROP_GOAL_MS).length;
    console.log(`${pad(path.name, 9)}heard again after ${heard.map((ms) => f(ms)).join(' / ')} ms, load ` +
      `${results.map((r) => f(r.loadBefore)).join(' / ')}: ${met} of ${results.length} within the goal` +
      `${met === results.length ? ': meets the goal' : ': misses the goal'}`);
  }
}
