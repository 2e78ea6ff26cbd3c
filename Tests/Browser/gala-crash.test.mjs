// A kill -9 of the engine during a storm of answers and photo uploads from many devices loses no
// acknowledged answer or photo and leaves no torn file: every file is checked after a restart
// against what was acknowledged. (No browser: the devices are plain HTTP clients.)
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, readdirSync, writeFileSync, rmSync } from 'node:fs';
import { once } from 'node:events';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startEngine, waitFor } from './harness.mjs';

const eventDir = mkdtempSync(path.join(tmpdir(), 'loftsound-gala-crash-'));
after(() => rmSync(eventDir, { recursive: true, force: true }));

// A photo's bytes follow from its name, so every stored file can be checked whole.
function photoBytes(name) {
  const filler = Buffer.from(`${name};`.repeat(Math.ceil(60000 / (name.length + 1))));
  return Buffer.concat([Buffer.from([0xff, 0xd8, 0xff]), filler]);
}

test('nothing acknowledged is lost and no file is torn', async () => {
  writeFileSync(path.join(eventDir, 'gala.json'), JSON.stringify({
    forms: [{ id: 'fb', title: 'Feedback', steps: [{ questions: [
      { id: 'name', type: 'text', text: 'Name', required: true },
      { id: 'snap', type: 'photo', text: 'Photo', maxPhotos: 10 },
    ] }] }],
  }));
  let engine = await startEngine({ openAccess: true, extra: ['--gala-dir', eventDir] });
  const base = `http://127.0.0.1:${engine.httpPort}`;
  const acknowledged = new Map(); // device -> { answer: counter, photos: [names] }
  let acks = 0;
  let storming = true;
  const device = async (d) => {
    const id = `crash-device-${d}`;
    const mine = { answer: 0, photos: [] };
    acknowledged.set(id, mine);
    for (let counter = 1; storming; counter++) {
      try {
        if (counter % 3 === 0 && mine.photos.length < 10) {
          const expected = `${id}-snap-${mine.photos.length + 1}`;
          const response = await fetch(`${base}/gala/photo?form=fb&question=snap&device=${id}`,
            { method: 'POST', body: photoBytes(expected) });
          if (response.status === 200) {
            const { photo } = await response.json();
            assert.equal(photo, expected);
            mine.photos.push(photo);
            acks++;
          }
        } else {
          const body = JSON.stringify({ form: 'fb', device: id, answers: { name: `n${counter}`, snap: mine.photos } });
          const response = await fetch(`${base}/gala/answer`, { method: 'POST', body });
          if (response.status === 204) {
            mine.answer = counter;
            acks++;
          }
        }
      } catch {
        return; // the engine is gone
      }
    }
  };
  const devices = Array.from({ length: 16 }, (_, d) => device(d));
  await waitFor(() => acks >= 300, 'acknowledged answers and photos', 60000);
  const killed = once(engine.child, 'exit');
  process.kill(engine.pid, 'SIGKILL');
  storming = false;
  await killed;
  await Promise.all(devices);
  rmSync(engine.supportDir, { recursive: true, force: true });

  // After a restart the engine serves the same answers and carries on.
  engine = await startEngine({ openAccess: true, extra: ['--gala-dir', eventDir] });
  try {
    const stored = JSON.parse(readFileSync(path.join(eventDir, 'answers', 'fb.json'), 'utf8'));
    for (const [id, mine] of acknowledged) {
      const entry = stored.devices[id];
      if (mine.answer > 0) assert.ok(Number(entry.answers.name.slice(1)) >= mine.answer, `${id}: an acknowledged answer was lost`);
      for (const photo of mine.photos) {
        assert.ok(entry.photos.snap.includes(photo), `${photo} is recorded`);
        assert.deepEqual(readFileSync(path.join(eventDir, 'photos', 'fb', `${photo}.jpg`)), photoBytes(photo));
      }
    }
    for (const file of readdirSync(path.join(eventDir, 'photos', 'fb'))) {
      if (file.startsWith('.')) continue; // a temporary file the kill interrupted, never read
      assert.deepEqual(readFileSync(path.join(eventDir, 'photos', 'fb', file)), photoBytes(file.replace(/\.jpg$/, '')), file);
    }
    const csv = readFileSync(path.join(eventDir, 'Answers', 'Feedback', 'answers.csv'), 'utf8');
    assert.ok(csv.endsWith('\r\n'), 'a whole answers.csv');
    const response = await fetch(`http://127.0.0.1:${engine.httpPort}/gala/answer`, {
      method: 'POST', body: JSON.stringify({ form: 'fb', device: 'crash-device-0', answers: { name: 'after' } }),
    });
    assert.equal(response.status, 204);
  } finally {
    await engine.stop();
  }
});
