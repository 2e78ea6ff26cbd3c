// The compressed stream ("/stream.aac", ADTS) in an <audio> element. Where the browser has Media
// Source Extensions for AAC the page reads the stream itself and hands every piece to the element
// as it arrives: it starts quickly, sees at once when the stream stops, and can jump to the live
// edge. Elsewhere the element loads the address directly.

const SILENT_MS = 1500;

export const canFeedAAC = () => typeof MediaSource !== 'undefined' && MediaSource.isTypeSupported('audio/aac');

export class AACFeed {
  // `onLost(why)` is called once, with 'silent' (no data for a while) or 'closed'.
  constructor(audio, onLost) {
    this.audio = audio;
    this.onLost = onLost;
    this.abort = new AbortController();
    this.queue = [];
    this.lastDataAt = this.lastCheck = performance.now();
    this.watchdog = setInterval(() => {
      const now = performance.now();
      const late = now - this.lastCheck > 750; // the page itself was held up: data may be queued
      this.lastCheck = now;
      if (!late && now - this.lastDataAt > SILENT_MS) this.fail('silent');
    }, 250);
  }

  async open(url) {
    const source = new MediaSource();
    this.objectURL = URL.createObjectURL(source);
    this.audio.src = this.objectURL;
    await new Promise((resolve) => source.addEventListener('sourceopen', resolve, { once: true }));
    if (this.closed) return;
    this.buffer = source.addSourceBuffer('audio/aac');
    this.buffer.mode = 'sequence';
    this.buffer.addEventListener('updateend', () => this.append());
    this.audio.play().catch(() => {});
    try {
      const response = await fetch(url, { cache: 'no-store', credentials: 'same-origin', signal: this.abort.signal });
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      const reader = response.body.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        this.lastDataAt = performance.now();
        this.queue.push(value);
        this.append();
      }
      this.fail('closed');
    } catch (_) {
      this.fail('closed');
    }
  }

  append() {
    const buffer = this.buffer;
    if (this.closed || !buffer || buffer.updating || this.queue.length === 0) return;
    const ranges = buffer.buffered;
    if (ranges.length && this.audio.currentTime - ranges.start(0) > 30) {
      buffer.remove(0, this.audio.currentTime - 10); // keep memory flat
      return;
    }
    const total = this.queue.reduce((sum, part) => sum + part.byteLength, 0);
    const joined = new Uint8Array(total);
    let at = 0;
    for (const part of this.queue) {
      joined.set(part, at);
      at += part.byteLength;
    }
    this.queue = [];
    try {
      buffer.appendBuffer(joined);
    } catch (_) {
      this.fail('closed');
    }
  }

  // Jumps to `seconds` before the newest sound received.
  catchUp(seconds) {
    const ranges = this.audio.buffered;
    if (ranges.length) this.audio.currentTime = Math.max(this.audio.currentTime, ranges.end(ranges.length - 1) - seconds);
  }

  fail(why) {
    if (this.closed) return;
    this.close();
    this.onLost(why);
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    clearInterval(this.watchdog);
    this.abort.abort();
    if (this.objectURL) URL.revokeObjectURL(this.objectURL);
  }
}
