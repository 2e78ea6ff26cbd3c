// Two "devices" that share no sound buffering, heard on one time base: a private PipeWire server
// (its own runtime and config directories, no system or session bus) running a fixed graph of 512
// frames at 48 kHz, so that no client's latency request can re-plan another's output. Each page
// plays through the server's PulseAudio protocol into a mono null sink of its own (pageA, pageB);
// both sinks' monitors feed the two channels of a third null sink, rec (pageA left, pageB right),
// and `parec` records rec's monitor, so the recording is the same 2-channel 48 kHz one the
// PulseAudio rig gives. All three sinks follow one driver of their own (rig-clock) and are
// processed in the same graph cycle: a sink that drives the graph hands its input to its monitor a
// cycle late, which would put one channel a quantum behind the other. At 256 frames a cycle, a
// PulseAudio stream already playing ran dry for a cycle or two when another client's stream
// started, in about one start in four on a busy machine (its sound moved later by as much; one in
// eight with the PulseAudio protocol in a process of its own); at 512 and at 1024 it did not in 15
// starts each. A private WirePlumber, with only the parts that link streams to the sink they ask
// for, links the pages' streams; the rig links the monitors itself. The server runs at the
// real-time priority the PulseAudio rig gives its server (the browsers' wrapper gives them theirs).

import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { waitFor } from './harness.mjs';

const RATE = 48000;
const QUANTUM = 512;
export const SERVER_PRIORITY = 3;
export const BROWSER_PRIORITY = 2;

// A Chromium that runs at the browsers' real-time priority, written into `dir`.
export function realtimeChromium(dir) {
  const browser = path.join(dir, 'chromium');
  writeFileSync(browser, `#!/bin/sh\nexec chrt --fifo ${BROWSER_PRIORITY} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
  return browser;
}

const nullSink = (name, positions) => `{ factory = adapter args = { factory.name = support.null-audio-sink
      node.name = ${name} node.description = ${name} media.class = Audio/Sink audio.rate = ${RATE}
      audio.position = [ ${positions} ] object.linger = true node.always-process = true node.group = loftsound.rig
      monitor.channel-volumes = false
      adapter.auto-port-config = { mode = dsp monitor = true position = preserve } } }`;

const serverConf = (dir) => `
context.properties = {
  core.daemon = true
  core.name = pipewire-0
  default.clock.rate = ${RATE}
  default.clock.allowed-rates = [ ${RATE} ]
  default.clock.quantum = ${QUANTUM}
  default.clock.min-quantum = ${QUANTUM}
  default.clock.max-quantum = ${QUANTUM}
  mem.allow-mlock = false
  log.level = 1
}
context.spa-libs = {
  audio.convert.* = audioconvert/libspa-audioconvert
  support.* = support/libspa-support
}
context.modules = [
  { name = libpipewire-module-rt
    args = { rt.prio = ${SERVER_PRIORITY} nice.level = -11 rt.time.soft = -1 rt.time.hard = -1 }
    flags = [ ifexists nofail ] }
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-access args = { } }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-spa-node-factory }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-link-factory }
  { name = libpipewire-module-protocol-pulse
    args = {
      server.address = [ "unix:${dir}/native" ]
      pulse.min.req = ${QUANTUM}/${RATE}
      pulse.default.req = ${QUANTUM}/${RATE}
      pulse.min.frag = ${QUANTUM}/${RATE}
      pulse.min.quantum = ${QUANTUM}/${RATE}
    } }
]
context.objects = [
  { factory = spa-node-factory args = { factory.name = support.node.driver node.name = rig-clock
      node.group = loftsound.rig priority.driver = 20000 } }
  ${nullSink('pageA', 'MONO')}
  ${nullSink('pageB', 'MONO')}
  ${nullSink('rec', 'FL FR')}
]
`;

// The session manager's parts that link a stream to the sink it names, and nothing else: no
// devices, no bus, no stored choices.
const managerConf = `
context.properties = { log.level = 1 wireplumber.script-engine = lua-scripting }
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert support.* = support/libspa-support }
context.modules = [
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-client-device }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-session-manager }
]
wireplumber.components = [
  { name = libwireplumber-module-lua-scripting, type = module }
  { name = rig.lua, type = config/lua }
]
`;
const managerScript = `
components = {}
local function module(name, args)
  components[name] = { "libwireplumber-module-" .. name, type = "module", args = args }
end
local function script(name, args)
  components[name] = { name, type = "script/lua", args = args }
end
local policy = { ["move"] = false, ["follow"] = false, ["filter.forward-format"] = false,
  ["audio.no-dsp"] = false, ["duck.level"] = 1.0 }
module("metadata")
script("access/access-default.lua", { rules = {} })
module("default-nodes", { ["use-persistent-storage"] = false, ["auto-echo-cancel"] = false })
module("si-node")
module("si-audio-adapter")
module("si-standard-link")
module("si-audio-endpoint")
module("default-nodes-api")
script("create-item.lua", policy)
script("policy-node.lua", policy)
`;

// Ends a child we started and waits for it.
async function end(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await exited;
}

export async function startPipeWire() {
  const dir = mkdtempSync(path.join(tmpdir(), 'loftsound-sync-pw-'));
  const children = [];
  const env = { ...process.env, XDG_RUNTIME_DIR: dir, PIPEWIRE_RUNTIME_DIR: dir, HOME: dir,
    XDG_CONFIG_HOME: path.join(dir, 'config'), XDG_STATE_HOME: path.join(dir, 'state'),
    XDG_DATA_HOME: path.join(dir, 'data'), PULSE_RUNTIME_PATH: dir, PULSE_STATE_PATH: dir,
    PULSE_CONFIG_PATH: dir, PULSE_SERVER: `unix:${dir}/native`, PIPEWIRE_LOG_SYSTEMD: 'false' };
  delete env.PULSE_SINK;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.PIPEWIRE_REMOTE;
  const stop = async () => {
    for (const child of children.reverse()) await end(child);
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    const conf = path.join(dir, 'server.conf');
    writeFileSync(conf, serverConf(dir));
    const manager = path.join(dir, 'config', 'wireplumber');
    mkdirSync(path.join(manager, 'rig.lua.d'), { recursive: true });
    writeFileSync(path.join(manager, 'wireplumber.conf'), managerConf);
    writeFileSync(path.join(manager, 'rig.lua.d', 'rig.lua'), managerScript);
    const run = (...args) => execFileSync(args[0], args.slice(1),
      { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], timeout: 5000 });
    children.push(spawn('chrt', ['--fifo', String(SERVER_PRIORITY), 'pipewire', '-c', conf], { env, stdio: 'ignore' }));
    await waitFor(() => { try { run('pactl', 'info'); return true; } catch { return false; } }, 'PipeWire', 10000, 100);
    children.push(spawn('wireplumber', [], { env, stdio: 'ignore' }));
    // Its default sink chosen: it sees the graph and links what appears.
    const sinkChosen = () => run('pw-metadata', '-n', 'default', '0', 'default.audio.sink').includes('value:');
    await waitFor(() => { try { return sinkChosen(); } catch { return false; } }, 'WirePlumber', 10000, 100);
    run('pw-link', 'pageA:monitor_MONO', 'rec:playback_FL');
    run('pw-link', 'pageB:monitor_MONO', 'rec:playback_FR');
    return { env, browser: realtimeChromium(dir), stop, link: (...ports) => run('pw-link', ...ports) };
  } catch (error) {
    await stop();
    throw error;
  }
}
