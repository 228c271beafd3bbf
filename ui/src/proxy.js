// The network proxy: the row in the health popover and the dialog with its checks,
// "Test connection" and "Save".
import { errorText } from './host.js';
import { isObject } from './agents.js';
import { byId, element, setAttr, setText, show, setDisabled } from './dom.js';
import { closeDialog, createDialog, onEscape, openDialog } from './dialogs.js';
import { EXAMPLE_BYPASS, EXAMPLE_PROXY_URL, proxySettings, proxySummary } from './proxy-rules.js';

const PROXY = `
<form id="proxy-form" novalidate>
  <h2 class="dialog-title" id="proxy-title">Network proxy</h2>
  <p class="option-text">Send Kestrune sensor and update traffic through an HTTP or HTTPS proxy. Agent hooks still reach the sensor on this computer directly.</p>
  <fieldset class="choice">
    <legend class="field-label">Connection</legend>
    <label class="check"><input type="radio" name="proxy-mode" id="proxy-none" value="direct"><span>No proxy</span></label>
    <label class="check"><input type="radio" name="proxy-mode" id="proxy-manual" value="manual"><span>Use a proxy server</span></label>
  </fieldset>
  <div class="proxy-fields" id="proxy-fields">
    <label class="field-label" for="proxy-url">Proxy URL</label>
    <input class="field" id="proxy-url" type="text" maxlength="2048" autocomplete="off" spellcheck="false">
    <p class="hint">Starts with http:// or https://. The connection to the Kestrune server stays encrypted and verified end to end.</p>
    <label class="field-label" for="proxy-bypass">Bypass proxy for (optional)</label>
    <input class="field" id="proxy-bypass" type="text" maxlength="4096" autocomplete="off" spellcheck="false">
    <p class="hint">Host names, domains, or IP addresses, separated by commas.</p>
    <label class="check"><input type="checkbox" id="proxy-credentials"><span>Proxy requires a user name and password</span></label>
    <div class="proxy-credentials" id="proxy-credential-fields" hidden>
      <label class="field-label" for="proxy-username">User name</label>
      <input class="field" id="proxy-username" type="text" maxlength="256" autocomplete="off" spellcheck="false">
      <label class="field-label" for="proxy-password">Password</label>
      <input class="field" id="proxy-password" type="password" maxlength="1024" autocomplete="off">
      <p class="hint">Saved in this computer's credential store, never in the sensor configuration.</p>
    </div>
  </div>
  <p class="proxy-result" id="proxy-result" role="status" hidden></p>
  <p class="field-error" id="proxy-error" role="alert" hidden></p>
  <div class="dialog-actions">
    <button type="button" class="button" id="proxy-test">Test connection</button>
    <span class="spacer"></span>
    <button type="button" class="button" id="proxy-cancel">Cancel</button>
    <button type="submit" class="button primary" id="proxy-save">Save</button>
  </div>
</form>`;

const ROW = `
<button type="button" class="proxy-row-button" id="proxy-row-button"><span>Network proxy</span><span class="chevron" aria-hidden="true">›</span></button>
<span class="proxy-summary" id="proxy-summary"></span>`;

export function createProxy(page) {
  const { st, ui } = page;
  const dialog = createDialog('proxy-dialog');
  dialog.innerHTML = PROXY;
  dialog.setAttribute('aria-labelledby', 'proxy-title');
  const row = element('div', { className: 'proxy-row', attrs: { id: 'proxy-row', hidden: '' } });
  row.innerHTML = ROW;
  ui['health-card'].append(row);
  const el = {};
  for (const id of [
    'proxy-form', 'proxy-none', 'proxy-manual', 'proxy-fields', 'proxy-url', 'proxy-bypass', 'proxy-credentials',
    'proxy-credential-fields', 'proxy-username', 'proxy-password', 'proxy-result', 'proxy-error', 'proxy-test',
    'proxy-cancel', 'proxy-save', 'proxy-row-button', 'proxy-summary',
  ]) el[id] = byId(id);
  el['proxy-url'].placeholder = EXAMPLE_PROXY_URL;
  el['proxy-bypass'].placeholder = EXAMPLE_BYPASS;

  // loading: the proxy status is being read for the dialog; both of its openers are held
  // until it is in (a second press would read it again).
  const p = { status: null, working: false, opener: null, loading: false };
  const openers = () => [el['proxy-row-button'], byId('settings-proxy')].filter(Boolean);
  const manual = () => el['proxy-manual'].checked;

  function line(target, text, tone) {
    setText(target, text);
    setAttr(target, 'data-tone', tone || null);
    show(target, text !== '');
  }

  function availability() {
    const fieldsOn = manual() && !p.working;
    show(el['proxy-fields'], manual());
    for (const f of [el['proxy-url'], el['proxy-bypass'], el['proxy-credentials'], el['proxy-username'], el['proxy-password']]) {
      setDisabled(f, !fieldsOn);
    }
    setDisabled(el['proxy-none'], p.working);
    setDisabled(el['proxy-manual'], p.working);
    show(el['proxy-credential-fields'], el['proxy-credentials'].checked);
    setDisabled(el['proxy-test'], p.working || !manual());
    setDisabled(el['proxy-cancel'], p.working);
    setDisabled(el['proxy-save'], p.working);
    page.fit();
  }

  // Holds the openers while the status is read; the page's own availability lets them go.
  function openerAvailability() {
    if (p.loading) for (const b of openers()) setDisabled(b, true);
  }

  async function open(opener) {
    if (dialog.open || p.loading) return;
    p.opener = opener;
    line(el['proxy-error'], '');
    line(el['proxy-result'], '');
    el['proxy-password'].value = '';
    p.loading = true;
    openerAvailability();
    let status;
    try {
      status = await page.request('proxy.status');
    } catch {
      status = { mode: 'default' };
    } finally {
      p.loading = false;
      page.updateAvailability();
    }
    p.status = isObject(status) ? status : { mode: 'default' };
    const s = p.status;
    el[s.mode === 'manual' ? 'proxy-manual' : 'proxy-none'].checked = true;
    el['proxy-url'].value = typeof s.url === 'string' ? s.url : '';
    el['proxy-bypass'].value = Array.isArray(s.bypass) ? s.bypass.filter((b) => typeof b === 'string').join(', ') : '';
    const username = typeof s.username === 'string' ? s.username : '';
    el['proxy-credentials'].checked = username !== '';
    el['proxy-username'].value = username;
    el['proxy-password'].placeholder = s.password_saved === true ? 'Saved password' : '';
    if (s.mode === 'invalid' && typeof s.error === 'string' && s.error !== '') line(el['proxy-error'], s.error);
    availability();
    openDialog(page, dialog, manual() ? el['proxy-url'] : el['proxy-none']);
  }

  function close() {
    if (!dialog.open || p.working) return;
    el['proxy-password'].value = '';
    closeDialog(page, dialog);
    const opener = p.opener;
    p.opener = null;
    if (opener && ui['health-card'].contains(opener) && st.popover) page.openPopover(false);
    if (opener && opener.isConnected && opener.getClientRects().length > 0) opener.focus();
  }

  // The form's settings, or null after showing its first problem.
  function settings() {
    const s = isObject(p.status) ? p.status : {};
    const result = proxySettings({
      manual: manual(),
      url: el['proxy-url'].value,
      bypass: el['proxy-bypass'].value,
      credentials: el['proxy-credentials'].checked,
      username: el['proxy-username'].value,
      password: el['proxy-password'].value,
      savedPassword: s.password_saved === true,
      savedUsername: typeof s.username === 'string' ? s.username : '',
    });
    if (result.error) {
      line(el['proxy-error'], result.error);
      const field = result.field === 'username' || result.field === 'password'
        ? (el['proxy-username'].value.trim() !== '' ? 'proxy-password' : 'proxy-username') : `proxy-${result.field}`;
      el[field].focus();
      return null;
    }
    line(el['proxy-error'], '');
    return result.settings;
  }

  async function work(resultText, action) {
    const s = settings();
    if (s === null || p.working) return;
    p.working = true;
    line(el['proxy-result'], resultText, 'pending');
    availability();
    try {
      await action(s);
    } catch (e) {
      line(el['proxy-result'], '');
      line(el['proxy-error'], errorText(e));
    } finally {
      p.working = false;
      if (dialog.open) availability();
    }
  }

  el['proxy-test'].addEventListener('click', () => work('Testing connection…', async (s) => {
    const r = await page.request('proxy.test', s);
    const ok = isObject(r) && r.ok === true;
    const message = isObject(r) && typeof r.message === 'string' ? r.message : ok ? '' : 'The sensor operation failed.';
    line(el['proxy-result'], message, ok ? 'success' : 'error');
  }));
  el['proxy-form'].addEventListener('submit', (e) => {
    e.preventDefault();
    work('Saving and restarting the sensor…', async (s) => {
      p.status = await page.request('proxy.save', s);
      el['proxy-password'].value = '';
      p.working = false;
      line(el['proxy-result'], '');
      close();
      page.readStatus(false);
    });
  });
  el['proxy-cancel'].addEventListener('click', close);
  onEscape(dialog, close);
  for (const id of ['proxy-none', 'proxy-manual', 'proxy-credentials']) el[id].addEventListener('change', availability);
  el['proxy-row-button'].addEventListener('click', () => open(el['proxy-row-button']));

  // The row in the health popover: compact status with a known sensor.
  function render(s) {
    const shown = s !== null && st.compact === true && typeof s.sensor_id === 'string' && s.sensor_id !== '';
    show(row, shown);
    if (shown) setText(el['proxy-summary'], proxySummary(s.network_proxy));
  }

  return { open, close, render, openerAvailability, dialog, state: p };
}
