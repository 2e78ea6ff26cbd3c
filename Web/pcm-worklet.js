// Plays interleaved stereo float frames posted from the page through a small jitter buffer.
// Runs on the audio rendering thread: it allocates nothing while rendering.

const CAPACITY = 48000 * 2; // two seconds of stereo frames, as floats per channel

class PCMPlayerProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const params = options.processorOptions || {};
    this.target = params.targetFrames || 2880; // 60 ms
    this.maxFrames = params.maxFrames || 14400; // 300 ms: beyond this, catch up
    this.left = new Float32Array(CAPACITY);
    this.right = new Float32Array(CAPACITY);
    this.readIndex = 0;
    this.writeIndex = 0;
    this.buffered = 0;
    this.priming = true;
    this.underruns = 0;
    this.dropped = 0;
    this.played = 0;
    this.port.onmessage = (event) => this.push(event.data);
    this.lastReport = 0;
  }

  push(interleaved) {
    const frames = interleaved.length >> 1;
    for (let i = 0; i < frames; i++) {
      this.left[this.writeIndex] = interleaved[2 * i];
      this.right[this.writeIndex] = interleaved[2 * i + 1];
      this.writeIndex = (this.writeIndex + 1) % CAPACITY;
    }
    this.buffered += frames;
    if (this.buffered > this.maxFrames) {
      // Too far behind live: skip ahead to the target delay.
      const skip = this.buffered - this.target;
      this.readIndex = (this.readIndex + skip) % CAPACITY;
      this.buffered -= skip;
      this.dropped += skip;
    }
    if (this.buffered > CAPACITY) this.buffered = CAPACITY;
  }

  process(inputs, outputs) {
    const out = outputs[0];
    const l = out[0];
    const r = out[1] || out[0];
    const n = l.length;
    if (this.priming && this.buffered >= this.target) this.priming = false;
    if (this.priming || this.buffered < n) {
      l.fill(0);
      r.fill(0);
      if (!this.priming) {
        this.priming = true;
        this.underruns++;
      }
    } else {
      for (let i = 0; i < n; i++) {
        l[i] = this.left[this.readIndex];
        r[i] = this.right[this.readIndex];
        this.readIndex = (this.readIndex + 1) % CAPACITY;
      }
      this.buffered -= n;
      this.played += n;
    }
    if (currentTime - this.lastReport >= 0.5) {
      this.lastReport = currentTime;
      this.port.postMessage({ buffered: this.buffered, underruns: this.underruns, dropped: this.dropped,
                              played: this.played });
    }
    return true;
  }
}

registerProcessor('loftsound-pcm-player', PCMPlayerProcessor);
