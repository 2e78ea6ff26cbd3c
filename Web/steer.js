// Keeps a jitter buffer as short as delivery allows. The buffer's lowest level over each second is
// its real margin against running dry: the target is that margin. After a gap the target grows;
// while delivery stays steady it shrinks again, within bounds. A margin well above the target is
// cut at once (a short crossfaded skip); a small excess is played a fraction of a percent faster.
// Used by the audio worklet and by the page's own scheduler; all figures are in frames.

export const RATE = 48000;
export const FADE_FRAMES = 240; // 5 ms: every gap, restart and skip is faded this long

const ms = (value) => Math.round(value * RATE / 1000);

export class BufferSteer {
  constructor({ minMs = 10, startMs = 20, maxMs = 400 } = {}) {
    this.min = ms(minMs);
    this.max = ms(maxMs);
    this.target = Math.max(this.min, ms(startMs));
    this.rate = 1;
    this.gaps = 0;
    this.skipped = 0;
    this.reset();
  }

  reset() {
    this.low = Infinity;
    this.elapsed = 0;
    this.steady = 0;
  }

  // A gap: the buffer ran dry. Aim higher, and start judging steadiness afresh.
  underrun() {
    this.gaps++;
    this.target = Math.min(this.max, Math.round(this.target * 1.5) + ms(10));
    this.rate = 1;
    this.reset();
  }

  // Called as the buffer plays with its level and the frames played since the last call. Returns
  // the frames to skip now (0 mostly); `rate` holds the playback rate to use until the next call.
  observe(level, frames) {
    this.low = Math.min(this.low, level);
    this.elapsed += frames;
    if (this.elapsed < RATE) return 0;
    const excess = this.low - this.target;
    this.steady += this.elapsed;
    this.low = Infinity;
    this.elapsed = 0;
    if (this.steady >= 4 * RATE && this.target > this.min) {
      this.target = Math.max(this.min, Math.round(this.target * 0.85));
      this.steady = 0;
    }
    if (excess > Math.max(ms(25), this.target >> 1)) {
      this.rate = 1;
      const skip = excess - (this.target >> 2);
      this.skipped += skip;
      return skip;
    }
    // Up to 0.5 % faster: 5 ms less delay per second, below what an ear notices.
    this.rate = excess > ms(2) ? 1 + Math.min(0.005, excess / RATE) : 1;
    return 0;
  }
}
