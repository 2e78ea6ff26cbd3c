// The page plays one thing at a time. Each way of playing (live listening, Broadcast mode, low-data
// mode) registers here with a way to stop it; starting one stops the others, so a phone never plays
// two streams a fraction of a second apart. The one that plays also says here what it is doing, and
// the listening page shows that in its one status line and one control.
//
// An ES module: every script of the page that imports it shares this one registry.

const players = new Map(); // name -> { stop, state, text, detail }
const watchers = new Set();
let active = null;

function notify(ended = null) {
  for (const watcher of watchers) watcher(current(), ended);
}

// `stop()` must end the player's sound and be harmless when it is not playing; `analyser()`, when
// given, returns the analyser node that hears the player's sound (or null), for the level meter.
export function register(name, { stop, analyser = () => null }) {
  players.set(name, { stop, analyser, state: 'idle', text: '', detail: '' });
}

// The player `name` is starting: every other one stops first.
export function begin(name) {
  active = name;
  for (const [other, player] of players) {
    if (other !== name) player.stop();
  }
  notify();
}

// What the player `name` is doing now: `state` is one of the listening page's states (it gives the
// status line its colour), `text` the status line and `detail` the smaller line below it.
export function report(name, state, text, detail = '') {
  const player = players.get(name);
  if (!player) return;
  Object.assign(player, { state, text, detail });
  if (active === name) notify();
}

// The player `name` stopped by itself or was stopped; `why`, when given, says why (the page shows
// it until something plays again).
export function end(name, why = '') {
  const player = players.get(name);
  if (player) Object.assign(player, { state: 'stopped', text: '', detail: '' });
  if (active !== name) return;
  active = null;
  notify({ name, why });
}

// Stops whatever plays.
export function stopAll() {
  const name = active;
  if (name) players.get(name)?.stop();
  if (active === name) end(name);
}

// The player that plays now with what it says, or null.
export function current() {
  if (!active) return null;
  const { state, text, detail } = players.get(active) || {};
  return { name: active, state, text, detail };
}

// The analyser that hears whatever plays now, or null.
export function playingAnalyser() {
  return (active && players.get(active)?.analyser()) || null;
}

// `watcher(current(), ended)` is called whenever the player or what it says changes; `ended` is
// { name, why } when a player has just stopped.
export function watch(watcher) {
  watchers.add(watcher);
}

// The computer's status ("/info") as the page's controls follow it; null when it cannot be read,
// which changes nothing.
export async function computerStatus() {
  try {
    const response = await fetch('/info', { cache: 'no-store', credentials: 'same-origin' });
    return response.ok ? await response.json() : null;
  } catch { return null; }
}
