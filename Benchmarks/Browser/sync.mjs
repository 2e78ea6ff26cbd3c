// How far apart two headless Chromium pages in Broadcast mode play one stamp, as heard, when one of
// them joins late: both play into channels of one recording (Tests/Browser/synced-pages.mjs), by
// default on the PipeWire rig, in which the two pages' outputs share no buffering, as two devices'
// do (SYNC_RIG=pulse: the PulseAudio rig, whose shared sink re-plans the first page's stream when
// the joiner's starts). The PipeWire rig is checked first (checkRig: the same click lands in both
// channels at one sample, and a second stream starting does not move the first's sound); its result
// is printed, and figures from a rig that failed it are marked so. Each run starts both browsers
// afresh; the first page taps "Play in step" and plays; then, with the recording running, the
// second taps too, and the recording goes on for the given seconds after that tap. Every blip both
// pages sounded counts: the joiner's first seconds as much as the rest (a page stays silent,
// "Getting in step…", until it can place its sound; the seconds it is silent have no blip of its
// own to compare). Printed per run and for all runs together, beside the machine's load: the
// median, p95 and largest distance against the goal (p95 at most 1 ms), the joiner's first 20 s and
// its first audible second on their own against the same goal, and its time to first sound: how
// long it stayed silent after its tap, and whether its output opened because its figures settled or
// only on the settling's fallback (20 s after its first output timestamp), which a normal machine
// should never need. SYNC_TRACE=1 adds both pages' clock and output figures four times a second,
// each page's blips against a steady second (which of the two moved when they came apart) and the
// output timestamps each page's main thread read, a quarter second at a time; then, blip by blip,
// each page's heard distance from its own first blip beside how far its estimates moved meanwhile
// (the output clock's relation and the computer clock's offset) and what that leaves for the sound
// itself (heard less estimated: what really moved), with the sound server's own figures for the
// page's stream (buffer and sink latency, on the PulseAudio rig) read each second. SYNC_TRACE=heard
// does the same with the joiner heard from its first chunk rather than once it opens, so that its
// first seconds are seen too.
// Usage (inside a network namespace of its own): node sync.mjs [seconds after the joiner's tap] [runs]

import { execFile, execFileSync } from 'node:child_process';
import { loadavg } from 'node:os';
import { startEngine, waitFor } from '../../Tests/Browser/harness.mjs';
import { startRig, checkRig, openPage, waitPlaying, startRecording, apartOf, blipsOf, percentile }
  from '../../Tests/Browser/synced-pages.mjs';

const SECONDS = Number(process.argv[2] || 30);
const RUNS = Number(process.argv[3] || 3);
const GOAL_P95_MS = 1;
const JOINER_S = 20; // the joiner's first seconds, shown apart as well
const TRACE = ['1', 'heard'].includes(process.env.SYNC_TRACE);
const HEARD_AT_ONCE = process.env.SYNC_TRACE === 'heard';

const f = (v) => (Number.isFinite(v) ? v.toFixed(2) : 'n/a');
const figures = (values) => {
  const apart = values.map(Math.abs);
  return `median ${f(percentile(apart, 0.5))}  p95 ${f(percentile(apart, 0.95))}  max ${f(Math.max(...apart))} ms`
    + ` (${apart.length} blips)`;
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A page's clock and output figures now; `err` is how far its last chunk was placed from where its
// estimates put it (the schedule's own snap, ms).
const sample = (page) => page.evaluate(() => {
  const p = window.loftsoundSync;
  const { outputClock: o } = p || {};
  return p && { audible: p.audible, lag: o.lagMs, steady: o.steadyMs,
    offset: p.clock.ready ? p.clock.offsetAt(performance.now()) : null, rtt: p.clock.rttMs,
    drift: p.clock.line ? p.clock.line.drift * 1e6 : null,
    probes: p.probesAnswered, err: p.errors.length ? p.errors[p.errors.length - 1] : null,
    rendering: o.rendering.lagMs, stamps: o.output.lagMs, latencies: [...o.latencies],
    latency: o.rendering.lagMs === null ? null : o.lagMs - o.rendering.lagMs };
});
// The sound server's view of each page's stream: its buffer and its sink's latency (ms), by sink;
// `rec`, the latency of the sink both play into, which is what the recording hears.
const pactlText = (pulse, ...args) => new Promise((resolve) => {
  execFile('pactl', args, { env: { ...pulse.env, LC_ALL: 'C' } }, (error, text) => resolve(error ? '' : text));
});
const usec = (block, field) => Number((new RegExp(`${field}: (\\d+) usec`).exec(block) || [])[1]) / 1000;
const serverView = async (pulse) => {
  const [inputs, sinks] = await Promise.all([pactlText(pulse, 'list', 'sink-inputs'), pactlText(pulse, 'list', 'sinks')]);
  const view = {};
  for (const block of inputs.split(/^Sink Input #/m).slice(1)) {
    const name = sinkNames.get(Number((/^\s*Sink: (\d+)/m.exec(block) || [])[1]));
    if (SINK_NAMES.includes(name)) view[name] = { buffer: usec(block, 'Buffer Latency'), sink: usec(block, 'Sink Latency') };
  }
  const rec = sinks.split(/^Sink #/m).find((block) => /^\s*Name: rec$/m.test(block));
  if (rec) view.rec = usec(rec, 'Latency');
  return view;
};
const SINK_NAMES = ['pageA', 'pageB'];
const sinkNames = new Map();
const readSinkNames = (pulse) => {
  sinkNames.clear();
  const text = execFileSync('pactl', ['list', 'short', 'sinks'], { env: pulse.env, encoding: 'utf8' });
  for (const line of text.split('\n')) {
    const [index, name] = line.split('\t');
    if (name) sinkNames.set(Number(index), name);
  }
};
// Blip by blip from a page's first blip after the tap: heard (its distance off a steady second),
// how far its relation and offset moved (a larger relation or offset puts the sound earlier), and
// heard less estimated: what the output or the clock really did, which the page did not follow.
const heardBeside = (grid, trace, which) => {
  const nearest = (atS) => trace.reduce((best, t) => (Math.abs(t.at / 1000 - atS) < Math.abs(best.at / 1000 - atS) ? t : best));
  const rows = grid.filter(([at]) => at >= 0).map(([at, ms]) => {
    const s = nearest(at - 0.15).pages[which];
    const { server } = nearest(at);
    return { at, ms, lag: s?.lag, offset: s?.offset, latency: s?.latency, rendering: s?.rendering,
      v: server?.[SINK_NAMES[which]], rec: server?.rec };
  }).filter((r) => Number.isFinite(r.lag) && Number.isFinite(r.offset));
  if (rows.length === 0) return 'none';
  const [a] = rows;
  return rows.map((r) => `${r.at.toFixed(1)}:${f(r.ms - a.ms)}/${f(r.lag - a.lag)}/${f(r.offset - a.offset)}`
    + `=${f(r.ms - a.ms + r.lag - a.lag + r.offset - a.offset)}`
    + `[lat ${f(r.latency)} rend ${f(r.rendering - a.rendering)}${r.v ? ` pa ${f(r.v.buffer)}+${f(r.v.sink)}` : ''}`
    + `${Number.isFinite(r.rec) ? ` rec ${f(r.rec)}` : ''}]`).join(' ');
};
// Every output timestamp a page's main thread can read, every 10 ms from now on.
const watchPairs = (page) => page.evaluate(() => {
  window.tracedPairs = [];
  window.tracedFrom = performance.now();
  setInterval(() => {
    const context = window.loftsoundSync?.context;
    if (!context) return;
    const { contextTime, performanceTime } = context.getOutputTimestamp();
    const last = window.tracedPairs[window.tracedPairs.length - 1];
    if (contextTime > 0 && (!last || contextTime > last[0])) {
      window.tracedPairs.push([contextTime, performanceTime, context.currentTime, performance.now()]);
    }
  }, 10);
});
// The pairs' relation (page ms less context ms) a quarter second at a time: mean, least and most.
const pairsByQuarter = async (page) => {
  const [pairs, from] = await page.evaluate(() => [window.tracedPairs, window.tracedFrom]);
  const quarters = new Map();
  for (const [x, y, rx, ry] of pairs) {
    const q = Math.floor((y - from) / 250);
    if (!quarters.has(q)) quarters.set(q, []);
    quarters.get(q).push([y - x * 1000, ry - rx * 1000]);
  }
  const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;
  return [...quarters].map(([q, lags]) => {
    const out = mean(lags.map(([o]) => o));
    return `${q / 4}:${out.toFixed(2)}/${Math.min(...lags.map(([o]) => o)).toFixed(1)}/${(out - mean(lags.map(([, r]) => r))).toFixed(2)}`;
  });
};

const RIG = process.env.SYNC_RIG || 'pipewire';
const pulse = await startRig(RIG);
let engine;
try {
  let rigNote = '';
  if (pulse.link) {
    const check = await checkRig(pulse);
    console.log(`rig: ${RIG}; its check ${check.ok ? 'passed' : 'FAILED'} (load ${loadavg()[0].toFixed(1)}): `
      + `a click into both sinks ${check.apartSamples} samples apart at most over ${check.inBoth} clicks, the first `
      + `stream's clicks off a whole second by ${check.stepSamples} samples at most over ${check.clicks}, a second stream `
      + `starting among them (${check.secondClicks} clicks)`);
    if (!check.ok) rigNote = ' [the rig failed its check: not to be trusted]';
  } else {
    console.log(`rig: ${RIG} (not checked: its sinks share the server's buffering)`);
  }
  engine = await startEngine({ openAccess: true, extra: ['--sync', '--sync-test'] });
  const all = [];
  const firstSeconds = [];
  const silentFor = [];
  const openedBy = [];
  for (let run = 1; run <= RUNS; run++) {
    const loadBefore = loadavg()[0];
    const first = await openPage(pulse, engine, 'pageA');
    const joiner = await openPage(pulse, engine, 'pageB');
    try {
      await first.tap();
      if (TRACE) await watchPairs(first.page);
      await waitPlaying(first.page, engine);
      const recording = await startRecording(pulse);
      await sleep(1500);
      const tapAt = Date.now();
      await joiner.tap();
      if (TRACE) await watchPairs(joiner.page);
      if (HEARD_AT_ONCE) {
        await joiner.page.waitForFunction(() => window.loftsoundSync?.output);
        await joiner.page.evaluate(() => { window.loftsoundSync.output.gain.value = 1; });
      }
      if (TRACE) readSinkNames(pulse);
      const trace = [];
      const until = tapAt + SECONDS * 1000;
      let server = null;
      while (Date.now() < until) {
        if (TRACE) {
          const at = Date.now() - tapAt;
          // (PipeWire's PulseAudio server gives no such figures.)
          if (trace.length % 4 === 0 && RIG === 'pulse') server = await serverView(pulse);
          trace.push({ at, pages: await Promise.all([first.page, joiner.page].map(sample)), server });
        }
        await sleep(250);
      }
      const { left, right } = await recording.stop();
      const { signedMs, atS } = apartOf(left, right);
      const tapS = (tapAt - recording.startedAt) / 1000;
      const joined = signedMs.filter((_, i) => atS[i] >= tapS);
      const firstAudibleS = atS.find((at) => at >= tapS);
      const early = signedMs.filter((_, i) => atS[i] >= tapS && atS[i] < tapS + JOINER_S);
      all.push(...signedMs);
      if (joined.length) firstSeconds.push(joined[0]);
      if (firstAudibleS !== undefined) silentFor.push(firstAudibleS - tapS);
      const counts = await Promise.all([first.page, joiner.page].map((page) => page.evaluate(
        () => { const { seams, late, openedBy } = window.loftsoundSync; return { seams, late, openedBy }; })));
      openedBy.push(counts[1].openedBy);
      console.log(`two pages, run ${run}: the joiner recorded for ${SECONDS} s after its tap; `
        + `load ${loadBefore.toFixed(1)} -> ${loadavg()[0].toFixed(1)}; rig ${RIG}${rigNote}`);
      console.log(`  whole run: apart ${figures(signedMs)}; goal p95 <= ${GOAL_P95_MS} ms: `
        + `p95 / goal ${f(percentile(signedMs.map(Math.abs), 0.95) / GOAL_P95_MS)}x`);
      console.log(`  the joiner's first ${JOINER_S} s: apart ${figures(early)}; `
        + `p95 / goal ${f(percentile(early.map(Math.abs), 0.95) / GOAL_P95_MS)}x`);
      console.log(`  the joiner's first sound ${f(firstAudibleS - tapS)} s after its tap `
        + `("Getting in step…" till then; `
        + `opened: ${counts[1].openedBy}); its first audible second apart ${f(joined[0])} ms, `
        + `/ goal ${f(Math.abs(joined[0]) / GOAL_P95_MS)}x`);
      console.log(`  joiner later by ms, from its first audible second: ${joined.map((v) => v.toFixed(2)).join(' ')}`);
      console.log(`  seams: ${counts.map((c) => c.seams).join(' / ')}, chunks too late to play: `
        + `${counts.map((c) => c.late).join(' / ')}`);
      if (TRACE) {
        // Which page moved: each page's own blips against a steady second (the recording's clock is
        // the computer's), from the first page's first blip.
        const base = blipsOf(left)[0];
        const grids = [left, right].map((channel) => blipsOf(channel)
          .map((at) => [at - tapS, (((at - base) * 1000) % 1000 + 1500) % 1000 - 500]));
        for (const [i, name] of ['first page', 'joiner'].entries()) {
          console.log(`    the ${name}'s blips off a steady second (s after the tap: ms): `
            + `${grids[i].map(([at, ms]) => `${at.toFixed(2)}:${ms.toFixed(2)}`).join(' ')}`);
          console.log(`    the ${name} from its first blip after the tap (s: heard/relation/offset=heard less `
            + `estimated [its latency figure, its rendering's move, the server's buffer+sink ms]): `
            + `${heardBeside(grids[i], trace, i)}`);
        }
        for (const { at, pages, server } of trace) {
          const line = pages.map((s) => (s ? `${s.audible ? 'open' : 'shut'} lag ${f(s.lag)} steady ${f(s.steady)}`
            + ` offset ${f(s.offset)} drift ${f(s.drift)} rtt ${f(s.rtt)} probes ${s.probes} err ${f(s.err)}`
            + ` rend ${f(s.rendering)} stamps ${f(s.stamps)} lat ${f(s.latency)} [${s.latencies.map(f).join(' ')}]` : '-'));
          const pa = SINK_NAMES.map((name) => (server?.[name] ? `${f(server[name].buffer)}+${f(server[name].sink)}` : '-'));
          console.log(`    ${(at / 1000).toFixed(2)} s | first: ${line[0]} | joiner: ${line[1]} | server: ${pa.join(' / ')}`
            + ` rec ${f(server?.rec)}`);
        }
        for (const [name, page] of [['first page', first.page], ['joiner', joiner.page]]) {
          console.log(`    the ${name}'s output timestamps, page ms less context ms a quarter second at a time from its tap (mean/least/less the rendering's): `
            + `${(await pairsByQuarter(page)).join(' ')}`);
        }
      }
    } finally {
      await first.browser.close();
      await joiner.browser.close();
    }
  }
  const firsts = firstSeconds.map(Math.abs);
  console.log(`two pages, all ${RUNS} runs (rig ${RIG}${rigNote}): apart ${figures(all)}; goal p95 <= ${GOAL_P95_MS} ms: `
    + `p95 / goal ${f(percentile(all.map(Math.abs), 0.95) / GOAL_P95_MS)}x`);
  console.log(`  the joiner's first audible second apart: ${firstSeconds.map(f).join(' / ')} ms `
    + `(largest ${f(Math.max(...firsts))}, `
    + `/ goal ${f(Math.max(...firsts) / GOAL_P95_MS)}x); first sound after its tap: ${silentFor.map(f).join(' / ')} s `
    + `(opened: ${openedBy.join(' / ')}); load now ${loadavg()[0].toFixed(1)}`);
} finally {
  await engine?.stop();
  await pulse.stop();
}
