import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync, rmSync, existsSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startEngine, launchBrowser, waitFor, seriousIssues, shortTargets } from './harness.mjs';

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
    }, {
      id: 'rsvp', title: 'Reply', steps: [{ questions: [
        { id: 'mail', type: 'text', text: 'Your email', required: true },
        { id: 'come', type: 'yesno', text: 'Will you come?', required: true },
        { id: 'guests', type: 'number', text: 'How many of you?', min: 1, max: 5, required: true },
        { id: 'menu', type: 'choice', text: 'Menu', options: ['Fish', 'Meat'], required: true },
        { id: 'note', type: 'text', text: 'Anything else?' },
      ] }],
    }, {
      id: 'contact', title: 'Contact', steps: [{ questions: [
        { id: 'email', type: 'text', text: 'Email', required: true },
        { id: 'phone', type: 'text', text: 'Phone number' },
        { id: 'site', type: 'text', text: 'Your website' },
        { id: 'portrait', type: 'photo', text: 'A portrait', required: true, maxPhotos: 1 },
      ] }],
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

  // Next checks its step: the problem is said beside its question in the question's words, and the
  // listener is taken there.
  await page.fill('[data-question=name] input', 'Ann');
  await page.fill('[data-question=stars] input', '9');
  await page.click('#gala [data-form=fb] .gala-next');
  assert.equal(await page.textContent('[data-question=stars] .gala-msg'), 'Choose 1 to 5.');
  assert.equal(await page.isVisible('[data-question=stars]'), true, 'still on the step of the question');
  assert.equal(await page.evaluate(() => document.activeElement.closest('[data-question]')?.dataset.question), 'stars');

  await page.fill('[data-question=stars] input', '4');
  await page.check('[data-question=coming] input[value=yes]');
  await page.click('#gala [data-form=fb] .gala-next');
  await page.check('[data-question=food] input[value=Fish]');
  await page.check('[data-question=food] input[value=Salad]');
  await page.setInputFiles('[data-question=snap] input[data-role=choose]',
    { name: 'pixel.jpg', mimeType: 'image/jpeg', buffer: PIXEL });
  await page.waitForSelector('[data-question=snap] [data-photo]');
  await page.click('#gala [data-form=fb] .gala-send');
  await waitFor(async () => /Thank you/.test(await page.textContent('#gala [data-form=fb] .gala-status')), 'the thanks');

  // A reload still says so, and still shows the photo.
  await page.reload();
  await page.waitForSelector('#gala [data-form=fb]');
  assert.match(await page.textContent('#gala [data-form=fb] .gala-status'), /your answers were sent/);
  assert.equal(await page.textContent('#gala [data-form=fb] .gala-send'), 'Send again');
  await page.click('#gala [data-form=fb] .gala-next');
  assert.match(await page.getAttribute('[data-question=snap] img[data-photo]', 'src'), /^data:image\/jpeg;base64,/);

  const device = await page.evaluate(() => window.loftsoundGala.device);
  const csvPath = path.join(answersDir, 'Feedback', 'answers.csv');
  const csv = readFileSync(csvPath, 'utf8');
  const [header, row, end] = csv.split('\r\n');
  assert.equal(header, 'device,time,Your name,Coming again?,Stars,Food,A photo');
  assert.match(row, new RegExp(`^${device},\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ,Ann,yes,4,Fish; Salad,photos/${device}-snap-1\\.jpg$`));
  assert.equal(end, '');
  assert.ok(existsSync(path.join(answersDir, 'Feedback', 'photos', `${device}-snap-1.jpg`)), 'the photo is copied');

  // Sending again replaces the earlier answers.
  await page.click('#gala [data-form=fb] .gala-back');
  await page.fill('[data-question=name] input', 'Ann B.');
  await page.click('#gala [data-form=fb] .gala-next');
  await page.click('#gala [data-form=fb] .gala-send');
  await waitFor(() => readFileSync(csvPath, 'utf8').includes(',Ann B.,'), 'the replaced row');
  assert.equal(readFileSync(csvPath, 'utf8').split('\r\n').length, 3, 'still one row');
});

test('an empty Send names each missing answer in its question\'s words and takes the guest to the first', async () => {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 } });
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${engine.httpPort}/`);
  const form = '#gala [data-form=rsvp]';
  await page.waitForSelector(form);
  assert.equal(await page.getAttribute(`${form} [data-question=mail] input`, 'type'), 'email');
  // Rows and buttons a finger can hit, the options in the brand's accent.
  assert.deepEqual(await shortTargets(page, `${form} .gala-option, ${form} button, ${form} input[type=email]`), []);
  const accent = await page.evaluate(() => [getComputedStyle(document.querySelector('[data-question=come] input')).accentColor,
    getComputedStyle(document.querySelector('#gala button')).backgroundColor]);
  assert.equal(accent[0], accent[1]);

  await page.click(`${form} .gala-send`);
  const messages = await page.$$eval(`${form} .gala-msg`, (all) => all.map((m) => m.textContent));
  assert.deepEqual(messages, ['Enter your email address.', 'Choose yes or no.', 'Choose 1 to 5.', 'Choose one.', '']);
  assert.equal(await page.textContent(`${form} .gala-status`), 'Please check the 4 marked answers.');
  assert.equal(await page.evaluate(() => document.activeElement.closest('[data-question]')?.dataset.question), 'mail');
  assert.equal(await page.getAttribute(`${form} [data-question=mail] input`, 'aria-invalid'), 'true');

  // A mended answer loses its mark at once; a refusal from the computer is said the same way.
  await page.fill(`${form} [data-question=mail] input`, 'ann@example.org');
  assert.equal(await page.textContent(`${form} [data-question=mail] .gala-msg`), '');
  await page.check(`${form} [data-question=come] input[value=yes]`);
  await page.fill(`${form} [data-question=guests] input`, '2');
  await page.check(`${form} [data-question=menu] input[value=Fish]`);
  await page.route('**/gala/answer', (route) => route.fulfill({ status: 400, contentType: 'application/json',
    body: JSON.stringify({ ok: false, reason: 'guests is out of range' }) }));
  await page.click(`${form} .gala-send`);
  await waitFor(async () => (await page.textContent(`${form} [data-question=guests] .gala-msg`)) === 'Choose 1 to 5.',
    'the refusal in the question\'s words');
  assert.equal(await page.evaluate(() => document.activeElement.closest('[data-question]')?.dataset.question), 'guests');
  await context.close();
});

// The form of an email address, a phone number and a web address is checked on the page, and said
// in the question's words; a missing photo is marked on its buttons' group and described by its
// message, as every other field's problem is.
test('addresses and numbers are checked for their form, and a missing photo is marked and said', async () => {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 } });
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${engine.httpPort}/`);
  const form = '#gala [data-form=contact]';
  const question = (id) => `${form} [data-question=${id}]`;
  await page.waitForSelector(form);

  await page.fill(`${question('email')} input`, 'ann');
  await page.click(`${form} .gala-send`);
  assert.equal(await page.textContent(`${question('email')} .gala-msg`), 'Enter an email address, like name@example.com.');
  assert.equal(await page.textContent(`${question('portrait')} .gala-msg`), 'Add a photo.');
  assert.equal(await page.textContent(`${form} .gala-status`), 'Please check the 2 marked answers.');
  assert.equal(await page.evaluate(() => document.activeElement.closest('[data-question]')?.dataset.question), 'email');
  // The photo's problem is on its control and is what a screen reader says there.
  const described = (selector) => page.$eval(selector, (control) => [control.getAttribute('aria-invalid'),
    document.getElementById(control.getAttribute('aria-describedby'))?.textContent]);
  assert.deepEqual(await described(`${question('portrait')} [role=group]`), ['true', 'Add a photo.']);
  assert.deepEqual(await described(`${question('portrait')} button`), [null, 'Add a photo.']);

  const wrong = {
    email: 'Enter an email address, like name@example.com.',
    phone: 'Enter a phone number in digits, like +44 20 7946 0000.',
    site: 'Enter a web address, like example.com.',
  };
  const cases = [
    ['email', 'ann@example', wrong.email], ['email', 'ann @example.org', wrong.email], ['email', 'ann@example.org', ''],
    ['phone', '12', wrong.phone], ['phone', 'call me', wrong.phone], ['phone', '+44 (20) 7946-0000', ''],
    ['site', 'ann', wrong.site], ['site', 'example.com', ''], ['site', 'https://example.com/ann?x=1', ''],
  ];
  for (const [id, answer, message] of cases) {
    await page.fill(`${question(id)} input`, answer);
    await page.click(`${form} .gala-send`);
    assert.equal(await page.textContent(`${question(id)} .gala-msg`), message, `${id}: "${answer}"`);
  }

  await page.setInputFiles(`${question('portrait')} input[data-role=choose]`,
    { name: 'pixel.jpg', mimeType: 'image/jpeg', buffer: PIXEL });
  await page.waitForSelector(`${question('portrait')} [data-photo]`);
  assert.equal(await page.getAttribute(`${question('portrait')} [role=group]`, 'aria-invalid'), null, 'mended');
  await page.click(`${form} .gala-send`);
  await waitFor(async () => /Thank you/.test(await page.textContent(`${form} .gala-status`)), 'the thanks');
  await context.close();
});

// The event page with a brand palette, in the browser's light and dark schemes: the palette decides
// every colour, and axe-core finds nothing serious (contrast included) on the whole page.
test('the event page reads in light and dark mode with a brand palette', async () => {
  const palettes = [
    { name: 'a cream brand', colors: { background: '#fbf3e4', text: '#8a7f70', accent: '#e0b000' } },
    { name: 'a dark brand', colors: { background: '#101828', text: '#3a4a6a', accent: '#7f56d9' } },
    { name: 'an accent alone', colors: { accent: '#aa3300' } },
  ];
  for (const { name, colors } of palettes) {
    for (const colorScheme of ['light', 'dark']) {
      const context = await browser.newContext({ viewport: { width: 390, height: 844 }, colorScheme });
      const page = await context.newPage();
      await page.route('**/gala.json', async (route) => {
        const document_ = await (await route.fetch()).json();
        document_.brand.colors = colors;
        await route.fulfill({ json: document_ });
      });
      await page.goto(`http://127.0.0.1:${engine.httpPort}/`);
      await page.waitForSelector('#gala [data-form=rsvp]');
      // The error messages shown too, a missing photo's among them.
      await page.click('#gala [data-form=rsvp] .gala-send');
      await page.click('#gala [data-form=contact] .gala-send');
      assert.deepEqual(await seriousIssues(page), [], `${name}, ${colorScheme} mode`);
      if (colors.background) {
        const scheme = await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme);
        assert.equal(scheme, colors.background === '#fbf3e4' ? 'light' : 'dark', `${name}: its own scheme`);
      }
      await context.close();
    }
  }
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
  await page.fill('[data-question=name] input', 'Bo');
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
