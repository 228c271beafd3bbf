// Connecting the sensor: the welcome screen with its four ways to start, the data-use
// and API key dialogs, the organisation form with its enrollment-link preview and
// private CA certificate, and the completion that every connect request shares.
import { BUSY_TEXT, hasRemoval, parseTime } from './snapshot.js';
import { errorText, inShell } from './host.js';
import { isObject } from './agents.js';
import { byId, iso, setAttr, setText, show, setDisabled, isDisabled } from './dom.js';
import { closeDialog, createDialog, onEscape, openDialog } from './dialogs.js';

export const PREVIEW_DELAY_MS = 300;
export const CERTIFICATE_MAX_BYTES = 32768;
const START_GRACE_MS = 120_000;

export const TEXTS = Object.freeze({
  linkHint: 'Use the enrollment link from your administrator.',
  certificateHint: 'Paste your link first. PEM files only, up to 32 KiB.',
  checking: 'Checking enrollment link…',
  resetFailed: 'Could not reset the enrollment preview. Edit the link to try again.',
  httpsFirst: 'Paste an HTTPS enrollment link before choosing its certificate.',
  tooLarge: 'Choose a PEM certificate file of at most 32 KiB.',
  notAscii: 'Choose an ASCII PEM certificate file.',
  badCertificate: 'Choose a valid certificate or edit the enrollment link to try again.',
  googleNotStarted: 'Free setup completed, but Google sign-in could not start. When the sensor is available, open sensor status and select Sign in with Google to finish.',
  rateLimited: 'Free setup is rate limited.',
  failed: 'The sensor operation failed.',
});

const WELCOME = `
<div class="choice-card">
  <h2 class="choice-title"><span>Use Kestrune</span><span>for free</span></h2>
  <p>Get 200 free credits each week with Google. Or try Kestrune without an account.</p>
  <div class="choice-actions">
    <button type="button" class="button primary" id="welcome-google">Sign in with Google</button>
    <button type="button" class="button" id="welcome-free">Continue without signing in</button>
  </div>
  <div class="choice-links">
    <button type="button" class="text-link" id="api-key-open" hidden>Use an API key</button>
    <button type="button" class="text-link" id="data-use-open">How your data is used</button>
  </div>
</div>
<div class="choice-card">
  <h2 class="choice-title"><span>Connect to your</span><span>organization</span></h2>
  <p>Use an enrollment link, or set up a local runtime on this computer.</p>
  <div class="choice-actions">
    <button type="button" class="button" id="welcome-organisation">Connect organization</button>
  </div>
</div>
<p class="choices-note">You can connect to an organization later in Settings.</p>`;

const DATA_USE = `
<h2 class="dialog-title" id="data-use-title">How your data is used</h2>
<p>Usage totals and guardrail activity stay on this device. Redacted prompts and tool details needed for a guardrail check are sent to the Marrowgate cloud service.</p>
<p>The service processes request content without retaining it. It keeps metadata such as installation identity, IP address, usage, and cost for accounting and abuse prevention.</p>
<p>Free guardrails start in Shadow mode. Checks are recorded and actions continue. If the service is unavailable or the allowance is exhausted, actions still continue and the app shows that protection is inactive.</p>
<div class="dialog-actions"><button type="button" class="button primary" id="data-use-done">Done</button></div>`;

const API_KEY = `
<form method="dialog" id="api-key-form">
  <h2 class="dialog-title" id="api-key-title">Connect with an API key</h2>
  <p>Enter a Marrowgate API key to use cloud guardrails. Usage stays on this device, and checks run in Shadow mode.</p>
  <label class="field-label" for="api-key-field">Marrowgate API key</label>
  <input class="field" id="api-key-field" type="password" maxlength="256" autocomplete="off" spellcheck="false">
  <p class="field-error" id="api-key-error" role="alert" hidden></p>
  <div class="dialog-actions">
    <button type="button" class="button" id="api-key-cancel">Cancel</button>
    <button type="submit" class="button primary" id="api-key-connect">Connect</button>
  </div>
</form>`;

const CONNECT_CARD = `
<div class="connect-head">
  <h2 class="connect-title" id="connect-title">Connect your organization</h2>
  <button type="button" class="link-button" id="connect-back">Back</button>
</div>
<div class="connect-body" id="connect-body">
  <p class="connect-intro">Use an enrollment link, or get started on this computer.</p>
  <form class="connect-option" id="enroll-form" novalidate>
    <h3 class="option-title">I have an enrollment link</h3>
    <p class="option-text">Join an existing organization.</p>
    <label class="field-label" for="enroll-link">Enrollment link</label>
    <input class="field" id="enroll-link" type="password" maxlength="8192" required placeholder="Paste your enrollment link" autocomplete="off" spellcheck="false">
    <p class="feedback" id="enroll-feedback" role="status">Use the enrollment link from your administrator.</p>
    <dl class="preview-box" id="preview-box" hidden>
      <div><dt>Organization</dt><dd id="preview-organisation"></dd></div>
      <div><dt>Server</dt><dd id="preview-server"></dd></div>
    </dl>
    <details class="certificate" id="certificate-options">
      <summary>Private server certificate (optional)</summary>
      <p class="option-text">Choose the public CA certificate from your administrator. Only Kestrune uses it, and it is saved only after you connect.</p>
      <label class="field-label" for="certificate-file">Organization CA certificate</label>
      <input class="file-field" id="certificate-file" type="file" accept=".pem,.crt,.cer">
      <p class="feedback" id="certificate-feedback" role="status">Paste your link first. PEM files only, up to 32 KiB.</p>
      <button type="button" class="button" id="certificate-remove" hidden>Remove file</button>
    </details>
    <div class="option-actions"><button type="submit" class="button primary" id="enroll-connect">Connect</button></div>
  </form>
  <div class="connect-option">
    <h3 class="option-title">Set up on this computer</h3>
    <p class="option-text">Your own local runtime and dashboard.</p>
    <p class="option-text">Kestrune creates the runtime and connects this device automatically. No enrollment link needed.</p>
    <div class="option-actions"><button type="button" class="button" id="wizard-open">Set up local runtime →</button></div>
    <p class="hint"><span>Requires Docker with Compose.</span><span>AI checks use the cloud.</span></p>
  </div>
</div>`;

// The origin of a link as typed: empty when it does not parse as a URL.
export function linkOrigin(text) {
  try {
    const origin = new URL(text.trim()).origin;
    return origin === 'null' ? '' : origin;
  } catch {
    return '';
  }
}

// The reasons a chosen certificate file is refused, in order; null when it is fine.
export function certificateProblem(origin, bytes) {
  if (!origin.startsWith('https://')) return TEXTS.httpsFirst;
  if (bytes.length < 1 || bytes.length > CERTIFICATE_MAX_BYTES) return TEXTS.tooLarge;
  if (bytes.some((b) => b > 127)) return TEXTS.notAscii;
  return null;
}

export function createConnection(page, screens) {
  const { st, ui } = page;
  ui['setup-choices'].innerHTML = WELCOME;
  ui['connect-card'].innerHTML = CONNECT_CARD;
  const dataUse = createDialog('data-use-dialog');
  dataUse.innerHTML = DATA_USE;
  setAttr(dataUse, 'aria-labelledby', 'data-use-title');
  const apiKey = createDialog('api-key-dialog');
  apiKey.innerHTML = API_KEY;
  setAttr(apiKey, 'aria-labelledby', 'api-key-title');
  const el = {};
  for (const id of [
    'welcome-google', 'welcome-free', 'api-key-open', 'data-use-open', 'welcome-organisation', 'data-use-done',
    'api-key-form', 'api-key-field', 'api-key-error', 'api-key-cancel', 'api-key-connect', 'connect-title', 'connect-back',
    'connect-body', 'enroll-form', 'enroll-link', 'enroll-feedback', 'preview-box', 'preview-organisation', 'preview-server',
    'certificate-options', 'certificate-file', 'certificate-feedback', 'certificate-remove', 'enroll-connect', 'wizard-open',
  ]) el[id] = byId(id);

  const state = {
    previewGeneration: 0,
    chain: Promise.resolve(0),
    chainPending: 0,
    preview: null,
    previewPending: false,
    previewTimer: null,
    certificate: null,
    apiKeyOffered: false,
    focusArea: 'status',
  };

  // Which part of the page had focus last: the connect card or the status.
  document.addEventListener('focusin', (e) => {
    if (!(e.target instanceof Element) || e.target === document.body) return;
    if (ui['connect-card'].contains(e.target)) state.focusArea = 'link';
    else if (ui.main.contains(e.target)) state.focusArea = 'status';
  });

  // ---- Enrollment preview ---------------------------------------------------------

  function setFeedback(target, text, error) {
    setText(target, text);
    target.classList.toggle('error', error);
  }

  function dropCertificate(clearPicker) {
    state.certificate = null;
    if (clearPicker) el['certificate-file'].value = '';
    show(el['certificate-remove'], false);
    setFeedback(el['certificate-feedback'], TEXTS.certificateHint, false);
  }

  // Starts a new preview generation; the returned promise gives the program's
  // generation once the invalidation chain reaches this reset.
  function resetPreview(clear) {
    state.previewGeneration += 1;
    // Each invalidation waits for the one before; the first goes out at once.
    const invalidate = () => page.request('enrollment.preview.invalidate');
    const sent = state.chainPending === 0 ? invalidate() : state.chain.catch(() => {}).then(invalidate);
    state.chainPending += 1;
    const step = sent.finally(() => { state.chainPending -= 1; }).then((reply) => {
      const g = isObject(reply) ? reply.generation : undefined;
      if (!Number.isSafeInteger(g) || g < 0) throw new Error(TEXTS.resetFailed);
      return g;
    }, () => { throw new Error(TEXTS.resetFailed); });
    state.chain = step;
    step.catch(() => {});
    clearTimeout(state.previewTimer);
    state.previewTimer = null;
    state.preview = null;
    state.previewPending = false;
    show(el['preview-box'], false);
    setFeedback(el['enroll-feedback'], TEXTS.linkHint, false);
    if (clear) {
      el['enroll-link'].value = '';
      dropCertificate(true);
      el['certificate-options'].open = false;
    }
    page.updateAvailability();
    return step;
  }

  function showPreview(reply) {
    if (!isObject(reply) || !isObject(reply.tenant) || typeof reply.tenant.id !== 'string' || reply.tenant.id === '') {
      throw new Error(TEXTS.failed);
    }
    state.preview = reply;
    setText(el['preview-organisation'], typeof reply.tenant.name === 'string' ? reply.tenant.name : '');
    setText(el['preview-server'], typeof reply.server_url === 'string' ? reply.server_url : '');
    const expires = parseTime(reply.expires_at);
    const when = expires === null ? ''
      : new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(expires));
    setFeedback(el['enroll-feedback'], when ? `Expires ${when}.` : TEXTS.linkHint, false);
    show(el['preview-box'], true);
  }

  function fetchPreview() {
    const step = resetPreview(false);
    const link = el['enroll-link'].value.trim();
    if (link === '') return;
    const pem = state.certificate?.pem;
    const generation = state.previewGeneration;
    const current = () => generation === state.previewGeneration;
    state.previewPending = true;
    setFeedback(el['enroll-feedback'], TEXTS.checking, false);
    page.updateAvailability();
    state.previewTimer = setTimeout(async () => {
      state.previewTimer = null;
      try {
        const g = await step;
        if (!current()) return;
        const params = { link, generation: g };
        if (pem !== undefined) params.ca_certificate = pem;
        const reply = await page.request('enrollment.preview', params);
        if (!current()) return;
        showPreview(reply);
      } catch (e) {
        if (current()) setFeedback(el['enroll-feedback'], errorText(e), true);
      } finally {
        if (current()) {
          state.previewPending = false;
          page.updateAvailability();
        }
      }
    }, PREVIEW_DELAY_MS);
  }

  el['enroll-link'].addEventListener('input', () => {
    const c = state.certificate;
    if (c !== null && c.origin !== linkOrigin(el['enroll-link'].value)) dropCertificate(true);
    fetchPreview();
  });

  el['certificate-file'].addEventListener('change', async () => {
    resetPreview(false);
    dropCertificate(false);
    const file = el['certificate-file'].files?.[0];
    if (!file) {
      fetchPreview();
      return;
    }
    const generation = state.previewGeneration;
    state.previewPending = true;
    page.updateAvailability();
    const origin = linkOrigin(el['enroll-link'].value);
    try {
      let problem = origin.startsWith('https://') ? null : TEXTS.httpsFirst;
      let bytes = null;
      if (problem === null && (file.size < 1 || file.size > CERTIFICATE_MAX_BYTES)) problem = TEXTS.tooLarge;
      if (problem === null) {
        bytes = new Uint8Array(await file.arrayBuffer());
        if (generation !== state.previewGeneration) return;
        problem = certificateProblem(origin, bytes);
      }
      if (problem !== null) throw new Error(problem);
      state.certificate = { pem: new TextDecoder('ascii').decode(bytes), origin, name: file.name };
      setText(el['certificate-feedback'], `${iso(file.name)} selected for ${iso(origin)}.`);
      show(el['certificate-remove'], true);
      fetchPreview();
    } catch (e) {
      if (generation !== state.previewGeneration) return;
      dropCertificate(true);
      setFeedback(el['certificate-feedback'], errorText(e), true);
      setFeedback(el['enroll-feedback'], TEXTS.badCertificate, true);
      state.previewPending = false;
      page.updateAvailability();
    }
  });

  el['certificate-remove'].addEventListener('click', () => {
    dropCertificate(true);
    fetchPreview();
  });

  el['enroll-form'].addEventListener('submit', (e) => {
    e.preventDefault();
    if (state.preview === null || state.previewPending || st.busy) return;
    const params = { link: el['enroll-link'].value.trim(), tenant_id: state.preview.tenant.id };
    if (state.certificate !== null) params.ca_certificate = state.certificate.pem;
    resetPreview(true);
    connect('enrollment.connect', params);
  });

  // ---- Connect completion --------------------------------------------------------

  function connectedLayout() {
    page.setTone('loading', 'Connecting', 'Checking sensor…', 'Device connected.');
    for (const id of ['facts', 'collection-guidance', 'rejected-reports', 'counter-note', 'error-box', 'counters', 'retry-row']) {
      show(ui[id] ?? byId(id), false);
    }
  }

  function moveFocusAfterConnect() {
    if (apiKey.open) {
      el['api-key-field'].focus();
      return;
    }
    if (state.focusArea !== 'status') return;
    const welcome = !ui['setup-choices'].hidden;
    if (st.snapshot?.enrolled === true && !isDisabled(ui['settings-button'])) ui['settings-button'].focus();
    else if (welcome) el['welcome-free'].focus();
    else if (st.popover) ui['status-button'].focus();
    else ui['retry-button'].focus();
  }

  // Runs one connect request; resolves true on success.
  async function connect(action, params = {}) {
    if (st.busy) return false;
    st.busy = true;
    page.updateAvailability();
    page.notice('Connecting…', 'pending');
    let ok = false;
    try {
      const reply = await page.request(action, params);
      state.apiKeyOffered = false;
      closeApiKey(false);
      st.organisationForm = false;
      show(ui['setup-choices'], false);
      screens.closeSettingsQuietly();
      st.setupAttempts = 0;
      st.setupError = isObject(reply) && typeof reply.service_error === 'string' && reply.service_error !== '' ? iso(reply.service_error) : '';
      show(ui['connect-card'], false);
      connectedLayout();
      page.notice('');
      ok = true;
    } catch (e) {
      const text = errorText(e);
      if (action === 'free.connect' && text.startsWith(TEXTS.rateLimited)) {
        state.apiKeyOffered = true;
        page.notice(text, 'error');
      } else if (action === 'api-key.connect' && apiKey.open) {
        setText(el['api-key-error'], text);
        show(el['api-key-error'], true);
        page.notice('');
      } else page.notice(text, 'error');
    }
    st.startGrace = Date.now() + START_GRACE_MS;
    st.restartMarker = null;
    st.busy = false;
    if (!ok) render();
    page.updateAvailability();
    await page.readStatus(false);
    moveFocusAfterConnect();
    return ok;
  }

  // ---- Welcome screen and its dialogs ---------------------------------------------

  el['welcome-free'].addEventListener('click', () => connect('free.connect'));
  el['welcome-google'].addEventListener('click', async () => {
    if (st.busy) return;
    if (!(await connect('free.connect'))) return;
    const s = st.snapshot;
    const ready = s !== null && s.enrolled === true && s.connection_mode === 'free' && s.disabled !== true && !hasRemoval(s);
    if (ready && !st.popoverOpen) page.openPopover();
    if (!ready || !screens.google.start()) page.notice(TEXTS.googleNotStarted, 'error');
  });

  el['data-use-open'].addEventListener('click', () => openDialog(page, dataUse));
  el['data-use-done'].addEventListener('click', () => closeDialog(page, dataUse));
  onEscape(dataUse, () => closeDialog(page, dataUse));
  dataUse.addEventListener('close', () => el['data-use-open'].focus());

  el['api-key-open'].addEventListener('click', () => {
    show(el['api-key-error'], false);
    openDialog(page, apiKey, el['api-key-field']);
    page.updateAvailability();
  });
  function closeApiKey(refocus = true) {
    if (!apiKey.open) return;
    el['api-key-field'].value = '';
    closeDialog(page, apiKey);
    if (refocus) el['api-key-open'].focus();
  }
  el['api-key-cancel'].addEventListener('click', () => { if (!st.busy) closeApiKey(); });
  onEscape(apiKey, () => { if (!st.busy) closeApiKey(); });
  el['api-key-field'].addEventListener('input', () => page.updateAvailability());
  el['api-key-form'].addEventListener('submit', (e) => {
    e.preventDefault();
    const key = el['api-key-field'].value.trim();
    if (st.busy || key === '') return;
    el['api-key-field'].value = '';
    show(el['api-key-error'], false);
    page.updateAvailability();
    connect('api-key.connect', { api_key: key });
  });

  // ---- Organisation form -----------------------------------------------------------

  el['welcome-organisation'].addEventListener('click', () => {
    st.organisationForm = true;
    page.notice('');
    rerender();
    el['enroll-link'].focus();
  });
  el['connect-back'].addEventListener('click', () => {
    st.organisationForm = false;
    resetPreview(true);
    page.notice('');
    rerender();
    el['welcome-organisation'].focus();
  });

  // Re-renders the snapshot, or without one only this screen.
  function rerender() {
    if (st.snapshot !== null) page.renderSnapshot(st.snapshot);
    else render();
  }

  // The welcome screen and connect card for the current state.
  function render() {
    const s = st.snapshot;
    const removal = s !== null && hasRemoval(s);
    const enrolled = s?.enrolled === true;
    show(el['api-key-open'], state.apiKeyOffered);
    const welcome = s !== null && !enrolled && !removal && !st.settingsOpen && !st.organisationForm;
    show(ui['setup-choices'], welcome);
    ui['health-card'].classList.toggle('frameless', welcome);
    // Settings shows the card only with a snapshot to connect from.
    const card = s !== null && !removal && ((!enrolled && st.organisationForm) || st.settingsOpen);
    show(ui['connect-card'], card);
    setText(el['connect-title'], st.settingsOpen ? 'Connection' : 'Connect your organization');
    show(el['connect-back'], card && !st.settingsOpen && !enrolled && !screens.wizard.isOpen());
  }

  function availability() {
    const shell = inShell();
    setDisabled(el['enroll-link'], st.busy);
    setDisabled(el['api-key-field'], st.busy);
    setDisabled(el['certificate-file'], st.busy || !shell);
    const off = st.busy || !shell;
    for (const b of apiKey.querySelectorAll('button')) setDisabled(b, off);
    if (el['api-key-field'].value.trim() === '') setDisabled(el['api-key-connect'], true);
    if (state.preview === null || state.previewPending) setDisabled(el['enroll-connect'], true);
    setDisabled(el['data-use-done'], false);
  }

  // The connect card's own content, hidden while the wizard shows.
  function showCardContent(visible) {
    show(el['connect-body'], visible);
    render();
  }

  return {
    state, el, render, availability, resetPreview, connect, showCardContent,
    busyText: BUSY_TEXT,
  };
}
