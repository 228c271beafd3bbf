// Every control out of use looks it: for each kind of control of the page (a button of
// each style, a link, a field, a box to tick), in its screens, panels, lists and dialogs,
// its look (its opacity, colours and border, and those of what it holds) differs from its
// look in use, both when it is disabled and when it is held (aria-disabled: a button that
// keeps the focus while its work runs, a link whose request runs).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connectedSnapshot, launchBrowser, openPage, startServer, until } from './harness.mjs';
import { alert, click, program } from './fixtures.mjs';
import { LOOKS } from './disabled-look.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

// Every screen with controls of its own: the tabs, the status popover, the guardrails
// review and agents, the posture inventory, the alerts inbox and the dialogs (built once the
// page has started, whether open or not).
const SCREENS = [
  ['usage and header', []],
  ['status popover', [click('#status-button')]],
  ['guardrails review', [click('#tab-guardrails'), click('#gr-deny')]],
  ['posture inventory', [click('#tab-posture'), click('.po-stat[data-group="components"]')]],
  ['alerts inbox', [click('#alerts-button')]],
];

test('every control out of use looks out of use', async (t) => {
  const snapshot = connectedSnapshot({
    hooks: {
      codex: { available: true, installed: true, current: true, config_exists: true, config_path: '/home/dana/.codex/config.toml', control_events: ['PreToolUse'] },
      claude: { available: true, current: true },
    },
  });
  const alerts = { supported: true, server_url: 'https://console.example.test', sensor_id: 'sensor-1', scope: 'a'.repeat(64), items: [alert(1, { acknowledged_at: new Date().toISOString() })] };
  const kinds = new Map();
  for (const [screen, steps] of SCREENS) {
    const p = await openPage(browser, server, { reply: program(snapshot, { 'alerts.list': alerts }) });
    for (const step of steps) await step(p);
    await until(p, () => p.page.evaluate(() => document.querySelector('dialog[open]:not(#alerts-inbox)') === null), `${screen} without a dialog over it`);
    for (const r of await p.page.evaluate(LOOKS)) if (!kinds.has(r.kind)) kinds.set(r.kind, { ...r, screen });
    assert.deepEqual(p.errors, [], screen);
    await p.page.close();
  }
  const found = [...kinds.values()].flatMap((r) => [
    ...(r.sameDisabled ? [`${r.kind} (${r.screen}): disabled looks as in use`] : []),
    ...(r.sameHeld ? [`${r.kind} (${r.screen}): held looks as in use`] : []),
  ]);
  assert.ok(kinds.size >= 30, `only ${kinds.size} kinds of controls found`);
  const failing = new Set(found.map((f) => f.split(' (')[0]));
  t.diagnostic(`${failing.size} of ${kinds.size} kinds of controls look in use when out of use`);
  assert.deepEqual(found, [], `${failing.size} of ${kinds.size} kinds of controls look in use when out of use`);
});
