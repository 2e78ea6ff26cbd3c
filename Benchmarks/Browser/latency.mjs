// End-to-end latency of the listening page, as heard: a phone-sized Chromium plays into a private
// PulseAudio sink, recorded against a reference listener (Tests/Browser/listening.mjs). Both paths:
// the AudioWorklet (a secure page, 127.0.0.1) and the plain-HTTP scheduler (a LAN address).
// Baseline: the output latency the browser itself reports (baseLatency + outputLatency), which no
// page can avoid. A run in which the machine stalled (the reference listener's stream arriving late,
// or the steady tone of a second browser breaking) is repeated, up to 3 runs.
// Then the engine is held still for 150 ms (a stall upstream) and the page has 30 s to come back to
// the latency it had before.
// Usage (inside a network namespace of its own): node latency.mjs [seconds]

import { startEngine, waitFor, addLanAddress } from '../../Tests/Browser/harness.mjs';
import {
  startPulse, launchAudibleBrowser, startReferenceTone, startRecording, analyse, percentile, nowMs,
} from '../../Tests/Browser/listening.mjs';

const SECONDS = Number(process.argv[2] || 60);
const ONLY = process.env.LISTEN_PATH; // 'worklet' or 'plain' to measure one path only
const SETTLE_MS = 3000;
const LAN = '10.77.0.1';
const STALL_MS = 40; // a reference arrival gap longer than this is a stall of the machine

addLanAddress('lsb', LAN);

const pulse = await startPulse();
const engine = await startEngine({ openAccess: true });
const browser = await launchAudibleBrowser(pulse);
const referenceTone = await startReferenceTone(pulse);

async function run(host) {
  const page = await browser.newPage({ viewport: { width: 390, height: 844 } });
  await page.goto(`http://${host}:${engine.httpPort}/`);
  const recording = startRecording(pulse, engine);
  await new Promise((resolve) => setTimeout(resolve, 2500)); // an idle null sink answers late at first
  // The page's own moment of each click, on the wall clock, mapped onto this process's clock: the
  // time a loaded machine takes to deliver the click is not the page's.
  await page.evaluate(() => document.addEventListener('click', () => { window.__clickedAt = Date.now(); }, true));
  const clickedAt = async () => nowMs() + (await page.evaluate(() => window.__clickedAt)) - Date.now();
  await page.click('#start');
  const tapAt = await clickedAt();
  await waitFor(() => page.evaluate(() => window.loftsound.state === 'playing'), 'playing', 20000, 10);
  const playingAt = nowMs() - Date.now() + await page.evaluate(() => performance.timeOrigin
    + window.loftsound.history.find(([, state]) => state === 'playing')[0]);
  const info = await page.evaluate(() => ({
    kind: window.loftsound.sink.kind,
    outputMs: (window.loftsound.context.baseLatency + (window.loftsound.context.outputLatency || 0)) * 1000,
  }));
  const listenFrom = nowMs() + SETTLE_MS;
  await new Promise((resolve) => setTimeout(resolve, SETTLE_MS + SECONDS * 1000));
  const stats = await page.evaluate(() => ({ ...window.loftsound.sink.stats, history: window.loftsound.history,
    now: performance.now() }));
  const stallAt = nowMs();
  process.kill(engine.pid, 'SIGSTOP');
  await new Promise((resolve) => setTimeout(resolve, 150));
  process.kill(engine.pid, 'SIGCONT');
  await new Promise((resolve) => setTimeout(resolve, 30000));
  await page.click('#start'); // Stop: how long does sound go on?
  const stopAt = await clickedAt();
  await new Promise((resolve) => setTimeout(resolve, 600));
  await recording.stop();
  await page.close();
  const result = analyse(recording, listenFrom, stallAt);
  const afterStall = analyse(recording, stallAt).latencies;
  const untilStop = analyse(recording, stopAt);
  const lastSound = lastAudible(recording, stopAt);
  const ms = result.latencies.map((l) => l.ms);
  // Back at target: the first moment from which every latency heard is within 10 ms of the p50.
  const p50 = percentile(ms, 0.5);
  let backAt = stallAt;
  for (const l of afterStall) if (l.ms > p50 + 10) backAt = l.at;
  const stallPeak = Math.max(0, ...afterStall.map((l) => l.ms));
  return {
    backAfterStallMs: afterStall.length ? backAt - stallAt : NaN, stallPeak,
    ...info,
    p50: percentile(ms, 0.5), p95: percentile(ms, 0.95), max: Math.max(...ms), min: Math.min(...ms), n: ms.length,
    gaps: result.gaps.length, heard: result.heard, sent: result.sent, longestGapMs: Math.max(0, ...result.gaps.map((g) => g.ms)),
    maxStep: result.maxStep, stallMs: result.referenceStallMs, machineGaps: result.machineGaps, seconds: result.seconds,
    stateAfterTapMs: playingAt - tapAt, firstSoundAfterTapMs: result.firstSoundAt - tapAt,
    soundAfterStopMs: lastSound - stopAt, stats, untilStopGaps: untilStop.gaps.length,
  };
}

function lastAudible(recording, fromMs) {
  const samples = recording.played.samples();
  for (let i = samples.length - 1; i > 0; i--) {
    if (Math.abs(samples[i]) > 0.004) return recording.played.timeOf(i);
  }
  return fromMs;
}

const f = (v) => (Number.isFinite(v) ? v.toFixed(1) : 'n/a');
try {
  for (const [name, host, path] of [['worklet (secure page)', '127.0.0.1', 'worklet'],
    ['plain HTTP (LAN address)', LAN, 'plain']]) {
    if (ONLY && ONLY !== path) continue;
    for (let attempt = 1; attempt <= 3; attempt++) {
      const r = await run(host);
      console.log(`${name} [${r.kind}] run ${attempt}: ${SECONDS} s, ${r.n} sweep restarts matched (${r.heard} heard, ${r.sent} sent)`);
      console.log(`  end-to-end latency ms: p50 ${f(r.p50)}  p95 ${f(r.p95)}  min ${f(r.min)}  max ${f(r.max)}`);
      console.log(`  browser-reported output latency (baseline) ${f(r.outputMs)} ms; p50 / baseline = ` +
        `${f(r.p50 / r.outputMs)}x; page's own share ${f(r.p50 - r.outputMs)} ms`);
      console.log(`  gaps over 10 ms: ${r.gaps} (longest ${f(r.longestGapMs)} ms); largest sample step ` +
        `${r.maxStep.toFixed(3)} (the tone's own: 0.036); reference: engine stall ${f(r.stallMs)} ms, ` +
        `steady-tone gaps ${r.machineGaps}`);
      console.log(`  "Listening live" ${f(r.stateAfterTapMs)} ms after the tap, first sound ${f(r.firstSoundAfterTapMs)} ms; ` +
        `sound after Stop ${f(r.soundAfterStopMs)} ms`);
      console.log(`  after a 150 ms engine stall: latency up to ${f(r.stallPeak)} ms, back within 10 ms of p50 ` +
        `after ${f(r.backAfterStallMs)} ms`);
      console.log(`  page: target ${(r.stats.target / 48).toFixed(1)} ms, buffered ${(r.stats.buffered / 48).toFixed(1)} ms, ` +
        `underruns ${r.stats.underruns}, skipped ${(r.stats.skipped / 48).toFixed(1)} ms`);
      if (r.longestGapMs > 1000) console.log(`  page states (ms, at ${Math.round(r.stats.now)}): ${JSON.stringify(r.stats.history)}`);
      if (r.stallMs <= STALL_MS && r.machineGaps === 0) break;
      console.log('  (the machine stalled during this run: repeating)');
    }
  }
} finally {
  await browser.close();
  await referenceTone.close();
  await engine.stop();
  await pulse.stop();
}
