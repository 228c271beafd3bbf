// The keyboard stays inside an open modal dialog: Tab and Shift+Tab go round its own
// shown, enabled controls, in order, for every modal dialog of the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connectedSnapshot, launchBrowser, notEnrolledSnapshot, openPage, startServer, until } from './harness.mjs';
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

async function press(p, key, id, times) {
  const seen = [];
  for (let i = 0; i < times; i++) {
    await p.page.keyboard.press(key);
    seen.push(await focusIn(p, id));
  }
  return seen;
}

test('Tab and Shift+Tab go round the controls of every modal dialog, twice', async () => {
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
