// Collects the microphone's first channel into 20 ms blocks of 16-bit mono and posts them to the page.

const BLOCK = 960; // 20 ms at 48 kHz

class MicCaptureProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.block = new Int16Array(BLOCK);
    this.filled = 0;
  }

  process(inputs) {
    const input = inputs[0];
    if (!input || input.length === 0) return true;
    const samples = input[0];
    for (let i = 0; i < samples.length; i++) {
      const s = Math.max(-1, Math.min(1, samples[i] || 0));
      this.block[this.filled++] = s < 0 ? s * 32768 : s * 32767;
      if (this.filled === BLOCK) {
        this.port.postMessage(this.block.buffer, [this.block.buffer]);
        this.block = new Int16Array(BLOCK);
        this.filled = 0;
      }
    }
    return true;
  }
}

registerProcessor('loftsound-mic-capture', MicCaptureProcessor);
