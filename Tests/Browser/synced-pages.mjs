// Two headless Chromium browsers in Broadcast mode, heard rather than asked. Each plays into its own
// PulseAudio sink, and both sinks are channels of one null sink (left: the first browser, right: the
// second), so one recording holds both on one time base: whatever the sound server does after the
// two sinks is the same for both and cancels out. The engine mixes its test blip into the synced
// sound at every whole second of the stamps; the distance between the blip's onsets in the two
// channels is how far apart the two pages play one stamp.

import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS, waitFor } from './harness.mjs';

const RATE = 48000;
const SINKS = ['pageA', 'pageB'];

export async function startPulse() {
  const dir = mkdtempSync(path.join(tmpdir(), 'loftsound-sync-pulse-'));
  const env = { ...process.env, XDG_RUNTIME_DIR: dir, HOME: dir, PULSE_RUNTIME_PATH: dir, PULSE_STATE_PATH: dir,
    PULSE_CONFIG_PATH: dir, PULSE_SERVER: `unix:${dir}/native` };
  delete env.PULSE_SINK;
  const daemon = spawn('pulseaudio', ['--daemonize=no', '--system=false', '-n', '--exit-idle-time=-1',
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

// Both browsers, each on its sink, started in Broadcast mode and playing; `close()` ends them.
export async function startPages(pulse, engine) {
  const browsers = [];
  const pages = [];
  const close = async () => { for (const browser of browsers) await browser.close(); };
  try {
    for (const sink of SINKS) {
      const browser = await chromium.launch({
        executablePath: '/usr/bin/chromium', ignoreDefaultArgs: ['--headless', '--mute-audio'], args: CHROMIUM_ARGS,
        env: { ...pulse.env, PULSE_SINK: sink },
      });
      browsers.push(browser);
      const page = await browser.newPage();
      await page.goto(`http://127.0.0.1:${engine.httpPort}/`);
      await page.click('#broadcast');
      pages.push(page);
    }
    for (const page of pages) {
      const state = () => page.evaluate(() => {
        const player = window.loftsoundSync;
        return { status: document.querySelector('#state')?.textContent, played: player?.played,
          clockReady: player?.clock.ready, context: player?.context?.state };
      });
      try {
        await waitFor(async () => (await state()).played > 200, 'the page playing in step', 30000, 100);
      } catch (error) {
        throw new Error(`${error.message}: ${JSON.stringify(await state())}\n${engine.log.slice(-20).join('\n')}`);
      }
    }
  } catch (error) {
    await close();
    throw error;
  }
  return { pages, close };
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
    if (best > 0) found.push(bestAt);
  }
  return found;
}

export function percentile(values, share) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(share * sorted.length))];
}

// Records both channels for `seconds`: for each blip of the first page, how much later the second
// page played it (ms), and the median and p95 of how far apart they were. `load` is the machine's
// load average over the last minute when the recording ended.
export function measureApart(pulse, seconds) {
  const { stdout: bytes } = spawnSync('timeout', [String(seconds), 'parec', '-d', 'rec.monitor', '--rate=48000',
    '--channels=2', '--format=s16le', '--raw', '--latency-msec=20'],
  { env: pulse.env, maxBuffer: 1 << 30, stdio: ['ignore', 'pipe', 'ignore'] });
  const samples = new Int16Array(bytes.buffer, bytes.byteOffset, bytes.byteLength >> 1);
  const left = new Float32Array(samples.length >> 1);
  const right = new Float32Array(samples.length >> 1);
  for (let i = 0; i < left.length; i++) {
    left[i] = samples[2 * i] / 32768;
    right[i] = samples[2 * i + 1] / 32768;
  }
  const template = blip();
  const a = onsets(left, template);
  const b = onsets(right, template);
  const signedMs = [];
  for (const at of a) {
    const nearest = b.reduce((best, bt) => (Math.abs(bt - at) < Math.abs(best - at) ? bt : best), Infinity);
    if (Math.abs(nearest - at) < RATE / 4) signedMs.push(((nearest - at) * 1000) / RATE);
  }
  const apart = signedMs.map(Math.abs);
  return { signedMs, blips: apart.length, medianMs: percentile(apart, 0.5), p95Ms: percentile(apart, 0.95),
    load: loadavg()[0] };
}
