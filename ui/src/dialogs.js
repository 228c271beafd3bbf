// Modal dialogs of the connection, Settings and removal screens: created once, kept in
// the body, opened and closed through here so that the window is fitted each time.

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

export function openDialog(page, d) {
  if (!d.open) d.showModal();
  page.fit();
}

export function closeDialog(page, d) {
  if (d.open) d.close();
  page.fit();
}
