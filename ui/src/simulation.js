// The device simulation panel of development builds: shown only when the program says
// simulation is enabled; starts and stops a simulation of 100 devices.
import { errorText } from './host.js';
import { isObject } from './agents.js';
import { byId, element, setIcon, setText, show, setDisabled } from './dom.js';
import { closeDialog, createDialog, onEscape, openDialog } from './dialogs.js';
import { NBSP, counted, grouped } from './figures.js';

export const SIMULATION_POLL_MS = 2000;
const STATES = { stopped: 'Stopped', starting: 'Starting…', running: 'Running', stopping: 'Stopping…', error: 'Needs attention' };
const ACTIVE = new Set(['starting', 'running', 'stopping']);
const READ_FAILED = 'Cannot read simulation status. Try Stop or reopen the panel.';

const DIALOG = `
<div class="dialog-head">
  <h2 class="dialog-title" id="simulation-dialog-title">Simulation <span class="badge">Development only</span></h2>
  <button type="button" class="icon-button" id="simulation-close" aria-label="Close simulation"></button>
</div>
<h3 class="option-title">Simulate 100 devices</h3>
<p class="option-text">Send varied activity and inventory to your test workspace.</p>
<dl class="preview-box">
  <div><dt>Destination</dt><dd id="simulation-destination"></dd></div>
  <div><dt>Devices</dt><dd>100</dd></div>
  <div><dt>Inventory</dt><dd>Stable subsets of this device</dd></div>
</dl>
<p class="simulation-state" id="simulation-state" role="status"></p>
<p class="hint" id="simulation-counts"></p>
<p class="field-error" id="simulation-error" role="alert" hidden></p>
<div class="dialog-actions">
  <button type="button" class="button" id="simulation-done">Close</button>
  <button type="button" class="button primary" id="simulation-action">Start simulation</button>
</div>`;

export function createSimulation(page) {
  const { ui } = page;
  const m = { built: false, status: {}, acting: false, reading: false, actions: 0, timer: null, button: null, dialog: null };
  const el = {};

  function render() {
    const s = m.status;
    const state = typeof s.state === 'string' ? s.state : '';
    setText(el['simulation-destination'], typeof s.destination === 'string' && s.destination !== '' ? s.destination : 'Not configured');
    setText(el['simulation-state'], STATES[state] ?? 'Status unavailable');
    setText(el['simulation-counts'], `${grouped(s.enrolled)}/100${NBSP}enrolled · ${counted(grouped(s.records_sent), 'record', 'records')} sent · ${counted(grouped(s.errors), 'error', 'errors')}`);
    const stop = ACTIVE.has(state);
    setText(el['simulation-action'], stop ? 'Stop simulation' : 'Start simulation');
    setDisabled(el['simulation-action'], m.acting || (!stop && s.configured !== true));
    m.button.title = state === 'running' ? 'Device simulation is running' : 'Simulate 100 devices';
  }

  function error(text) {
    setText(el['simulation-error'], text);
    show(el['simulation-error'], text !== '');
  }

  const polling = () => m.dialog.open || ACTIVE.has(m.status.state);
  function schedule() {
    clearTimeout(m.timer);
    m.timer = polling() ? setTimeout(read, SIMULATION_POLL_MS) : null;
  }

  async function read() {
    m.timer = null;
    if (!m.acting && !m.reading) {
      m.reading = true;
      const before = m.actions;
      try {
        const reply = await page.request('simulation.status');
        if (before === m.actions && isObject(reply)) {
          m.status = reply;
          error('');
        }
      } catch {
        if (before === m.actions) error(READ_FAILED);
      }
      m.reading = false;
      render();
    }
    schedule();
  }

  async function act() {
    if (m.acting) return;
    const stop = ACTIVE.has(m.status.state);
    m.acting = true;
    m.actions += 1;
    m.status = { ...m.status, state: stop ? 'stopping' : 'starting' };
    error('');
    render();
    try {
      const reply = await page.request(stop ? 'simulation.stop' : 'simulation.start');
      if (isObject(reply)) m.status = reply;
    } catch (e) {
      m.status = { ...m.status, state: stop ? 'running' : 'error' };
      error(errorText(e));
    }
    m.acting = false;
    render();
    schedule();
  }

  function build() {
    m.built = true;
    m.button = element('button', { className: 'link-button', text: 'Simulation', attrs: { type: 'button', id: 'simulation-button' } });
    ui['settings-button'].after(m.button);
    m.dialog = createDialog('simulation-dialog');
    m.dialog.innerHTML = DIALOG;
    m.dialog.setAttribute('aria-labelledby', 'simulation-dialog-title');
    for (const id of ['simulation-close', 'simulation-destination', 'simulation-state', 'simulation-counts', 'simulation-error',
      'simulation-done', 'simulation-action']) el[id] = byId(id);
    setIcon(el['simulation-close'], 'close');
    const close = () => {
      closeDialog(page, m.dialog);
      m.button.focus();
      schedule();
    };
    m.button.addEventListener('click', () => {
      openDialog(page, m.dialog);
      render();
      read();
    });
    el['simulation-close'].addEventListener('click', close);
    el['simulation-done'].addEventListener('click', close);
    onEscape(m.dialog, close);
    el['simulation-action'].addEventListener('click', act);
  }

  // The reply of the start-up `simulation.status`.
  function status(reply) {
    if (!isObject(reply) || reply.enabled !== true || m.built) return;
    build();
    m.status = reply;
    render();
    schedule();
    page.updateAvailability();
  }

  function availability() {
    if (m.built) render();
  }

  return { status, availability };
}
