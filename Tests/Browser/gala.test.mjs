import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync, rmSync, existsSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startEngine, launchBrowser, waitFor } from './harness.mjs';

// The smallest JPEG a browser decodes: one white pixel.
const PIXEL = Buffer.from(
  '/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAAMCAgICAgMCAgIDAwMDBAYEBAQEBAgGBgUGCQgKCgkICQkKDA8MCgsOCwkJDRENDg8QEBEQCgwS' +
  'ExIQEw8QEBD/yQALCAABAAEBAREA/8wABgAQEAX/2gAIAQEAAD8A0s8g/9k=', 'base64');

let engine;
let browser;
let eventDir;
let answersDir;
before(async () => {
  eventDir = mkdtempSync(path.join(tmpdir(), 'loftsound-gala-'));
  answersDir = path.join(eventDir, 'Published');
  mkdirSync(path.join(eventDir, 'media'), { recursive: true });
  writeFileSync(path.join(eventDir, 'media', 'logo.jpg'), PIXEL);
  writeFileSync(path.join(eventDir, 'gala.json'), JSON.stringify({
    brand: { name: 'Summer Gala', logo: 'logo.jpg', top: 'Welcome in', welcome: 'Glad you came', colors: { accent: '#aa3300', logoBackground: '#ffffff' } },
    forms: [{
      id: 'fb', title: 'Feedback', steps: [
        { title: 'You', questions: [
          { id: 'name', type: 'text', text: 'Your name', required: true },
          { id: 'coming', type: 'yesno', text: 'Coming again?' },
          { id: 'stars', type: 'number', text: 'Stars', min: 1, max: 5 },
        ] },
        { title: 'More', questions: [
          { id: 'food', type: 'choice', text: 'Food', options: ['Fish', 'Pasta', 'Salad'], multiple: true },
          { id: 'snap', type: 'photo', text: 'A photo', maxPhotos: 2 },
        ] },
      ],
    }],
  }));
  engine = await startEngine({ openAccess: true, extra: ['--gala-dir', eventDir, '--gala-answers-dir', answersDir] });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await engine?.stop();
  if (eventDir) rmSync(eventDir, { recursive: true, force: true });
});

test('a device fills in a form with a photo and its row appears in answers.csv', async () => {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${engine.httpPort}/`);
  await page.waitForSelector('#gala .gala-name');
  assert.equal(await page.textContent('#gala .gala-name'), 'Summer Gala');
  assert.equal(await page.textContent('#gala .gala-welcome'), 'Glad you came');
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#gala .gala-plate')).backgroundColor),
    'rgb(255, 255, 255)', 'the logo on its plate');
  await waitFor(() => page.evaluate(() => document.querySelector('#gala .gala-plate img').naturalWidth === 1), 'the logo');

  // A refusal is shown beside the question it names, on its step.
  await page.fill('[data-question=name] textarea', 'Ann');
  await page.fill('[data-question=stars] input', '9');
  await page.click('#gala .gala-next');
  await page.click('#gala .gala-send');
  await waitFor(async () => (await page.textContent('[data-question=stars] .gala-msg')) === 'stars is out of range',
    'the message beside the question');
  assert.equal(await page.isVisible('[data-question=stars]'), true, 'back on the step of the question');

  await page.fill('[data-question=stars] input', '4');
  await page.check('[data-question=coming] input[value=yes]');
  await page.click('#gala .gala-next');
  await page.check('[data-question=food] input[value=Fish]');
  await page.check('[data-question=food] input[value=Salad]');
  await page.setInputFiles('[data-question=snap] input[data-role=choose]',
    { name: 'pixel.jpg', mimeType: 'image/jpeg', buffer: PIXEL });
  await page.waitForSelector('[data-question=snap] [data-photo]');
  await page.click('#gala .gala-send');
  await waitFor(async () => /Thank you/.test(await page.textContent('#gala .gala-status')), 'the thanks');

  const device = await page.evaluate(() => window.loftsoundGala.device);
  const csvPath = path.join(answersDir, 'Feedback', 'answers.csv');
  const csv = readFileSync(csvPath, 'utf8');
  const [header, row, end] = csv.split('\r\n');
  assert.equal(header, 'device,time,Your name,Coming again?,Stars,Food,A photo');
  assert.match(row, new RegExp(`^${device},\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ,Ann,yes,4,Fish; Salad,photos/${device}-snap-1\\.jpg$`));
  assert.equal(end, '');
  assert.ok(existsSync(path.join(answersDir, 'Feedback', 'photos', `${device}-snap-1.jpg`)), 'the photo is copied');

  // Sending again replaces the earlier answers.
  await page.click('#gala .gala-back');
  await page.fill('[data-question=name] textarea', 'Ann B.');
  await page.click('#gala .gala-next');
  await page.click('#gala .gala-send');
  await waitFor(() => readFileSync(csvPath, 'utf8').includes(',Ann B.,'), 'the replaced row');
  assert.equal(readFileSync(csvPath, 'utf8').split('\r\n').length, 3, 'still one row');
});

test('the television variant shows the identity without forms or welcome', async () => {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${engine.httpPort}/?tv=1`);
  await page.waitForSelector('#gala.gala-tv .gala-name');
  assert.equal(await page.$('#gala .gala-form'), null);
  assert.equal(await page.$('#gala .gala-welcome'), null);
});

// An engine with no room for more uploads answers 503 with Retry-After: the page says it is waiting
// and sends the same request again, and the guest never has to.
test('a busy engine: the page waits and sends again', async () => {
  const page = await browser.newPage();
  const busyOnce = new Set();
  const sent = [];
  await page.route(/\/gala\/(photo|answer)/, async (route) => {
    const kind = new URL(route.request().url()).pathname;
    sent.push(kind);
    if (busyOnce.has(kind)) return route.continue();
    busyOnce.add(kind);
    return route.fulfill({ status: 503, headers: { 'Retry-After': '1', 'Access-Control-Expose-Headers': 'Retry-After' },
      contentType: 'application/json', body: '{"ok":false,"reason":"busy"}' });
  });
  await page.goto(`http://127.0.0.1:${engine.httpPort}/`);
  await page.waitForSelector('#gala .gala-form');
  await page.fill('[data-question=name] textarea', 'Bo');
  await page.click('#gala .gala-next');
  await page.setInputFiles('[data-question=snap] input[data-role=choose]',
    { name: 'pixel.jpg', mimeType: 'image/jpeg', buffer: PIXEL });
  await waitFor(async () => /waiting to send this one/.test(await page.textContent('[data-question=snap] .gala-msg')),
    'the photo waiting');
  await page.waitForSelector('[data-question=snap] [data-photo]');
  await page.click('#gala .gala-send');
  await waitFor(async () => /waiting to send yours/.test(await page.textContent('#gala .gala-status')), 'the answers waiting');
  await waitFor(async () => /Thank you/.test(await page.textContent('#gala .gala-status')), 'the thanks');
  assert.deepEqual(sent, ['/gala/photo', '/gala/photo', '/gala/answer', '/gala/answer']);
  const device = await page.evaluate(() => window.loftsoundGala.device);
  await waitFor(() => readFileSync(path.join(answersDir, 'Feedback', 'answers.csv'), 'utf8').includes(`${device},`),
    'the row of the device that waited');
});
