// The local runtime wizard inside the connect card: checks Docker, prepares and starts
// the runtime, connects this device to it and sets the sensor up, with a progress list.
import { BUSY_TEXT } from './snapshot.js';
import { errorText } from './host.js';
import { isObject } from './agents.js';
import { byId, element, setText, show, setDisabled } from './dom.js';

export const LOCAL_DASHBOARD = 'http://localhost:8080';
// The local runtime's administrator account, as the runtime creates it.
export const LOCAL_ADMIN = 'admin@localhost';

export const WIZARD_TEXTS = Object.freeze({
  connectedText: 'This device is connected to Kestrune on this computer. Restart running coding-agent sessions to apply the new connection settings.',
  introText: 'A local dashboard and storage for this device. AI checks use Marrowgate cloud services and your free allowance.',
  installHelp: 'Kestrune will download and install Docker Desktop, then create your local runtime. Your system may ask for your password to allow the installation. Accept Docker’s terms in its setup window to continue.',
  startHelp: 'Kestrune will open Docker Desktop and continue when it is ready. Finish any prompts in Docker’s setup window.',
  manualHelp: 'Install Docker with Compose, or start your existing local Docker engine, then check again.',
  installing: 'Installing and starting Docker. Enter your password if your system asks for it, and finish Docker’s setup window if asked. This may take several minutes.',
  starting: 'Starting Docker. Finish any prompts in Docker’s setup window. Setup will continue automatically.',
  dockerNotReady: 'Docker is not ready yet. Finish its setup and retry.',
  setupIncomplete: 'The runtime is connected, but sensor setup is incomplete. Retry setup to finish.',
  notVerified: 'The local connection could not be verified. Retry setup; your data is kept.',
});

const STEPS = [
  { action: 'local-runtime.prepare', item: 'prepare', message: 'Preparing the runtime. First-time setup may take several minutes.' },
  { action: 'local-runtime.start', item: 'start', message: 'Starting the database and dashboard.' },
  { action: 'local-runtime.connect', item: 'connect', message: 'Connecting this device.' },
  { action: 'setup', item: 'setup', message: 'Setting up the sensor and guardrails.' },
];

const WIZARD = `
<div class="wizard-head"><button type="button" class="link-button" id="wizard-back">Back</button></div>
<h2 class="connect-title" id="wizard-title" tabindex="-1">Set up local runtime</h2>
<p class="option-text" id="wizard-text"></p>
<div class="wizard-docker"><span>Docker with Compose</span><span id="wizard-docker-state">Checking…</span></div>
<p class="wizard-message" id="wizard-message" role="status" hidden></p>
<div class="wizard-help" id="wizard-docker-help" hidden>
  <p class="option-text" id="wizard-docker-text"></p>
  <button type="button" class="button" id="wizard-check">Check again</button>
</div>
<div class="wizard-password" id="wizard-password-block" hidden>
  <p class="option-text" id="wizard-password-note"></p>
  <label class="field-label" for="wizard-password">Local administrator password</label>
  <input class="field" id="wizard-password" type="password" maxlength="1024" autocomplete="off" spellcheck="false">
</div>
<div class="wizard-connected" id="wizard-connected" hidden>
  <dl class="preview-box">
    <div><dt>Dashboard</dt><dd>http://localhost:8080</dd></div>
    <div><dt>Guardrails</dt><dd>Shadow mode by default</dd></div>
  </dl>
  <p class="option-text">Guardrails record decisions while actions continue. Manage guardrails in the dashboard.</p>
  <button type="button" class="text-link" id="wizard-credentials" hidden>Show dashboard sign-in</button>
  <p class="wizard-signin mono" id="wizard-signin" hidden></p>
  <div class="option-actions">
    <button type="button" class="button" id="wizard-done">Done</button>
    <button type="button" class="button primary" id="wizard-dashboard">Open dashboard</button>
  </div>
</div>
<ol class="wizard-progress" id="wizard-progress" hidden>
  <li data-item="docker">Prepare Docker</li>
  <li data-item="prepare">Prepare the runtime</li>
  <li data-item="start">Start local services</li>
  <li data-item="connect">Connect this device</li>
  <li data-item="setup">Set up the sensor and guardrails</li>
</ol>
<div class="option-actions" id="wizard-start-row"><button type="button" class="button primary" id="wizard-start">Retry setup</button></div>
<p class="hint">Keep Docker running. The runtime is accessible only on this computer. Closing Kestrune keeps the runtime running.</p>`;

export function createWizard(page, screens) {
  const { st, ui } = page;
  const root = element('div', { className: 'wizard', attrs: { id: 'wizard', hidden: '' } });
  root.innerHTML = WIZARD;
  ui['connect-card'].append(root);
  const el = {};
  for (const id of [
    'wizard-back', 'wizard-title', 'wizard-text', 'wizard-docker-state', 'wizard-message', 'wizard-docker-help',
    'wizard-docker-text', 'wizard-check', 'wizard-password-block', 'wizard-password-note', 'wizard-password',
    'wizard-connected', 'wizard-credentials', 'wizard-signin', 'wizard-done', 'wizard-dashboard', 'wizard-progress',
    'wizard-start-row', 'wizard-start',
  ]) el[id] = byId(id);

  const w = { open: false, working: false, connected: false, reply: null, progress: false, active: '', asking: new Set() };
  const reply = () => (isObject(w.reply) ? w.reply : {});
  const dockerReady = () => reply().docker_ready === true;
  const dockerAction = () => (reply().docker_action === 'install' || reply().docker_action === 'start' ? reply().docker_action : null);
  const needsPassword = () => {
    const r = reply();
    return !w.connected && r.docker_ready === true && r.existing === true && r.managed !== true && r.connected !== true;
  };

  function message(text) {
    setText(el['wizard-message'], text);
    show(el['wizard-message'], text !== '');
  }

  // A wizard request: refused while the page is busy, else the page is busy for it.
  async function guarded(action, params = {}) {
    if (st.busy) throw new Error(BUSY_TEXT);
    st.busy = true;
    page.updateAvailability();
    try {
      return await page.request(action, params);
    } finally {
      st.busy = false;
      page.updateAvailability();
    }
  }

  function render() {
    const r = reply();
    const existing = r.existing === true;
    setText(el['wizard-title'], w.connected ? 'Your local runtime is connected' : existing ? 'Local runtime found' : 'Set up local runtime');
    setText(el['wizard-text'], w.connected ? WIZARD_TEXTS.connectedText : WIZARD_TEXTS.introText);
    const action = dockerAction();
    setText(el['wizard-docker-state'], dockerReady() ? 'Installed and running' : action === 'install' ? 'Not installed'
      : w.reply !== null ? 'Not ready' : 'Checking…');
    const help = !w.connected && !dockerReady() && w.reply !== null;
    show(el['wizard-docker-help'], help);
    setText(el['wizard-docker-text'], action === 'install' ? WIZARD_TEXTS.installHelp : action === 'start' ? WIZARD_TEXTS.startHelp
      : WIZARD_TEXTS.manualHelp);
    const password = needsPassword();
    show(el['wizard-password-block'], password);
    setText(el['wizard-password-note'], `Your existing data and settings are kept. Sign in as ${LOCAL_ADMIN} to connect this device.`);
    show(el['wizard-connected'], w.connected);
    show(el['wizard-credentials'], w.connected && r.managed === true);
    show(el['wizard-progress'], !w.connected && w.progress);
    const order = ['docker', ...STEPS.map((s) => s.item)];
    const at = order.indexOf(w.active);
    for (const li of el['wizard-progress'].children) {
      const i = order.indexOf(li.dataset.item);
      li.dataset.state = at < 0 ? '' : i < at ? 'done' : i === at ? 'active' : '';
    }
    setText(el['wizard-start'], password ? 'Connect this device' : 'Retry setup');
    page.updateAvailability();
  }

  function availability() {
    if (!w.open) return;
    const action = dockerAction();
    for (const b of root.querySelectorAll('button')) if (w.working) setDisabled(b, true);
    show(el['wizard-start-row'], !w.connected && !w.working && (dockerReady() || action !== null));
    if (needsPassword() && el['wizard-password'].value === '') setDisabled(el['wizard-start'], true);
    show(el['wizard-check'], !w.working && action === null);
    setDisabled(el['wizard-password'], w.working);
    // A button whose request runs is held until it is answered.
    for (const id of w.asking) setDisabled(el[id], true);
  }

  // Runs a button's request with the button held: pressed again meanwhile, it sends nothing.
  async function asking(id, run) {
    if (w.asking.has(id)) return;
    w.asking.add(id);
    page.updateAvailability();
    try {
      await run();
    } finally {
      w.asking.delete(id);
      page.updateAvailability();
    }
  }

  function activate(item) {
    w.progress = true;
    w.active = item;
    render();
  }

  async function check() {
    w.working = true;
    render();
    let ok = false;
    let text = '';
    try {
      w.reply = await guarded('local-runtime.check');
      ok = true;
      if (dockerAction() === null && typeof reply().message === 'string') text = reply().message;
    } catch (e) {
      text = errorText(e);
    }
    w.working = false;
    render();
    message(text);
    if (ok) await startStep();
  }

  async function startStep() {
    if (w.working || w.connected) return;
    if (!dockerReady() && dockerAction() === null) return;
    if (needsPassword() && el['wizard-password'].value === '') {
      el['wizard-password'].focus();
      return;
    }
    w.working = true;
    message('');
    render();
    try {
      if (!dockerReady()) {
        message(dockerAction() === 'install' ? WIZARD_TEXTS.installing : WIZARD_TEXTS.starting);
        activate('docker');
        w.reply = await guarded('local-runtime.docker-setup');
        if (!dockerReady()) throw new Error(WIZARD_TEXTS.dockerNotReady);
        render();
        if (needsPassword() && el['wizard-password'].value === '') {
          w.working = false;
          render();
          el['wizard-password'].focus();
          return;
        }
      }
      const password = el['wizard-password'].value;
      el['wizard-password'].value = '';
      w.progress = true;
      const existing = reply().existing === true;
      for (const step of STEPS) {
        if (existing && (step.item === 'prepare' || step.item === 'start')) continue;
        message(step.message);
        activate(step.item);
        const result = await guarded(step.action, step.action === 'local-runtime.connect' ? { password } : {});
        if (step.action === 'setup') {
          const steps = isObject(result) && Array.isArray(result.steps) ? result.steps : [];
          if (steps.some((x) => !isObject(x) || x.ok !== true)) throw new Error(WIZARD_TEXTS.setupIncomplete);
        }
      }
      w.reply = await guarded('local-runtime.check');
      if (reply().connected !== true) throw new Error(WIZARD_TEXTS.notVerified);
      w.connected = true;
      message('');
      w.working = false;
      render();
      el['wizard-title'].focus();
    } catch (e) {
      message(errorText(e));
    } finally {
      w.working = false;
      w.active = '';
      render();
    }
  }

  function clear() {
    Object.assign(w, { working: false, connected: false, reply: null, progress: false, active: '' });
    el['wizard-password'].value = '';
    message('');
    hideSignIn();
  }

  function open() {
    if (w.open) return;
    w.open = true;
    st.wizardOpen = true;
    clear();
    show(root, true);
    screens.connection.showCardContent(false);
    render();
    el['wizard-title'].focus();
    page.fit();
    check();
  }

  // Closes the wizard (not while it works unless forced by its owner).
  function close() {
    if (!w.open) return;
    const connected = w.connected;
    w.open = false;
    st.wizardOpen = false;
    clear();
    show(root, false);
    screens.connection.showCardContent(true);
    if (connected) {
      st.organisationForm = false;
      screens.closeSettingsQuietly();
      st.setupAttempts = 0;
      st.setupError = '';
    }
    if (st.snapshot !== null) page.renderSnapshot(st.snapshot);
    page.updateAvailability();
    page.fit();
    page.readStatus(false);
  }

  function dismiss() {
    if (w.open && !w.working) close();
  }

  function hideSignIn() {
    setText(el['wizard-signin'], '');
    show(el['wizard-signin'], false);
    setText(el['wizard-credentials'], 'Show dashboard sign-in');
  }

  el['wizard-back'].addEventListener('click', close);
  el['wizard-done'].addEventListener('click', close);
  el['wizard-check'].addEventListener('click', () => { if (!w.working) check(); });
  el['wizard-start'].addEventListener('click', () => startStep());
  el['wizard-password'].addEventListener('input', () => page.updateAvailability());
  el['wizard-dashboard'].addEventListener('click', () => asking('wizard-dashboard', () => (
    page.request('desktop.dashboard', { server_url: LOCAL_DASHBOARD }).catch((e) => message(errorText(e))))));
  el['wizard-credentials'].addEventListener('click', () => {
    if (!el['wizard-signin'].hidden) {
      hideSignIn();
      return;
    }
    asking('wizard-credentials', async () => {
      try {
        const r = await page.request('local-runtime.credentials');
        const email = isObject(r) && typeof r.email === 'string' ? r.email : '';
        const password = isObject(r) && typeof r.password === 'string' ? r.password : '';
        setText(el['wizard-signin'], `${email}\n${password}`);
        show(el['wizard-signin'], true);
        setText(el['wizard-credentials'], 'Hide dashboard sign-in');
      } catch (e) {
        message(errorText(e));
      }
    });
  });

  return { open, close, dismiss, availability, isOpen: () => w.open, isWorking: () => w.working, state: w };
}
