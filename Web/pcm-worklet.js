// Plays planar stereo frames through a steered jitter buffer (steer.js) on the audio rendering
// thread. Sound is written into its buffer by the socket worker where the page is cross-origin
// isolated (pcm-ring.js), else it arrives in messages on the node's port or on a port handed over
// by the worker. Every start, gap and skip is faded; it allocates nothing while rendering.

import { BufferSteer, ClockWatch, FADE_FRAMES } from './steer.js';
import { RING_FRAMES, RingReader } from './pcm-ring.js';

const CAPACITY = RING_FRAMES; // four seconds per channel, shared with the worker or not
const STEP = 1 / FADE_FRAMES;

class PCMPlayerProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const { steer, ring } = options.processorOptions || {};
    this.steerOptions = steer || {};
    this.ring = ring ? new RingReader(ring) : null;
    this.left = this.ring ? this.ring.left : new Float32Array(CAPACITY);
    this.right = this.ring ? this.ring.right : new Float32Array(CAPACITY);
    this.played = 0;
    this.received = 0;
    this.underruns = 0; // every gap heard since the page loaded
    this.write = 0; // frames written, ever (the ring index is this modulo CAPACITY)
    this.read = 0; // fractional read position, in the same count
    this.gain = 0;
    this.accepted = -1; // the connection whose sound is played; sound of others is late, and dropped
    this.clock = new ClockWatch(); // tells the machine's stalls (this thread held up too) from the network's
    this.flush(0);
    this.port.onmessage = (event) => this.receive(event.data);
    this.lastReport = 0;
    this.lateMs = 0; // the longest hand-over of sound from the socket worker since the last report
  }

  // Forgets the sound written before `upTo` and starts over as on a first start.
  flush(upTo) {
    this.steer = new BufferSteer(this.steerOptions);
    this.read = Math.max(this.read, upTo);
    this.playing = false;
    this.skipFrom = -1;
    this.crossfade = 0;
    this.startedAt = -1;
    this.flushing = false;
    this.resumeAt = -1; // the level at which sound plays again after a gap; a first start waits for the target
  }

  // Fades out, then forgets what was written so far.
  flushWritten() {
    this.flushTo = this.write;
    if (this.gain > 0) this.flushing = true;
    else this.flush(this.flushTo);
  }

  receive(message) {
    if (message.port) message.port.onmessage = (event) => this.receive(event.data);
    if (message.type === 'flush') {
      this.take();
      this.flushWritten();
    }
    if (message.type === 'accept') this.accepted = message.id;
    if (message.type !== 'pcm' || message.id !== this.accepted) return;
    const { left, right } = message;
    this.lateMs = Math.max(this.lateMs, Date.now() - message.at);
    let n = left.length;
    if (this.write + n - this.read > CAPACITY - 1) n = 0; // far behind: the steering catches up
    for (let i = 0; i < n; i++) {
      const at = (this.write + i) % CAPACITY;
      this.left[at] = left[i];
      this.right[at] = right[i];
    }
    this.write += n;
    this.received += left.length;
  }

  // The frames the worker wrote into the shared buffer since the last look. They stand where they
  // were written, so the count moves on whatever they are: those of a connection no longer played
  // are let go as a flush is; where the buffer went round while nothing played (4 s), the older half
  // is given up and the steering skips the rest.
  take() {
    const ring = this.ring;
    const frames = ring ? ring.take() : 0;
    if (frames === 0) return;
    this.write += frames;
    this.received += frames;
    this.lateMs = Math.max(this.lateMs, ring.lateMs);
    if (ring.id !== this.accepted) this.flushWritten();
    else if (this.write - this.read > CAPACITY * 7 / 8) this.read = this.write - CAPACITY / 2;
  }

  sample(channel, position) {
    const whole = Math.floor(position);
    const fraction = position - whole;
    const a = channel[whole % CAPACITY];
    return fraction === 0 ? a : a + (channel[(whole + 1) % CAPACITY] - a) * fraction;
  }

  process(inputs, outputs) {
    const out = outputs[0];
    const l = out[0];
    const r = out[1] || out[0];
    const n = l.length;
    const steer = this.steer;
    this.clock.observe(Date.now(), currentTime * 1000);
    this.take();
    let level = this.write - this.read;
    if (!this.playing && level >= (this.resumeAt >= 0 ? this.resumeAt : steer.target + FADE_FRAMES * 2)) {
      this.playing = true; // fades in from silence
      if (this.startedAt < 0) {
        this.startedAt = currentTime;
        this.port.postMessage({ type: 'started', at: currentTime });
      }
    }
    const rate = steer.rate;
    for (let i = 0; i < n; i++) {
      level = this.write - this.read;
      // Fade out while the sound left would only just cover the fade, so a gap starts silently.
      const target = this.playing && !this.flushing && level > FADE_FRAMES + 2 ? 1 : 0;
      this.gain += target > this.gain ? STEP : target < this.gain ? -STEP : 0;
      if (this.gain <= 0) {
        this.gain = 0;
        if (this.flushing) this.flush(this.flushTo);
        else if (this.playing) {
          // After a gap, sound plays again as soon as there is enough to fade in and out: late
          // sound mostly comes all at once, so the silence lasts only as long as the sound was late
          // (and the margin grows by that much). Waiting for the raised target as well would add
          // its whole height to every gap; the steering builds the rest of it by playing slower.
          this.playing = false;
          this.underruns++;
          this.resumeAt = FADE_FRAMES * 2 + n;
          steer.underrun({ machine: this.clock.stalledRecently(currentTime * 1000) });
        }
        l[i] = r[i] = 0;
        continue;
      }
      let left = this.sample(this.left, this.read);
      let right = this.sample(this.right, this.read);
      if (this.crossfade > 0) {
        const w = this.crossfade * STEP;
        left = left * (1 - w) + this.sample(this.left, this.skipFrom) * w;
        right = right * (1 - w) + this.sample(this.right, this.skipFrom) * w;
        this.skipFrom += rate;
        this.crossfade--;
      }
      l[i] = left * this.gain;
      r[i] = right * this.gain;
      this.read = Math.min(this.read + rate, this.write);
    }
    if (this.playing) {
      const skip = steer.observe(this.write - this.read, n);
      if (skip > 0 && this.write - this.read - skip > FADE_FRAMES * 2) {
        this.skipFrom = this.read;
        this.crossfade = FADE_FRAMES;
        this.read += skip;
      }
      this.played += n;
    }
    if (currentTime - this.lastReport >= 0.25) {
      this.lastReport = currentTime;
      this.port.postMessage({
        type: 'stats', buffered: Math.round(this.write - this.read), target: steer.target, low: steer.lastLow,
        rate: steer.rate,
        underruns: this.underruns, machineGaps: steer.machineGaps, clockStalls: this.clock.stalls,
        skipped: steer.skipped, played: this.played, received: this.received, lateMs: this.lateMs,
      });
      this.lateMs = 0;
    }
    return true;
  }
}

registerProcessor('loftsound-pcm-player', PCMPlayerProcessor);
