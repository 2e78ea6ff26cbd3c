// Live PCM (48 kHz stereo) from the socket worker to the speaker. Where the page is a secure
// context it plays through an AudioWorklet that the worker feeds directly; elsewhere (plain HTTP on
// a LAN address has no AudioWorklet) the page schedules AudioBuffers itself. Both keep a steered
// buffer (steer.js), fade every gap and skip, and start playing only once the audio clock moves.

import { BufferSteer, ClockWatch, FADE_FRAMES, RATE } from './steer.js';

export const SAMPLE_RATE = RATE;
const FADE_S = FADE_FRAMES / RATE;
// Sound that would start sooner than this is not placed where the schedule ends: the audio thread
// renders a few quanta at a time and may be past that point before the page's call reaches it.
const NEAR_S = 0.003;
const PLAIN_OUTPUT_S = 0.012;

// Resolves once the context's clock has advanced: a context may report "running" while its
// device is still opening, and sound scheduled before then is heard late or skipped.
export function clockMoving(context, timeoutMs = 3000) {
  const start = context.currentTime;
  const end = performance.now() + timeoutMs;
  return new Promise((resolve) => {
    const check = () => {
      if (context.currentTime > start) resolve(true);
      else if (performance.now() > end) resolve(false);
      else setTimeout(check, 10);
    };
    check();
  });
}

function emptyStats() {
  return {
    buffered: 0, target: 0, rate: 1, underruns: 0, machineGaps: 0, clockStalls: 0, skipped: 0, played: 0, received: 0,
  };
}

class WorkletSink {
  static async create(context, output) {
    await context.audioWorklet.addModule('pcm-worklet.js');
    const node = new AudioWorkletNode(context, 'loftsound-pcm-player', {
      numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2],
      processorOptions: { steer: { minMs: 10, startMs: 20 } },
    });
    node.connect(output);
    return new WorkletSink(context, node);
  }

  constructor(context, node) {
    this.context = context;
    this.node = node;
    this.stats = emptyStats();
    this.startedAt = -1;
    this.lateMs = 0; // the longest hand-over of sound from the socket worker since a reader reset it
    node.port.onmessage = (event) => {
      const message = event.data;
      if (message.type === 'stats') {
        this.stats = message;
        this.lateMs = Math.max(this.lateMs, message.lateMs);
      }
      else if (message.type === 'started') this.startedAt = message.at;
    };
  }

  get kind() { return 'worklet'; }

  // A port on which the socket worker posts sound straight to the worklet.
  feed() {
    const channel = new MessageChannel();
    this.node.port.postMessage({ port: channel.port1 }, [channel.port1]);
    return channel.port2;
  }

  // True once the first sound has reached the speaker (the output timestamp is what is heard now).
  heard() {
    return this.startedAt >= 0 && this.context.getOutputTimestamp().contextTime >= this.startedAt;
  }

  // Plays only the sound of connection `id` from now on.
  accept(id) { this.node.port.postMessage({ type: 'accept', id }); }

  flush() {
    this.node.port.postMessage({ type: 'flush' });
    this.startedAt = -1;
  }
}

class ScheduledSink {
  constructor(context, output) {
    this.context = context;
    this.gain = context.createGain();
    this.gain.gain.value = 0;
    this.gain.connect(output);
    this.sources = new Map(); // source -> [start frame, end frame, buffer], in the order they play
    this.spare = new Map(); // length -> buffers played out, to fill again (less garbage to collect)
    this.gaps = 0; // every gap heard since the page loaded
    this.dips = 0; // and every time the schedule nearly ran dry and dipped instead
    this.clock = new ClockWatch(); // tells the machine's stalls (the audio clock held up too) from the network's
    this.lateMs = 0; // the longest hand-over of sound from the socket worker since a reader reset it
    this.flush();
  }

  get kind() { return 'scheduled'; }
  feed() { return null; }
  accept(id) { this.accepted = id; }

  flush() {
    const now = this.context.currentTime;
    this.gain.gain.cancelScheduledValues(0);
    this.gain.gain.setValueAtTime(this.gain.gain.value, now);
    this.gain.gain.linearRampToValueAtTime(0, now + FADE_S);
    for (const source of this.sources.keys()) {
      try { source.stop(now + FADE_S); } catch (_) { /* ended */ }
    }
    this.sources.clear();
    // The steered level is the margin the schedule still had as a batch of sound arrived. The main
    // thread is late now and then by a chunk's time or more: never aim closer than this.
    this.steer = new BufferSteer({ minMs: 30, startMs: 35, slower: true });
    this.stats = emptyStats();
    this.nextFrame = 0;
    this.fadedInUntil = 0;
    this.startedAt = -1;
    this.pending = [];
    this.cutAt = 0;
    this.waiting = null;
  }

  heard() {
    return this.startedAt >= 0 && this.context.getOutputTimestamp().contextTime >= this.startedAt;
  }

  // Comes after the fade-out scheduled at the end of the sound before, so no event is taken back.
  fadeIn(start) {
    const gain = this.gain.gain;
    gain.setValueAtTime(0, start);
    gain.linearRampToValueAtTime(1, start + FADE_S);
    this.fadedInUntil = start + FADE_S;
  }

  push(message) {
    if (message.id !== this.accepted) return;
    this.lateMs = Math.max(this.lateMs, Date.now() - message.at);
    this.stats.received += message.left.length;
    if (this.startedAt < 0 && this.nextFrame === 0) {
      // Nothing plays before the clock moves; keep only the newest sound meanwhile.
      this.pending.push(message);
      let queued = this.pending.reduce((sum, m) => sum + m.left.length, 0);
      while (queued - this.pending[0].left.length >= this.steer.target) queued -= this.pending.shift().left.length;
      if (!this.waiting) {
        this.waiting = clockMoving(this.context, 60000).then(() => {
          const queue = this.pending;
          this.pending = [];
          for (const m of queue) this.schedule(m.left, m.right);
        });
      }
      return;
    }
    this.schedule(message.left, message.right);
  }

  // Skips the scheduled sound after `frame`: it fades out there, and what comes next fades in there.
  cut(frame) {
    const gain = this.gain.gain;
    for (const [source, [start, end]] of this.sources) {
      if (end <= frame) continue;
      source.stop(Math.max(start, frame) / RATE);
      if (start >= frame) this.sources.delete(source);
    }
    gain.cancelScheduledValues(Math.max((frame - FADE_FRAMES) / RATE, this.fadedInUntil + 1e-4));
    gain.setValueAtTime(1, Math.max((frame - FADE_FRAMES) / RATE, this.fadedInUntil));
    gain.linearRampToValueAtTime(0, frame / RATE);
    this.nextFrame = frame;
    this.cutAt = frame;
  }

  schedule(left, right) {
    const context = this.context;
    const gain = this.gain.gain;
    const now = context.currentTime;
    const stamp = context.getOutputTimestamp();
    if (stamp.contextTime > 0) this.clock.observe(stamp.performanceTime, stamp.contextTime * 1000);
    // Sound is placed on whole frames of the context's clock, so chunks join without a seam.
    let startFrame = this.nextFrame;
    const ahead = startFrame / RATE - now;
    const nearlyDry = ahead < FADE_S + 0.002;
    if (nearlyDry && ahead > NEAR_S && this.startedAt >= 0) {
      // Nearly dry: the fade-out at the schedule's end has begun or is about to. Taking it back
      // could jump the gain (the audio thread may be inside it already); it runs its course and the
      // sound goes on from where it ends, fading back in: a 10 ms dip, not a gap, with every event
      // of the gain in order. The margin was short all the same.
      this.fadeIn(startFrame / RATE);
      this.dips++;
      this.steer.underrun({ machine: this.clock.stalledRecently(now * 1000) });
    } else if (nearlyDry) {
      // The schedule ran dry (or is fading out to): start afresh a margin ahead, fading in.
      if (this.nextFrame > 0 && this.startedAt >= 0) {
        this.gaps++;
        this.steer.underrun({ machine: this.clock.stalledRecently(now * 1000) });
      }
      startFrame = Math.ceil(now * RATE) + this.steer.target + FADE_FRAMES;
      this.fadeIn(startFrame / RATE);
      if (this.startedAt < 0) this.startedAt = startFrame / RATE;
    } else if (this.cutAt) {
      // After a skip: the schedule fades out at its end; the sound after the cut fades in there.
      this.fadeIn(startFrame / RATE);
    } else {
      // Take back the fade-out that waited at the end of the schedule.
      gain.cancelScheduledValues(Math.max((this.nextFrame - FADE_FRAMES) / RATE, this.fadedInUntil + 1e-4));
    }
    this.cutAt = 0;
    this.release(now);
    const frames = resampledLength(left.length, this.steer.rate);
    const buffer = this.spare.get(frames)?.pop() || context.createBuffer(2, frames, RATE);
    if (frames === left.length) {
      buffer.copyToChannel(left, 0);
      buffer.copyToChannel(right, 1);
    } else {
      resample(left, buffer.getChannelData(0));
      resample(right, buffer.getChannelData(1));
    }
    const source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(this.gain);
    source.start(startFrame / RATE);
    this.sources.set(source, [startFrame, startFrame + frames, buffer]);
    const endFrame = startFrame + frames;
    const end = endFrame / RATE;
    // Should nothing follow, the sound fades out as the schedule runs dry instead of cutting off.
    gain.setValueAtTime(1, Math.max(end - FADE_S, this.fadedInUntil));
    gain.linearRampToValueAtTime(0, end);
    this.nextFrame = endFrame;
    this.stats.played += frames;
    const level = Math.round(endFrame - now * RATE);
    // A cut falls after the fade-in before it (a restart's, or a near miss's) has ended, so the
    // gain's events stay in order: a cut into a fade-in would jump, a click.
    const skip = Math.min(this.steer.observe(level - frames, frames),
      endFrame - Math.ceil(this.fadedInUntil * RATE) - FADE_FRAMES);
    if (skip > 0) this.cut(endFrame - skip);
    const { stats } = this;
    stats.buffered = level;
    stats.target = this.steer.target;
    stats.rate = this.steer.rate;
    stats.underruns = this.gaps;
    stats.dips = this.dips;
    stats.machineGaps = this.steer.machineGaps;
    stats.clockStalls = this.clock.stalls;
    stats.skipped = this.steer.skipped;
  }

  // Forgets the sources that have played out (the audio thread renders ahead of the clock by a
  // quantum at most) and keeps their buffers to fill again.
  release(now) {
    const played = now * RATE - 128;
    for (const [source, [, end, buffer]] of this.sources) {
      if (end > played) break;
      this.sources.delete(source);
      const spare = this.spare.get(buffer.length);
      if (!spare) this.spare.set(buffer.length, [buffer]);
      else if (spare.length < 8) spare.push(buffer);
    }
  }
}

// A chunk played `rate` times faster has this many frames (whole ones; rates are close to 1).
function resampledLength(frames, rate) {
  return rate === 1 || frames < 2 ? frames : Math.max(2, Math.round(frames / rate));
}

// Linear interpolation that keeps the first and last frames, so consecutive chunks still join.
function resample(input, output) {
  const step = (input.length - 1) / (output.length - 1);
  for (let j = 0; j < output.length; j++) {
    const position = j * step;
    const i = Math.floor(position);
    const fraction = position - i;
    output[j] = fraction === 0 ? input[i] : input[i] + (input[i + 1] - input[i]) * fraction;
  }
}

// The output buffer the context asks for. The worklet keeps its own buffer small and plays with the
// shortest output buffer; the page's own scheduler already keeps a larger margin, and a longer output
// buffer there rides out the audio thread being held up a moment (a gap the page cannot see).
export function latencyHint() {
  return workletPossible() ? 'interactive' : PLAIN_OUTPUT_S;
}

const workletPossible = () => window.isSecureContext && typeof AudioWorkletNode === 'function';

export async function createSink(context, output) {
  if (workletPossible() && context.audioWorklet) {
    try {
      return await WorkletSink.create(context, output);
    } catch (error) {
      console.warn('AudioWorklet unavailable, scheduling buffers instead', error);
    }
  }
  return new ScheduledSink(context, output);
}
