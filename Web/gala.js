// The event pages: when this computer runs an event, every page shows the event's identity (name,
// texts, logo on its plate, colours) and its open forms, one step at a time, with questions of five
// kinds. Photos are uploaded one by one as they are taken or chosen; the answers go in one document,
// and sending again replaces the earlier answers. The store's message for a refused answer is shown
// beside the question it names. With ?tv=1 in the address the page is the television variant.
// Without an event (the standard edition answers 404) the page stays as it is.

const TV = new URLSearchParams(location.search).get('tv') === '1';
const REFRESH_MS = 15000;
const LARGEST_SIDE = 2048; // photos are scaled down to this before upload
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

const STYLE = `
  #gala { width: min(36rem, 94vw); margin: 1.5rem auto; text-align: left; }
  #gala .gala-head { text-align: center; }
  #gala .gala-plate { display: inline-block; padding: .6rem 1rem; border-radius: .8rem; }
  #gala .gala-plate img { max-width: 12rem; max-height: 6rem; display: block; }
  #gala h2 { margin: .4rem 0; }
  #gala .gala-form { border: 1px solid color-mix(in srgb, currentColor 25%, transparent); border-radius: .8rem;
                     padding: 1rem; margin: 1rem 0; }
  #gala fieldset { border: 0; padding: 0; margin: 0 0 1rem; }
  #gala .gala-q { margin: .9rem 0; }
  #gala .gala-q > label, #gala .gala-q > .gala-label { display: block; font-weight: 600; margin-bottom: .3rem; }
  #gala .gala-q img.gala-image { max-width: 100%; border-radius: .5rem; }
  #gala input[type=text], #gala input[type=number], #gala textarea { width: 100%; box-sizing: border-box;
      font: inherit; padding: .5rem; border-radius: .4rem; }
  #gala .gala-msg { color: #d33; font-size: .9rem; min-height: 1.1em; }
  #gala .gala-photos { display: flex; flex-wrap: wrap; gap: .4rem; margin: .4rem 0; }
  #gala .gala-photos img { width: 4.5rem; height: 4.5rem; object-fit: cover; border-radius: .4rem; }
  #gala button { font: 600 1rem system-ui, sans-serif; padding: .6rem 1rem; border: 0; border-radius: .6rem;
                 background: var(--gala-accent, var(--accent, #3b6cf6)); color: #fff; margin-right: .4rem; }
  #gala button[disabled] { opacity: .5; }
  #gala .gala-status { margin-top: .6rem; min-height: 1.2em; }
  #gala .gala-small { font-size: .8rem; opacity: .7; text-align: center; }
  #gala.gala-tv { width: 90vw; font-size: 2rem; }
  #gala.gala-tv .gala-plate img { max-width: 30vw; max-height: 25vh; }
`;

// ---- identity ----

function applyColours(colors) {
  const root = document.documentElement.style;
  for (const [key, name] of [['accent', '--gala-accent'], ['background', '--gala-background'], ['text', '--gala-text']])
    if (colors && colors[key]) root.setProperty(name, colors[key]);
    else root.removeProperty(name);
  if (colors?.accent) root.setProperty('--accent', colors.accent);
  document.body.style.background = colors?.background || '';
  document.body.style.color = colors?.text || '';
}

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

function photoControls(form, question, box, message, onChange) {
  const list = element('div', { class: 'gala-photos' });
  const take = element('input', { type: 'file', accept: 'image/*', capture: 'environment', hidden: true });
  const choose = element('input', { type: 'file', accept: 'image/*', hidden: true, 'data-role': 'choose' });
  const count = () => box.photos.length;
  const takeButton = element('button', { type: 'button', text: 'Take a photo', onclick: () => take.click() });
  const chooseButton = element('button', { type: 'button', text: 'Choose a photo', onclick: () => choose.click() });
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
        list.append(element('img', { src: URL.createObjectURL(file), alt: photo, 'data-photo': photo }));
        message.textContent = '';
        onChange();
      } catch {
        message.textContent = 'The photo could not be sent; check the connection and try again.';
      }
    }
    refresh();
  };
  for (const photo of box.photos) list.append(element('span', { 'data-photo': photo, text: '📷' }));
  take.addEventListener('change', () => upload(take));
  choose.addEventListener('change', () => upload(choose));
  refresh();
  return element('div', {}, list, takeButton, chooseButton, take, choose);
}

function questionBox(form, question, draft, onChange) {
  const inputID = `gala-${form.id}-${question.id}`.replace(/[^A-Za-z0-9_-]/g, '_');
  const box = element('div', { class: 'gala-q', 'data-question': question.id, 'data-type': question.type });
  const label = question.text + (question.required ? ' *' : '');
  box.append(question.type === 'text' || question.type === 'number'
    ? element('label', { for: inputID, text: label })
    : element('div', { class: 'gala-label', text: label }));
  if (question.image) box.append(element('img', { class: 'gala-image', src: question.image, alt: '' }));
  const message = element('div', { class: 'gala-msg', role: 'alert' });
  const group = `${inputID}-pick`;
  switch (question.type) {
    case 'yesno':
      for (const [value, text] of [['yes', 'Yes'], ['no', 'No']])
        box.append(element('label', {}, element('input', { type: 'radio', name: group, value }), ` ${text} `));
      break;
    case 'text':
      box.append(question.maxLength > 200
        ? element('textarea', { id: inputID, rows: 4 })
        : element('input', { id: inputID, type: 'text' }));
      break;
    case 'number':
      box.append(element('input', { id: inputID, type: 'number', step: 'any', min: question.min, max: question.max }));
      break;
    case 'choice':
      for (const option of question.options)
        box.append(element('label', { style: 'display:block' },
          element('input', { type: question.multiple ? 'checkbox' : 'radio', name: group, value: option }), ` ${option}`));
      break;
    case 'photo':
      box.photos = Array.isArray(draft) ? draft.slice() : [];
      box.append(photoControls(form, question, box, message, onChange));
      break;
    default:
      break;
  }
  if (question.type !== 'photo') writeValue(question, box, draft);
  box.addEventListener('change', onChange);
  box.addEventListener('input', onChange);
  box.append(message);
  box.message = message;
  return box;
}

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
    const fieldset = element('fieldset', { 'data-step': index, hidden: index > 0 });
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
  back.addEventListener('click', () => show(current - 1));
  next.addEventListener('click', () => show(current + 1));
  view.addEventListener('submit', async (event) => {
    event.preventDefault();
    for (const box of boxes.values()) box.message.textContent = '';
    send.disabled = true;
    status.textContent = 'Sending…';
    try {
      const body = JSON.stringify({ form: form.id, device: gala.device, answers: collect() });
      const response = await sendPatiently('/gala/answer', { method: 'POST', body, headers: { 'Content-Type': 'application/json' } },
        () => { status.textContent = 'Many answers are arriving: waiting to send yours…'; });
      if (response.ok) {
        gala.sent[form.id] = true;
        saveDraft();
        status.textContent = 'Thank you, your answers were sent. You can change them and send again.';
        send.textContent = 'Send again';
      } else {
        const reason = await reasonOf(response);
        const question = questionOf(form, reason);
        if (question) {
          const box = boxes.get(question.id);
          box.message.textContent = reason;
          show(Number(box.closest('fieldset').dataset.step));
          status.textContent = 'Please check the marked answer.';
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
