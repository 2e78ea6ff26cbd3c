// What a low-data page receives and plays, from its own WebRTC statistics: shared by the low-data
// path test and the rate benchmark.

// Samples the page's inbound audio and video figures every 50 ms for `seconds`; one entry each.
export function collect(page, seconds) {
  return page.evaluate(async (durationMs) => {
    const samples = [];
    const end = performance.now() + durationMs;
    for (;;) {
      const pc = window.loftsoundLowData?.pc;
      const sample = { t: performance.now() / 1000, audio: null, video: null };
      if (pc) {
        (await pc.getStats()).forEach((report) => {
          if (report.type !== 'inbound-rtp') return;
          if (report.kind === 'audio') sample.audio = report;
          if (report.kind === 'video') sample.video = report;
        });
      }
      samples.push(JSON.parse(JSON.stringify(sample)));
      if (performance.now() >= end) return samples;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }, seconds * 1000);
}

// Over the samples: the share of samples concealed, the level (from totalAudioEnergy, the sum of
// the squared levels, each from 0 to 1, times their duration; Chromium's level is the largest
// sample of each 10 ms), the loudest half-second window's level, the longest stretch the page
// filled with concealment (s), and the packets lost.
export function soundFigures(samples) {
  const audio = samples.filter((s) => s.audio);
  const first = audio[0].audio;
  const last = audio.at(-1).audio;
  const delta = (key) => (last[key] || 0) - (first[key] || 0);
  let loudest = 0;
  let longestGap = 0;
  let gap = 0;
  for (let i = 1; i < audio.length; i++) {
    const a = audio[i - 1].audio;
    const b = audio[i].audio;
    const concealed = b.concealedSamples - a.concealedSamples;
    const received = b.totalSamplesReceived - a.totalSamplesReceived;
    // A poll whose new samples were all concealment extends the current gap.
    if (received > 0 && concealed >= received * 0.95) gap += audio[i].t - audio[i - 1].t;
    else gap = 0;
    longestGap = Math.max(longestGap, gap);
  }
  for (let i = 0, j = 0; i < audio.length; i++) {
    while (j < audio.length && audio[j].t - audio[i].t < 0.5) j++;
    if (j >= audio.length) break;
    const energy = audio[j].audio.totalAudioEnergy - audio[i].audio.totalAudioEnergy;
    const duration = audio[j].audio.totalSamplesDuration - audio[i].audio.totalSamplesDuration;
    if (duration > 0) loudest = Math.max(loudest, Math.sqrt(energy / duration));
  }
  return {
    seconds: audio.at(-1).t - audio[0].t,
    concealed: delta('concealedSamples') / Math.max(delta('totalSamplesReceived'), 1),
    concealmentEvents: delta('concealmentEvents'),
    level: Math.sqrt(delta('totalAudioEnergy') / Math.max(delta('totalSamplesDuration'), 1e-9)),
    loudestWindow: loudest,
    longestGap,
    packetsLost: delta('packetsLost'),
    packetsReceived: delta('packetsReceived'),
    packetsDiscarded: delta('packetsDiscarded'),
    jitterBufferMs: 1000 * delta('jitterBufferDelay') / Math.max(delta('jitterBufferEmittedCount'), 1),
  };
}

// The video the page received: bit rate per second of the samples (b/s, each at its time from the
// first sample), when the first picture was decoded, frames per second and
// freezes (Chromium counts a freeze when a frame comes late by more than the larger of 150 ms and
// three times the average frame interval; the longest freeze is what matters here).
export function videoFigures(samples) {
  const video = samples.filter((s) => s.video);
  const shown = samples.find((s) => s.video?.framesDecoded > 0);
  const firstPictureAt = shown ? shown.t - samples[0].t : null;
  if (video.length < 2) return { rates: [], framesPerSecond: 0, freezes: 0, freezeSeconds: 0, firstPictureAt };
  const rates = [];
  for (let i = 0, j = 0; i < video.length; i++) {
    while (j < video.length && video[j].t - video[i].t < 1) j++;
    if (j >= video.length) break;
    rates.push({ t: video[i].t - samples[0].t,
      bitsPerSecond: 8 * (video[j].video.bytesReceived - video[i].video.bytesReceived) / (video[j].t - video[i].t) });
  }
  const first = video[0].video;
  const last = video.at(-1).video;
  return {
    rates,
    firstPictureAt,
    framesPerSecond: (last.framesDecoded - first.framesDecoded) / (video.at(-1).t - video[0].t),
    freezes: (last.freezeCount || 0) - (first.freezeCount || 0),
    freezeSeconds: (last.totalFreezesDuration || 0) - (first.totalFreezesDuration || 0),
  };
}
