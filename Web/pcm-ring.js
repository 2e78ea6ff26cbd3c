// Sound shared by the socket worker and the audio worklet where the page is cross-origin isolated:
// the worker writes each chunk straight into the worklet's buffer and moves a shared count on.
// Nothing is posted for a chunk, so the audio thread has no message to take and no object to
// collect: each message it took was an event for its collectors, whose pauses on that thread (a
// memory-reducing collection and its sweeps, 40-60 ms in all) held up the sound.
//
// The buffer holds RING_FRAMES frames a channel, left then right; frame f (counted from the first
// ever written) is at f % RING_FRAMES. The control words: the frames written so far (modulo 2^32),
// the connection they came on, and when the last were written (Date.now() modulo 2^31).

export const RING_FRAMES = 48000 * 4;
const WRITTEN = 0;
const ID = 1;
const AT = 2;
const NOW_MOD = 2 ** 31;

export function createRing() {
  return { control: new SharedArrayBuffer(3 * 4), samples: new SharedArrayBuffer(RING_FRAMES * 2 * 4) };
}

const channels = ({ samples }) => [new Float32Array(samples, 0, RING_FRAMES),
  new Float32Array(samples, RING_FRAMES * 4, RING_FRAMES)];

// Interleaved 16-bit stereo samples into `left` and `right` from frame `at` on, going round at
// their end.
export function decodeStereo(samples, left, right, at = 0) {
  for (let j = 0; j < samples.length; j += 2) {
    left[at] = samples[j] / 32768;
    right[at] = samples[j + 1] / 32768;
    if (++at === left.length) at = 0;
  }
}

// The socket worker's side.
export class RingWriter {
  constructor(ring) {
    this.control = new Int32Array(ring.control);
    [this.left, this.right] = channels(ring);
    this.written = Atomics.load(this.control, WRITTEN) >>> 0;
  }

  // Interleaved 16-bit stereo samples of connection `id`.
  write(samples, id) {
    decodeStereo(samples, this.left, this.right, this.written % RING_FRAMES);
    this.written += samples.length >> 1;
    Atomics.store(this.control, ID, id);
    Atomics.store(this.control, AT, Date.now() % NOW_MOD);
    Atomics.store(this.control, WRITTEN, this.written % 2 ** 32 | 0); // last: the frames are in place
  }
}

// The worklet's side: what was written since the last look, taken without making an object.
export class RingReader {
  constructor(ring) {
    this.control = new Int32Array(ring.control);
    [this.left, this.right] = channels(ring);
    this.seen = Atomics.load(this.control, WRITTEN);
    this.id = -1; // the connection of the frames taken last
    this.lateMs = 0; // and how long ago they were written
  }

  // The frames written since the last call (0: nothing new).
  take() {
    const written = Atomics.load(this.control, WRITTEN);
    const frames = (written - this.seen) >>> 0;
    if (frames === 0) return 0;
    this.seen = written;
    this.id = Atomics.load(this.control, ID);
    this.lateMs = (Date.now() % NOW_MOD - Atomics.load(this.control, AT) + NOW_MOD) % NOW_MOD;
    return frames;
  }
}
