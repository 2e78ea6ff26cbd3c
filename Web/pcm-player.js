// Live PCM over a WebSocket: 48 kHz stereo 16-bit frames, each behind an 8-byte header.
// Plays through an AudioWorklet jitter buffer where the page is a secure context, and through
// scheduled AudioBuffers where it is not (plain HTTP on a LAN address has no AudioWorklet).

export const SAMPLE_RATE = 48000;
const HEADER_BYTES = 8;
const TARGET_MS = 60;
const MAX_MS = 300;

function toFloatStereo(bytes) {
  const samples = new Int16Array(bytes.buffer, bytes.byteOffset, bytes.byteLength >> 1);
  const out = new Float32Array(samples.length & ~1);
  for (let i = 0; i < out.length; i++) out[i] = samples[i] / 32768;
  return out;
}

class WorkletSink {
  static async create(context, output) {
    await context.audioWorklet.addModule('pcm-worklet.js');
    const node = new AudioWorkletNode(context, 'loftsound-pcm-player', {
      numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2],
      processorOptions: { targetFrames: SAMPLE_RATE * TARGET_MS / 1000, maxFrames: SAMPLE_RATE * MAX_MS / 1000 },
    });
    node.connect(output);
    return new WorkletSink(node);
  }

  constructor(node) {
    this.node = node;
    this.stats = { buffered: 0, underruns: 0, dropped: 0, played: 0 };
    node.port.onmessage = (event) => { this.stats = event.data; };
  }

  get kind() { return 'worklet'; }
  push(interleaved) { this.node.port.postMessage(interleaved, [interleaved.buffer]); }
  close() { this.node.disconnect(); }
}

class ScheduledSink {
  constructor(context, output) {
    this.context = context;
    this.output = output;
    this.nextTime = 0;
    this.stats = { buffered: 0, underruns: 0, dropped: 0, played: 0 };
    this.sources = new Set();
  }

  get kind() { return 'scheduled'; }

  push(interleaved) {
    const frames = interleaved.length >> 1;
    if (frames === 0) return;
    const now = this.context.currentTime;
    const ahead = this.nextTime - now;
    if (ahead < 0.005) {
      if (this.nextTime > 0) this.stats.underruns++;
      this.nextTime = now + TARGET_MS / 1000;
    } else if (ahead > MAX_MS / 1000) {
      this.stats.dropped += frames; // too far behind live: let the schedule drain
      return;
    }
    const buffer = this.context.createBuffer(2, frames, SAMPLE_RATE);
    const left = buffer.getChannelData(0);
    const right = buffer.getChannelData(1);
    for (let i = 0; i < frames; i++) {
      left[i] = interleaved[2 * i];
      right[i] = interleaved[2 * i + 1];
    }
    const source = this.context.createBufferSource();
    source.buffer = buffer;
    source.connect(this.output);
    source.start(this.nextTime);
    source.onended = () => this.sources.delete(source);
    this.sources.add(source);
    this.nextTime += frames / SAMPLE_RATE;
    this.stats.played += frames;
    this.stats.buffered = Math.round((this.nextTime - now) * SAMPLE_RATE);
  }

  close() {
    for (const source of this.sources) {
      try { source.stop(); } catch (_) { /* already ended */ }
    }
    this.sources.clear();
  }
}

export async function createSink(context, output) {
  if (window.isSecureContext && context.audioWorklet) {
    try {
      return await WorkletSink.create(context, output);
    } catch (error) {
      console.warn('AudioWorklet unavailable, scheduling buffers instead', error);
    }
  }
  return new ScheduledSink(context, output);
}

// Splits one binary WebSocket message into its PCM payload, as floats.
export function decodePCMFrame(data) {
  const bytes = new Uint8Array(data);
  if (bytes.byteLength <= HEADER_BYTES) return null;
  // Copy so the samples are aligned for Int16Array.
  return toFloatStereo(bytes.slice(HEADER_BYTES));
}
