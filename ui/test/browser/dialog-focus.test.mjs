// The keyboard stays inside an open modal dialog: Tab and Shift+Tab go round its own
// shown, enabled controls, in order, for every modal dialog of the page; and focus stays
// inside a dialog whose focused control is disabled or hidden while it works, and comes
// back to that control afterwards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Refusal, connectedSnapshot, launchBrowser, notEnrolledSnapshot, openPage, startServer, until } from './harness.mjs';
import { click, clickHidden, program } from './fixtures.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const proxy = (status) => ({ 'proxy.status': status });

// [case, dialog, snapshot, steps that open it, its tab stops in order (ID, else name), answers]
const DIALOGS = [
  ['data use', 'data-use-dialog', notEnrolledSnapshot(), [click('#data-use-open')], ['data-use-done']],
  ['API key', 'api-key-dialog', notEnrolledSnapshot(), [clickHidden('api-key-open')], ['api-key-field', 'api-key-cancel']],
  ['Settings', 'settings-dialog', connectedSnapshot(), [click('#settings-button')],
    ['settings-close', 'tray-checkbox', 'enroll-link', 'Private server certificate (optional)', 'wizard-open', 'settings-proxy', 'settings-done']],
  ['proxy, no proxy', 'proxy-dialog', connectedSnapshot(), [click('#settings-button'), click('#settings-proxy')],
    ['proxy-none', 'proxy-cancel', 'proxy-save'], proxy({ mode: 'direct' })],
  ['proxy with a user name', 'proxy-dialog', connectedSnapshot(), [click('#settings-button'), click('#settings-proxy')],
    ['proxy-manual', 'proxy-url', 'proxy-bypass', 'proxy-credentials', 'proxy-username', 'proxy-password', 'proxy-test', 'proxy-cancel', 'proxy-save']],
  ['update', 'update-dialog', connectedSnapshot(), [click('#check-updates-button')], ['update-close', 'update-secondary', 'update-primary']],
  ['About', 'about-dialog', connectedSnapshot(), [click('#about-button')], ['about-close', 'about-licenses-toggle', 'about-support']],
  ['About with its licences', 'about-dialog', connectedSnapshot(), [click('#about-button'), click('#about-licenses-toggle')],
    ['about-close', 'about-licenses-toggle', 'about-support', 'Geist fonts', 'JSON for Modern C++', 'yaml-cpp']],
  ['uninstall confirmation', 'removal-dialog', connectedSnapshot(), [click('#uninstall-button')], ['removal-cancel', 'removal-confirm']],
  ['simulation', 'simulation-dialog', connectedSnapshot(), [click('#simulation-button')], ['simulation-close', 'simulation-done', 'simulation-action']],
  ['alerts inbox', 'alerts-inbox', connectedSnapshot(), [click('#alerts-button')],
    ['alerts-inbox-close', 'Upgrade Codex 1', 'Upgrade Codex 2', 'alerts-refresh', 'alerts-inbox-done']],
  ['alert', 'alert-dialog', connectedSnapshot(), [click('#alerts-button'), click('#alerts-rows .alerts-row >> nth=0')],
    ['alert-close', 'alert-command', 'alert-copy', 'alert-done', 'alert-acknowledge']],
  ['posture detail', 'po-dialog', connectedSnapshot(), [click('#tab-posture'), click('.po-stat >> nth=1'), click('.po-row:visible >> nth=0')],
    ['po-dialog-close', 'po-dialog-done']],
];

// Where focus is: inside the dialog or not, and the focused control's ID, else its label
// (an alert's row: the alert's title).
const focusIn = (p, id) => p.page.evaluate((dialogId) => {
  const d = document.getElementById(dialogId);
  const el = document.activeElement;
  const name = el === document.body ? 'body' : el.id || el.getAttribute('aria-label') || el.firstChild?.textContent.trim();
  return { inside: el !== d && d.contains(el), name };
}, id);

// Shift+Tab as WebKitGTK hands it to the page under X (pressed as Shift+Tab or as
// ISO_Left_Tab): a key it cannot name, the Tab key's code, Shift held.
async function webkitShiftTab(page) {
  const cdp = await page.context().newCDPSession(page);
  const key = { key: 'Unidentified', code: 'Tab', modifiers: 8, windowsVirtualKeyCode: 9, nativeVirtualKeyCode: 9 };
  await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', ...key });
  await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...key });
  await cdp.detach();
}

// Presses a key `times` times (Shift+Tab every other time in WebKitGTK's form) and notes
// where focus went after each.
async function press(p, key, id, times) {
  const seen = [];
  for (let i = 0; i < times; i++) {
    if (key === 'Shift+Tab' && i % 2 === 1) await webkitShiftTab(p.page);
    else await p.page.keyboard.press(key);
    seen.push(await focusIn(p, id));
  }
  return seen;
}

test('Tab and Shift+Tab (also in WebKitGTK\'s form) go round the controls of every modal dialog, twice', async () => {
  const found = [];
  for (const [name, id, snapshot, steps, stops, extra] of DIALOGS) {
    const p = await openPage(browser, server, { reply: program(snapshot, extra) });
    for (const step of steps) await step(p);
    await until(p, () => p.page.locator(`#${id}`).evaluate((d) => d.open), `the ${name} dialog`);
    const where = (f) => (f.inside ? f.name : `outside the dialog: ${f.name}`);
    const forward = (await press(p, 'Tab', id, 2 * stops.length + 1)).map(where);
    const back = (await press(p, 'Shift+Tab', id, 2 * stops.length)).map(where);
    // Round twice forwards from the control after the one first focused, then back.
    const start = Math.max(0, stops.indexOf(forward[0]));
    const end = start + forward.length - 1;
    const ring = (i) => stops[((i % stops.length) + stops.length) % stops.length];
    const expected = { forward: forward.map((_, i) => ring(start + i)), back: back.map((_, i) => ring(end - 1 - i)) };
    try {
      assert.deepEqual({ forward, back }, expected);
    } catch {
      found.push({ name, forward, back });
    }
    assert.deepEqual(p.errors, [], name);
    await p.page.close();
  }
  assert.deepEqual(found, []);
});

test('the table above holds every dialog of the page', async () => {
  const ids = new Set();
  for (const snapshot of [connectedSnapshot(), notEnrolledSnapshot()]) {
    const p = await openPage(browser, server, { reply: program(snapshot) });
    for (const id of await p.page.evaluate(() => [...document.querySelectorAll('dialog')].map((d) => d.id))) ids.add(id);
    await p.page.close();
  }
  assert.deepEqual([...ids].sort(), [...new Set(DIALOGS.map((d) => d[1]))].sort());
});

const held = () => {
  let release;
  const promise = new Promise((resolve, reject) => { release = { resolve, reject }; });
  return { promise, release };
};
const ALERT = '00000000-0000-4000-8000-000000000001';
const UPDATE = '2026.12.1+0a1b2c3';

// Each case: the dialog and how it opens; the control focused when its work starts (by
// pressing `press`, else itself); the action held meanwhile, what else happens while it
// is held (answers change, time passes) and its answer, which puts `control` back in use.
const WORKING = [
  { name: 'inbox Refresh while listing', dialog: 'alerts-inbox', open: [click('#alerts-button')], control: 'alerts-refresh',
    action: 'alerts.list', answer: null },
  { name: 'proxy Test connection', dialog: 'proxy-dialog', open: [click('#settings-button'), click('#settings-proxy')], control: 'proxy-test',
    action: 'proxy.test', answer: { ok: true, message: 'Reached the server through the proxy.' } },
  { name: 'proxy Save refused', dialog: 'proxy-dialog', open: [click('#settings-button'), click('#settings-proxy')], control: 'proxy-save',
    action: 'proxy.save', answer: new Refusal('The sensor refused the proxy.') },
  { name: 'removal Uninstall Kestrune refused', dialog: 'removal-dialog', open: [click('#uninstall-button')], control: 'removal-confirm',
    action: 'desktop.remove', answer: new Refusal('Removal is already running.'), answers: { 'desktop.capabilities': { removal_supported: true } } },
  { name: 'alert Acknowledge', dialog: 'alert-dialog', open: [click('#alerts-button'), click('#alerts-rows .alerts-row >> nth=0')],
    control: 'alert-acknowledge', action: 'alerts.acknowledge',
    answer: { items: [{ alert_id: ALERT, received_at: new Date().toISOString(), acknowledged_at: new Date().toISOString() }] } },
  // "Update now" downloads with focus on "Cancel download"; installing hides every control;
  // the failed install brings the buttons back.
  { name: 'update installing', dialog: 'update-dialog', open: [click('#check-updates-button')], press: 'update-primary',
    control: 'update-secondary', action: 'desktop.update.install', during: [
      (p, answers) => { answers['desktop.update.status'] = { state: 'installing', latest: UPDATE }; },
      (p) => p.advance(1500),
    ], answer: { state: 'error', latest: UPDATE, error: 'The installer failed.' } },
];

test('focus stays inside a dialog while the control that has it is out of use, then comes back to it', async () => {
  const found = [];
  for (const { name, dialog: id, open, press, control, action, during = [], answer, answers: extra = {} } of WORKING) {
    const answers = { ...extra };
    let gate = null;
    const base = program(connectedSnapshot(), answers);
    const p = await openPage(browser, server, {
      reply: (command, args) => (gate !== null && args?.request?.action === action ? gate.promise : base(command, args)),
    });
    for (const step of open) await step(p);
    await until(p, () => p.page.locator(`#${id}`).evaluate((d) => d.open), `the ${name} dialog`);
    await p.page.focus(`#${press ?? control}`);
    gate = held();
    const pending = gate;
    await p.page.keyboard.press('Enter');
    if (press) await p.page.focus(`#${control}`);
    for (const step of during) await step(p, answers);
    await until(p, async () => p.requests(action).length > 0 && p.page.locator(`#${control}`).evaluate((b) => b.disabled || b.getAttribute('aria-disabled') === 'true' || b.hidden || b.closest('[hidden]') !== null),
      `${name} at work`);
    await p.settle();
    const where = await p.page.evaluate((i) => {
      const d = document.getElementById(i);
      return d.contains(document.activeElement) ? 'inside' : document.activeElement.tagName.toLowerCase();
    }, id);
    gate = null;
    if (answer instanceof Refusal) pending.release.reject(answer);
    else pending.release.resolve(answer);
    await p.settle();
    await until(p, () => p.page.locator(`#${control}`).evaluate((b) => !b.disabled && b.getAttribute('aria-disabled') !== 'true' && !b.hidden), `${name} done`);
    await p.settle();
    const back = await focusIn(p, id);
    const seen = { working: where, back: back.inside ? back.name : `outside the dialog: ${back.name}` };
    if (where !== 'inside' || seen.back !== control) found.push({ name, ...seen });
    assert.deepEqual(p.errors, [], name);
    await p.page.close();
  }
  assert.deepEqual(found, []);
});
