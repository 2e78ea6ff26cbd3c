// Keeps a jitter buffer as short as delivery allows. The buffer's lowest level over each second is
// its real margin against running dry: the target is that margin. After a gap the target grows;
// it is held a second, then comes down within seconds while delivery stays steady (not in a second
// in which the buffer dipped below half its target: that margin is in use), to a floor: the least
// margin, or the margin delivery has shown it needs (a gap that came back soon after a raise). That
// floor is kept while the buffer still dips deep into its margin; once delivery has been steady
// for a while (no gap, no deep dip) it is let go and the target comes down as after any raise, so
// one unlucky pair of gaps (a late burst shortly before a stall upstream) costs latency for half a
// minute at most, not for minutes. A gap the player's own thread caused (held up past the whole
// margin, by its garbage collector mostly) raises the target by as much as it was short; such
// hold-ups come back, about as long, some 20 s apart: a second one within OWN_RECUR_S makes the
// margin that would have covered either the floor, kept until the next one was due (their spacing)
// and a few seconds more after it was last in use; none came, they stopped, and the target comes
// down within seconds as after any raise. A gap the machine caused (its audio clock stood still
// too: no buffer helps there) raises nothing. A margin well above the target is cut at once (a
// short crossfaded skip); a small excess is played a fraction of a percent faster, and (where
// `slower` is asked for) a small shortfall as much slower.
// Used by the audio worklet and by the page's own scheduler; all figures are in frames.

export const RATE = 48000;
export const FADE_FRAMES = 240; // 5 ms: every gap, restart and skip is faded this long

const STALL_S = 2; // gaps this close together belong to one stall
const HOLD_S = 1; // a raised target is held this long before it comes down
// Then each steady second keeps this share of its height above the floor: a raise of 15-20 ms (a
// short dip's) is gone in 4-5 s; it is latency heard all the while, and a real need shows itself
// again soon (a gap within RECUR_S learns the floor).
const DECAY = 0.5;
const RECUR_S = 15; // a gap this soon (in steady seconds) after the one before shows a real need
const FORGET_S = 10; // a learned floor is kept this long after the last gap or the last second in
// which the buffer fell below half its target, then let go
const OWN_RECUR_S = 45; // the player's own hold-ups this far apart (in steady seconds) recur
const OWN_GRACE_S = 5; // a floor they taught is kept this long past their spacing
const SLOWEST = 0.995; // the slowest play, building a margin 5 ms a second
const CLOCK_STALL_MS = 50; // the audio clock losing this much against the wall clock: the machine stalled
const CLOCK_BLAME_MS = 1000; // and a gap this soon after it (on the audio clock) is the machine's

const ms = (value) => Math.round(value * RATE / 1000);

export class BufferSteer {
  constructor({ minMs = 10, startMs = 20, maxMs = 400, slower = false } = {}) {
    this.min = ms(minMs);
    this.slowest = slower ? SLOWEST : 1;
    this.max = ms(maxMs);
    this.floor = this.min;
    this.target = Math.max(this.min, ms(startMs));
    this.rate = 1;
    this.gaps = 0;
    this.machineGaps = 0;
    this.skipped = 0;
    this.sinceGap = Infinity; // steady seconds since the last gap
    this.sinceOwnGap = Infinity; // and since the last one the player's own thread caused
    this.ownRaised = 0; // the target that one raised
    this.building = false; // since a gap, until the margin reaches the target: it may play slower
    this.lastLow = 0; // the buffer's lowest level over the last whole second observed
    this.sinceForget = 0;
    this.keepFloorS = FORGET_S;
    this.reset();
  }

  reset() {
    this.low = Infinity;
    this.elapsed = 0;
  }

  // A gap: the buffer ran dry. Aim higher, unless the machine itself stalled (`machine`). `own`: the
  // player's own thread was held up longer than the whole margin; `short` frames more would have
  // covered it.
  underrun({ machine = false, own = false, short = 0 } = {}) {
    this.gaps++;
    this.rate = 1;
    this.reset();
    if (machine) {
      this.machineGaps++;
      return;
    }
    this.sinceForget = 0;
    this.building = true;
    let raised = Math.min(this.max, Math.round(this.target * 1.5) + ms(10));
    if (own) {
      raised = Math.min(this.max, Math.max(raised, this.target + short));
      if (this.sinceOwnGap < OWN_RECUR_S) {
        // Either of the two may be the longer: the floor covers both.
        this.floor = Math.max(this.floor, raised, this.ownRaised);
        this.keepFloorS = Math.max(FORGET_S, this.sinceOwnGap + OWN_GRACE_S);
      }
      this.ownRaised = raised;
      this.sinceOwnGap = 0;
    } else if (this.sinceGap > STALL_S && this.sinceGap < RECUR_S) {
      // Gaps closer together belong to one stall and raise the target alone. One soon after the
      // target came down shows that margin is short.
      this.floor = Math.max(this.floor, raised);
    }
    this.target = Math.max(raised, this.floor);
    this.sinceGap = 0;
  }

  // Called as the buffer plays with its level and the frames played since the last call. Returns
  // the frames to skip now (0 mostly); `rate` holds the playback rate to use until the next call.
  observe(level, frames) {
    this.low = Math.min(this.low, level);
    this.elapsed += frames;
    if (this.elapsed < RATE) return 0;
    const seconds = this.elapsed / RATE;
    const low = this.low;
    const excess = low - this.target;
    this.lastLow = low;
    this.reset();
    this.sinceGap += seconds;
    this.sinceOwnGap += seconds;
    if (this.floor > this.min) {
      this.sinceForget = low < this.target >> 1 ? 0 : this.sinceForget + seconds;
      if (this.sinceForget >= this.keepFloorS) {
        this.floor = this.min;
        this.keepFloorS = FORGET_S;
      }
    }
    if (this.sinceGap > HOLD_S && this.target > this.floor && low >= this.target >> 1) {
      const decayed = this.floor + Math.floor((this.target - this.floor) * DECAY);
      this.target = Math.max(this.floor, Math.min(decayed, this.target - ms(1)));
    }
    if (excess >= 0) this.building = false;
    if (excess > Math.max(ms(25), this.target >> 1)) {
      this.rate = 1;
      const skip = excess - (this.target >> 2);
      this.skipped += skip;
      return skip;
    }
    // Up to 0.5 % faster or slower: 5 ms less or more delay per second, below what an ear notices.
    // Slower builds the margin back where the buffer dipped below its target (the page's scheduler
    // has no other way to grow its buffer short of a gap); the worklet, whose margin is its latency,
    // plays slower only to reach a target raised by a gap (it plays again after a gap before that).
    const rate = Math.abs(excess) > ms(2) ? 1 + Math.min(0.005, excess / RATE) : 1;
    this.rate = Math.max(this.building ? SLOWEST : this.slowest, rate);
    return 0;
  }
}

// Tells a stall of the whole machine from a late network: fed the wall clock and the audio clock
// (both in ms) as sound plays, it notes when the audio clock fell behind, which no network delay
// can cause. The lag between the two wobbles with the device's render bursts and drifts a little;
// its recent least value is the reference.
export class ClockWatch {
  constructor() {
    this.base = Infinity;
    this.lastAudio = -Infinity;
    this.stalledAt = -Infinity;
    this.stalls = 0;
  }

  observe(wallMs, audioMs) {
    const lag = wallMs - audioMs;
    // The reference may creep up by 1 ms a second of sound (clock drift), and drops at once.
    const crept = this.base + Math.max(0, audioMs - this.lastAudio) / 1000;
    this.lastAudio = audioMs;
    if (lag - this.base > CLOCK_STALL_MS) {
      this.stalledAt = audioMs;
      this.stalls++;
      this.base = lag;
    } else {
      this.base = Math.min(lag, crept);
    }
  }

  // True when the machine stalled just before `audioMs`.
  stalledRecently(audioMs) {
    return audioMs - this.stalledAt < CLOCK_BLAME_MS;
  }
}
