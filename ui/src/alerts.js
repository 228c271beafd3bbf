// Alerts from the organisation's security team: the header button, the inbox, the dialog
// that opens each new alert at once, system notifications for new ones, receipt reports
// and acknowledgement, and the minute poll of `alerts.list`.
import {
  inShell, notificationPermissionGranted, notify, onNotificationAction, requestNotificationPermission,
} from './host.js';
import { isObject } from './agents.js';
import { hasRemoval, nonEmpty, parseTime } from './snapshot.js';
import { byId, element, iso, mountDialogs, setAttr, setIcon, setText, show, setDisabled } from './dom.js';
import { showModal } from './dialogs.js';
import { longList } from './long-list.js';

export const POLL_MS = 60_000;
// The program accepts at most this many alert IDs in one receipt report.
export const RECEIPT_BATCH = 100;
export const TEXTS = Object.freeze({
  unreadable: 'Could not read alerts. Try again.',
  notConfirmed: 'Acknowledgement was not confirmed. Try again.',
  notificationsOff: 'System notifications are off. Alerts remain available here.',
  notificationsUnavailable: 'System notifications are unavailable. Alerts remain available here.',
  notificationBody: 'Your security team sent instructions. Open Kestrune to review them.',
  copyFallback: 'Command selected. Press Command+C or Ctrl+C to copy.',
});

const MARKUP = `
<dialog class="alerts-dialog" id="alerts-inbox" aria-labelledby="alerts-inbox-title">
  <div class="alerts-layout">
    <div class="dialog-head">
      <h2 class="dialog-title" id="alerts-inbox-title" tabindex="-1">Alerts</h2>
      <button type="button" class="icon-button" id="alerts-inbox-close" aria-label="Close alerts"></button>
    </div>
    <p class="dialog-lead">Messages from your organization’s security team.</p>
    <p class="alerts-error" id="alerts-error" role="alert" hidden></p>
    <p class="alerts-status" id="alerts-notification-status" role="status" hidden></p>
    <div class="alerts-scroll" id="alerts-scroll"><ul class="alerts-rows" id="alerts-rows"></ul></div>
    <p class="alerts-empty" id="alerts-empty" hidden>No active alerts.</p>
    <div class="dialog-actions">
      <button type="button" class="button" id="alerts-refresh">Refresh</button>
      <button type="button" class="button" id="alerts-inbox-done">Close</button>
    </div>
  </div>
</dialog>
<dialog class="alerts-dialog" id="alert-dialog" aria-labelledby="alert-title">
  <div class="alerts-layout" id="alert-layout">
    <div class="dialog-head">
      <h2 class="dialog-title" id="alert-title" tabindex="-1"></h2>
      <button type="button" class="icon-button" id="alert-close" aria-label="Close alert"></button>
    </div>
    <p class="alert-message" id="alert-message"></p>
    <p class="alert-versions" id="alert-versions" hidden>
      <span class="alert-version-label">Installed</span> <span class="mono" id="alert-installed"></span>
      <span aria-hidden="true">→</span>
      <span class="alert-version-label">Required</span> <span class="mono" id="alert-required"></span>
    </p>
    <section class="alert-command-section" id="alert-command-section" hidden>
      <h3 class="subheading" id="alert-command-heading">Command</h3>
      <pre class="alert-command" id="alert-command" tabindex="0"></pre>
      <div class="alert-copy-row">
        <button type="button" class="button" id="alert-copy">Copy command</button>
        <span class="alert-copy-status" id="alert-copy-status" role="status"></span>
      </div>
    </section>
    <p class="alerts-error" id="alert-error" role="alert" hidden></p>
    <p class="alert-sender" id="alert-sender"></p>
    <p class="alert-receipt" id="alert-receipt"></p>
    <div class="dialog-actions">
      <button type="button" class="button" id="alert-done">Close</button>
      <button type="button" class="button primary" id="alert-acknowledge">Acknowledge</button>
    </div>
  </div>
</dialog>`;

const text = (v) => (typeof v === 'string' ? v : '');
// A receipt or acknowledgement time as the sensor gave it; anything else counts as none.
const stamp = (v) => ((typeof v === 'string' && v !== '') || (typeof v === 'number' && Number.isFinite(v)) ? v : null);
const stripSlash = (url) => (url.endsWith('/') ? url.slice(0, -1) : url);

// The identity of the alert source: server URL (one trailing "/" dropped) and sensor ID,
// for an enrolled sensor that is neither disabled nor being removed; else empty. The
// reply's own server URL is compared in the same form.
export function alertIdentity(s) {
  if (!isObject(s) || s.enrolled !== true || s.disabled === true || hasRemoval(s)) return '';
  if (!nonEmpty(s.server_url) || !nonEmpty(s.sensor_id)) return '';
  return `${stripSlash(s.server_url)}|${s.sensor_id}`;
}

export function replyIdentity(reply) {
  return `${stripSlash(text(reply.server_url))}|${text(reply.sensor_id)}`;
}

// Each alert's expiry as read once, kept on the alert under a name no text can give: the
// inbox asks for the active alerts several times a refresh, and reading 10,000 times was
// a large part of one (as was keeping them in a weak map). An alert's `expires_at` never
// changes (a new list brings new objects).
const EXPIRES = Symbol('expires');
export const isActive = (a, now) => {
  let expires = a[EXPIRES];
  if (expires === undefined) {
    expires = parseTime(a.expires_at);
    a[EXPIRES] = expires;
  }
  return expires !== null && expires > now;
};

// The list's items, each keeping its own receipt and acknowledgement times, else those
// of its earlier copy, and that copy's expiry as read when it is unchanged. Items without
// a text ID are not alerts. The items are the reply's own objects, fresh from parsing:
// they are completed in place (copying each of 10,000 alerts was most of the time of a
// refresh).
const TAKEN = Symbol('taken');
export function mergeAlerts(items, previous) {
  // Each earlier copy by its ID; an ID already taken from this list stands for TAKEN.
  const before = new Map();
  for (const a of previous) before.set(a.id, a);
  const out = [];
  for (const item of items) {
    if (!isObject(item) || !nonEmpty(item.id)) continue;
    const old = before.get(item.id);
    if (old === TAKEN) continue;
    before.set(item.id, TAKEN);
    item.received_at = stamp(item.received_at) ?? old?.received_at ?? null;
    item.acknowledged_at = stamp(item.acknowledged_at) ?? old?.acknowledged_at ?? null;
    if (old !== undefined && old.expires_at === item.expires_at && old[EXPIRES] !== undefined) item[EXPIRES] = old[EXPIRES];
    out.push(item);
  }
  return out;
}

export function batches(ids, size = RECEIPT_BATCH) {
  const out = [];
  for (let i = 0; i < ids.length; i += size) out.push(ids.slice(i, i + size));
  return out;
}

// Made on first use: a formatter loads its locale's date patterns, which the page's
// first frame need not wait for.
let dateFormat = null;
export function alertTime(v) {
  const ms = parseTime(v);
  if (ms === null) return '';
  dateFormat ??= new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  return dateFormat.format(new Date(ms));
}

// Resolves in a task of its own, after what is queued (a frame that is due among it).
const nextTask = () => new Promise((resolve) => {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    channel.port1.close();
    resolve();
  };
  channel.port2.postMessage(null);
});

export function createAlerts({ request, pageHidden, fit }) {
  const holder = element('div');
  holder.innerHTML = MARKUP;
  const ui = mountDialogs(holder, [
    'alerts-inbox', 'alerts-inbox-title', 'alerts-inbox-close', 'alerts-error', 'alerts-notification-status', 'alerts-rows',
    'alerts-empty', 'alerts-scroll', 'alerts-refresh', 'alerts-inbox-done', 'alert-dialog', 'alert-layout', 'alert-title', 'alert-close',
    'alert-message', 'alert-versions', 'alert-installed', 'alert-required', 'alert-command-section', 'alert-command-heading',
    'alert-command', 'alert-copy', 'alert-copy-status', 'alert-error', 'alert-sender', 'alert-receipt', 'alert-done',
    'alert-acknowledge',
  ]);
  const inbox = ui['alerts-inbox'];
  const dialog = ui['alert-dialog'];
  const button = byId('alerts-button');
  button.replaceChildren(element('span', { className: 'alerts-bell' }), element('span', { className: 'alerts-label', text: 'Alerts' }));
  setIcon(button.firstChild, 'bell');
  setIcon(ui['alerts-inbox-close'], 'close');
  setIcon(ui['alert-close'], 'close');

  const st = {
    identity: '',
    scope: null,
    alerts: [],
    generation: 0,
    inFlight: false,
    acknowledging: false,
    timer: null,
    notified: new Set(),
    waiting: null,
    shown: null,
    fromInbox: false,
    listening: false,
    error: '',
    notificationStatus: '',
    rows: new Map(),
  };

  const now = () => Date.now();
  const active = () => st.alerts.filter((a) => isActive(a, now()));
  const findActive = (id) => active().find((a) => a.id === id) ?? null;
  const otherDialogOpen = () => [...document.querySelectorAll('dialog[open]')].some((d) => d !== dialog);
  const anyDialogOpen = () => document.querySelector('dialog[open]') !== null;

  function stopTimer() {
    clearTimeout(st.timer);
    st.timer = null;
  }

  // Rendering: header button, inbox rows, the shown alert; then a window fit.
  function renderButton(list) {
    const open = list.filter((a) => a.acknowledged_at === null).length;
    setText(button.lastChild, open > 0 ? `Alerts (${open})` : 'Alerts');
    button.classList.toggle('danger', open > 0);
    setAttr(button, 'aria-label', open > 0 ? `Alerts, ${open} awaiting acknowledgment` : null);
    show(button, list.length > 0 || st.error !== '');
  }

  function row(a) {
    let b = st.rows.get(a.id);
    if (!b) {
      b = element('button', { className: 'alerts-row', attrs: { type: 'button' } });
      b.append(element('span', { className: 'alerts-row-title' }), element('span', { className: 'alerts-row-meta' }));
      b.addEventListener('click', () => openAlert(a.id, true));
      st.rows.set(a.id, b);
    }
    b.dataset.id = a.id;
    setText(b.firstChild, text(a.title));
    const when = alertTime(a.created_at);
    const state = a.acknowledged_at !== null ? 'Acknowledged' : 'Not acknowledged';
    setText(b.lastChild, when ? `${when} · ${state}` : state);
    b.classList.toggle('unacknowledged', a.acknowledged_at === null);
    return b;
  }

  // A row's key holds everything its texts are made of (the title's length first, so that
  // no title and time run together into another's).
  const rows = longList(ui['alerts-rows'], {
    key: (a) => `${a.acknowledged_at !== null ? 'a' : 'n'}${text(a.title).length}:${text(a.title)}${a.created_at ?? ''}`,
    id: (a) => a.id,
    build: (a) => {
      const li = element('li');
      li.append(row(a));
      return li;
    },
  });

  // The alerts as last drawn, with their acknowledgements. An alert's title and times never
  // change (a new list brings new objects): the same alerts in the same order, none
  // acknowledged since, are drawn as they are (telling so is far cheaper than the list's
  // own comparison of every row's text, and opening the inbox does it every time).
  let drawn = { alerts: [], acks: [] };
  const drawnAlready = (list) => list.length === drawn.alerts.length
    && list.every((a, i) => a === drawn.alerts[i] && a.acknowledged_at === drawn.acks[i]);

  function renderRows(list) {
    const focused = document.activeElement?.closest?.('.alerts-row')?.dataset.id ?? null;
    if (!drawnAlready(list)) {
      rows.render(list);
      drawn = { alerts: list, acks: list.map((a) => a.acknowledged_at) };
    }
    // Only the drawn rows are kept (a row scrolled back into view is built again).
    for (const [id, b] of st.rows) if (!b.isConnected) st.rows.delete(id);
    // Focus stays on the row of the same alert; when that row is no longer drawn (the
    // list changed far above it), on the inbox.
    const again = focused === null ? undefined : st.rows.get(focused);
    if (again?.isConnected && document.activeElement !== again) again.focus();
    else if (focused !== null && !again?.isConnected && inbox.open) ui['alerts-inbox-title'].focus();
    show(ui['alerts-empty'], list.length === 0 && st.error === '');
    setText(ui['alerts-error'], st.error);
    show(ui['alerts-error'], st.error !== '');
    setText(ui['alerts-notification-status'], st.notificationStatus);
    show(ui['alerts-notification-status'], st.notificationStatus !== '');
  }

  function fillDialog(a) {
    setText(ui['alert-title'], text(a.title));
    setText(ui['alert-message'], text(a.message));
    show(ui['alert-message'], nonEmpty(a.message));
    const versions = nonEmpty(a.installed_version) && nonEmpty(a.required_version);
    show(ui['alert-versions'], versions);
    setText(ui['alert-installed'], versions ? a.installed_version : '');
    setText(ui['alert-required'], versions ? a.required_version : '');
    show(ui['alert-command-section'], nonEmpty(a.command));
    setText(ui['alert-command-heading'], nonEmpty(a.required_version) ? 'Upgrade command' : 'Command');
    setText(ui['alert-command'], text(a.command));
    setText(ui['alert-sender'], [text(a.sender_name) ? iso(a.sender_name) : '', alertTime(a.created_at)].filter(Boolean).join(' · '));
    const acknowledged = a.acknowledged_at !== null;
    setText(ui['alert-receipt'], acknowledged ? 'Receipt acknowledged. Follow the instructions above.'
      : 'Confirms receipt only. Follow the instructions above.');
    setText(ui['alert-acknowledge'], acknowledged ? 'Done' : 'Acknowledge');
    setDisabled(ui['alert-acknowledge'], st.acknowledging);
  }

  function render() {
    const list = active();
    renderButton(list);
    renderRows(list);
    if (st.shown !== null) {
      const a = list.find((x) => x.id === st.shown) ?? null;
      if (a === null) {
        st.shown = null;
        st.fromInbox = false;
        if (dialog.open) dialog.close();
      } else if (dialog.open) fillDialog(a);
    }
    requestAnimationFrame(() => fit());
  }

  function setError(el, message) {
    setText(el, message);
    show(el, message !== '');
  }

  // Opening one alert in its dialog; it waits while another dialog of the page is open.
  function openAlert(id, fromInbox) {
    const a = findActive(id);
    if (a === null) return;
    st.fromInbox = fromInbox;
    st.shown = a.id;
    if (inbox.open) inbox.close();
    if (otherDialogOpen()) {
      st.waiting = a.id;
      return;
    }
    st.waiting = null;
    setError(ui['alert-error'], '');
    setText(ui['alert-copy-status'], '');
    setText(ui['alert-copy'], 'Copy command');
    fillDialog(a);
    showModal(dialog);
    ui['alert-layout'].scrollTop = 0;
    dialog.scrollTop = 0;
    ui['alert-title'].focus();
    requestAnimationFrame(() => fit());
  }

  function openWaiting() {
    if (st.waiting === null || pageHidden() || anyDialogOpen()) return;
    const id = st.waiting;
    st.waiting = null;
    openAlert(id, false);
  }

  // System notifications for new alerts (inside the shell).
  async function notifyNew(fresh) {
    const generation = st.generation;
    try {
      if (!st.listening) {
        st.listening = true;
        await onNotificationAction((event) => {
          const extra = event?.notification?.extra;
          if (!isObject(extra) || extra.scope !== st.scope || st.scope === null) return;
          if (findActive(extra.alert_id) === null) return;
          request('alerts.focus').catch(() => {});
          openAlert(extra.alert_id, false);
        });
      }
      let granted = await notificationPermissionGranted();
      if (!granted) granted = (await requestNotificationPermission()) === 'granted';
      if (generation !== st.generation) return;
      if (!granted) {
        st.notificationStatus = TEXTS.notificationsOff;
        render();
        return;
      }
      const title = fresh.length === 1 ? text(fresh[0].title) : `${fresh.length} new security alerts`;
      await notify(title, TEXTS.notificationBody, { scope: st.scope, alert_id: fresh[0].id });
    } catch {
      if (generation !== st.generation) return;
      st.notificationStatus = TEXTS.notificationsUnavailable;
      render();
    }
  }

  async function reportReceipt(generation) {
    const missing = active().filter((a) => a.received_at === null).map((a) => a.id);
    for (const ids of batches(missing)) {
      const reply = await request('alerts.received', { ids, scope: st.scope });
      if (generation !== st.generation) return;
      for (const item of Array.isArray(reply?.items) ? reply.items : []) {
        if (!isObject(item) || !ids.includes(item.alert_id) || stamp(item.received_at) === null) continue;
        const a = st.alerts.find((x) => x.id === item.alert_id);
        if (a) a.received_at = stamp(item.received_at);
      }
    }
  }

  async function list() {
    if (st.identity === '' || st.inFlight) return;
    st.inFlight = true;
    setDisabled(ui['alerts-refresh'], true);
    stopTimer();
    const generation = st.generation;
    try {
      const reply = await request('alerts.list');
      if (generation !== st.generation) return;
      if (isObject(reply) && reply.supported === false) {
        st.alerts = [];
        st.error = '';
        render();
        return;
      }
      if (!isObject(reply) || !Array.isArray(reply.items) || !nonEmpty(reply.scope) || replyIdentity(reply) !== st.identity) {
        throw new Error(TEXTS.unreadable);
      }
      st.scope = reply.scope;
      st.alerts = mergeAlerts(reply.items, st.alerts);
      // Taking in a long list and drawing it are each a step of their own.
      await nextTask();
      if (generation !== st.generation) return;
      st.error = '';
      const fresh = active().filter((a) => a.received_at === null && a.acknowledged_at === null && !st.notified.has(a.id));
      for (const a of fresh) st.notified.add(a.id);
      render();
      if (fresh.length > 0) {
        st.waiting = fresh[0].id;
        openWaiting();
        if (inShell()) notifyNew(fresh);
      }
      await reportReceipt(generation);
    } catch (e) {
      if (generation !== st.generation) return;
      st.error = e instanceof Error ? e.message : String(e);
      render();
    } finally {
      st.inFlight = false;
      setDisabled(ui['alerts-refresh'], false);
      if (st.identity !== '') {
        stopTimer();
        st.timer = setTimeout(() => list(), generation === st.generation ? POLL_MS : 0);
      }
    }
  }

  async function acknowledge() {
    const a = st.shown === null ? null : findActive(st.shown);
    if (a === null || st.acknowledging) return;
    if (a.acknowledged_at !== null) {
      dialog.close();
      return;
    }
    st.acknowledging = true;
    setDisabled(ui['alert-acknowledge'], true);
    setError(ui['alert-error'], '');
    const generation = st.generation;
    try {
      const reply = await request('alerts.acknowledge', { id: a.id, scope: st.scope });
      if (generation !== st.generation) return;
      const item = Array.isArray(reply?.items)
        ? reply.items.find((x) => isObject(x) && x.alert_id === a.id && stamp(x.acknowledged_at) !== null)
        : undefined;
      if (!item) throw new Error(TEXTS.notConfirmed);
      // The confirmation lands on the alert of this ID in the list as it is now: a list
      // taken in meanwhile has replaced the object this began with. A later list keeps
      // these times unless it brings times of its own.
      const current = st.alerts.find((x) => x.id === a.id);
      if (current !== undefined) {
        current.acknowledged_at = stamp(item.acknowledged_at);
        current.received_at = stamp(item.received_at) ?? current.received_at;
      }
    } catch (e) {
      if (generation === st.generation) setError(ui['alert-error'], e instanceof Error ? e.message : String(e));
    } finally {
      st.acknowledging = false;
      setDisabled(ui['alert-acknowledge'], false);
      render();
    }
  }

  async function copyCommand() {
    const id = st.shown;
    const a = id === null ? null : findActive(id);
    if (a === null || !nonEmpty(a.command)) return;
    try {
      await navigator.clipboard.writeText(a.command);
      if (st.shown === id && dialog.open) setText(ui['alert-copy'], 'Copied');
    } catch {
      const range = document.createRange();
      range.selectNodeContents(ui['alert-command']);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      ui['alert-command'].focus();
      setText(ui['alert-copy-status'], TEXTS.copyFallback);
    }
  }

  // Closing: back to the inbox when the alert came from it, else focus to the button.
  function onDialogClosed(e) {
    if (!(e.target instanceof HTMLDialogElement)) return;
    if (e.target === dialog) {
      const back = st.fromInbox && st.identity !== '';
      st.shown = null;
      st.fromInbox = false;
      if (back) {
        openInbox(false);
        return;
      }
    }
    if ((e.target === dialog || e.target === inbox) && !anyDialogOpen() && !button.hidden) button.focus();
    openWaiting();
    requestAnimationFrame(() => fit());
  }
  document.addEventListener('close', onDialogClosed, true);

  function openInbox(listNow) {
    render();
    showModal(inbox);
    ui['alerts-inbox-title'].focus();
    requestAnimationFrame(() => fit());
    if (listNow) list();
  }

  button.addEventListener('click', () => openInbox(true));
  ui['alerts-refresh'].addEventListener('click', () => list());
  ui['alerts-inbox-close'].addEventListener('click', () => inbox.close());
  ui['alerts-inbox-done'].addEventListener('click', () => inbox.close());
  ui['alert-close'].addEventListener('click', () => dialog.close());
  ui['alert-done'].addEventListener('click', () => dialog.close());
  ui['alert-acknowledge'].addEventListener('click', () => acknowledge());
  ui['alert-copy'].addEventListener('click', () => copyCommand());
  document.addEventListener('visibilitychange', () => openWaiting());
  window.addEventListener('kestrune-window-visibility', () => openWaiting());

  return {
    st,
    setStatus(snapshot) {
      const identity = alertIdentity(snapshot);
      if (identity === st.identity) return;
      st.generation += 1;
      st.identity = identity;
      st.scope = null;
      st.alerts = [];
      st.notified.clear();
      st.waiting = null;
      st.shown = null;
      st.fromInbox = false;
      st.error = '';
      st.notificationStatus = '';
      show(button, false);
      if (dialog.open) dialog.close();
      if (inbox.open) inbox.close();
      stopTimer();
      render();
      if (identity !== '') list();
    },
    setAvailability() {},
    setVisible() {},
    refresh() {},
    // The height the window needs for an open alert dialog (else the inbox): the whole
    // height of its scrolling layout (children, gaps and padding; in the inbox all of its
    // rows, which scroll on their own between its text and its buttons) and 34 px around it.
    preferredHeight() {
      const open = dialog.open ? dialog : inbox.open ? inbox : null;
      if (open === null) return 0;
      const rows = open === inbox ? ui['alerts-scroll'] : null;
      const hidden = rows === null ? 0 : Math.max(0, rows.scrollHeight - rows.clientHeight);
      return open.querySelector('.alerts-layout').scrollHeight + hidden + 34;
    },
  };
}
