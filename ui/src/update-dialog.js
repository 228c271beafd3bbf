// The update dialog behind the footer's "Check updates": check, install, cancel and
// progress, ordered by a generation of its own; and the footer button that opens it.
import { inShell } from './host.js';
import { isObject } from './agents.js';
import { BUSY_STATES, progressOf } from './updates.js';
import { element, iso, mountDialogs, setAttr, setIcon, setText, show, setDisabled } from './dom.js';
import { showModal } from './dialogs.js';

export const PENDING_KEY = 'kestrune-pending-update';
const STATES = ['idle', 'available', 'checking', 'downloading', 'installing', 'restarting', 'updated', 'error', 'unavailable'];
const DETAIL_LOCKED = ['installing', 'restarting'];

const MARKUP = `
<dialog class="update-dialog" id="update-dialog" aria-labelledby="update-title">
  <div class="dialog-head">
    <span class="update-symbol" id="update-symbol"></span>
    <h2 class="dialog-title" id="update-title" tabindex="-1"></h2>
    <button type="button" class="icon-button" id="update-close" aria-label="Close update status"></button>
  </div>
  <p class="update-message" id="update-message"></p>
  <p class="update-version" id="update-version"></p>
  <div class="update-progress" id="update-progress" hidden>
    <div class="update-bar" id="update-bar" role="progressbar" aria-label="Download progress" aria-valuemin="0" aria-valuemax="100"><div class="update-bar-fill" id="update-bar-fill"></div></div>
    <div class="update-progress-text"><span id="update-percent"></span><span id="update-size"></span></div>
  </div>
  <p class="update-detail" id="update-detail"></p>
  <div class="dialog-actions">
    <button type="button" class="button" id="update-secondary"></button>
    <button type="button" class="button primary" id="update-primary"></button>
  </div>
</dialog>`;

const TABLE = {
  idle: ["You're up to date", "You're using the latest available version of Kestrune.", 'Last checked just now'],
  available: ['Update available', 'A newer version of Kestrune is ready.', 'The app will restart to finish updating.'],
  checking: ['Checking for updates...', 'Looking for the latest version of Kestrune.', ''],
  downloading: ['Downloading update...', '', 'Kestrune will restart when ready.'],
  installing: ['Installing update...', 'Kestrune will restart automatically.', 'This should only take a moment.'],
  restarting: ['Restarting Kestrune...', 'Finishing the app update.', 'This should only take a moment.'],
  updated: ['Kestrune is up to date', 'The update was installed successfully.', "You're ready to continue."],
  error: ['Could not update Kestrune', '', ''],
  unavailable: ['In-app updates unavailable', '', ''],
};

const text = (v) => (typeof v === 'string' ? v : '');
const isDeferred = (g) => g.state === 'error' && g.warning_deferred === true;

// A reply of an update action as a state the dialog can show; anything else is an
// error without a text of its own (the dialog's fallback message).
export function readUpdateState(reply, latest) {
  if (isObject(reply) && STATES.includes(reply.state)) return reply;
  return { state: 'error', latest, error: null };
}

// What the dialog shows for state g: texts, symbol and progress.
export function dialogView(g, pageVersion) {
  let [title, message, detail] = TABLE[g.state];
  if (g.state === 'error') message = text(g.error) || 'The update could not finish. Please try again.';
  if (g.state === 'unavailable') message = text(g.error) || 'In-app updates are not supported by this build.';
  if (g.setup === true) {
    title = g.state === 'error' ? 'Could not finish app setup' : 'Setting up Kestrune...';
    if (g.state === 'installing') message = 'Verifying and installing this app with automatic updates. Kestrune will reopen when setup finishes.';
  }
  const deferred = isDeferred(g);
  if (deferred) {
    title = 'Check delayed';
    message = 'The update server is temporarily unavailable. You can try again later.';
  }
  const own = ['idle', 'checking', 'unavailable'].includes(g.state);
  const version = `Version ${own || !text(g.latest) ? pageVersion : iso(g.latest)}`;
  let symbol = 'warning';
  if (g.state === 'idle' || g.state === 'updated') symbol = 'check';
  else if (deferred || g.state === 'available' || g.state === 'downloading') symbol = 'download';
  else if (BUSY_STATES.includes(g.state)) symbol = 'spinner';
  const progress = ['downloading', 'installing', 'restarting'].includes(g.state);
  const p = g.state === 'downloading' ? progressOf(g) : null;
  return { title, message, detail, version, symbol, progress, ...progressTexts(p) };
}

const mib = (bytes) => `${(bytes / 1048576).toFixed(1)} MiB`;
function progressTexts(p) {
  if (p === null) return { percent: null, size: '' };
  if (p.total === null) return { percent: null, size: mib(p.downloaded) };
  return { percent: p.percent, size: `${mib(p.downloaded)} of ${mib(p.total)}` };
}

// Local storage never fails the page.
function stored() {
  try {
    return localStorage.getItem(PENDING_KEY);
  } catch {
    return null;
  }
}
function store(version) {
  try {
    localStorage.setItem(PENDING_KEY, version);
  } catch { /* ignored */ }
}
function forgetStored() {
  try {
    localStorage.removeItem(PENDING_KEY);
  } catch { /* ignored */ }
}

export function createUpdateDialog({ request, pageVersion, footerButton, pageBusy, onReport }) {
  const holder = element('div');
  holder.innerHTML = MARKUP;
  const ui = mountDialogs(holder, ['update-dialog', 'update-symbol', 'update-title', 'update-close', 'update-message',
    'update-version', 'update-progress', 'update-bar', 'update-bar-fill', 'update-percent', 'update-size', 'update-detail',
    'update-secondary', 'update-primary']);
  const dialog = ui['update-dialog'];
  setIcon(ui['update-close'], 'close');
  footerButton.replaceChildren(element('span', { className: 'footer-spinner' }), element('span', { text: 'Check updates' }));
  setIcon(footerButton.firstChild, 'spinner');

  const idle = () => ({ state: 'idle', latest: pageVersion, error: null });
  const st = { shown: idle(), own: null, cancelling: false, ownResult: false, generation: 0, cancelError: '' };

  const busy = () => st.own !== null || BUSY_STATES.includes(st.shown.state);
  const locked = () => DETAIL_LOCKED.includes(st.shown.state);

  function renderFooter() {
    const b = busy();
    const checking = st.own === 'check' || st.shown.state === 'checking';
    setText(footerButton.lastChild, checking ? 'Checking...' : b ? 'Updating...' : 'Check updates');
    show(footerButton.firstChild, b);
    setAttr(footerButton, 'aria-busy', b ? 'true' : null);
    setDisabled(footerButton, !inShell() || pageBusy() || (b && dialog.open));
  }

  function render() {
    const g = st.shown;
    const v = dialogView(g, pageVersion);
    setIcon(ui['update-symbol'], v.symbol);
    ui['update-symbol'].dataset.symbol = v.symbol;
    setText(ui['update-title'], v.title);
    setText(ui['update-message'], v.message);
    show(ui['update-message'], v.message !== '');
    setText(ui['update-version'], v.version);
    show(ui['update-progress'], v.progress);
    ui['update-bar-fill'].style.width = `${v.percent ?? 0}%`;
    setAttr(ui['update-bar'], 'aria-valuenow', v.percent);
    setText(ui['update-percent'], v.percent === null ? '' : `${v.percent}%`);
    setText(ui['update-size'], v.size);
    const detail = st.cancelError || v.detail;
    setText(ui['update-detail'], detail);
    show(ui['update-detail'], detail !== '');

    const b = busy();
    const shell = inShell();
    show(ui['update-primary'], !b && g.state !== 'unavailable');
    setText(ui['update-primary'], g.state === 'available' ? 'Update now' : g.state === 'error' ? 'Try again' : 'Done');
    const busyWithoutOwn = BUSY_STATES.includes(g.state) && st.own === null;
    show(ui['update-secondary'], !locked() && !busyWithoutOwn && g.state !== 'idle' && g.state !== 'updated');
    let secondary = 'Close';
    if (st.cancelling) secondary = 'Cancelling...';
    else if (st.own === 'check') secondary = 'Cancel';
    else if (st.own === 'install') secondary = 'Cancel download';
    else if (g.state === 'available') secondary = 'Later';
    setText(ui['update-secondary'], secondary);
    setDisabled(ui['update-primary'], !shell || st.cancelling);
    setDisabled(ui['update-secondary'], !shell || st.cancelling);
    show(ui['update-close'], !locked());
    renderFooter();
  }

  function open() {
    showModal(dialog);
    render();
    showModal(dialog, ui['update-title']);
  }
  function close(moveFocus = true) {
    if (!dialog.open) return;
    dialog.close();
    render();
    if (moveFocus) footerButton.focus();
  }

  function report(state) {
    onReport(state);
  }

  async function userAction(kind) {
    if (busy()) {
      open();
      return;
    }
    st.generation += 1;
    const generation = st.generation;
    st.ownResult = true;
    st.cancelError = '';
    const latest = text(st.shown.latest) || pageVersion;
    st.own = kind;
    if (kind === 'install') store(latest);
    st.shown = kind === 'check' ? { state: 'checking', latest: pageVersion, error: null } : { state: 'downloading', latest, error: null };
    report(st.shown);
    render();
    open();
    try {
      const reply = await request(kind === 'check' ? 'desktop.update.check' : 'desktop.update.install', kind === 'check' ? {} : { version: latest });
      if (generation !== st.generation) return;
      st.shown = readUpdateState(reply, latest);
      if (st.shown.setup === true && st.shown.state === 'installing') st.ownResult = false;
      if (st.shown.state === 'error' || st.shown.state === 'unavailable') forgetStored();
      report(st.shown);
    } catch (e) {
      if (generation !== st.generation) return;
      forgetStored();
      st.shown = { state: 'error', latest, error: e instanceof Error ? e.message : String(e) };
      report(st.shown);
    } finally {
      if (generation === st.generation) {
        st.own = null;
        st.cancelling = false;
        render();
      }
    }
  }

  async function cancel() {
    if (st.own === null || st.cancelling) return;
    st.cancelling = true;
    render();
    try {
      await request('desktop.update.cancel');
      forgetStored();
      close();
    } catch (e) {
      st.cancelError = e instanceof Error ? e.message : String(e);
    } finally {
      st.cancelling = false;
      render();
    }
  }

  ui['update-primary'].addEventListener('click', () => {
    if (st.shown.state === 'available') userAction('install');
    else if (st.shown.state === 'error') userAction('check');
    else close();
  });
  ui['update-secondary'].addEventListener('click', () => (st.own !== null ? cancel() : close()));
  ui['update-close'].addEventListener('click', () => close());
  dialog.addEventListener('cancel', (e) => {
    e.preventDefault();
    if (!locked()) close();
  });
  dialog.addEventListener('click', (e) => {
    if (e.target !== dialog || locked()) return;
    const r = dialog.getBoundingClientRect();
    const inside = e.clientX >= r.left && e.clientX <= r.right && e.clientY >= r.top && e.clientY <= r.bottom;
    if (!inside) close();
  });
  footerButton.addEventListener('click', () => (busy() ? open() : userAction('check')));

  render();
  return {
    st,
    renderFooter,
    // A state from the page's polls (or the snapshot); none when updates are off.
    receive(u) {
      if (!isObject(u) || !STATES.includes(u.state)) {
        if (st.own === null && !st.ownResult) st.shown = idle();
        render();
        return;
      }
      const busyState = BUSY_STATES.includes(u.state);
      if (st.own !== null && !busyState) return;
      if (busyState && st.own === null) st.ownResult = false;
      if (st.ownResult && st.own === null && !busyState && u.state !== 'updated') return;
      let next = u;
      let reveal = false;
      if (u.state === 'updated' && stored() !== null && stored() === u.latest) {
        if (pageVersion !== u.latest) next = { ...u, state: 'restarting' };
        else {
          forgetStored();
          reveal = true;
        }
      }
      if (next.state !== st.shown.state) st.cancelError = '';
      st.shown = next;
      render();
      if (reveal) open();
    },
    reset() {
      st.generation += 1;
      st.own = null;
      st.cancelling = false;
      st.ownResult = false;
      st.cancelError = '';
      st.shown = idle();
      forgetStored();
      close(false);
      render();
    },
  };
}
