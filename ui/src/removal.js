// Removal: the uninstall confirmation, reinstall, moving the app to the Trash with
// optional local data deletion and its live progress, and the removal details.
import { errorText } from './host.js';
import { isObject } from './agents.js';
import { hasRemoval } from './snapshot.js';
import { byId, element, setText, show, setDisabled } from './dom.js';
import { closeDialog, createDialog, onEscape, openDialog } from './dialogs.js';
import { longList } from './long-list.js';

export const STAGES = Object.freeze({
  waiting: 'Waiting for other operations…',
  locks: 'Checking uninstall locks…',
  usage_shutdown: 'Stopping activity reads…',
  preparation: 'Preparing uninstall…',
  helper_startup: 'Starting local cleanup…',
  validation: 'Checking the local folder…',
  configuration_lock: 'Waiting for local settings…',
  scan: 'Checking local files…',
  services: 'Checking background services are stopped…',
  integrations: 'Removing remaining agent connections…',
  deletion: 'Deleting local data and the app-created runtime…',
  record: 'Saving cleanup status…',
  trash: 'Local data deleted. Moving Kestrune to Trash…',
});

export const elapsedText = (seconds) => `Elapsed ${seconds}s. Large folders can take several minutes.`;
// Where the sensor keeps enrollment and recovery files on this system.
export const RECOVERY_FOLDER = '~/.local/share/Kestrune';
export const STILL_FINISHING = 'Installation is still finishing. Try again shortly.';

const DETAILS = `
<ul class="removal-errors" id="removal-errors"></ul>
<div class="removal-data" id="removal-data" hidden>
  <label class="check" id="delete-data-label"><input type="checkbox" id="delete-data"><span>Delete local data</span></label>
  <button type="button" class="text-link" id="view-files" aria-expanded="false">View files</button>
  <p class="removal-files" id="removal-files" hidden><span>Sensor data: <code id="removal-retained"></code></span><span>Enrollment and recovery files: <code id="removal-recovery"></code></span><span>Quit the app after removal completes before deleting these files.</span></p>
</div>
<p class="option-text" id="removal-note"></p>
<div class="removal-actions">
  <button type="button" class="button" id="reinstall-button" hidden>Reinstall</button>
  <button type="button" class="button danger" id="trash-button" hidden>Move app to Trash</button>
</div>`;

const DIALOG = `
<h2 class="dialog-title" id="removal-title"></h2>
<div class="removal-text" id="removal-text"></div>
<div class="removal-progress" id="removal-progress" hidden>
  <p class="progress-stage" id="progress-stage" role="status"></p>
  <p class="hint" id="progress-elapsed"></p>
</div>
<p class="field-error" id="removal-error" role="alert" hidden></p>
<div class="dialog-actions">
  <button type="button" class="button" id="removal-cancel">Cancel</button>
  <button type="button" class="button danger" id="removal-confirm"></button>
</div>`;

export function createRemoval(page, screens) {
  const { st, ui } = page;
  ui['removal-details'].innerHTML = DETAILS;
  const dialog = createDialog('removal-dialog');
  dialog.innerHTML = DIALOG;
  dialog.setAttribute('aria-labelledby', 'removal-title');
  const el = {};
  for (const id of [
    'removal-errors', 'removal-data', 'delete-data', 'delete-data-label', 'view-files', 'removal-files', 'removal-retained',
    'removal-recovery', 'removal-note', 'reinstall-button', 'trash-button', 'removal-title', 'removal-text',
    'removal-progress', 'progress-stage', 'progress-elapsed', 'removal-error', 'removal-cancel', 'removal-confirm',
  ]) el[id] = byId(id);
  setText(el['removal-recovery'], RECOVERY_FOLDER);

  const r = { mode: null, resumed: false, ended: false, progress: null };
  const errorLines = longList(el['removal-errors'], { key: (text) => text, build: (text) => element('li', { className: 'removal-error-line', text }) });
  const removal = () => (st.snapshot !== null && isObject(st.snapshot.desktop_removal) ? st.snapshot.desktop_removal : null);
  const present = () => st.snapshot !== null && hasRemoval(st.snapshot);
  const complete = () => removal()?.state === 'complete';
  const dataDeleted = () => removal()?.data_deleted === true;
  const deletionRunning = () => removal()?.data_deletion_started === true && !dataDeleted();

  // ---- Controls ----------------------------------------------------------------------

  function renderControls() {
    const supported = st.removalSupported;
    const rm = removal();
    const uninstall = ui['uninstall-button'];
    show(uninstall, supported && !complete());
    if (!r.busyButton || r.busyButton !== uninstall) setText(uninstall, present() ? 'Retry uninstall' : 'Uninstall');
    show(el['reinstall-button'], supported && present());
    show(el['trash-button'], supported && complete());
    if (r.busyButton !== el['trash-button']) {
      setText(el['trash-button'], el['delete-data'].checked ? 'Delete data and move to Trash' : 'Move app to Trash');
    }
    if (dataDeleted()) el['delete-data'].checked = false;
    show(el['delete-data-label'], supported && complete());
    show(el['removal-data'], present() && !dataDeleted());
    const errors = Array.isArray(rm?.errors) ? rm.errors.filter((e) => typeof e === 'string') : [];
    errorLines.render(errors);
    setText(el['removal-retained'], typeof rm?.retained_data === 'string' ? rm.retained_data : '');
    setText(el['removal-note'], dataDeleted() ? 'Local data deleted. Uploaded data is kept.'
      : rm?.data_deletion_started === true ? 'Some local data may remain. Retry deletion. Uploaded data is kept.'
        : 'Uploaded data is kept.');
    show(ui['removal-details'], present());
  }

  function availability() {
    renderControls();
    if (deletionRunning()) setDisabled(el['reinstall-button'], true);
    setDisabled(el['delete-data'], st.busy);
    setDisabled(el['removal-cancel'], st.busy);
    setDisabled(el['removal-confirm'], st.busy);
  }

  el['delete-data'].addEventListener('change', () => renderControls());
  el['view-files'].addEventListener('click', () => {
    const open = el['removal-files'].hidden;
    show(el['removal-files'], open);
    el['view-files'].setAttribute('aria-expanded', String(open));
    page.fit();
  });

  // ---- Dialog ----------------------------------------------------------------------

  function paragraphs(texts) {
    el['removal-text'].replaceChildren(...texts.map((text) => element('p', { className: 'option-text', text })));
  }

  function showDialog(mode, title, texts, confirm) {
    r.mode = mode;
    setText(el['removal-title'], title);
    paragraphs(texts);
    setText(el['removal-confirm'], confirm);
    el['removal-confirm'].dataset.label = confirm;
    show(el['removal-error'], false);
    openDialog(page, dialog);
  }

  function closeRemovalDialog() {
    if (!dialog.open) return;
    closeDialog(page, dialog);
    if (r.mode === 'desktop.trash' && !st.busy) el['trash-button'].focus();
  }
  el['removal-cancel'].addEventListener('click', closeRemovalDialog);
  onEscape(dialog, () => { if (!st.busy) closeRemovalDialog(); });

  ui['uninstall-button'].addEventListener('click', () => {
    if (st.busy || !st.removalSupported) return;
    showDialog('desktop.remove', 'Uninstall Kestrune?', [
      st.nativeUninstaller
        ? 'Kestrune will close and open the Windows uninstaller. Follow its steps to remove the app and stop background services.'
        : 'Uninstalling stops the background sensor and any local runtime created by this app, and removes Kestrune’s hooks.',
      'Local and uploaded data are kept. Restart Codex and Claude Code after uninstalling.',
    ], st.nativeUninstaller ? 'Open uninstaller' : 'Uninstall Kestrune');
    el['removal-cancel'].focus();
  });

  el['trash-button'].addEventListener('click', async () => {
    if (st.busy || !complete()) return;
    if (el['delete-data'].checked) {
      showDialog('desktop.trash', 'Delete local data?', [
        'Permanently delete local activity, sensor logs, connection settings, recovery files, and the dashboard runtime and database created by this app. Then move Kestrune to Trash.',
        'This cannot be undone. Uploaded data is kept. Separately installed runtimes are kept. Desktop diagnostic logs outside this folder are kept.',
      ], 'Delete data and move to Trash');
      return;
    }
    st.busy = true;
    page.notice('');
    r.busyButton = el['trash-button'];
    setText(el['trash-button'], 'Moving to Trash…');
    page.updateAvailability();
    try {
      await page.request('desktop.trash');
    } catch (e) {
      page.notice(errorText(e), 'error');
      st.busy = false;
      r.busyButton = null;
      page.updateAvailability();
    }
  });

  el['reinstall-button'].addEventListener('click', () => run('desktop.resume', el['reinstall-button']));
  el['removal-confirm'].addEventListener('click', () => run(r.mode, el['removal-confirm']));

  // ---- Progress display --------------------------------------------------------------

  function startProgress() {
    const started = Date.now();
    const p = { stopped: false, timer: null };
    r.progress = p;
    const tick = () => setText(el['progress-elapsed'], elapsedText(Math.floor((Date.now() - started) / 1000)));
    setText(el['progress-stage'], STAGES.waiting);
    tick();
    p.timer = setInterval(tick, 1000);
    show(el['removal-progress'], true);
    page.fit();
    return (message) => {
      if (p.stopped || !isObject(message) || message.event !== 'start') return;
      if (Object.hasOwn(STAGES, message.stage)) setText(el['progress-stage'], STAGES[message.stage]);
    };
  }

  function stopProgress() {
    const p = r.progress;
    if (p === null) return;
    p.stopped = true;
    clearInterval(p.timer);
    r.progress = null;
    show(el['removal-progress'], false);
    page.fit();
  }

  // ---- Running a removal mode --------------------------------------------------------

  async function run(mode, button) {
    if (st.busy || mode === null) return;
    const native = st.nativeUninstaller;
    const deleted = dataDeleted();
    st.busy = true;
    r.ended = false;
    r.busyButton = button;
    const label = button.textContent;
    setText(button, mode === 'desktop.trash' ? (deleted ? 'Moving to Trash…' : 'Deleting local data…')
      : mode === 'desktop.resume' ? 'Installing…' : native ? 'Opening uninstaller…' : 'Uninstalling…');
    button.setAttribute('aria-busy', 'true');
    if (mode === 'desktop.resume') page.notice('');
    show(el['removal-error'], false);
    screens.connection.resetPreview(true);
    page.updateAvailability();
    try {
      if (mode === 'desktop.trash') {
        const onProgress = startProgress();
        const channel = new page.Channel(onProgress);
        await page.request('desktop.trash', deleted ? {} : { delete_data: true }, channel);
        r.ended = true;
      } else {
        let reply = null;
        if (!r.resumed) {
          reply = await page.request(mode);
          if (mode === 'desktop.remove' && native) r.ended = true;
          if (mode === 'desktop.resume') r.resumed = true;
        }
        if (!r.ended) {
          st.setupError = '';
          st.setupAttempts = 0;
          screens.closeSettingsQuietly();
          page.notice('');
          if (r.resumed) {
            const s = await page.request('status');
            if (isObject(s) && hasRemoval(s)) throw new Error(STILL_FINISHING);
            if (isObject(s)) page.renderSnapshot(s);
            r.resumed = false;
          } else if (isObject(reply) && hasRemoval(reply)) page.renderSnapshot(reply);
          if (mode !== 'desktop.resume') closeRemovalDialog();
        }
      }
    } catch (e) {
      if (mode === 'desktop.resume') page.notice(errorText(e), 'error');
      else {
        setText(el['removal-error'], errorText(e));
        show(el['removal-error'], true);
      }
    } finally {
      stopProgress();
      if (!r.ended) {
        setText(button, label);
        button.removeAttribute('aria-busy');
        r.busyButton = null;
        st.busy = false;
        page.updateAvailability();
        await page.readStatus(false);
        if (mode === 'desktop.trash' && dataDeleted() && dialog.open) {
          showDialog('desktop.trash', 'Local data deleted', ['Local cleanup finished. Retry moving Kestrune to Trash.'], 'Move app to Trash');
        }
      }
      page.fit();
    }
  }

  // A removal appearing or ending unticks the checkbox; a removal dismisses the wizard.
  function untick() {
    el['delete-data'].checked = false;
  }

  return {
    render: renderControls, availability, untick, dialog,
    dialogOpen: () => dialog.open,
  };
}
