// Low-data mode: when the computer's low-data switch is on ("/info" says "lowData"), the page plays
// the computer over WebRTC instead of the WebSocket streams. The computer always offers: the page
// asks for an offer on a WebSocket, answers it, and both sides trade ICE candidates there. The
// sound plays from an <audio> element, the screen (or the computer's placeholder card) shows in a
// <video> element, and the microphone goes back on the sound's own m-line, on secure pages only.
//
// Self-contained: it adds its own controls to the page's <main> and stands in for the stream and
// microphone controls of the WebSocket player while the switch is on, following the switch while
// the page is open.

import { register, begin, end, current, stopAll, computerStatus } from './players.js';

export function micAllowed() {
  return window.isSecureContext && !!navigator.mediaDevices?.getUserMedia;
}

const RETRY_MS = [1000, 2000, 5000, 10000];

export class LowDataPlayer {
  constructor({ audio, video, onStatus = () => {} }) {
    this.audio = audio;
    this.video = video;
    this.onStatus = onStatus;
    this.socket = null;
    this.pc = null;
    this.micTrack = null;
    this.pending = []; // candidates that came before the offer was applied
    this.ready = false;
    this.wanted = false;
    this.failures = 0;
    this.retryTimer = 0;
    this.sessions = 0; // answered offers
  }

  // Call from a tap: the browser plays sound only after one.
  start({ withVideo = false } = {}) {
    this.withVideo = withVideo;
    this.wanted = true;
    this.failures = 0;
    this.connect();
  }

  stop() {
    this.wanted = false;
    this.close();
  }

  connect() {
    this.close();
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    // The microphone socket carries no stream of its own, so the signalling costs no data.
    const socket = new WebSocket(`${scheme}//${location.host}/ws-mic`, 'loftsound.v1');
    this.socket = socket;
    socket.onopen = () => this.send({ type: 'webrtc-offer-request', video: this.withVideo });
    socket.onmessage = (event) => {
      if (typeof event.data !== 'string') return;
      let message;
      try { message = JSON.parse(event.data); } catch { return; }
      this.onMessage(message).catch((error) => this.fail(error));
    };
    socket.onclose = () => { if (this.socket === socket) this.retry('The connection to the computer closed — reconnecting…'); };
    this.onStatus('Connecting…');
  }

  // Tries again while the listener wants sound, waiting longer after each failure (up to 10 s).
  retry(text) {
    if (!this.wanted) return;
    this.close();
    this.onStatus(text);
    const waitMs = RETRY_MS[Math.min(this.failures++, RETRY_MS.length - 1)];
    this.retryTimer = setTimeout(() => { if (this.wanted) this.connect(); }, waitMs);
  }

  close() {
    clearTimeout(this.retryTimer);
    const socket = this.socket;
    this.socket = null;
    if (socket && socket.readyState <= 1) socket.close();
    this.pc?.close();
    this.pc = null;
    this.ready = false;
    this.pending = [];
    this.audio.srcObject = null;
    this.video.srcObject = null;
  }

  send(message) {
    if (this.socket?.readyState === 1) this.socket.send(JSON.stringify(message));
  }

  fail(error) {
    this.send({ type: 'webrtc-debug', message: String(error?.message || error) });
    this.onStatus(`Low-data mode failed: ${error?.message || error}`);
  }

  async onMessage(message) {
    if (message.type === 'webrtc-offer' && typeof message.sdp === 'string') {
      await this.answer(message.sdp);
    } else if (message.type === 'webrtc-ice-candidate' && typeof message.candidate === 'string') {
      const candidate = { candidate: message.candidate, sdpMLineIndex: message.sdpMLineIndex,
        sdpMid: typeof message.sdpMid === 'string' ? message.sdpMid : null };
      if (this.ready && this.pc) await this.current(this.pc, (pc) => pc.addIceCandidate(candidate));
      else this.pending.push(candidate);
    }
  }

  async answer(sdp) {
    this.sessions += 1;
    this.pc?.close();
    this.ready = false;
    const pc = new RTCPeerConnection({ iceServers: [], bundlePolicy: 'max-bundle' });
    this.pc = pc;
    pc.onicecandidate = ({ candidate }) => {
      if (!candidate || !candidate.candidate) return;
      this.send({ type: 'webrtc-ice-candidate', candidate: candidate.candidate,
        sdpMLineIndex: candidate.sdpMLineIndex ?? 0, sdpMid: candidate.sdpMid ?? null });
    };
    pc.ontrack = ({ track, streams }) => {
      const stream = streams[0] || new MediaStream([track]);
      const element = track.kind === 'video' ? this.video : this.audio;
      element.srcObject = stream;
      element.play().catch(() => this.onStatus('The browser paused the sound — tap Listen again.'));
    };
    pc.oniceconnectionstatechange = () => {
      const state = pc.iceConnectionState;
      if (pc !== this.pc) return;
      if (state === 'connected' || state === 'completed') {
        this.failures = 0;
        this.onStatus('Listening with less data');
      } else if (state === 'failed') {
        this.retry('The connection was lost — reconnecting…');
      }
    };
    await this.current(pc, () => this.negotiate(pc, sdp));
  }

  // Runs `step` on `pc`; its failure matters only while `pc` is still this page's connection (a
  // newer offer or a stop may replace it at any await).
  async current(pc, step) {
    try {
      await step(pc);
    } catch (error) {
      if (pc === this.pc) throw error;
    }
  }

  async negotiate(pc, sdp) {
    await pc.setRemoteDescription({ type: 'offer', sdp });
    // The sound's m-line also carries the microphone back, now or when it is switched on later.
    const sound = pc.getTransceivers().find((t) => t.receiver.track.kind === 'audio');
    if (sound) {
      sound.direction = 'sendrecv';
      if (this.micTrack) await sound.sender.replaceTrack(this.micTrack);
    }
    const local = await pc.createAnswer();
    await pc.setLocalDescription(local);
    if (pc !== this.pc) return;
    this.send({ type: 'webrtc-answer', sdp: local.sdp });
    this.ready = true;
    for (const candidate of this.pending.splice(0)) await pc.addIceCandidate(candidate);
  }

  async setMic(on) {
    if (on && !this.micTrack) {
      const stream = await navigator.mediaDevices.getUserMedia({
        audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true },
      });
      this.micTrack = stream.getAudioTracks()[0];
    } else if (!on && this.micTrack) {
      this.micTrack.stop();
      this.micTrack = null;
    }
    const sound = this.pc?.getTransceivers().find((t) => t.receiver.track.kind === 'audio');
    if (sound) await sound.sender.replaceTrack(this.micTrack);
  }
}

function checkRow(id, text) {
  const label = document.createElement('label');
  label.className = 'row';
  const input = document.createElement('input');
  input.type = 'checkbox';
  input.id = id;
  const span = document.createElement('span');
  span.textContent = text;
  label.append(input, ' ', span);
  return { label, input };
}

const WATCH_MS = 10000;

// The WebSocket player's controls and status, and the full-data players (Broadcast mode, the
// screen), which step aside while the switch is on: they would use more data, and this mode has a
// status line and a control of its own.
function socketControls() {
  return [document.getElementById('state'), document.getElementById('detail'), document.getElementById('start'),
    document.querySelector('input[name=mode]')?.closest('fieldset'),
    document.querySelector('fieldset.mic'), document.getElementById('mic-note'),
    document.querySelector('.meter-row'), document.querySelector('section.broadcast'),
    document.querySelector('section.screen')].filter(Boolean);
}

function turnOn(checkbox) {
  if (!checkbox || checkbox.disabled || checkbox.checked) return;
  checkbox.checked = true;
  checkbox.dispatchEvent(new Event('change'));
}

// The page's part: made the first time the computer asks for low data, shown while it does.
function makeView() {
  const section = document.createElement('section');
  section.className = 'lowdata';
  const button = document.createElement('button');
  button.type = 'button';
  button.id = 'lowdata-start';
  button.textContent = 'Listen';
  button.setAttribute('aria-pressed', 'false');
  const status = document.createElement('div');
  status.id = 'lowdata-status';
  status.setAttribute('role', 'status');
  status.setAttribute('aria-live', 'polite');
  status.textContent = 'The computer is in low-data mode for weak Wi-Fi.';
  const fieldset = document.createElement('fieldset');
  const legend = document.createElement('legend');
  legend.textContent = 'Low-data mode';
  const screen = checkRow('lowdata-video', 'Show the screen');
  const mic = checkRow('lowdata-mic', 'Send my microphone to the computer');
  fieldset.append(legend, screen.label, mic.label);
  const micNote = document.createElement('p');
  micNote.id = 'lowdata-mic-note';
  micNote.setAttribute('role', 'status');
  const audio = document.createElement('audio');
  audio.id = 'lowdata-audio';
  audio.autoplay = true;
  const video = document.createElement('video');
  video.id = 'lowdata-screen';
  video.muted = true;
  video.autoplay = true;
  video.playsInline = true;
  video.hidden = true;
  video.setAttribute('aria-label', "The computer's screen");
  video.style.cssText = 'width: 100%; margin-top: 1rem; border-radius: .5rem; background: #000;';
  section.append(button, status, fieldset, micNote, audio, video);
  section.hidden = true;
  document.querySelector('#detail')?.after(section);

  if (!micAllowed()) {
    mic.input.disabled = true;
    mic.label.classList.add('disabled');
    // The page's help (shown by the listening script) links to the secure address.
    micNote.textContent = 'Browsers allow the microphone only on a secure (HTTPS) page.';
  }

  const player = new LowDataPlayer({ audio, video, onStatus: (text) => { status.textContent = text; } });
  window.loftsoundLowData = player;
  let playing = false;
  const setPlaying = (on) => {
    playing = on;
    button.textContent = on ? 'Stop' : 'Listen';
    button.setAttribute('aria-pressed', String(on));
    video.hidden = !(on && screen.input.checked);
    if (!on) end('lowdata');
  };
  const play = () => {
    begin('lowdata'); // whatever else plays stops: one stream at a time
    setPlaying(true);
    player.start({ withVideo: screen.input.checked });
  };
  const stop = () => {
    if (!playing) return;
    player.stop();
    setPlaying(false);
    status.textContent = 'Stopped';
  };
  register('lowdata', { stop });
  button.addEventListener('click', () => {
    if (playing) stop();
    else play();
  });
  // A change of the video wish is a new offer.
  screen.input.addEventListener('change', () => {
    video.hidden = !(playing && screen.input.checked);
    if (playing) player.start({ withVideo: screen.input.checked });
  });
  mic.input.addEventListener('change', async () => {
    try {
      await player.setMic(mic.input.checked);
      micNote.textContent = mic.input.checked ? 'The computer hears your microphone.' : '';
    } catch (error) {
      mic.input.checked = false;
      micNote.textContent = `The microphone could not start (${error?.message || 'unknown error'}).`;
    }
  });

  // The switch changed while the page is open: listening (and the microphone) carry over from one
  // player to the other, since the listener already tapped to start them.
  return {
    show() {
      const socketMic = document.getElementById('mic');
      const wasPlaying = current() !== null;
      const micWasOn = !!socketMic?.checked;
      if (micWasOn) {
        socketMic.checked = false;
        socketMic.dispatchEvent(new Event('change'));
      }
      stopAll();
      for (const element of socketControls()) element.style.display = 'none';
      section.hidden = false;
      if (wasPlaying && !playing) play();
      if (micWasOn) turnOn(mic.input);
    },
    hide() {
      const wasPlaying = playing;
      const micWasOn = mic.input.checked;
      if (micWasOn) {
        mic.input.checked = false;
        player.setMic(false).catch(() => {});
        micNote.textContent = '';
      }
      player.stop();
      setPlaying(false);
      section.hidden = true;
      for (const element of socketControls()) element.style.display = '';
      if (wasPlaying) window.loftsoundPlayer?.start();
      if (micWasOn) turnOn(document.getElementById('mic'));
    },
  };
}

// Whether the computer asks for low data now ("/info", the status every page reads); null when it
// cannot be told, which changes nothing.
async function lowDataWanted() {
  const status = await computerStatus();
  return status ? status.lowData === true : null;
}

// Follows the switch without a reload: the status is read again every 10 s and whenever the page
// comes back into view.
async function mount() {
  // A browser without WebRTC keeps the WebSocket player.
  if (!document.querySelector('main') || typeof RTCPeerConnection !== 'function') return;
  let view = null;
  let on = false;
  let checking = false;
  const follow = async () => {
    if (checking) return;
    checking = true;
    const wanted = await lowDataWanted();
    checking = false;
    if (wanted === null || wanted === on) return;
    on = wanted;
    if (on) {
      view ??= makeView();
      view.show();
    } else {
      view?.hide();
    }
  };
  await follow();
  setInterval(follow, WATCH_MS);
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') follow(); });
}

if (typeof document !== 'undefined') mount();
