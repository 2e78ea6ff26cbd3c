// Sends this device's microphone to the computer on "/ws-mic": 16-bit mono at 48 kHz, 20 ms per
// binary frame. Browsers capture only on secure pages, so on plain HTTP the page says so instead.

export async function micAvailability() {
  if (window.isSecureContext && navigator.mediaDevices && navigator.mediaDevices.getUserMedia) return { ok: true };
  const result = { ok: false, reason: 'Browsers allow the microphone only on a secure (HTTPS) page.' };
  try {
    const health = await (await fetch('/health')).json();
    if (health.tls) {
      const port = health.httpsPort === 443 ? '' : `:${health.httpsPort}`;
      result.secureURL = `https://${location.hostname}${port}/`;
    }
  } catch (_) { /* no link then */ }
  return result;
}

// What a failed start means to the listener, and what to do about it.
export function micErrorText(error) {
  if (error && (error.name === 'NotAllowedError' || error.name === 'SecurityError')) {
    return 'The microphone is blocked for this page. Allow it in the site settings (the icon beside the ' +
      'address), then tick the box again.';
  }
  if (error && error.name === 'NotFoundError') return 'This device has no microphone the browser can use.';
  if (error && error.name === 'NotReadableError') return 'Another app is using the microphone. Close it and try again.';
  return `The microphone could not start (${error?.message || 'unknown error'}).`;
}

export class MicUplink {
  constructor(context, url, report) {
    this.context = context;
    this.url = url;
    this.report = report;
    this.retryMs = 500;
    this.running = false;
  }

  async start() {
    this.running = true;
    this.stream = await navigator.mediaDevices.getUserMedia({
      audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, sampleRate: 48000 },
    });
    await this.context.audioWorklet.addModule('mic-worklet.js');
    this.source = this.context.createMediaStreamSource(this.stream);
    this.node = new AudioWorkletNode(this.context, 'loftsound-mic-capture', { numberOfOutputs: 0 });
    this.node.port.onmessage = (event) => {
      if (this.socket && this.socket.readyState === WebSocket.OPEN && this.socket.bufferedAmount < 96000) {
        this.socket.send(event.data);
      }
    };
    this.source.connect(this.node);
    this.open();
  }

  open() {
    if (!this.running) return;
    const socket = new WebSocket(this.url, 'loftsound.v1');
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    socket.onopen = () => { this.retryMs = 500; this.report('The computer hears your microphone.'); };
    socket.onclose = () => {
      if (!this.running || this.socket !== socket) return;
      this.report('Microphone connection lost, reconnecting…');
      setTimeout(() => this.open(), this.retryMs);
      this.retryMs = Math.min(this.retryMs * 2, 2500);
    };
  }

  stop() {
    this.running = false;
    if (this.socket) this.socket.close();
    this.socket = null;
    if (this.source) this.source.disconnect();
    if (this.node) this.node.disconnect();
    if (this.stream) for (const track of this.stream.getTracks()) track.stop();
    this.report('');
  }
}
