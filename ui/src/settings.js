// The Settings dialog: the tray setting, the connection card (moved in while the
// dialog is open, with the notice under its heading) and the network proxy button.
import { PAGE_EVENTS, errorText, inShell, menuBarSettings } from './host.js';
import { isObject } from './agents.js';
import { byId, setIcon, setText, show, setDisabled } from './dom.js';
import { closeDialog, createDialog, onEscape, openDialog, showModal } from './dialogs.js';

export const TRAY_TEXTS = Object.freeze({
  available: 'Keep status available when the window is closed. Quitting the app leaves the sensor running.',
  unavailable: 'No system tray is available. Closing the window exits the app and leaves the sensor running.',
});

const SETTINGS = `
<div class="dialog-head">
  <h2 class="dialog-title" id="settings-title">Settings</h2>
  <button type="button" class="icon-button" id="settings-close" aria-label="Close Settings"></button>
</div>
<div class="tray-setting" id="tray-setting" hidden>
  <label class="check"><input type="checkbox" id="tray-checkbox"><span id="tray-label">Show in menu bar</span></label>
  <p class="option-text" id="tray-description"></p>
  <p class="field-error" id="tray-error" role="alert" hidden></p>
</div>
<div class="settings-card" id="settings-card-slot"></div>
<div class="dialog-actions">
  <button type="button" class="button" id="settings-proxy">Network proxy</button>
  <button type="button" class="button primary" id="settings-done">Done</button>
</div>`;

export function createSettings(page, screens) {
  const { st, ui } = page;
  const dialog = createDialog('settings-dialog', 'settings-dialog');
  dialog.innerHTML = SETTINGS;
  dialog.setAttribute('aria-labelledby', 'settings-title');
  const el = {};
  for (const id of [
    'settings-close', 'tray-setting', 'tray-checkbox', 'tray-label', 'tray-description', 'tray-error', 'settings-card-slot',
    'settings-proxy', 'settings-done',
  ]) el[id] = byId(id);
  setIcon(el['settings-close'], 'close');

  // Where the connect card and the notice live while Settings is closed.
  const cardHome = { parent: ui['connect-card'].parentElement, next: ui['connect-card'].nextSibling };
  const noticeHome = { parent: ui.notice.parentElement, next: ui.notice.nextSibling };
  const tray = { supported: false, enabled: false, available: true, changing: false };

  function placeCard(inDialog) {
    const card = ui['connect-card'];
    if (inDialog) {
      if (card.parentElement !== el['settings-card-slot']) el['settings-card-slot'].append(card);
      const head = card.querySelector('.connect-head');
      if (ui.notice.previousElementSibling !== head) head.after(ui.notice);
    } else {
      if (card.parentElement !== cardHome.parent) cardHome.parent.insertBefore(card, cardHome.next);
      if (ui.notice.parentElement !== noticeHome.parent) noticeHome.parent.insertBefore(ui.notice, noticeHome.next);
    }
  }

  function open() {
    if (st.settingsOpen || st.busy || st.wizardOpen) return;
    st.settingsOpen = true;
    page.notice('');
    placeCard(true);
    if (st.snapshot !== null) page.renderSnapshot(st.snapshot);
    else show(ui['connect-card'], false);
    openDialog(page, dialog);
    screens.connection.render();
    page.updateAvailability();
    let target = el['settings-close'];
    if (!el['tray-setting'].hidden) target = el['tray-checkbox'];
    else if (!ui['connect-card'].hidden) target = byId('enroll-link');
    showModal(dialog, target);
  }

  // Leaves Settings without the closing steps: a connect or a removal took over.
  function closeQuietly() {
    if (!st.settingsOpen) return;
    st.settingsOpen = false;
    placeCard(false);
    closeDialog(page, dialog);
  }

  function close() {
    if (!st.settingsOpen || st.busy) return;
    screens.wizard.dismiss();
    st.settingsOpen = false;
    screens.connection.resetPreview(true);
    page.notice('');
    placeCard(false);
    closeDialog(page, dialog);
    screens.connection.render();
    ui['settings-button'].focus();
    page.readStatus(true);
  }

  ui['settings-button'].addEventListener('click', open);
  el['settings-done'].addEventListener('click', close);
  el['settings-close'].addEventListener('click', close);
  onEscape(dialog, close);
  el['settings-proxy'].addEventListener('click', () => screens.proxy.open(el['settings-proxy']));

  // ---- Tray setting ----------------------------------------------------------------

  function describe() {
    setText(el['tray-description'], tray.available ? TRAY_TEXTS.available : TRAY_TEXTS.unavailable);
    if (tray.supported) page.fit();
  }

  function traySettings(reply) {
    if (!isObject(reply)) return;
    tray.supported = reply.supported === true;
    tray.enabled = reply.enabled === true;
    tray.available = reply.available !== false;
    setText(el['tray-label'], typeof reply.label === 'string' && reply.label !== '' ? reply.label : 'Show in menu bar');
    show(el['tray-setting'], tray.supported);
    el['tray-checkbox'].checked = tray.enabled;
    describe();
  }

  window.addEventListener(PAGE_EVENTS.trayAvailability, (e) => {
    tray.available = e.detail === true;
    describe();
  });

  el['tray-checkbox'].addEventListener('change', async () => {
    const wanted = el['tray-checkbox'].checked;
    tray.changing = true;
    setDisabled(el['tray-checkbox'], true);
    show(el['tray-error'], false);
    try {
      const reply = await menuBarSettings(wanted);
      if (isObject(reply) && typeof reply.enabled === 'boolean') tray.enabled = reply.enabled;
    } catch (e) {
      setText(el['tray-error'], errorText(e));
      show(el['tray-error'], true);
    } finally {
      tray.changing = false;
      st.trayEnabled = tray.enabled;
      el['tray-checkbox'].checked = tray.enabled;
      setDisabled(el['tray-checkbox'], false);
      page.fit();
    }
  });

  function availability() {
    const off = st.busy || !inShell();
    for (const b of dialog.querySelectorAll('button')) setDisabled(b, off);
  }

  return { open, close, closeQuietly, traySettings, availability, dialog };
}
