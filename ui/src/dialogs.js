// Modal dialogs: every one of the page's modal dialogs opens through showModal here, which
// keeps the keyboard and the focus inside it; the dialogs of the connection, Settings and
// removal screens are also created here and opened and closed through openDialog and
// closeDialog, so that the window is fitted each time.

// A dialog element with the given id and class; its markup is set by the caller.
export function createDialog(id, className = '') {
  const d = document.createElement('dialog');
  d.id = id;
  if (className) d.className = className;
  document.body.append(d);
  return d;
}

// Escape asks `onEscape` instead of closing at once; the dialog decides.
export function onEscape(d, handler) {
  d.addEventListener('cancel', (e) => {
    e.preventDefault();
    handler();
  });
}

// The modal dialogs opened here, the last opened last.
const modals = [];
// Changes inside an open modal dialog that can take focus from its control (made with
// the first modal dialog).
let changes = null;

// A modal dialog makes the rest of the page inert, but the browser still lets Tab leave
// it: past its last control focus goes to the document and on to the browser itself.
// While a modal dialog is open, Tab and Shift+Tab go round its own controls instead, and
// focus stays inside it when its focused control is disabled or hidden (see keepFocus).
//
// A dialog opens at its top, with the focus on `target` (else where the browser puts it,
// its first control): the browser scrolls a dialog taller than the window to the control
// it focuses, so that one whose only control is a "Done" at its end opened scrolled to
// that end, its title and first lines out of view. Given a target, an open dialog goes
// back to its top too (it shows something new).
export function showModal(d, target = null) {
  const opening = !d.open;
  if (opening) d.showModal();
  if (opening || target !== null) {
    const focus = target ?? (d.contains(document.activeElement) ? document.activeElement : null);
    if (focus !== null && focus !== document.activeElement) focus.focus({ preventScroll: true });
    toTop(d);
    pinTop(d);
  }
  const at = modals.indexOf(d);
  if (at >= 0) modals.splice(at, 1);
  modals.push(d);
  if (changes === null) {
    changes = new MutationObserver(() => keepFocus());
    window.addEventListener('keydown', onTab, true);
    document.addEventListener('focusin', onFocusIn, true);
  }
  changes.observe(d, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled', 'hidden', 'class', 'style', 'inert'] });
}

// The dialog and every scrolling area inside it, scrolled to their tops.
function toTop(d) {
  for (const el of [d, ...d.querySelectorAll('*')]) if (el.scrollTop !== 0) el.scrollTop = 0;
}

// Until the user acts in it (a key, a press, the wheel), a dialog that opened at its top
// stays there: WebKitGTK scrolls the dialog to its focused control again when the window
// changes size, and the page fits the window to a dialog as it opens. (The scrolling
// areas inside it, a long list's, are the page's to move.)
const pinned = new WeakSet();
const watched = new WeakSet();
function pinTop(d) {
  pinned.add(d);
  if (watched.has(d)) return;
  watched.add(d);
  const unpin = () => pinned.delete(d);
  for (const type of ['keydown', 'pointerdown', 'wheel', 'touchstart']) d.addEventListener(type, unpin, { capture: true, passive: true });
  d.addEventListener('close', unpin);
  d.addEventListener('scroll', (e) => { if (e.target === d && pinned.has(d)) d.scrollTop = 0; }, { passive: true });
}

function topModal() {
  for (let i = modals.length - 1; i >= 0; i--) {
    if (modals[i].open && modals[i].isConnected) return modals[i];
    modals.splice(i, 1);
  }
  return null;
}

const FOCUSABLE = 'a[href], area[href], button, input, select, textarea, summary, iframe, [tabindex], [contenteditable]:not([contenteditable="false"])';

const shown = (el) => (el.checkVisibility ? el.checkVisibility({ visibilityProperty: true }) : el.getClientRects().length > 0);

// Whether el inside d can have focus: there, enabled, shown, not inert.
const usable = (d, el) => el !== null && el.isConnected && d.contains(el) && !el.matches(':disabled')
  && el.closest('[inert]') === null && shown(el);

// The controls that Tab stops at inside d, in document order: focusable, enabled, shown,
// not inert; of a group of radio buttons only the checked one (or the first, when none is).
export function tabStops(d) {
  const stops = [...d.querySelectorAll(FOCUSABLE)].filter((el) => el.tabIndex >= 0 && usable(d, el)
    && (el.localName !== 'summary' || el.parentElement?.querySelector(':scope > summary') === el));
  const radios = new Map();
  for (const el of stops) {
    if (el.type !== 'radio' || !el.name) continue;
    const group = radios.get(el.name) ?? [];
    group.push(el);
    radios.set(el.name, group);
  }
  return stops.filter((el) => {
    const group = el.type === 'radio' && el.name ? radios.get(el.name) : null;
    return group === null || el.checked || (!group.some((r) => r.checked) && group[0] === el);
  });
}

// The Tab key. WebKitGTK hands the page Shift+Tab (ISO_Left_Tab under X) as a key it
// cannot name: key "Unidentified", code "Tab", shiftKey set. The physical key decides.
export const isTab = (e) => e.key === 'Tab' || e.code === 'Tab';

function onTab(e) {
  if (!isTab(e) || e.altKey || e.ctrlKey || e.metaKey || e.isComposing) return;
  const d = topModal();
  if (d === null) return;
  e.preventDefault();
  const stops = tabStops(d);
  if (stops.length === 0) return;
  const current = document.activeElement;
  const inside = current !== null && current !== d && d.contains(current);
  let next;
  if (!inside) next = e.shiftKey ? stops.at(-1) : stops[0];
  else if (e.shiftKey) next = stops.findLast((el) => current.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_PRECEDING) ?? stops.at(-1);
  else next = stops.find((el) => current.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) ?? stops[0];
  next.focus();
}

// Keeping focus inside the top modal dialog. A dialog disables or hides the control that
// has focus while its action runs (a "Save" while saving, a "Refresh" while listing); the
// browser then drops focus to the document's body, outside the dialog, and leaves it
// there. Instead focus waits inside the dialog, on its title when that takes focus, else
// on the dialog itself, and goes back to that control as soon as it is usable again; when
// nothing at all was usable, to the dialog's first usable control should that one stay
// out of use. Focus that the user or the page moves meanwhile ends the wait.
let lastFocused = null;
let waiting = null; // { dialog, control, place, none }

function onFocusIn(e) {
  lastFocused = e.target instanceof Element ? e.target : null;
  if (waiting !== null && e.target !== waiting.place) waiting = null;
}

// Where focus waits inside d: a title made to take focus (as a dialog that opens on its
// title has), else the dialog itself, focusable from script only. (A title is not made
// focusable here: the browser would then open the dialog on it.)
function waitingPlace(d) {
  const id = d.getAttribute('aria-labelledby');
  const title = id ? d.querySelector(`[id="${CSS.escape(id)}"]`) : null;
  if (title !== null && title.hasAttribute('tabindex') && usable(d, title)) return title;
  if (!d.hasAttribute('tabindex')) d.setAttribute('tabindex', '-1');
  return d;
}

function keepFocus() {
  const d = topModal();
  if (d === null) {
    waiting = null;
    return;
  }
  const active = document.activeElement;
  if (waiting !== null) {
    if (waiting.dialog !== d || active !== waiting.place) {
      waiting = null;
    } else {
      const { control, none } = waiting;
      const next = control !== null && usable(d, control) ? control : none ? tabStops(d)[0] : undefined;
      if (next !== undefined) {
        waiting = null;
        next.focus();
      }
      return;
    }
  }
  const outside = active === null || active === document.body;
  if (!outside && (active === d || !d.contains(active) || usable(d, active))) return;
  const control = !outside ? active : lastFocused !== null && d.contains(lastFocused) ? lastFocused : null;
  if (outside && control !== null && usable(d, control)) {
    control.focus();
    return;
  }
  const place = waitingPlace(d);
  const none = tabStops(d).length === 0;
  place.focus({ preventScroll: true });
  waiting = { dialog: d, control, place, none };
}

export function openDialog(page, d, target = null) {
  showModal(d, target);
  page.fit();
}

export function closeDialog(page, d) {
  if (d.open) d.close();
  page.fit();
}

// Outside modal dialogs: a control that goes out of the document, out of view or out of
// use while it has the focus (a retry row that hides once the status is read, a screen
// that gives way to the next) leaves the focus on the body, and the keyboard starts
// again from the top. The focus goes instead to the nearest control that takes it: in the
// innermost region around the lost control that is still shown, the next control after
// it, else the one before it. (A control that turns itself off keeps the focus: see
// setDisabled. Inside a modal dialog keepFocus above decides.)
//
// Only a focus that was in what went is moved: a focus the user put down (a press on an
// empty part of the page) stays where it is, whatever happens later to the control it
// left. The browser takes the focus from such a control itself and says so (focusout,
// with no element receiving it): that is when the keeper looks, once the change that
// caused it is complete (a removal takes the focus before the control is out of the
// document). A control removed without that notice (WebKit gives none) is caught by
// watching the list of children of each region around it, and nothing else: the page's
// other changes never reach the keeper.
let pageFocus = null; // { control, around }
let removals = null;

export function keepPageFocus() {
  if (pageFocus !== null) return;
  pageFocus = { control: null, around: [] };
  removals = new MutationObserver(() => {
    const { control } = pageFocus;
    if (control !== null && !control.isConnected) lost(control);
  });
  document.addEventListener('focusin', (e) => {
    const el = e.target;
    if (!(el instanceof Element)) return;
    const around = [];
    for (let a = el.parentElement; a !== null && a !== document.documentElement; a = a.parentElement) around.push(a);
    pageFocus = { control: el, around };
    removals.disconnect();
    for (const a of around) removals.observe(a, { childList: true });
  }, true);
  document.addEventListener('focusout', (e) => {
    const el = e.target;
    if (e.relatedTarget === null && el === pageFocus.control) queueMicrotask(() => lost(el));
  }, true);
}

// `el`, the control that had the focus, lost it with nothing else taking it.
function lost(el) {
  const { control, around } = pageFocus;
  if (el !== control) return;
  const active = document.activeElement;
  // The focus is still on it (the window lost the keyboard) or went somewhere.
  if (active !== null && active !== document.body && active !== control) return;
  const root = document.body;
  if (active === control && usable(root, control)) return;
  pageFocus = { control: null, around: [] };
  removals.disconnect();
  if (topModal() !== null || document.querySelector('dialog[open]:modal') !== null) return;
  // A dialog that closed gives the focus back to its opener itself.
  if (control.closest('dialog') !== null || control === root) return;
  if (usable(root, control)) return; // the focus was put down on purpose
  for (const region of around) {
    if (!region.isConnected || !shown(region) || region.closest('[inert]') !== null) continue;
    const stops = tabStops(region).filter((x) => x !== control);
    if (stops.length === 0) continue;
    let next = stops[0];
    if (control.isConnected && region.contains(control)) {
      next = stops.find((x) => control.compareDocumentPosition(x) & Node.DOCUMENT_POSITION_FOLLOWING)
        ?? stops.findLast((x) => control.compareDocumentPosition(x) & Node.DOCUMENT_POSITION_PRECEDING) ?? next;
    }
    next.focus({ preventScroll: true });
    return;
  }
}
