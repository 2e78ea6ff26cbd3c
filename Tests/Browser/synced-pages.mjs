// Two headless Chromium browsers in Broadcast mode, heard rather than asked. Each plays into a sink
// of its own, and one recording holds both sinks on one time base (left: the first browser, right:
// the second). The engine mixes its test blip into the synced sound at every whole second of the
// stamps; the distance between the blip's onsets in the two channels is how far apart the two pages
// play one stamp.
// Two rigs (startRig, or SYNC_RIG=pulse|pipewire): "pulse", one PulseAudio server whose two sinks
// are channels of one null sink, so whatever the server does after the two sinks cancels out, but
// the sinks share its buffering: a second stream starting re-plans the first's; and "pipewire"
// (pipewire-rig.mjs), two sinks that share no buffering in a fixed graph, as two devices would.

import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS, waitFor } from './harness.mjs';
import { realtimeChromium, startPipeWire, SERVER_PRIORITY, BROWSER_PRIORITY } from './pipewire-rig.mjs';

const RATE = 48000;
const SINKS = ['pageA', 'pageB'];
export const RIGS = { pulse: startPulse, pipewire: startPipeWire };

// The rig SYNC_RIG names, or `fallback`.
export function startRig(fallback) {
  const name = process.env.SYNC_RIG || fallback;
  if (!RIGS[name]) throw new Error(`SYNC_RIG: no rig "${name}" (${Object.keys(RIGS).join(', ')})`);
  return RIGS[name]();
}

export async function startPulse() {
  const dir = mkdtempSync(path.join(tmpdir(), 'loftsound-sync-pulse-'));
  const env = { ...process.env, XDG_RUNTIME_DIR: dir, HOME: dir, PULSE_RUNTIME_PATH: dir, PULSE_STATE_PATH: dir,
    PULSE_CONFIG_PATH: dir, PULSE_SERVER: `unix:${dir}/native` };
  delete env.PULSE_SINK;
  // Sound at real-time priority, as a phone gives it: the sound server and the browsers (whose
  // audio threads would otherwise wait behind a busy machine's compilers and run dry) run with a
  // low real-time priority, below the engine's.
  const daemon = spawn('chrt', ['--fifo', String(SERVER_PRIORITY), 'pulseaudio', '--daemonize=no', '--system=false', '-n', '--exit-idle-time=-1',
    '--disallow-exit', '--use-pid-file=no', '--log-target=stderr',
    `--load=module-native-protocol-unix auth-anonymous=1 socket=${dir}/native`,
    '--load=module-null-sink sink_name=rec rate=48000 channels=2 channel_map=front-left,front-right'],
  { env, stdio: 'ignore' });
  const pactl = (...args) => execFileSync('pactl', args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  await waitFor(() => { try { pactl('info'); return true; } catch { return false; } }, 'PulseAudio', 10000, 100);
  for (const [name, channel] of [[SINKS[0], 'front-left'], [SINKS[1], 'front-right']]) {
    pactl('load-module', 'module-remap-sink', `sink_name=${name}`, 'master=rec', 'channels=1', 'channel_map=mono',
      `master_channel_map=${channel}`, 'remix=no', 'rate=48000');
  }
  return {
    env,
    browser: realtimeChromium(dir),
    async stop() {
      if (daemon.exitCode === null) {
        const exited = new Promise((resolve) => daemon.once('exit', resolve));
        daemon.kill('SIGTERM');
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// One browser playing into `sink` (SINKS), on the listening page; `tap()` starts Broadcast mode.
// `options` go to the browser's page (a user agent of its own, say).
export async function openPage(pulse, engine, sink, options = {}) {
  const browser = await chromium.launch({
    executablePath: pulse.browser, ignoreDefaultArgs: ['--headless', '--mute-audio'], args: CHROMIUM_ARGS,
    env: { ...pulse.env, PULSE_SINK: sink },
  });
  try {
    const page = await browser.newPage(options);
    await page.goto(`http://127.0.0.1:${engine.httpPort}/`);
    return { browser, page, tap: () => page.click('#broadcast') };
  } catch (error) {
    await browser.close();
    throw error;
  }
}

// Waits until the page has played its first 200 chunks in step.
export async function waitPlaying(page, engine) {
  const state = () => page.evaluate(() => {
    const player = window.loftsoundSync;
    return { status: document.querySelector('#state')?.textContent, played: player?.played,
      clockReady: player?.clock.ready, context: player?.context?.state, audible: player?.audible };
  });
  try {
    await waitFor(async () => { const now = await state(); return now.played > 200 && now.audible; },
      'the page playing in step', 30000, 100);
  } catch (error) {
    throw new Error(`${error.message}: ${JSON.stringify(await state())}\n${engine.log.slice(-20).join('\n')}`);
  }
}

// The engine's blip: 50 ms, 1200 Hz to 7000 Hz linear, under a Hann window.
function blip() {
  const n = RATE * 0.05;
  const out = new Float32Array(n);
  const duration = n / RATE;
  for (let i = 0; i < n; i++) {
    const t = i / RATE;
    const phase = 2 * Math.PI * (1200 * t + ((7000 - 1200) * t * t) / (2 * duration));
    out[i] = Math.sin(phase) * 0.5 * (1 - Math.cos((2 * Math.PI * i) / (n - 1)));
  }
  return out;
}

function correlate(signal, template, at) {
  let sum = 0;
  for (let j = 0; j < template.length; j++) sum += signal[at + j] * template[j];
  return sum;
}

// The onsets of the blips in one channel: the correlation's peak in each second, refined to a sample.
// A second whose peak is under half the channel's usual one heard no whole blip (a page still
// silent, or opening in the middle of one): its peak would be wherever the sound is loudest.
function onsets(signal, template) {
  const found = [];
  for (let start = 0; start + RATE + template.length < signal.length; start += RATE) {
    let best = -Infinity;
    let bestAt = -1;
    for (let at = start; at < start + RATE; at += 4) {
      const value = correlate(signal, template, at);
      if (value > best) { best = value; bestAt = at; }
    }
    for (let at = Math.max(0, bestAt - 4); at <= bestAt + 4; at++) {
      const value = correlate(signal, template, at);
      if (value > best) { best = value; bestAt = at; }
    }
    if (best > 0) found.push({ at: bestAt, peak: best });
  }
  const usual = percentile(found.map(({ peak }) => peak), 0.5);
  return found.filter(({ peak }) => peak >= usual / 2).map(({ at }) => at);
}

// Where the blips of one channel start, in seconds of the recording.
export function blipsOf(signal) {
  return onsets(signal, blip()).map((at) => at / RATE);
}

export function percentile(values, share) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(share * sorted.length))];
}

// How far apart the two channels play the blips: for each blip of the first (left) channel, how
// much later the second played it (ms), with where it lies in the recording (s).
export function apartOf(left, right) {
  const template = blip();
  const a = onsets(left, template);
  const b = onsets(right, template);
  const signedMs = [];
  const atS = [];
  for (const at of a) {
    const nearest = b.reduce((best, bt) => (Math.abs(bt - at) < Math.abs(best - at) ? bt : best), Infinity);
    if (Math.abs(nearest - at) < RATE / 4) {
      signedMs.push(((nearest - at) * 1000) / RATE);
      atS.push(at / RATE);
    }
  }
  return { signedMs, atS };
}

function channels(bytes) {
  const samples = new Int16Array(bytes.buffer, bytes.byteOffset, bytes.byteLength >> 1);
  const left = new Float32Array(samples.length >> 1);
  const right = new Float32Array(samples.length >> 1);
  for (let i = 0; i < left.length; i++) {
    left[i] = samples[2 * i] / 32768;
    right[i] = samples[2 * i + 1] / 32768;
  }
  return { left, right };
}

const PAREC = ['parec', '-d', 'rec.monitor', '--rate=48000', '--channels=2', '--format=s16le', '--raw',
  '--latency-msec=20'];

// Records both channels from now until `stop()`, which gives the two channels; `startedAt` is the
// wall time (Date.now()) at which the recording's first sample was taken, to a few milliseconds.
export async function startRecording(pulse) {
  const child = spawn(PAREC[0], PAREC.slice(1), { env: pulse.env, stdio: ['ignore', 'pipe', 'ignore'] });
  const parts = [];
  const first = new Promise((resolve) => child.stdout.once('data', () => resolve(Date.now())));
  child.stdout.on('data', (chunk) => parts.push(chunk));
  const ended = new Promise((resolve) => child.once('exit', resolve));
  const firstAt = await first;
  const startedAt = firstAt - ((parts[0].length / 4) * 1000) / RATE;
  return {
    startedAt,
    async stop() {
      child.kill('SIGTERM');
      await ended;
      return channels(Buffer.concat(parts));
    },
  };
}

// About what the browsers ask of the server (a stream asking for much less runs dry more easily).
const PAGE_LATENCY_MS = 40;

// A pacat stream named `name` playing `samples` (16-bit mono) into `sink`, at the browsers'
// priority; `done` when it has played them all.
function play(rig, sink, name, samples, latencyMs) {
  const child = spawn('chrt', ['--fifo', String(BROWSER_PRIORITY), 'pacat', `--client-name=${name}`, '-d', sink,
    `--rate=${RATE}`, '--channels=1', '--format=s16le', '--raw', `--latency-msec=${latencyMs}`],
  { env: rig.env, stdio: ['pipe', 'ignore', 'ignore'] });
  const done = new Promise((resolve) => child.once('exit', resolve));
  child.stdin.end(Buffer.from(samples.buffer));
  return done;
}

// One-sample clicks of `level`, one a second from `firstS`, for `seconds`.
function clicks(seconds, firstS, level) {
  const samples = new Int16Array(seconds * RATE);
  for (let at = Math.round(firstS * RATE); at < samples.length; at += RATE) samples[at] = Math.round(level * 32767);
  return samples;
}

const samplesOf = (signal, low, high) => signal.reduce((found, value, at) => {
  if (value >= low && value < high) found.push(at);
  return found;
}, []);

// The rig heard before the pages: one stream clicks every second into pageA and is linked to pageB
// too; 1.5 s in, a second stream with another latency clicks into pageB half a second off the
// first. The first stream's clicks must land a whole second apart throughout, the second starting
// among them (it does not move the first's sound), and in both channels at the same sample (one
// time base); `apartSamples` and `stepSamples` are the largest deviations. Needs a rig that can link
// (pipewire).
export async function checkRig(rig) {
  const recording = await startRecording(rig);
  let heard;
  try {
    const one = play(rig, 'pageA', 'rig-check-one', clicks(6, 0.25, 0.5), PAGE_LATENCY_MS);
    const linked = () => { try { rig.link('rig-check-one:output_MONO', 'pageB:playback_MONO'); return true; } catch { return false; } };
    await waitFor(linked, 'the first stream linked to both sinks', 5000, 20);
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const two = play(rig, 'pageB', 'rig-check-two', clicks(3, 0.75, 0.25), 200);
    await Promise.all([one, two]);
    await new Promise((resolve) => setTimeout(resolve, 300));
  } finally {
    heard = await recording.stop();
  }
  const { left, right } = heard;
  const first = samplesOf(left, 0.4, 1);
  const both = samplesOf(right, 0.4, 1);
  const second = samplesOf(right, 0.15, 0.35);
  const largest = (values) => Math.max(0, ...values.map(Math.abs));
  const stepSamples = largest(first.slice(1).map((at, i) => at - first[i] - RATE));
  const nearest = (at) => first.reduce((best, a) => (Math.abs(a - at) < Math.abs(best) ? a - at : best), Infinity);
  const apartSamples = largest(both.map(nearest));
  const secondStartedAmong = second.length > 0 && first.some((at) => at < second[0])
    && first.some((at) => at > second[0]);
  const ok = first.length >= 5 && both.length >= 4 && second.length >= 2 && secondStartedAmong
    && stepSamples <= 2 && apartSamples <= 2;
  return { ok, clicks: first.length, inBoth: both.length, secondClicks: second.length, secondStartedAmong,
    stepSamples, apartSamples };
}
