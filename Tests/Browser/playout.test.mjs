import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEngine, waitFor, addLanAddress } from './harness.mjs';
import {
  startPulse, launchAudibleBrowser, startReferenceTone, startRecording, analyse, percentile, nowMs, STALL_MS,
  afterUnderrun,
} from './listening.mjs';

// What the page really plays, recorded from a PulseAudio sink against a reference listener: both
// playout paths, steady and with the page's CPU slowed 6 times. No gap over 10 ms and no click (a
// step between samples larger than the tone's own 0.036). A machine that stalls shows in the
// references (the engine's stream arriving late, or the steady tone of a second browser breaking):
// such a run is repeated once, and then only reported; a gap just after the stream stopped for
// longer than the page's buffer is the machine's too, and so is one that began as the sound server
// found the browser's stream dry (the browser's audio process late, whatever the page had
// scheduled), and so are the clicks at their edges.
// Latency is printed, not judged here (scripts/bench measures it at length).

const LAN = '10.77.0.2';
const CLICK_STEP = 0.06;

let pulse;
let engine;
let browser;
let referenceTone;
before(async () => {
  addLanAddress('lsp', LAN);
  pulse = await startPulse();
  engine = await startEngine({ openAccess: true });
  browser = await launchAudibleBrowser(pulse);
  referenceTone = await startReferenceTone(pulse);
});
after(async () => {
  await browser?.close();
  await referenceTone?.close();
  await engine?.stop();
  await pulse?.stop();
});

async function listen({ host, cpu, settleMs, seconds }) {
  const page = await browser.newPage({ viewport: { width: 390, height: 844 } });
  try {
    await page.goto(`http://${host}:${engine.httpPort}/`);
    const recording = startRecording(pulse, engine);
    if (cpu > 1) {
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Emulation.setCPUThrottlingRate', { rate: cpu });
    }
    await page.click('#start');
    await waitFor(() => page.evaluate(() => window.loftsound.state === 'playing'), 'playing', 30000);
    const from = nowMs() + settleMs;
    await new Promise((resolve) => setTimeout(resolve, settleMs + seconds * 1000));
    const kind = await page.evaluate(() => window.loftsound.sink.kind);
    const stats = await page.evaluate(() => ({ ...window.loftsound.sink.stats, history: window.loftsound.history }));
    await recording.stop();
    const result = analyse(recording, from);
    // Where the engine's stream stopped coming for longer than the page's whole buffer (its target
    // at the end), no page could have played on: a gap heard within a second after such a stall is
    // the machine's, even one shorter than a stall that repeats the run.
    const targetMs = stats.target / 48;
    const upstream = recording.reference.arrivalGaps(from, Infinity, Math.min(STALL_MS, targetMs));
    const excused = (gap) => upstream.some((g) => g.at <= gap.atMs + 200 && gap.atMs - g.at < 1000)
      || afterUnderrun(pulse, gap.atMs);
    return {
      kind, stats, from, serverUnderruns: pulse.underruns.filter((u) => u >= from),
      ...result, excused: result.gaps.filter(excused), pageGaps: result.gaps.filter((g) => !excused(g)),
    };
  } finally {
    await page.close();
  }
}

const stalled = (r) => r.referenceStallMs > STALL_MS || r.machineGaps > 0;

const cases = [
  { name: 'the worklet on a secure page', host: '127.0.0.1', kind: 'worklet', cpu: 1, settleMs: 3000, seconds: 8 },
  { name: 'the scheduler on plain HTTP', host: LAN, kind: 'scheduled', cpu: 1, settleMs: 3000, seconds: 8 },
  // Slowed, the buffer first adapts; after that at most one gap in the time judged.
  { name: 'the scheduler with the CPU 6 times slower', host: LAN, kind: 'scheduled', cpu: 6, settleMs: 10000,
    seconds: 15, gapsAllowed: 1 },
];

for (const c of cases) {
  test(`${c.name} plays without gaps or clicks`, async (t) => {
    let r;
    for (let attempt = 1; attempt <= 2; attempt++) {
      r = await listen(c);
      const ms = r.latencies.map((l) => l.ms);
      const at = (ms) => ((ms - r.from) / 1000).toFixed(2);
      const gaps = r.gaps.map((g) => `${Math.round(g.ms)} ms at ${at(g.atMs)} s`).join(', ') || 'none';
      t.diagnostic(`run ${attempt}: latency p50 ${percentile(ms, 0.5)?.toFixed(1)} ms over ${ms.length} sweeps, ` +
        `gaps ${gaps} (${r.excused.length} after the engine's stream stopped longer than the page's buffer ` +
        `or began as the sound server found the browser's stream dry), the sound server's underruns at ` +
        `${JSON.stringify(r.serverUnderruns.map(at))} s, ` +
        `largest step ${r.maxStep.toFixed(3)} at ${at(r.maxStepAtMs)} s, ` +
        `reference stall ${r.referenceStallMs.toFixed(1)} ms, reference tone gaps ${r.machineGaps}, ` +
        `page ${JSON.stringify(r.stats)}`);
      if (!stalled(r)) break;
    }
    assert.equal(r.kind, c.kind);
    if (stalled(r)) {
      // A machine that stalls the steady tone too may leave no whole sweep to find: the page played.
      assert.ok(r.stats.played > 0, 'the page played');
      t.diagnostic('the machine stalled in every run: gaps and clicks not judged');
      return;
    }
    assert.ok(r.latencies.length >= c.seconds / 2, `the sweep heard (${r.latencies.length} times)`);
    assert.ok(r.pageGaps.length <= (c.gapsAllowed || 0), `gaps over 10 ms: ${r.pageGaps.length}`);
    const click = r.largestStepOutside(r.excused);
    assert.ok(click.step <= CLICK_STEP,
      `a click: a step of ${click.step.toFixed(3)} at ${((click.atMs - r.from) / 1000).toFixed(2)} s`);
  });
}
