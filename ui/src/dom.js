// Small DOM helpers. Text from outside (the sensor, the organisation, an agent) only
// ever goes through textContent and attributes; markup strings are static.

export const byId = (id) => document.getElementById(id);

// An outside text inside a text of our own: marked so that it is shown bidi-isolated (in a
// <bdi>), and its direction marks (an unclosed U+202E, say) never reach the text around it.
// The marks are the first strong isolate and its closing mark; the outside text's own
// isolate marks are dropped so that none of them can close ours early.
const FSI = '\u2068';
const PDI = '\u2069';
export const iso = (v) => `${FSI}${String(v ?? '').replace(/[\u2066-\u2069]/g, '')}${PDI}`;

// The nodes of a text with isolated parts: plain text, and a <bdi> for each marked part.
function isolatedNodes(t) {
  const root = document.createDocumentFragment();
  const stack = [root];
  let run = '';
  const flush = () => { if (run) stack.at(-1).append(run); run = ''; };
  for (const ch of t) {
    if (ch === FSI) {
      flush();
      const bdi = document.createElement('bdi');
      stack.at(-1).append(bdi);
      stack.push(bdi);
    } else if (ch === PDI && stack.length > 1) {
      flush();
      stack.pop();
    } else run += ch;
  }
  flush();
  return root;
}

// Writes a text only when it changed; marked outside parts (see iso) go into <bdi>s.
export function setText(el, text) {
  const t = String(text ?? '');
  if (!t.includes(FSI) || !el.dataset) {
    if (el.textContent !== t || el.dataset?.isolated !== undefined) {
      el.textContent = t;
      if (el.dataset) delete el.dataset.isolated;
    }
    return;
  }
  if (el.dataset.isolated === t) return;
  el.replaceChildren(isolatedNodes(t));
  el.dataset.isolated = t;
}

export function show(el, visible) {
  if (el.hidden === visible) el.hidden = !visible;
}

// Controls out of use. The browser takes the focus from a control as it is disabled and
// drops it on the body, so a control that turns itself off while its work runs ("Refresh
// usage", "Retry status", the "Enable guardrails" box as its change is saved) lost the
// focus of the keyboard that used it. A control that has the focus as it goes out of use
// is held instead: it keeps the focus, says it is out of use (aria-disabled) and takes no
// input: no press, no tick, no typing, no choice; once the focus has left it, or it comes
// back into use, it is an ordinary control again. Every control of the page goes out of
// use through setDisabled, and its state is read through isDisabled.
const HELD = 'data-held';
const CONTROLS = new Set(['button', 'input', 'select', 'textarea']);
let guarded = false;

function release(el) {
  el.removeAttribute(HELD);
  el.removeAttribute('aria-disabled');
}

const heldTarget = (e) => e.target instanceof Element && e.target.closest(`[${HELD}]`) !== null;
function refuse(e) {
  e.preventDefault();
  e.stopImmediatePropagation();
}

function guard() {
  if (guarded) return;
  guarded = true;
  // A press (a button's, or the click that ticks a box or picks a radio button or a file),
  // typing, pasting or dropping into a field, and a pointer opening a list's choices.
  window.addEventListener('click', (e) => { if (heldTarget(e)) refuse(e); }, true);
  window.addEventListener('beforeinput', (e) => { if (heldTarget(e)) refuse(e); }, true);
  window.addEventListener('mousedown', (e) => { if (heldTarget(e) && e.target.closest('select') !== null) refuse(e); }, true);
  // The keys that choose in a list or a radio group (the arrows, letters) or open a list's
  // choices, and Enter in a field (it sends the field's form); Tab and Escape still do
  // their work, and a field's own keys that change nothing (its caret, copying) too.
  window.addEventListener('keydown', (e) => {
    if (!heldTarget(e) || e.key === 'Tab' || e.code === 'Tab' || e.key === 'Escape') return;
    const el = e.target;
    if (el.localName === 'select' || (el.localName === 'input' && (el.type === 'radio' || e.key === 'Enter'))) refuse(e);
  }, true);
  // The focus left a held control: it is disabled as any other. (The window losing the
  // keyboard leaves the focus where it was, and the control held.)
  document.addEventListener('focusout', (e) => {
    const el = e.target;
    if (!(el instanceof Element) || !el.hasAttribute(HELD)) return;
    setTimeout(() => {
      if (el.hasAttribute(HELD) && document.activeElement !== el) {
        release(el);
        el.disabled = true;
      }
    }, 0);
  }, true);
}

export function setDisabled(el, off) {
  if (!off) {
    if (el.hasAttribute(HELD)) release(el);
    if (el.disabled) el.disabled = false;
    return;
  }
  if (el.disabled || el.hasAttribute(HELD)) return;
  if (el === document.activeElement && CONTROLS.has(el.localName)) {
    guard();
    el.setAttribute(HELD, '');
    el.setAttribute('aria-disabled', 'true');
    return;
  }
  el.disabled = true;
}

export const isDisabled = (el) => el.disabled || el.hasAttribute(HELD);

export function setAttr(el, name, value) {
  if (value === null || value === undefined || value === false) {
    if (el.hasAttribute(name)) el.removeAttribute(name);
  } else if (el.getAttribute(name) !== String(value)) el.setAttribute(name, String(value));
}

export function element(tag, { className, text, attrs } = {}) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) setText(el, text);
  for (const [k, v] of Object.entries(attrs ?? {})) el.setAttribute(k, v);
  return el;
}

// Moves the dialogs parsed from a module's static markup into the body; gives the
// elements with the given IDs, by ID.
export function mountDialogs(holder, ids) {
  document.body.append(...holder.children);
  return Object.fromEntries(ids.map((id) => [id, byId(id)]));
}

// Replaces a list's children with fresh ones (built from text only).
export function replaceChildren(el, children) {
  el.replaceChildren(...children);
}

const SVG = 'http://www.w3.org/2000/svg';
const ICON_PATHS = {
  check: ['M5 12.5l4.5 4.5L19 7.5'],
  clock: ['M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18z', 'M12 7v5l3.5 2'],
  warning: ['M12 3L2.5 20h19z', 'M12 10v4.5', 'M12 17.2v.3'],
  cross: ['M6 6l12 12', 'M18 6L6 18'],
  spinner: ['M12 3a9 9 0 1 0 9 9'],
  close: ['M7 7l10 10', 'M17 7L7 17'],
  dot: ['M12 8a4 4 0 1 0 0 8a4 4 0 1 0 0-8z'],
  bell: ['M6 16V11a6 6 0 0 1 12 0v5l1.5 2h-15z', 'M10 20.5a2 2 0 0 0 4 0'],
  download: ['M12 4v11', 'M7 10.5l5 5 5-5', 'M5 20h14'],
};

export const TONE_ICONS = { online: 'check', idle: 'clock', busy: 'clock', warning: 'warning', error: 'cross', loading: 'spinner' };

// Puts one of the page's own line icons into el.
export function setIcon(el, name) {
  if (el.dataset.icon === name) return;
  el.dataset.icon = name;
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('class', `icon icon-${name}`);
  for (const d of ICON_PATHS[name] ?? []) {
    const path = document.createElementNS(SVG, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  el.replaceChildren(svg);
}

// A link whose press asks the program to open something (the dashboard, the email app)
// is held until the program answers: it says it is out of use (aria-disabled) and a
// second press opens nothing. Gives false while it is held; the caller lets it go with
// setAttr(link, 'aria-disabled', null) once the answer is in.
export function holdLink(link) {
  if (link.getAttribute('aria-disabled') === 'true') return false;
  link.setAttribute('aria-disabled', 'true');
  return true;
}
