// The real window (WebKitGTK under Xvfb, real key presses and pointer clicks through
// xdotool), with the program in the C.UTF-8 locale: a control whose press
// starts a request, pressed again (Return, then a click) while a slow answer is out, sends
// it once; every control out of use looks it; posture figures have their digits grouped
// as every other figure of the page ("12,345", not "12345").
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { startDesktop, until } from './session.mjs';
import { LOOKS } from '../../../ui/test/browser/disabled-look.mjs';

const MARK = '$XDG_DATA_HOME/kestrune-demo/';

// The demo with the answers of proxy.status and of the ask review's list held while the
// file `hold` exists (each call writes `started` as it begins and answers once `release`
// exists), and a Supply Chain total of 12,345.
function scenario(s) {
  const bridge = s['desktop-bridge'];
  const hold = (b) => ({ ...b, started_file: `${MARK}started`, wait_for_file: `${MARK}release` });
  const proxy = bridge['proxy.status'];
  bridge['proxy.status'] = { ...proxy, cases: [{ exists: `${MARK}hold`, behaviour: hold(proxy) }] };
  const denials = bridge['guardrails.denials'];
  const ask = denials.cases.find((c) => c.params?.decision === 'ask');
  denials.cases.unshift({ params: { decision: 'ask' }, exists: `${MARK}hold`, behaviour: hold(ask.behaviour) });
  bridge['posture.summary'].reply.data.groups.components.total = 12345;
  // The alerts count as received already, so that none opens by itself over the page.
  const list = bridge['alerts.list'].reply.data;
  list.items = list.items.map((a) => ({ ...a, received_at: '${now-800}' }));
  return s;
}

const FRAMES = 'await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));';
const COUNT_KEYS = `if (!window.__keyups) { window.__keyups = 0; addEventListener('keyup', () => { window.__keyups += 1; }, true); }
  return window.__keyups;`;

async function press(d, key) {
  const before = await d.eval(COUNT_KEYS);
  d.keys(key);
  await until(`the key ${key}`, () => d.eval(`${FRAMES} return window.__keyups > ${before};`));
}

// A click of the real pointer on the middle of the element, when the element is what lies
// there; false when it is not there to be clicked.
async function clickOn(d, selector) {
  const g = await d.settled();
  const at = await d.eval(`const el = document.querySelector(${JSON.stringify(selector)}); const r = el.getBoundingClientRect();
    const x = (r.left + r.right) / 2; const y = (r.top + r.bottom) / 2;
    return el.contains(document.elementFromPoint(x, y)) ? { x, y, width: innerWidth } : null;`);
  if (at === null) return false;
  const side = (g.outer.width - g.inner.width) / 2;
  const k = g.inner.width / at.width;
  const x = Math.round(g.position.x + side + at.x * k);
  const y = Math.round(g.position.y + g.outer.height - g.inner.height - side + at.y * k);
  const r = spawnSync('xdotool', ['mousemove', '--sync', String(x), String(y), 'click', '1'], { env: d.env, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  // A disabled control takes no mouse events to wait for: a key after the click, which the
  // X server delivers after it, tells that the click has been dealt with.
  await press(d, 'shift');
  return true;
}

async function showDemo(d) {
  await d.reload();
  await until('the usage chart', () => d.eval("return document.querySelectorAll('#usage-chart .bar').length === 30 && document.getElementById('status-button').checkVisibility() && document.querySelector('dialog[open]') === null"));
  await d.settled();
}

const usable = (selector) => `const b = document.querySelector(${JSON.stringify(selector)}); return !!b && b.checkVisibility() && !b.disabled && b.getAttribute('aria-disabled') !== 'true';`;

// [case, steps that show the control, its selector, the action it sends, the calls one press
//  makes (the ask review asks again in review version 1), what shows that the press is done]
const CONTROLS = [
  ['"Network proxy ›" in the status popover', async (d) => {
    await d.click('status-button');
    await until('the popover', () => d.eval(usable('#proxy-row-button')));
  }, '#proxy-row-button', 'proxy.status', 1, "return document.getElementById('proxy-dialog').open"],
  ['"Network proxy" in Settings', async (d) => {
    await d.click('settings-button');
    await until('Settings', () => d.eval("return document.getElementById('settings-dialog').open"));
    await d.eval("document.getElementById('settings-proxy').scrollIntoView({ block: 'center' }); return true;");
  }, '#settings-proxy', 'proxy.status', 1, "return document.getElementById('proxy-dialog').open"],
  ['guardrails "Ask"', async (d) => {
    await d.eval("document.getElementById('tab-guardrails').click(); return true;");
    await until('the guardrails summary', () => d.eval(usable('#gr-ask')));
    await d.eval("document.getElementById('gr-ask').scrollIntoView({ block: 'center' }); return true;");
  }, '#gr-ask', 'guardrails.denials', 2, "return document.querySelectorAll('#gr-review-list button').length > 0"],
];

function callsOf(d, action) {
  const log = join(dirname(dirname(d.demoData)), 'install/sensor/calls.jsonl');
  if (!existsSync(log)) return 0;
  return readFileSync(log, 'utf8').split('\n').filter((l) => l !== '' && JSON.parse(l).action === action).length;
}

async function pressedTwice(d, t) {
  const file = (name) => join(d.demoData, name);
  const found = [];
  for (const [name, show, selector, action, perPress, done] of CONTROLS) {
    await showDemo(d);
    await show(d);
    await until(`${name} in use`, () => d.eval(`${FRAMES} ${usable(selector)}`));
    for (const f of ['release', 'started']) rmSync(file(f), { force: true });
    writeFileSync(file('hold'), '');
    const before = callsOf(d, action);
    try {
      await d.eval(`document.querySelector(${JSON.stringify(selector)}).focus(); return true;`);
      await press(d, 'Return');
      await until(`${name} at work`, () => existsSync(file('started')) || undefined);
      if (!(await clickOn(d, selector))) found.push(`${name}: the click after Return did not reach it`);
    } finally {
      // Released whatever happened: a held answer holds the program's sensor gate.
      rmSync(file('hold'));
      writeFileSync(file('release'), '');
    }
    await until(`${name} done`, () => d.eval(`${FRAMES} ${done}`));
    // A call of its own after them: the program runs the sensor's calls one at a time, so
    // once it is answered every call the presses made has been run and logged.
    await d.eval("await window.__KESTRUNE__.invoke('sensor_request', { request: { action: 'proxy.route' } }).catch(() => {}); return true;");
    const sent = callsOf(d, action) - before;
    if (sent !== perPress) found.push(`${name}: ${sent} calls, not ${perPress}`);
    rmSync(file('release'));
  }
  t.diagnostic(`${found.length} of ${CONTROLS.length} controls sent their request again`);
  assert.deepEqual(found, []);
}

async function disabledLooks(d, t) {
  await showDemo(d);
  const kinds = new Map();
  for (const open of ['', "document.getElementById('status-button').click()",
    "document.getElementById('health-close').click(); document.getElementById('tab-guardrails').click()",
    "document.getElementById('tab-posture').click()", "document.getElementById('alerts-button').click()"]) {
    await d.eval(`${open}; ${FRAMES} return true;`);
    // What the web view draws (it leaves the look of what it does not draw unresolved).
    for (const r of await d.eval(`${FRAMES} return ${LOOKS};`)) if (r.shown && !kinds.has(r.kind)) kinds.set(r.kind, r);
  }
  const found = [...kinds.values()].filter((r) => r.sameDisabled || r.sameHeld).map((r) => `${r.kind}: ${r.sameDisabled ? 'disabled' : 'held'} looks as in use`);
  t.diagnostic(`${found.length} of ${kinds.size} kinds of controls look in use when out of use`);
  assert.ok(kinds.size >= 10, String(kinds.size));
  assert.deepEqual(found, []);
}

async function postureFigures(d, t) {
  await showDemo(d);
  await d.eval("document.getElementById('tab-posture').click(); return true;");
  const total = '.po-stat[data-group="components"] .po-stat-total';
  const seen = await until('the posture totals', () => d.eval(`const el = document.querySelector(${JSON.stringify(total)}); return el && el.textContent !== '' ? el.textContent : null;`));
  t.diagnostic(`Supply Chain total: "${seen}"`);
  assert.equal(seen, '12,345');
}

describe('in the real window', () => {
  let d;
  // C.UTF-8: what `make run` starts it with here.
  before(async () => { d = await startDesktop('presses', { scenario, locale: 'C.UTF-8' }); });
  after(() => d?.stop());

  test('a control pressed by Return and then clicked while its request runs sends it once', (t) => pressedTwice(d, t));
  test('every control out of use looks out of use', (t) => disabledLooks(d, t));
  test('posture figures have their digits grouped as every figure of the page', (t) => postureFigures(d, t));
});
