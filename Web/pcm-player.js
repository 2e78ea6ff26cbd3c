// Live PCM (48 kHz stereo) from the socket worker to the speaker. Where the page is a secure
// context it plays through an AudioWorklet that the worker feeds directly; elsewhere (plain HTTP on
// a LAN address has no AudioWorklet) the page places the sound itself, written ahead into one looping
// buffer where the browser allows, else as a buffer source for each batch. Both keep a steered
// buffer (steer.js), fade every gap and skip, and start playing only once the audio clock moves.

import { BufferSteer, ClockWatch, FADE_FRAMES, RATE } from './steer.js';
import { createRing } from './pcm-ring.js';

export const SAMPLE_RATE = RATE;
const FADE_S = FADE_FRAMES / RATE;
// Sound that would start sooner than this is not placed where the schedule ends: the audio thread
// renders a few quanta at a time and may be past that point before the page's call reaches it.
const NEAR_S = 0.003;
// Written into the ring, sound must be further ahead still: the audio thread renders a device
// buffer's worth of quanta at once, and what it reads before the page's write lands plays as it was.
const RING_NEAR_S = 0.015;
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
    buffered: 0, target: 0, low: 0, rate: 1, underruns: 0, machineGaps: 0, clockStalls: 0, skipped: 0, played: 0, received: 0,
  };
}

class WorkletSink {
  static async create(context, output) {
    await context.audioWorklet.addModule('pcm-worklet.js');
    // Shared memory between the socket worker and the worklet, where the page may share it.
    const ring = self.crossOriginIsolated ? createRing() : null;
    const node = new AudioWorkletNode(context, 'loftsound-pcm-player', {
      numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2],
      processorOptions: { steer: { minMs: 10, startMs: 20 }, ring },
    });
    node.connect(output);
    return new WorkletSink(context, node, ring);
  }

  constructor(context, node, ring) {
    this.context = context;
    this.node = node;
    this.ring = ring;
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

  // What the socket worker needs to give sound straight to the worklet: the shared buffer, else a
  // port to post it on.
  feed() {
    if (this.ring) return { ring: this.ring };
    const channel = new MessageChannel();
    this.node.port.postMessage({ port: channel.port1 }, [channel.port1]);
    return { port: channel.port2 };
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
  constructor(context, output, { ring = false } = {}) {
    this.context = context;
    this.gain = context.createGain();
    this.gain.gain.value = 0;
    this.gain.connect(output);
    this.ring = ring ? new Ring(context, this.gain) : null;
    this.sources = new Map(); // source -> [start frame, end frame, buffer], in the order they play
    this.spare = new Map(); // length -> buffers played out, to fill again (less garbage to collect)
    this.decoded = [new Float32Array(0), new Float32Array(0)];
    this.gaps = 0; // every gap heard since the page loaded
    this.dips = 0; // and every time the schedule nearly ran dry and dipped instead
    this.clock = new ClockWatch(); // tells the machine's stalls (the audio clock held up too) from the network's
    this.stampedAt = -Infinity; // when the clock was last given a reading (context time, s)
    this.lateMs = 0; // the longest hand-over of sound from the socket worker since a reader reset it
    this.handOverMs = 0; // the hand-over of the sound being placed
    this.giveBack = () => {}; // hands a buffer of sound back to the socket worker, to be filled again
    this.flush();
  }

  get kind() { return 'scheduled'; }
  feed() { return {}; }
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
    for (const m of this.pending || []) this.giveBack(m.pcm);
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

  // Sound from the socket worker: {pcm (an array buffer of 16-bit samples, left and right in turn),
  // frames, id, at}. Each buffer goes back to the worker through `giveBack` once its sound is placed.
  push(message) {
    if (message.id !== this.accepted) {
      this.giveBack(message.pcm);
      return;
    }
    this.handOverMs = Date.now() - message.at;
    this.lateMs = Math.max(this.lateMs, this.handOverMs);
    this.stats.received += message.frames;
    if (this.startedAt < 0 && this.nextFrame === 0) {
      // Nothing plays before the clock moves; keep only the newest sound meanwhile.
      this.pending.push(message);
      let queued = this.pending.reduce((sum, m) => sum + m.frames, 0);
      while (queued - this.pending[0].frames >= this.steer.target) {
        const old = this.pending.shift();
        queued -= old.frames;
        this.giveBack(old.pcm);
      }
      if (!this.waiting) {
        this.waiting = clockMoving(this.context, 60000).then(() => {
          const queue = this.pending;
          this.pending = [];
          for (const m of queue) this.place(m);
        });
      }
      return;
    }
    this.place(message);
  }

  place({ pcm, frames }) {
    const [left, right] = this.decode(pcm, frames);
    this.giveBack(pcm);
    this.schedule(left, right);
  }

  // The two channels of the first `frames` frames in `pcm`, in arrays of this sink's own that the
  // next call fills again.
  decode(pcm, frames) {
    const samples = new Int16Array(pcm, 0, frames * 2);
    if (this.decoded[0].length < frames) this.decoded = [new Float32Array(frames), new Float32Array(frames)];
    const [left, right] = this.decoded;
    for (let i = 0, j = 0; i < frames; i++, j += 2) {
      left[i] = samples[j] / 32768;
      right[i] = samples[j + 1] / 32768;
    }
    return [left.subarray(0, frames), right.subarray(0, frames)];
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
    // The clocks are compared some 20 times a second (each reading is an object to collect).
    if (now - this.stampedAt >= 0.05) {
      this.stampedAt = now;
      const stamp = context.getOutputTimestamp();
      if (stamp.contextTime > 0) this.clock.observe(stamp.performanceTime, stamp.contextTime * 1000);
    }
    // Sound is placed on whole frames of the context's clock, so chunks join without a seam.
    let startFrame = this.nextFrame;
    const ahead = startFrame / RATE - now;
    const nearlyDry = ahead < (this.ring ? RING_NEAR_S : FADE_S + 0.002);
    if (nearlyDry && ahead > NEAR_S && this.startedAt >= 0) {
      // Nearly dry: the fade-out at the schedule's end has begun or is about to. Taking it back
      // could jump the gain (the audio thread may be inside it already); it runs its course and the
      // sound goes on from where it ends (in the ring, no sooner than it can be written safely),
      // fading back in: a 10 ms dip, not a gap, with every event of the gain in order. The margin
      // was short all the same.
      if (this.ring) startFrame = Math.max(startFrame, Math.ceil((now + RING_NEAR_S) * RATE));
      this.fadeIn(startFrame / RATE);
      this.dips++;
      this.steer.underrun({ machine: this.clock.stalledRecently(now * 1000) });
    } else if (nearlyDry) {
      // The schedule ran dry (or is fading out to): start afresh a margin ahead, fading in.
      // The gap is the page's own when the hand-over of this sound alone took longer than the
      // whole margin (the collector held the main thread): the sound that arrived meanwhile is
      // queued right behind it, so it plays again as soon as it can be placed, with that backlog
      // as its margin. Sound late from the network comes at the network's pace: it starts again a
      // target ahead.
      const nearest = Math.ceil((now + (this.ring ? RING_NEAR_S : NEAR_S)) * RATE);
      let lead = this.steer.target;
      if (this.nextFrame > 0 && this.startedAt >= 0) {
        const own = this.handOverMs * RATE / 1000 >= this.steer.target;
        this.gaps++;
        this.steer.underrun({
          machine: this.clock.stalledRecently(now * 1000), own, short: Math.max(0, nearest - this.nextFrame),
        });
        if (own) lead = 0;
      }
      startFrame = Math.max(Math.max(nearest, Math.ceil(now * RATE) + lead) + FADE_FRAMES, this.ring?.start || 0);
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
    const frames = resampledLength(left.length, this.steer.rate);
    if (this.ring) this.ring.write(left, right, startFrame, frames);
    else this.play(left, right, startFrame, frames);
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
    stats.low = this.steer.lastLow;
    stats.rate = this.steer.rate;
    stats.underruns = this.gaps;
    stats.dips = this.dips;
    stats.machineGaps = this.steer.machineGaps;
    stats.clockStalls = this.clock.stalls;
    stats.skipped = this.steer.skipped;
  }

  // One node for each batch of sound, where the ring cannot be used.
  play(left, right, startFrame, frames) {
    const { context } = this;
    this.release(context.currentTime);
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
  }

  // Forgets the sources that have played out (the audio thread renders ahead of the clock by a
  // quantum at most) and keeps their buffers to fill again. A source node lives on until a garbage
  // collection, and then the audio graph disposes of all of them in one task of the main thread:
  // what a node lets go of now (its buffer) is not disposed of then, which halves that task.
  release(now) {
    const played = now * RATE - 128;
    for (const [source, [, end, buffer]] of this.sources) {
      if (end > played) break;
      this.sources.delete(source);
      source.buffer = null;
      const spare = this.spare.get(buffer.length);
      if (!spare) this.spare.set(buffer.length, [buffer]);
      else if (spare.length < 8) spare.push(buffer);
    }
  }
}

// One buffer source that loops over two seconds of sound from `start` (a frame of the context's
// clock) on, the sound being written into it ahead of where it plays: frame f of the clock plays
// from (f - start) modulo its length. No node per batch: a node lives on until a garbage collection,
// and then the audio graph disposes of all of them at once, in one task of the page's main thread
// (50 ms and more for a few minutes of batches) that holds up the sound waiting behind it. The gain
// is at 0 wherever nothing new was written (the schedule fades out at its end), and what lies just
// past the end fades out and is silence.
const RING_FRAMES = 2 * RATE;
const RING_LEAD_FRAMES = RATE / 10; // the source starts this far ahead of the clock

class Ring {
  constructor(context, output) {
    const buffer = context.createBuffer(2, RING_FRAMES, RATE);
    this.left = buffer.getChannelData(0);
    this.right = buffer.getChannelData(1);
    this.scratch = [new Float32Array(0), new Float32Array(0)];
    this.source = context.createBufferSource();
    this.source.buffer = buffer;
    this.source.loop = true;
    this.source.connect(output);
    this.start = Math.ceil(context.currentTime * RATE) + RING_LEAD_FRAMES;
    this.source.start(this.start / RATE);
  }

  // Places `left` and `right` (resampled to `frames` frames) at frame `at` of the clock.
  write(left, right, at, frames) {
    let [outLeft, outRight] = [left, right];
    if (frames !== left.length) {
      if (this.scratch[0].length < frames) this.scratch = [new Float32Array(frames * 2), new Float32Array(frames * 2)];
      outLeft = this.scratch[0].subarray(0, frames);
      outRight = this.scratch[1].subarray(0, frames);
      resample(left, outLeft);
      resample(right, outRight);
    }
    const position = (((at - this.start) % RING_FRAMES) + RING_FRAMES) % RING_FRAMES;
    this.copy(outLeft, outRight, position);
    const end = (position + frames) % RING_FRAMES;
    this.tail(outLeft, this.left, end);
    this.tail(outRight, this.right, end);
    this.silence((end + FADE_FRAMES) % RING_FRAMES, Math.min(frames, RING_FRAMES >> 2));
  }

  // Past the end of what was written: its last frames mirrored, fading out, should the audio
  // thread get there before the next batch is written (a page held up between taking back the
  // fade-out at the end and writing what follows): a quick fade, not a cut.
  tail(written, channel, end) {
    const n = Math.min(FADE_FRAMES, written.length);
    for (let k = 0; k < FADE_FRAMES; k++) {
      const value = k < n ? written[written.length - 1 - k] : 0;
      channel[(end + k) % RING_FRAMES] = value * (1 - (k + 1) / FADE_FRAMES);
    }
  }

  copy(left, right, position) {
    const first = Math.min(left.length, RING_FRAMES - position);
    this.left.set(first === left.length ? left : left.subarray(0, first), position);
    this.right.set(first === right.length ? right : right.subarray(0, first), position);
    if (first < left.length) {
      this.left.set(left.subarray(first), 0);
      this.right.set(right.subarray(first), 0);
    }
  }

  silence(position, frames) {
    const first = Math.min(frames, RING_FRAMES - position);
    this.left.fill(0, position, position + first);
    this.right.fill(0, position, position + first);
    this.left.fill(0, 0, frames - first);
    this.right.fill(0, 0, frames - first);
  }
}

// True where sound written into a buffer after its source started is still heard (where the source
// plays the buffer's own memory, not a copy taken as it started): then the ring can be used.
async function writesAfterStartHeard() {
  try {
    const offline = new OfflineAudioContext(1, 256, RATE);
    const buffer = offline.createBuffer(1, 256, RATE);
    const source = offline.createBufferSource();
    source.buffer = buffer;
    source.connect(offline.destination);
    source.start(0);
    buffer.getChannelData(0).fill(0.5);
    const rendered = await offline.startRendering();
    return rendered.getChannelData(0)[128] === 0.5;
  } catch (_) {
    return false;
  }
}

// A chunk played `rate` times faster has this many frames (whole ones; rates are close to 1).
function resampledLength(frames, rate) {
  return rate === 1 || frames < 2 ? frames : Math.max(2, Math.round(frames / rate));
}

// Linear interpolation that keeps the first and last frames, so consecutive chunks still join. The
// last frame is taken as it is: computed, its position may round to just past the input's end.
function resample(input, output) {
  const last = output.length - 1;
  const step = (input.length - 1) / last;
  for (let j = 0; j < last; j++) {
    const position = j * step;
    const i = Math.floor(position);
    const fraction = position - i;
    output[j] = fraction === 0 ? input[i] : input[i] + (input[i + 1] - input[i]) * fraction;
  }
  output[last] = input[input.length - 1];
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
  return new ScheduledSink(context, output, { ring: await writesAfterStartHeard() });
}
