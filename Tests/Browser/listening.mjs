// Measures what the page really plays: Chromium plays into a private PulseAudio null sink whose
// monitor is recorded, and a reference listener (a plain WebSocket client beside the browser)
// receives the same stream as the engine sends it. A second browser plays a steady 1 kHz tone into
// a sink of its own, recorded alongside: when it glitches too, the machine stalled, not the page. The test tone sweeps 300 -> 3000 Hz once a
// second with a continuous phase; each fall back to 300 Hz is a moment both streams can find to
// the sample, so the time between the two is the page's end-to-end latency.

import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS } from './harness.mjs';

const RATE = 48000;
// A reference listener's arrival gap longer than this is a stall of the machine (or of the engine).
export const STALL_MS = 40;
const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

export async function startPulse() {
  const dir = mkdtempSync(path.join(tmpdir(), 'loftsound-pulse-'));
  chmodSync(dir, 0o700);
  const env = { ...process.env, XDG_RUNTIME_DIR: dir, HOME: dir, PULSE_RUNTIME_PATH: dir, PULSE_STATE_PATH: dir,
    PULSE_CONFIG_PATH: dir, PULSE_SERVER: `unix:${dir}/native` };
  const child = spawn('pulseaudio', ['--daemonize=no', '--system=false', '-n', '--exit-idle-time=-1',
    // Its debug log is where it says that a stream it plays ran dry (see `underruns` below).
    '--disallow-exit', '--use-pid-file=no', '--log-target=stderr', '--log-level=debug',
    `--load=module-native-protocol-unix auth-anonymous=1 socket=${dir}/native`,
    // No rewinds: a null sink may rewind to mix a stream's late data in sooner, rendering again
    // what its monitor may already have recorded; the recording could then jump where no speaker
    // would. Without rewinds late data simply plays later.
    '--load=module-null-sink sink_name=pagesink rate=48000 channels=2 norewinds=1',
    '--load=module-null-sink sink_name=refsink rate=48000 channels=2 norewinds=1', '--load=module-always-sink'],
  { env, stdio: ['ignore', 'ignore', 'pipe'] });
  // When the sound server found a browser's stream dry (the browser's audio process did not hand it
  // sound in time), as read here: the silence that follows is the machine's, whatever the page had
  // scheduled.
  const underruns = [];
  let partial = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => {
    const at = nowMs();
    const lines = (partial + text).split('\n');
    partial = lines.pop();
    for (const line of lines) if (/(Implicit|Actual) underrun of '/.test(line)) underruns.push(at);
  });
  const end = Date.now() + 15000;
  for (;;) {
    try {
      execFileSync('pactl', ['info'], { env, stdio: 'ignore' });
      break;
    } catch (error) {
      if (Date.now() > end) throw new Error('PulseAudio did not start');
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
  return {
    env,
    underruns,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A browser that really plays, into one of the private sinks.
export function launchAudibleBrowser(pulse, sink = 'pagesink') {
  return chromium.launch({
    executablePath: '/usr/bin/chromium', ignoreDefaultArgs: ['--headless', '--mute-audio'], args: CHROMIUM_ARGS,
    env: { ...pulse.env, PULSE_SINK: sink },
  });
}

// The reference for the machine itself: a browser of its own playing a steady tone into "refsink".
export async function startReferenceTone(pulse) {
  const browser = await launchAudibleBrowser(pulse, 'refsink');
  const page = await browser.newPage();
  await page.evaluate(() => {
    const context = new AudioContext({ latencyHint: 'interactive' });
    const tone = context.createOscillator();
    const gain = context.createGain();
    tone.frequency.value = 1000;
    gain.gain.value = 0.1;
    tone.connect(gain).connect(context.destination);
    tone.start();
  });
  return browser;
}

// A stream of mono samples with the arrival time of each block: `clock()` then maps a sample index
// to the moment it left its source, from the earliest arrivals (delivery only ever adds delay).
class Timeline {
  constructor() {
    this.chunks = []; // Float32Array blocks
    this.marks = []; // [end sample index, arrival ms]
    this.length = 0;
  }

  add(samples, atMs) {
    this.chunks.push(samples);
    this.length += samples.length;
    this.marks.push([this.length, atMs]);
  }

  samples() {
    const all = new Float32Array(this.length);
    let at = 0;
    for (const c of this.chunks) {
      all.set(c, at);
      at += c.length;
    }
    return all;
  }

  // Time (ms) of sample k: the lowest (arrival - index/rate) among the marks within 2 s around k.
  timeOf(k) {
    let best = Infinity;
    const window = 2 * RATE;
    let lo = 0;
    let hi = this.marks.length - 1;
    while (lo < hi) { // the first mark at or after k
      const mid = (lo + hi) >> 1;
      if (this.marks[mid][0] < k) lo = mid + 1; else hi = mid;
    }
    for (let i = lo; i < this.marks.length && this.marks[i][0] <= k + window; i++) {
      best = Math.min(best, this.marks[i][1] - this.marks[i][0] * 1000 / RATE);
    }
    for (let i = lo - 1; i >= 0 && this.marks[i][0] >= k - window; i--) {
      best = Math.min(best, this.marks[i][1] - this.marks[i][0] * 1000 / RATE);
    }
    return best + k * 1000 / RATE;
  }

  // The longest time between two arrivals after `fromMs`: a stall of the source or of delivery.
  longestArrivalGapMs(fromMs = 0, toMs = Infinity) {
    return Math.max(0, ...this.arrivalGaps(fromMs, toMs).map((g) => g.ms));
  }

  // Every time between two arrivals from `fromMs` to `toMs` longer than `overMs`, as {at, ms}.
  arrivalGaps(fromMs = 0, toMs = Infinity, overMs = 0) {
    const gaps = [];
    for (let i = 1; i < this.marks.length; i++) {
      const at = this.marks[i][1];
      const ms = at - this.marks[i - 1][1];
      if (at >= fromMs && at <= toMs && ms > overMs) gaps.push({ at, ms });
    }
    return gaps;
  }
}

// The falls of the sweep back to 300 Hz, as fractional sample positions. Between two upward zero
// crossings lies one cycle; the cycle in which the fall happens is longer than a 3 kHz one (16
// samples) and shorter than a 300 Hz one (160): its length tells how much of it was 3 kHz.
export function sweepRestarts(samples) {
  const restarts = [];
  let previousCrossing = -1;
  let previousPeriod = 0;
  for (let i = 1; i < samples.length; i++) {
    const a = samples[i - 1];
    const b = samples[i];
    if (!(a < 0 && b >= 0 && Math.abs(b - a) > 1e-4)) continue;
    const crossing = i - 1 + a / (a - b);
    if (previousCrossing >= 0) {
      const period = crossing - previousCrossing;
      if (previousPeriod > 0 && previousPeriod < 20 && period > 20 && period < 200) {
        const fast = Math.min(1, Math.max(0, (160 - period) / 144));
        restarts.push(previousCrossing + 16 * fast);
      }
      previousPeriod = period;
    }
    previousCrossing = crossing;
  }
  return restarts;
}

// Only restarts a second (of samples) after the one before: a gap or a skip in between may have
// cut into the sweep and made a false one.
function steady(restarts) {
  return restarts.filter((k, i) => i > 0 && Math.abs(k - restarts[i - 1] - RATE) < RATE * 0.02);
}

// Silent runs longer than `minMs` after the sound first started, each with the largest step
// between two samples at its edges (`step`, within 2.5 ms of its start or end: a gap that clicks),
// and the largest step anywhere (the tone's own largest is 0.036; a click is a larger one).
export function gapsAndSteps(samples, minMs = 10) {
  const quiet = 0.004;
  let first = samples.findIndex((s) => Math.abs(s) > 0.02);
  if (first < 0) first = samples.length;
  const gaps = [];
  let runStart = -1;
  let maxStep = 0;
  let maxStepAt = -1;
  for (let i = first + 1; i < samples.length; i++) {
    const step = Math.abs(samples[i] - samples[i - 1]);
    if (step > maxStep) {
      maxStep = step;
      maxStepAt = i;
    }
    if (Math.abs(samples[i]) < quiet) {
      if (runStart < 0) runStart = i;
    } else {
      if (runStart >= 0 && (i - runStart) * 1000 / RATE > minMs) {
        gaps.push({ at: runStart, ms: (i - runStart) * 1000 / RATE,
          step: Math.max(largestStep(samples, runStart - 120, runStart + 1), largestStep(samples, i - 1, i + 120)) });
      }
      runStart = -1;
    }
  }
  return { gaps, maxStep, maxStepAt, firstSound: first < samples.length ? first : -1 };
}

function largestStep(samples, from, to) {
  let step = 0;
  for (let i = Math.max(1, from); i <= Math.min(samples.length - 1, to); i++) {
    step = Math.max(step, Math.abs(samples[i] - samples[i - 1]));
  }
  return step;
}

// Records the sink and listens as the reference until `stop()`; `analyse()` then gives the figures.
function record(pulse, sink, timeline) {
  const recorder = spawn('parec', ['-d', `${sink}.monitor`, '--raw', '--format=float32le', '--rate=48000',
    '--channels=2', '--latency-msec=5', '--process-time-msec=2'], { env: pulse.env, stdio: ['ignore', 'pipe', 'ignore'] });
  let rest = Buffer.alloc(0);
  recorder.stdout.on('data', (chunk) => {
    const at = nowMs();
    const bytes = Buffer.concat([rest, chunk]);
    const whole = bytes.length - (bytes.length % 8);
    rest = bytes.subarray(whole);
    const floats = new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + whole));
    const left = new Float32Array(floats.length / 2);
    for (let i = 0; i < left.length; i++) left[i] = floats[2 * i];
    timeline.add(left, at);
  });
  return async () => {
    if (recorder.exitCode !== null || recorder.signalCode !== null) return;
    const exited = new Promise((resolve) => recorder.once('exit', resolve));
    recorder.kill('SIGTERM');
    await exited;
  };
}

export function startRecording(pulse, engine) {
  const played = new Timeline();
  const reference = new Timeline();
  const machine = new Timeline();
  const stopPlayed = record(pulse, 'pagesink', played);
  const stopMachine = record(pulse, 'refsink', machine);
  const socket = new WebSocket(`ws://127.0.0.1:${engine.httpPort}/ws`, 'loftsound.v1');
  socket.on('message', (data, isBinary) => {
    if (!isBinary || data.length <= 8) return;
    const at = nowMs();
    const count = (data.length - 8) >> 2;
    const left = new Float32Array(count);
    for (let i = 0; i < count; i++) left[i] = data.readInt16LE(8 + i * 4) / 32768;
    reference.add(left, at);
  });
  socket.on('error', () => {});
  const startedAt = nowMs();
  return {
    startedAt,
    played,
    reference,
    machine,
    async stop() {
      socket.close();
      await Promise.all([stopPlayed(), stopMachine()]);
    },
  };
}

// True when the silence heard from `atMs` on began as the sound server found a browser's stream dry
// (`pulse.underruns`, read just after the fact, as the recording is).
export function afterUnderrun(pulse, atMs) {
  return pulse.underruns.some((at) => atMs <= at + 150 && at - atMs < 50);
}

// Latency of every sweep restart heard from `fromMs` to `toMs` (ms, end to end), gaps and steps.
export function analyse(recording, fromMs = 0, toMs = Infinity) {
  const playedSamples = recording.played.samples();
  const referenceSamples = recording.reference.samples();
  const sent = steady(sweepRestarts(referenceSamples)).map((k) => recording.reference.timeOf(k));
  const heard = steady(sweepRestarts(playedSamples)).map((k) => ({ k, at: recording.played.timeOf(k) }));
  const latencies = [];
  for (const { at } of heard) {
    if (at < fromMs || at > toMs) continue;
    // The restart sent last before this one was heard, less than a second earlier.
    let best = -1;
    for (const s of sent) if (s <= at && at - s < 1000) best = s;
    if (best >= 0) latencies.push({ at, ms: at - best });
  }
  const played = slice(recording.played, playedSamples, fromMs, toMs);
  const { gaps, maxStep, maxStepAt } = gapsAndSteps(played.samples);
  for (const gap of gaps) gap.atMs = recording.played.timeOf(played.offset + gap.at);
  const first = gapsAndSteps(playedSamples).firstSound;
  const machine = slice(recording.machine, recording.machine.samples(), fromMs, toMs);
  const tone = gapsAndSteps(machine.samples);
  const referenceStalls = recording.reference.arrivalGaps(fromMs, toMs, STALL_MS);
  return {
    latencies,
    heard: heard.length,
    sent: sent.length,
    gaps,
    maxStep,
    maxStepAtMs: maxStepAt >= 0 ? recording.played.timeOf(played.offset + maxStepAt) : -1, // where it was heard
    firstSoundAt: first >= 0 ? recording.played.timeOf(first) : -1,
    referenceStallMs: recording.reference.longestArrivalGapMs(fromMs, toMs),
    referenceStalls,
    // The steady tone's own gaps and clicks: the machine's, which the page cannot help.
    machineGaps: tone.gaps.length + (tone.maxStep > 0.03 ? 1 : 0),
    machineGapTimes: tone.gaps.map((g) => recording.machine.timeOf(machine.offset + g.at)),
    seconds: played.samples.length / RATE,
    // The largest step outside `excluded` (some of `gaps`) and the 2.5 ms at their edges: where those
    // gaps are the machine's, so are the clicks at their edges, and a click elsewhere is the page's.
    largestStepOutside(excluded) {
      const samples = played.samples;
      const edge = RATE / 400;
      const skipped = (i) => excluded.some((g) => i >= g.at - edge && i <= g.at + (g.ms * RATE) / 1000 + edge);
      let step = 0;
      let at = -1;
      const start = samples.findIndex((v) => Math.abs(v) > 0.02);
      for (let i = start + 1; start >= 0 && i < samples.length; i++) {
        const d = Math.abs(samples[i] - samples[i - 1]);
        if (d > step && !skipped(i)) {
          step = d;
          at = i;
        }
      }
      return { step, atMs: at >= 0 ? recording.played.timeOf(played.offset + at) : -1 };
    },
  };
}

// The samples of `timeline` recorded from `fromMs` to `toMs`, and the index of the first of them.
function slice(timeline, samples, fromMs, toMs) {
  const { marks } = timeline;
  const mark = marks.findIndex(([, at]) => at >= fromMs);
  if (mark < 0) return { samples: new Float32Array(0), offset: 0 };
  const endMark = marks.findIndex(([, at]) => at > toMs);
  const offset = mark > 0 ? marks[mark - 1][0] : 0;
  return { samples: samples.subarray(offset, endMark >= 0 ? marks[endMark][0] : samples.length), offset };
}

export function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

export { nowMs };
