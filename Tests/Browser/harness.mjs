// Shared pieces of the browser tests: the headless engine (loftsound-engine, path in
// LOFTSOUND_ENGINE) and headless Chromium through playwright-core. The tests run inside a network
// namespace of their own (see CMakeLists.txt), so the engine's listeners reach no real network.

import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM_ARGS = [
  '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--autoplay-policy=no-user-gesture-required', '--use-fake-ui-for-media-stream',
  '--use-fake-device-for-media-stream',
];

let nextPort = 18000 + (process.pid % 1000) * 4;

// Starts the engine and resolves once it printed "ready". `stats` holds every statistics line.
// `httpPort` and `supportDir` restart an engine where a stopped one was (`stop({ keep: true })`).
// `netns` (a process id) starts it in that process's network namespace (see startLink).
export async function startEngine({ source = 'test-tone', openAccess = false, extra = [], httpPort = 0,
  supportDir = '', netns = 0 } = {}) {
  const binary = process.env.LOFTSOUND_ENGINE;
  if (!binary) throw new Error('LOFTSOUND_ENGINE names the loftsound-engine binary');
  supportDir ||= mkdtempSync(path.join(tmpdir(), 'loftsound-browser-'));
  if (!httpPort) {
    httpPort = nextPort;
    nextPort += 2;
  }
  const args = ['--support-dir', supportDir, '--http-port', String(httpPort), '--https-port', String(httpPort + 1),
    '--source', source, '--stats-interval-ms', '250', ...extra];
  if (openAccess) args.push('--open-access');
  // The test tone stands in for a live device, whose capture runs on a real-time thread; the tone's
  // own thread is an ordinary one, so on a busy machine the engine runs with a low real-time
  // priority, which its threads inherit (chrt execs the engine: the pid stays the engine's).
  // nsenter execs too: the pid is still the engine's.
  const command = netns ? ['nsenter', [`--net=/proc/${netns}/ns/net`, 'chrt', '--fifo', '5', binary, ...args]]
    : ['chrt', ['--fifo', '5', binary, ...args]];
  const child = spawn(command[0], command[1], { stdio: ['ignore', 'pipe', 'pipe'] });
  const engine = { child, pid: child.pid, httpPort, supportDir, code: null, stats: [], log: [] };
  let pending = '';
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`engine not ready:\n${engine.log.join('\n')}`)), 30000);
    child.on('exit', (status) => { clearTimeout(timer); reject(new Error(`engine exited (${status}):\n${engine.log.join('\n')}`)); });
    child.stdout.on('data', (chunk) => {
      pending += chunk;
      let end;
      while ((end = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, end);
        pending = pending.slice(end + 1);
        if (line.startsWith('stats ')) {
          engine.stats.push(JSON.parse(line.slice(6)));
          continue;
        }
        engine.log.push(line);
        if (line.startsWith('pairing code ')) engine.code = line.slice(13).trim();
        if (line === 'ready') { clearTimeout(timer); resolve(); }
      }
    });
    child.stderr.on('data', (chunk) => { engine.log.push(String(chunk).trimEnd()); });
  });
  await ready;
  engine.latestStats = () => engine.stats[engine.stats.length - 1] || {};
  engine.stop = async ({ keep = false } = {}) => {
    if (child.exitCode === null) {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      process.kill(child.pid, 'SIGTERM');
      await exited;
    }
    if (!keep) rmSync(supportDir, { recursive: true, force: true });
  };
  return engine;
}

export async function launchBrowser(extraArgs = []) {
  return chromium.launch({ executablePath: '/usr/bin/chromium', ignoreDefaultArgs: ['--headless'],
    args: [...CHROMIUM_ARGS, ...extraArgs] });
}

// Waits until `check()` gives something truthy, polling; throws with `what` after the deadline.
export async function waitFor(check, what, timeoutMs = 20000, everyMs = 50) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, everyMs));
  }
}

export function sh(command, args) {
  return execFileSync(command, args, { encoding: 'utf8' });
}

// A LAN-like address in the test's own namespace, on a veth pair named after `name`: a page on it
// over plain HTTP is not a secure context. The pair has no IPv6 and is up on return, so a browser
// started afterwards sees no network change (which would abort its loads). Returns the removal.
export function addLanAddress(name, address) {
  sh('ip', ['link', 'add', `${name}0`, 'type', 'veth', 'peer', 'name', `${name}1`]);
  for (const end of [`${name}0`, `${name}1`]) writeFileSync(`/proc/sys/net/ipv6/conf/${end}/disable_ipv6`, '1');
  sh('ip', ['addr', 'add', `${address}/24`, 'dev', `${name}0`]);
  sh('ip', ['link', 'set', `${name}0`, 'up']);
  sh('ip', ['link', 'set', `${name}1`, 'up']);
  for (let i = 0; i < 100 && !/ UP /.test(sh('ip', ['-br', 'link', 'show', `${name}0`])); i++) sh('sleep', ['0.05']);
  return () => {
    try { sh('ip', ['link', 'del', `${name}0`]); } catch (_) { /* gone with the namespace anyway */ }
  };
}

// The loudest analyser bin of the page (Hz) and the peak level of its last window.
export async function analyse(page) {
  return page.evaluate(() => {
    const { analyser, context } = window.loftsound;
    const bins = new Float32Array(analyser.frequencyBinCount);
    analyser.getFloatFrequencyData(bins);
    let best = 0;
    for (let i = 1; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
    const samples = new Float32Array(analyser.fftSize);
    analyser.getFloatTimeDomainData(samples);
    let peak = 0;
    for (const s of samples) peak = Math.max(peak, Math.abs(s));
    return { hz: best * context.sampleRate / analyser.fftSize, peak, time: context.currentTime };
  });
}

const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

// axe-core's serious and critical findings on the page, one line each.
export async function seriousIssues(page) {
  await page.addScriptTag({ path: AXE });
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

// The visible elements matching `selector` that are less than 44 px tall.
export async function shortTargets(page, selector) {
  return page.$$eval(selector, (elements) => elements
    .filter((e) => e.getClientRects().length > 0)
    .map((e) => [e.id || e.textContent.trim().slice(0, 20), e.getBoundingClientRect().height])
    .filter(([, height]) => height < 44));
}

// A pixel of the engine's test pattern background (R 247, G 241, B 234, within the encoder's
// error) below its moving block, in the canvas or video element `id`; null when there is none yet.
export async function patternBackground(page, id) {
  return page.evaluate((elementID) => {
    let canvas = document.getElementById(elementID);
    if (canvas instanceof HTMLVideoElement) {
      const video = canvas;
      if (!video.videoWidth) return null;
      canvas = document.createElement('canvas');
      canvas.width = video.videoWidth;
      canvas.height = video.videoHeight;
      canvas.getContext('2d').drawImage(video, 0, 0);
    }
    const context2d = canvas.getContext('2d');
    for (const x of [0.1, 0.5, 0.9]) {
      const [r, g, b] = context2d.getImageData(Math.floor(canvas.width * x), Math.floor(canvas.height * 0.8), 1, 1).data;
      if (Math.abs(r - 247) <= 12 && Math.abs(g - 241) <= 12 && Math.abs(b - 234) <= 12) return { r, g, b, x };
    }
    return null;
  }, id);
}

// An emulated network path (loftsound-link, path in LOFTSOUND_LINK) from this test's namespace to
// a second one it makes: `near` is this side's address, `far` the other's. `set('rate 2000000')`,
// `set('loss 1')`, `set('delay 20')` (one way) change the path; `netns` is the process whose
// namespace is the far side. `close()` ends it (the far namespace goes with its last process).
export async function startLink({ near = '10.79.0.1', far = '10.79.0.2', name = 'lsl' } = {}) {
  const binary = process.env.LOFTSOUND_LINK;
  if (!binary) throw new Error('LOFTSOUND_LINK names the loftsound-link binary');
  // Real-time, like the engine: on a busy machine an ordinary thread would add its own delays.
  const child = spawn('chrt', ['--fifo', '10', binary, `${name}a`, `${name}b`], { stdio: ['pipe', 'pipe', 'inherit'] });
  const netns = await new Promise((resolve, reject) => {
    let text = '';
    child.on('exit', (status) => reject(new Error(`loftsound-link exited (${status})`)));
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const ready = /ready (\d+)/.exec(text);
      if (ready) resolve(Number(ready[1]));
    });
  });
  for (const end of [`${name}a`]) writeFileSync(`/proc/sys/net/ipv6/conf/${end}/disable_ipv6`, '1');
  sh('ip', ['addr', 'add', `${near}/24`, 'dev', `${name}a`]);
  sh('nsenter', [`--net=/proc/${netns}/ns/net`, 'sh', '-c',
    `echo 1 > /proc/sys/net/ipv6/conf/${name}b/disable_ipv6; ip addr add ${far}/24 dev ${name}b`]);
  return {
    netns, near, far,
    set(command) { child.stdin.write(`${command}\n`); },
    // What the path did so far, both ways: packets forwarded, lost at random, dropped by the queue.
    stats() {
      const reply = new Promise((resolve) => {
        let text = '';
        const read = (chunk) => {
          text += chunk;
          const counts = /stats (\d+) (\d+) (\d+)/.exec(text);
          if (!counts) return;
          child.stdout.off('data', read);
          resolve({ forwarded: Number(counts[1]), lost: Number(counts[2]), queueDropped: Number(counts[3]) });
        };
        child.stdout.on('data', read);
      });
      child.stdin.write('stats\n');
      return reply;
    },
    async close() {
      if (child.exitCode !== null) return;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      await exited;
    },
  };
}
