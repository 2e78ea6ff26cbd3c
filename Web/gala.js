// The event pages: when this computer runs an event, every page shows the event's identity (name,
// texts, logo on its plate, colours) and its open forms, one step at a time, with questions of five
// kinds. Photos are uploaded one by one as they are taken or chosen; the answers go in one document,
// and sending again replaces the earlier answers. The store's message for a refused answer is shown
// beside the question it names. With ?tv=1 in the address the page is the television variant.
// Without an event (the standard edition answers 404) the page stays as it is.

const TV = new URLSearchParams(location.search).get('tv') === '1';
const REFRESH_MS = 15000;
const LARGEST_SIDE = 2048; // photos are scaled down to this before upload
const THUMBNAIL_SIDE = 144; // the kept copy of a sent photo: twice the 4.5rem it is shown at
const BUSY_ATTEMPTS = 8; // sends of one request answered 503 (busy), about two minutes in all
const MESSAGE_ENDINGS = [' is required', ' must be yes or no', ' is too long', ' is out of range',
  ' is not an option', ' has an unknown photo'];

const gala = { revision: null, document: null, root: null, device: null, sent: {} };
window.loftsoundGala = gala; // for the tests

function stored(key, fallback) {
  try {
    const text = localStorage.getItem(key);
    return text === null ? fallback : JSON.parse(text);
  } catch {
    return fallback;
  }
}

function store(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // private mode: the page still works, it just forgets on reload
  }
}

// 8 to 64 letters, digits, "-" and "_": the store's rule for device ids.
function deviceID() {
  let id = stored('loftsound.gala.device', null);
  if (typeof id !== 'string' || !/^[A-Za-z0-9_-]{8,64}$/.test(id)) {
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    id = 'd' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    store('loftsound.gala.device', id);
  }
  return id;
}

function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children) if (child) node.append(child);
  return node;
}

// Every colour is one of the page's own (index.html), which the brand's palette replaces below.
const STYLE = `
  #gala { width: min(36rem, 94vw); margin: 1.5rem auto; text-align: left; }
  #gala .gala-head { text-align: center; }
  #gala .gala-plate { display: inline-block; padding: .6rem 1rem; border-radius: .8rem; }
  #gala .gala-plate img { max-width: 12rem; max-height: 6rem; display: block; }
  #gala h2 { margin: .4rem 0; }
  #gala .gala-form { border: 1px solid var(--line); border-radius: .8rem; background: var(--card);
                     padding: 1rem; margin: 1rem 0; }
  #gala fieldset { border: 0; padding: 0; margin: 0 0 1rem; }
  #gala legend { font-weight: 650; padding: 0; }
  #gala .gala-q { margin: .9rem 0; }
  #gala .gala-q > label, #gala .gala-q > .gala-label { display: block; font-weight: 600; margin-bottom: .3rem; }
  #gala .gala-q img.gala-image { max-width: 100%; border-radius: .5rem; }
  #gala input[type=text], #gala input[type=email], #gala input[type=tel], #gala input[type=url],
  #gala input[type=number], #gala textarea {
      width: 100%; box-sizing: border-box; min-height: 44px; font: inherit; padding: .5rem; border-radius: .4rem;
      border: 1px solid var(--muted); background: var(--page); color: var(--text); }
  #gala .gala-q [aria-invalid=true] { border: 2px solid var(--error); }
  #gala .gala-q [role][aria-invalid=true] { border-radius: .4rem; padding: 0 .5rem; }
  #gala .gala-option { display: flex; align-items: center; gap: .7rem; min-height: 44px; cursor: pointer; }
  #gala .gala-option input { width: 1.3rem; height: 1.3rem; margin: 0; flex: none; accent-color: var(--accent-fill); }
  #gala .gala-msg { color: var(--error); font-size: .9rem; min-height: 1.1em; }
  #gala .gala-photos { display: flex; flex-wrap: wrap; gap: .4rem; margin: .4rem 0; }
  #gala .gala-photos img { width: 4.5rem; height: 4.5rem; object-fit: cover; border-radius: .4rem; }
  #gala button { font: 600 1rem system-ui, sans-serif; min-height: 44px; padding: .6rem 1rem; border: 0;
                 border-radius: .6rem; background: var(--accent-fill); color: var(--on-accent); margin: 0 .4rem .4rem 0; }
  #gala button[disabled] { opacity: .5; }
  #gala :focus-visible { outline: 3px solid var(--accent); outline-offset: 2px; }
  #gala .gala-status { margin-top: .6rem; min-height: 1.2em; }
  #gala .gala-small { font-size: .8rem; color: var(--muted); text-align: center; }
  #gala.gala-tv { width: 90vw; font-size: 2rem; }
  #gala.gala-tv .gala-plate img { max-width: 30vw; max-height: 25vh; }
`;

// ---- colours ----
// With a brand palette every colour of the page is derived from it: the brand's background decides
// whether the page is light or dark (and its `color-scheme`, which the browser's own controls follow),
// and each text colour is moved toward black or white just enough to read at 4.5:1 on the background
// and on the cards. Without a brand background the page keeps its own light or dark scheme, and the
// brand's text and accent are fitted to it.

const PAGE_COLOURS = ['--page', '--card', '--text', '--muted', '--line', '--accent', '--accent-fill', '--on-accent',
  '--ok', '--warn', '--error'];
const OWN = {
  light: { page: '#F6F2EE', text: '#1C1815', accent: '#B06338', ok: '#166534', warn: '#8A4B00', error: '#B42318' },
  dark: { page: '#1C1815', text: '#F2ECE6', accent: '#C9845A', ok: '#34D399', warn: '#F4B860', error: '#FF8A80' },
};
const BLACK = [0, 0, 0];
const WHITE = [255, 255, 255];
const TEXT_RATIO = 4.6; // 4.5:1 with room for rounding
const darkQuery = matchMedia('(prefers-color-scheme: dark)');

function rgb(text) {
  const match = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(text || '');
  if (!match) return null;
  const digits = match[1].length === 3 ? match[1].replace(/./g, '$&$&') : match[1];
  return [0, 2, 4].map((at) => parseInt(digits.slice(at, at + 2), 16));
}

const hex = (colour) => `#${colour.map((v) => Math.round(v).toString(16).padStart(2, '0')).join('')}`;

// Relative luminance as the contrast rule defines it (sRGB channels decoded from their gamma).
function luminance(colour) {
  const [r, g, b] = colour.map((v) => {
    const c = v / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a, b) {
  const [high, low] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (high + 0.05) / (low + 0.05);
}

const mix = (from, to, share) => from.map((v, i) => v + (to[i] - v) * share);

// `colour`, or the least step from it toward black or white (whichever the backgrounds favour) that
// reads at `ratio` on every one of `backgrounds`.
function readable(colour, backgrounds, ratio = TEXT_RATIO) {
  const worst = (c) => Math.min(...backgrounds.map((b) => contrast(c, b)));
  if (worst(colour) >= ratio) return colour;
  const toward = worst(WHITE) > worst(BLACK) ? WHITE : BLACK;
  let low = 0;
  let high = 1;
  for (let i = 0; i < 20; i++) {
    const middle = (low + high) / 2;
    if (worst(mix(colour, toward, middle)) >= ratio) high = middle;
    else low = middle;
  }
  return mix(colour, toward, high).map(Math.round);
}

// The page's colours for a brand palette (any of its colours may be missing).
function palette(colors = {}, systemDark = false) {
  const brandPage = rgb(colors.background);
  const dark = brandPage ? contrast(WHITE, brandPage) > contrast(BLACK, brandPage) : systemDark;
  const own = OWN[dark ? 'dark' : 'light'];
  const page = brandPage || rgb(own.page);
  const card = mix(page, WHITE, dark ? 0.06 : 0.6);
  const both = [page, card];
  const text = readable(rgb(colors.text) || rgb(own.text), both);
  const accent = rgb(colors.accent) || rgb(own.accent);
  // The filled buttons: black or white writing, whichever reads better, on the accent moved as little
  // as needed for it.
  const onAccent = contrast(WHITE, accent) >= contrast(BLACK, accent) ? WHITE : BLACK;
  const accentFill = readable(accent, [onAccent]);
  return {
    scheme: dark ? 'dark' : 'light',
    '--page': hex(page),
    '--card': hex(card),
    '--text': hex(text),
    '--muted': hex(readable(mix(text, page, 0.35), both)),
    '--line': hex(mix(text, page, 0.7)),
    '--accent': hex(readable(accent, both, 3)), // outlines and the level meter: 3:1 is their measure
    '--accent-fill': hex(accentFill),
    '--on-accent': hex(onAccent),
    '--ok': hex(readable(rgb(own.ok), both)),
    '--warn': hex(readable(rgb(own.warn), both)),
    '--error': hex(readable(rgb(own.error), both)),
  };
}

function applyColours(colors) {
  const root = document.documentElement.style;
  if (!colors) {
    for (const name of PAGE_COLOURS) root.removeProperty(name);
    root.removeProperty('color-scheme');
    return;
  }
  const colours = palette(colors, darkQuery.matches);
  root.setProperty('color-scheme', colours.scheme);
  for (const name of PAGE_COLOURS) root.setProperty(name, colours[name]);
}

// Without a brand background the page follows the system's scheme, so the palette follows it too.
darkQuery.addEventListener('change', () => applyColours(gala.document?.brand?.colors));

// ---- identity ----

function identity(brand) {
  const head = element('header', { class: 'gala-head' });
  if (!brand) return head;
  if (brand.logo) {
    const plate = element('div', { class: 'gala-plate' }, element('img', { src: brand.logo, alt: brand.name || 'Logo' }));
    if (brand.colors?.logoBackground) plate.style.background = brand.colors.logoBackground;
    head.append(plate);
  }
  if (brand.top) head.append(element('p', { class: 'gala-top', text: brand.top }));
  if (brand.name !== undefined) head.append(element('h2', { class: 'gala-name', text: brand.name }));
  if (brand.welcome) head.append(element('p', { class: 'gala-welcome', text: brand.welcome }));
  return head;
}

// ---- forms ----

function draftKey(form) {
  return `loftsound.gala.draft.${form}`;
}

// Which question a refusal names: the longest question id that the message starts with, followed
// by one of the store's endings.
function questionOf(form, reason) {
  let best = null;
  for (const step of form.steps)
    for (const question of step.questions)
      if (MESSAGE_ENDINGS.some((ending) => reason === question.id + ending) &&
          (!best || question.id.length > best.id.length))
        best = question;
  return best;
}

// ---- checking answers on the page, by the store's own rules, in the question's words ----

const characters = (text) => (typeof Intl.Segmenter === 'function'
  ? Array.from(new Intl.Segmenter().segment(text)).length : Array.from(text).length);

function rangeText({ min, max }) {
  if (min !== undefined && max !== undefined) return `Choose ${min} to ${max}.`;
  if (min !== undefined) return `Enter ${min} or more.`;
  if (max !== undefined) return `Enter ${max} or less.`;
  return 'Enter a number.';
}

function missingText(question) {
  switch (question.type) {
    case 'yesno': return 'Choose yes or no.';
    case 'text': return textKind(question)?.missing || 'Write your answer.';
    case 'number': return rangeText(question);
    case 'choice': return question.multiple ? 'Choose at least one.' : 'Choose one.';
    case 'photo': return 'Add a photo.';
    default: return 'Answer this question.';
  }
}

const tooLongText = (question) => `Keep it to ${question.maxLength ?? 2000} characters.`;

// What is wrong with `value`, the answer read from `box`; '' when nothing is.
function problemOf(question, value, box) {
  if (question.type === 'number' && box.querySelector('input').validity.badInput) return 'Enter a number.';
  if (value === null || value === '' || (Array.isArray(value) && value.length === 0))
    return question.required ? missingText(question) : '';
  if (question.type === 'text' && characters(value) > (question.maxLength ?? 2000)) return tooLongText(question);
  const kind = question.type === 'text' ? textKind(question) : null;
  if (kind?.fits && !kind.fits(value.trim())) return kind.wrong;
  if (question.type === 'number' && !(Number.isFinite(value) && !(value < question.min) && !(value > question.max)))
    return rangeText(question);
  return '';
}

// The store's refusal of a question, said as the page says its own.
function refusalText(question, reason) {
  const ending = reason.slice(question.id.length);
  switch (ending) {
    case ' is required': return missingText(question);
    case ' must be yes or no': return 'Choose yes or no.';
    case ' is too long': return tooLongText(question);
    case ' is out of range': return rangeText(question);
    case ' is not an option': return question.multiple ? 'Choose from the options shown.' : 'Choose one of the options shown.';
    case ' has an unknown photo': return 'A photo did not reach the computer; add it again.';
    default: return reason;
  }
}

// A text question that asks for an address, a number or a name gets the keyboard and the browser's
// suggestions for it, on one line; an address or a number is checked for its form (`fits`), and
// `wrong` says what the answer should look like.
const EMAIL = {
  type: 'email', autocomplete: 'email', missing: 'Enter your email address.',
  fits: (text) => /^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$/.test(text),
  wrong: 'Enter an email address, like name@example.com.',
};
const PHONE = {
  type: 'tel', autocomplete: 'tel', missing: 'Enter your phone number.',
  fits: (text) => /^\+?[\d\s()./-]+$/.test(text) && /^(\D*\d){5,20}\D*$/.test(text),
  wrong: 'Enter a phone number in digits, like +44 20 7946 0000.',
};
const WEB_ADDRESS = {
  type: 'url', autocomplete: 'url', missing: 'Enter the address.',
  fits: (text) => /^(https?:\/\/)?[^\s/?#@.]+(\.[^\s/?#@.]+)+(:\d+)?([/?#]\S*)?$/i.test(text),
  wrong: 'Enter a web address, like example.com.',
};

function textKind(question) {
  const words = `${question.id} ${question.text}`.toLowerCase();
  if (/e-?mail/.test(words)) return EMAIL;
  if (/phone|mobile|\btel\b/.test(words)) return PHONE;
  if (/website|\burl\b|web address/.test(words)) return WEB_ADDRESS;
  if (/^name\b|\byour (full )?name\b/.test(words)) return { type: 'text', autocomplete: 'name', missing: 'Enter your name.' };
  return null;
}

function readValue(question, box) {
  switch (question.type) {
    case 'yesno': {
      const picked = box.querySelector('input:checked');
      return picked ? picked.value === 'yes' : null;
    }
    case 'text':
      return box.querySelector('input, textarea').value;
    case 'number': {
      const text = box.querySelector('input').value.trim();
      return text === '' ? null : Number(text);
    }
    case 'choice': {
      const picked = Array.from(box.querySelectorAll('input:checked'), (input) => input.value);
      return question.multiple ? picked : (picked[0] ?? null);
    }
    case 'photo':
      return box.photos.slice();
    default:
      return null;
  }
}

function writeValue(question, box, value) {
  if (value === null || value === undefined) return;
  switch (question.type) {
    case 'yesno':
      for (const input of box.querySelectorAll('input')) input.checked = (input.value === 'yes') === value;
      break;
    case 'text':
    case 'number':
      box.querySelector('input, textarea').value = String(value);
      break;
    case 'choice': {
      const picked = Array.isArray(value) ? value : [value];
      for (const input of box.querySelectorAll('input')) input.checked = picked.includes(input.value);
      break;
    }
    default:
      break;
  }
}

// Scales a large photo down and sends it as JPEG; a photo the browser cannot decode goes as it is
// (the store decides by its bytes whether it is a picture).
async function shrink(file) {
  try {
    const bitmap = await createImageBitmap(file);
    const scale = Math.min(1, LARGEST_SIDE / Math.max(bitmap.width, bitmap.height));
    if (scale === 1 && file.size < 1500000 && /^image\/(jpeg|png|webp)$/.test(file.type)) return file;
    const canvas = document.createElement('canvas');
    canvas.width = Math.round(bitmap.width * scale);
    canvas.height = Math.round(bitmap.height * scale);
    canvas.getContext('2d').drawImage(bitmap, 0, 0, canvas.width, canvas.height);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.85));
    return blob || file;
  } catch {
    return file;
  }
}

async function reasonOf(response) {
  try {
    return (await response.json()).reason || `error ${response.status}`;
  } catch {
    return `error ${response.status}`;
  }
}

// A sent photo in its list. A small copy of it (a JPEG data address of a few kilobytes) is kept with
// the draft, so that the page still shows it after a reload.
function showPhoto(list, form, photo, file) {
  const url = URL.createObjectURL(file);
  const image = element('img', { src: url, alt: `Photo ${list.children.length + 1}`, 'data-photo': photo });
  image.addEventListener('load', () => URL.revokeObjectURL(url), { once: true });
  list.append(image);
  thumbnail(file).then((data) => {
    if (!data) return;
    const key = thumbnailKey(form.id);
    store(key, { ...stored(key, {}), [photo]: data });
  });
}

function thumbnailKey(form) {
  return `loftsound.gala.thumbnails.${form}`;
}

async function thumbnail(file) {
  try {
    const bitmap = await createImageBitmap(file);
    const scale = Math.min(1, THUMBNAIL_SIDE / Math.max(bitmap.width, bitmap.height));
    const canvas = document.createElement('canvas');
    canvas.width = Math.max(1, Math.round(bitmap.width * scale));
    canvas.height = Math.max(1, Math.round(bitmap.height * scale));
    canvas.getContext('2d').drawImage(bitmap, 0, 0, canvas.width, canvas.height);
    bitmap.close();
    return canvas.toDataURL('image/jpeg', 0.7);
  } catch {
    return null;
  }
}

// While many uploads wait, the engine answers 503 with Retry-After: the request goes again after
// that long, doubling (with some spread, so that a crowd does not come back at once) up to half a
// minute, and `waiting` tells the guest meanwhile. After the last attempt the 503 is the answer.
async function sendPatiently(url, options, waiting) {
  for (let attempt = 0; ; attempt++) {
    const response = await fetch(url, options);
    if (response.status !== 503 || attempt >= BUSY_ATTEMPTS) return response;
    const asked = Math.max(1, Number(response.headers.get('Retry-After')) || 1);
    const seconds = Math.min(30, asked * 2 ** attempt) * (0.75 + Math.random() / 2);
    waiting();
    await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  }
}

// The photo buttons are one group, named by the question and described by its message, so that the
// message is marked and said like any other field's.
function photoControls(form, question, box, message, labelID) {
  const list = element('div', { class: 'gala-photos' });
  const take = element('input', { type: 'file', accept: 'image/*', capture: 'environment', hidden: true });
  const choose = element('input', { type: 'file', accept: 'image/*', hidden: true, 'data-role': 'choose' });
  const count = () => box.photos.length;
  const takeButton = element('button', { type: 'button', text: 'Take a photo', 'aria-describedby': message.id,
    onclick: () => take.click() });
  const chooseButton = element('button', { type: 'button', text: 'Choose a photo', 'aria-describedby': message.id,
    onclick: () => choose.click() });
  const refresh = () => {
    const full = count() >= question.maxPhotos;
    takeButton.disabled = full;
    chooseButton.disabled = full;
  };
  const upload = async (input) => {
    const files = Array.from(input.files || []);
    input.value = '';
    for (const file of files) {
      if (count() >= question.maxPhotos) break;
      message.textContent = 'Sending the photo…';
      const query = new URLSearchParams({ form: form.id, question: question.id, device: gala.device });
      try {
        const response = await sendPatiently(`/gala/photo?${query}`, { method: 'POST', body: await shrink(file) },
          () => { message.textContent = 'Many photos are arriving: waiting to send this one…'; });
        if (!response.ok) {
          message.textContent = await reasonOf(response);
          continue;
        }
        const { photo } = await response.json();
        box.photos.push(photo);
        showPhoto(list, form, photo, file);
        message.textContent = '';
        box.dispatchEvent(new Event('change')); // the draft is saved and a missing photo's mark goes
      } catch {
        message.textContent = 'The photo could not be sent; check the connection and try again.';
      }
    }
    refresh();
  };
  const thumbnails = stored(thumbnailKey(form.id), {});
  for (const photo of box.photos) {
    list.append(typeof thumbnails[photo] === 'string' && thumbnails[photo].startsWith('data:image/')
      ? element('img', { src: thumbnails[photo], alt: `Photo ${list.children.length + 1}`, 'data-photo': photo })
      : element('span', { 'data-photo': photo, text: '📷' }));
  }
  take.addEventListener('change', () => upload(take));
  choose.addEventListener('change', () => upload(choose));
  refresh();
  return element('div', { role: 'group', 'aria-labelledby': labelID, 'aria-describedby': message.id },
    list, takeButton, chooseButton, take, choose);
}

function questionBox(form, question, draft, onChange) {
  const inputID = `gala-${form.id}-${question.id}`.replace(/[^A-Za-z0-9_-]/g, '_');
  const messageID = `${inputID}-msg`;
  const box = element('div', { class: 'gala-q', 'data-question': question.id, 'data-type': question.type });
  const label = question.text + (question.required ? ' *' : '');
  const labelID = `${inputID}-label`;
  box.append(question.type === 'text' || question.type === 'number'
    ? element('label', { for: inputID, id: labelID, text: label })
    : element('div', { class: 'gala-label', id: labelID, text: label }));
  if (question.image) box.append(element('img', { class: 'gala-image', src: question.image, alt: '' }));
  // Said when it appears through the field it belongs to (and the form's status line), not as an
  // alert of its own: an empty form would otherwise raise several at once.
  const message = element('div', { class: 'gala-msg', id: messageID });
  const group = `${inputID}-pick`;
  const options = (type, pairs) => element('div', { role: type === 'radio' ? 'radiogroup' : 'group',
    'aria-labelledby': labelID, 'aria-describedby': messageID },
  ...pairs.map(([value, text]) => element('label', { class: 'gala-option' },
    element('input', { type, name: group, value }), element('span', { text }))));
  switch (question.type) {
    case 'yesno':
      box.append(options('radio', [['yes', 'Yes'], ['no', 'No']]));
      break;
    case 'text': {
      const kind = textKind(question);
      box.append(question.maxLength > 200 && !kind
        ? element('textarea', { id: inputID, rows: 4, 'aria-describedby': messageID })
        : element('input', { id: inputID, type: kind?.type || 'text', autocomplete: kind?.autocomplete,
          'aria-describedby': messageID }));
      break;
    }
    case 'number': {
      // Phones' digit pads have neither a decimal point nor a minus sign.
      const digits = Number.isInteger(question.min) && question.min >= 0 && Number.isInteger(question.max);
      box.append(element('input', { id: inputID, type: 'number', step: 'any', min: question.min, max: question.max,
        inputmode: digits ? 'numeric' : 'decimal', 'aria-describedby': messageID }));
      break;
    }
    case 'choice':
      box.append(options(question.multiple ? 'checkbox' : 'radio', question.options.map((option) => [option, option])));
      break;
    case 'photo':
      box.photos = Array.isArray(draft) ? draft.slice() : [];
      box.append(photoControls(form, question, box, message, labelID));
      break;
    default:
      break;
  }
  if (question.type !== 'photo') writeValue(question, box, draft);
  box.addEventListener('change', onChange);
  box.addEventListener('input', onChange);
  box.append(message);
  box.message = message;
  box.question = question;
  return box;
}

// Shows `text` (or nothing) as the question's problem.
function mark(box, text) {
  box.message.textContent = text;
  const fields = 'input:not([type=file]):not([type=radio]):not([type=checkbox]), textarea, [role=radiogroup], [role=group]';
  for (const field of box.querySelectorAll(fields)) {
    if (text) field.setAttribute('aria-invalid', 'true');
    else field.removeAttribute('aria-invalid');
  }
}

// Where the listener goes to mend a problem: the field, the first option, or the photo buttons.
const firstField = (box) => box.querySelector('input:not([type=file]):not([disabled]), textarea, button:not([disabled])');

function formView(form) {
  const draft = stored(draftKey(form.id), {});
  const view = element('form', { class: 'gala-form', 'data-form': form.id, novalidate: true });
  view.append(element('h3', { text: form.title }));
  const boxes = new Map();
  const collect = () => {
    const answers = {};
    for (const step of form.steps)
      for (const question of step.questions) {
        const value = readValue(question, boxes.get(question.id));
        if (value !== null) answers[question.id] = value;
      }
    return answers;
  };
  const saveDraft = () => store(draftKey(form.id), collect());
  const steps = form.steps.map((step, index) => {
    const fieldset = element('fieldset', { 'data-step': index, hidden: index > 0, tabindex: -1 });
    if (step.title) fieldset.append(element('legend', { text: step.title }));
    for (const question of step.questions) {
      const box = questionBox(form, question, draft[question.id], saveDraft);
      boxes.set(question.id, box);
      fieldset.append(box);
    }
    return fieldset;
  });
  let current = 0;
  const back = element('button', { type: 'button', text: 'Back', class: 'gala-back' });
  const next = element('button', { type: 'button', text: 'Next', class: 'gala-next' });
  const send = element('button', { type: 'submit', text: 'Send', class: 'gala-send' });
  const status = element('div', { class: 'gala-status', role: 'status', 'aria-live': 'polite' });
  const show = (index) => {
    current = Math.max(0, Math.min(index, steps.length - 1));
    steps.forEach((fieldset, i) => { fieldset.hidden = i !== current; });
    back.hidden = current === 0;
    next.hidden = current >= steps.length - 1;
    send.hidden = current < steps.length - 1;
  };
  // Checks the questions of the steps given, marks each problem beside its question, and takes the
  // listener to the first one; true when there was none.
  const check = (indices) => {
    const problems = [];
    for (const index of indices)
      for (const question of form.steps[index].questions) {
        const box = boxes.get(question.id);
        const text = problemOf(question, readValue(question, box), box);
        mark(box, text);
        if (text) problems.push(box);
      }
    if (problems.length > 0) point(problems);
    return problems.length === 0;
  };
  const point = (problems) => {
    status.textContent = problems.length === 1 ? 'Please check the marked answer.'
      : `Please check the ${problems.length} marked answers.`;
    show(Number(problems[0].closest('fieldset').dataset.step));
    firstField(problems[0])?.focus();
  };
  // A marked problem goes as soon as it is mended.
  for (const box of boxes.values()) {
    const recheck = () => {
      if (box.message.textContent || box.querySelector('[aria-invalid]'))
        mark(box, problemOf(box.question, readValue(box.question, box), box));
    };
    box.addEventListener('input', recheck);
    box.addEventListener('change', recheck);
  }
  const sentKey = `loftsound.gala.sent.${form.id}`;
  const sayThanks = () => {
    status.textContent = 'Thank you, your answers were sent. You can change them and send again.';
    send.textContent = 'Send again';
  };
  back.addEventListener('click', () => {
    show(current - 1);
    steps[current].focus();
  });
  next.addEventListener('click', () => {
    if (!check([current])) return;
    if (status.textContent.startsWith('Please check')) status.textContent = '';
    show(current + 1);
    steps[current].focus();
  });
  view.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (!check(steps.map((_, index) => index))) return;
    send.disabled = true;
    status.textContent = 'Sending…';
    try {
      const body = JSON.stringify({ form: form.id, device: gala.device, answers: collect() });
      const response = await sendPatiently('/gala/answer', { method: 'POST', body, headers: { 'Content-Type': 'application/json' } },
        () => { status.textContent = 'Many answers are arriving: waiting to send yours…'; });
      if (response.ok) {
        gala.sent[form.id] = true;
        store(sentKey, true);
        saveDraft();
        sayThanks();
      } else {
        const reason = await reasonOf(response);
        const question = questionOf(form, reason);
        if (question) {
          const box = boxes.get(question.id);
          mark(box, refusalText(question, reason));
          point([box]);
        } else {
          status.textContent = reason === 'no such form' ? 'This form is closed.' : `Not sent: ${reason}`;
        }
      }
    } catch {
      status.textContent = 'Not sent: check the connection and try again.';
    } finally {
      send.disabled = false;
    }
  });
  for (const fieldset of steps) view.append(fieldset);
  view.append(back, next, send, status);
  show(0);
  // Sent before (this visit or an earlier one): the page still says so.
  if (stored(sentKey, false) === true) {
    gala.sent[form.id] = true;
    sayThanks();
  }
  return view;
}

// ---- page ----

function render(document_) {
  gala.document = document_;
  gala.revision = document_.revision;
  const brand = document_.brand;
  const forms = Array.isArray(document_.forms) ? document_.forms : [];
  if (!gala.root) {
    document.head.append(element('style', { text: STYLE }));
    gala.root = element('section', { id: 'gala', class: TV ? 'gala-tv' : undefined, 'aria-label': 'Event' });
    document.body.prepend(gala.root);
  }
  applyColours(brand?.colors);
  if (brand?.name) document.title = brand.name;
  const parts = [identity(brand)];
  for (const form of forms) parts.push(formView(form));
  if (brand?.bottom) parts.push(element('p', { class: 'gala-bottom', text: brand.bottom }));
  if (brand) parts.push(element('p', { class: 'gala-small', text: brand.poweredBy }));
  gala.root.replaceChildren(...parts);
  gala.root.hidden = !brand && forms.length === 0;
}

async function refresh() {
  try {
    const response = await fetch(TV ? '/gala.json?tv=1' : '/gala.json', { cache: 'no-store' });
    if (!response.ok) return false; // no event on this computer
    const document_ = await response.json();
    // A new revision replaces the page's forms; what was typed so far is kept as a draft.
    const busy = gala.root?.contains(document.activeElement) && document.activeElement.tagName !== 'BUTTON';
    if (document_.revision !== gala.revision && !busy) render(document_);
    return true;
  } catch {
    return gala.revision !== null;
  }
}

gala.device = deviceID();
if (await refresh()) setInterval(refresh, REFRESH_MS);
