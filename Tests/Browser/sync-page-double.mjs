// A Broadcast page (Web/sync-player.js) in node, with an audio context of the test's making: the
// test moves its time, and every buffer the page schedules is kept with the computer time it is
// heard at.

import { SyncPlayer } from '../../Web/sync-player.js';

// `lagMs(seconds)`: how far the output timestamps put the page's clock ahead of the context's at
// context time `seconds` (0 by default: the two agree). The page's clock is also the computer's,
// and performance.now() follows the context's time while `runUntil` runs, `renderLagMs(seconds)`
// ahead of it (0 by default: what is rendered is heard at once; an underrun moves it, and the
// timestamps with it).
export function scheduledPage({ lagMs = () => 0, renderLagMs = () => 0 } = {}) {
  const player = new SyncPlayer();
  const scheduled = [];
  const context = {
    currentTime: 100.3,
    getOutputTimestamp() {
      return { contextTime: this.currentTime, performanceTime: this.currentTime * 1000 + lagMs(this.currentTime) };
    },
    createBuffer: (channels, length) => {
      const data = [new Float32Array(length), new Float32Array(length)];
      return { length, data, copyToChannel: (samples, channel) => data[channel].set(samples) };
    },
    createBufferSource: () => ({
      connect() {},
      start(at) { scheduled.push({ heardMs: at * 1000, left: this.buffer.data[0] }); },
    }),
  };
  player.context = context;
  const gain = { value: 0, opened: null };
  gain.setValueAtTime = () => {};
  gain.linearRampToValueAtTime = (value, at) => { gain.opened = { value, at }; };
  player.output = { gain };
  player.clock.add(0, 0, 0, 0); // answered probes are counted by `probes`
  // Runs `work` with performance.now() on the context's time, as the page sees it.
  const onTime = (work) => {
    const now = performance.now;
    performance.now = () => context.currentTime * 1000 + renderLagMs(context.currentTime);
    try {
      work();
    } finally {
      performance.now = now;
    }
  };
  const runUntil = (seconds) => onTime(() => {
    while (context.currentTime < seconds) {
      context.currentTime += 0.01;
      player.pump();
    }
  });
  // `count` clock probes answered at once, the computer's clock the page's.
  const probes = (count) => {
    const at = context.currentTime * 1000;
    const now = performance.now;
    performance.now = () => at;
    try {
      for (let i = 0; i < count; i++) player.onText({ type: 'syncAck', t0: at, t1: at, t2: at });
    } finally {
      performance.now = now;
    }
  };
  return { player, scheduled, runUntil, onTime, gain, probes };
}
