// Modal dialogs: every one of the page's modal dialogs opens through showModal here, which
// keeps the keyboard inside it; the dialogs of the connection, Settings and removal
// screens are also created here and opened and closed through openDialog and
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
let trapping = false;

// A modal dialog makes the rest of the page inert, but the browser still lets Tab leave
// it: past its last control focus goes to the document and on to the browser itself.
// While a modal dialog is open, Tab and Shift+Tab go round its own controls instead.
export function showModal(d) {
  if (!d.open) d.showModal();
  const at = modals.indexOf(d);
  if (at >= 0) modals.splice(at, 1);
  modals.push(d);
  if (!trapping) {
    trapping = true;
    window.addEventListener('keydown', onTab, true);
  }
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

// The controls that Tab stops at inside d, in document order: focusable, enabled, shown,
// not inert; of a group of radio buttons only the checked one (or the first, when none is).
function tabStops(d) {
  const stops = [...d.querySelectorAll(FOCUSABLE)].filter((el) => el.tabIndex >= 0 && !el.matches(':disabled')
    && el.closest('[inert]') === null && shown(el)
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

function onTab(e) {
  if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey || e.isComposing) return;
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

export function openDialog(page, d) {
  showModal(d);
  page.fit();
}

export function closeDialog(page, d) {
  if (d.open) d.close();
  page.fit();
}
