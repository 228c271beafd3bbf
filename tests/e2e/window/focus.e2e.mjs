// The keyboard's focus in the real window (WebKitGTK under Xvfb, real key presses through
// xdotool) at text scale 1 and 2: a button that turns itself off while it works, pressed
// by Return or Space, and the "Enable guardrails" box, ticked by Space, keep the focus
// while they work and after; Tab and Shift+Tab from
// the open status popover go to the control after the status button and back to the
// button, and the page does not move; with Shift or Ctrl held a key on a control of the
// popover or of a dialog moves nothing behind it, and on the page's controls Shift or Ctrl
// with a key scroll as the key alone and Alt with it scrolls nothing; and no figure breaks
// from its unit or noun. The page after Tab from the popover, and the usage and guardrails figures, are
// photographed.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startDesktop, until } from './session.mjs';

const MARK = '$XDG_DATA_HOME/kestrune-demo/';

// The demo, with the answers of the working buttons' actions held while the file `hold`
// exists: the call writes `started-<action>` as it begins and answers once `release` exists.
const HELD = ['credits.summary', 'posture.summary', 'alerts.list', 'guardrails.configure'];
// The alerts count as received already, so that none opens by itself over the page.
function scenario(s) {
  const bridge = s['desktop-bridge'];
  const list = bridge['alerts.list'].reply.data;
  list.items = list.items.map((a) => ({ ...a, received_at: '${now-800}' }));
  for (const action of HELD) {
    const plain = bridge[action];
    bridge[action] = { ...plain, cases: [{ exists: `${MARK}hold`, behaviour: { ...plain, started_file: `${MARK}started-${action}`, wait_for_file: `${MARK}release` } }] };
  }
  return s;
}

const file = (d, name) => join(d.demoData, name);
const FRAMES = 'await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));';

// Counts key releases in the page, so that a test waits for its key to have arrived.
const COUNT_KEYS = `if (!window.__keyups) { window.__keyups = 0; addEventListener('keyup', () => { window.__keyups += 1; }, true); }
  return window.__keyups;`;

async function press(d, key) {
  const before = await d.eval(COUNT_KEYS);
  d.keys(key);
  await until(`the key ${key}`, () => d.eval(`${FRAMES} return window.__keyups > ${before};`));
}

const SEEN = `const a = document.activeElement;
  return { app: document.getElementById('app').scrollTop, open: document.getElementById('status-button').getAttribute('aria-expanded') === 'true',
    focus: a === null || a === document.body ? 'body' : a.id || a.getAttribute('aria-label') || a.textContent.trim().slice(0, 40) };`;

async function showDemo(d) {
  await d.reload();
  await until('the usage chart', () => d.eval("return document.querySelectorAll('#usage-chart .bar').length === 30 && document.getElementById('status-button').checkVisibility() && document.querySelector('dialog[open]') === null"));
  await d.settled();
}

async function openPopover(d) {
  await d.eval(`document.getElementById('app').scrollTop = 0; ${FRAMES} return true;`);
  if (!(await d.eval(SEEN)).open) await d.click('status-button');
  await until('the popover', () => d.eval("return document.getElementById('status-button').getAttribute('aria-expanded') === 'true' && document.getElementById('credits-data')?.checkVisibility() === true"));
}

// [control, the action it waits on, steps that show it, the keys that use it]
const WORKING = [
  ['credits-refresh', 'credits.summary', async (d) => {
    await openPopover(d);
    await d.eval("const s = document.querySelector('#credits-details'); s.open = true; return true;");
  }],
  ['po-refresh', 'posture.summary', async (d) => {
    await d.eval("document.getElementById('tab-posture').click(); return true;");
  }],
  ['alerts-refresh', 'alerts.list', async (d) => {
    await d.click('alerts-button');
    await until('the inbox', () => d.eval("return document.getElementById('alerts-inbox').open"));
  }],
  // Out of use while its change is saved (and the page busy meanwhile).
  ['gr-agent-enabled', 'guardrails.configure', async (d) => {
    await d.eval("document.getElementById('tab-guardrails').click(); return true;");
  }, ['space']],
];

const outOfUse = (id) => `const b = document.getElementById('${id}'); return b.disabled || b.getAttribute('aria-disabled') === 'true';`;

async function workingButtons(d, scale, t) {
  const found = [];
  let presses = 0;
  for (const [id, action, show, keys = ['Return', 'space']] of WORKING) {
    for (const key of keys) {
      await showDemo(d);
      await show(d);
      await until(`${id} in use`, () => d.eval(`const b = document.getElementById('${id}'); return b.checkVisibility() && !b.disabled && b.getAttribute('aria-disabled') !== 'true';`));
      for (const name of ['release', `started-${action}`]) rmSync(file(d, name), { force: true });
      writeFileSync(file(d, 'hold'), '');
      let working;
      try {
        assert.equal(await d.eval(`document.getElementById('${id}').focus(); return document.activeElement.id;`), id);
        await press(d, key);
        await until(`${id} at work`, () => existsSync(file(d, `started-${action}`)) || undefined);
        working = await until(`${id} out of use`, () => d.eval(`${FRAMES} if (!(() => { ${outOfUse(id)} })()) return null; ${SEEN}`));
      } finally {
        // Released whatever happened: a held answer holds the program's sensor gate.
        rmSync(file(d, 'hold'));
        writeFileSync(file(d, 'release'), '');
      }
      await until(`${id} in use again`, () => d.eval(`${FRAMES} return !(() => { ${outOfUse(id)} })();`));
      const done = await d.eval(`${FRAMES} ${FRAMES} ${SEEN}`);
      presses += 1;
      if (working.focus !== id || done.focus !== id) found.push(`${key} on ${id}: the focus on ${working.focus} while it worked, on ${done.focus} after`);
      rmSync(file(d, 'release'));
    }
  }
  t.diagnostic(`text scale ${scale}: ${found.length} of ${presses} presses lost the focus`);
  assert.deepEqual(found, []);
}

async function popoverTab(d, scale, t) {
  await showDemo(d);
  // The control after the status button: where Tab goes from it with the popover closed.
  await d.eval("document.getElementById('status-button').focus(); return true;");
  await press(d, 'Tab');
  const after = (await d.eval(SEEN)).focus;
  assert.notEqual(after, 'body');
  const found = [];
  for (const [name, from, key, want] of [
    ['Tab on the status button', 'status-button', 'Tab', { focus: 'health-close', open: true }],
    ['Shift+Tab on Close', 'health-close', 'shift+Tab', { focus: 'status-button', open: true }],
    ['Tab on "Network proxy ›"', 'proxy-row-button', 'Tab', { focus: after, open: false }],
  ]) {
    await openPopover(d);
    await d.eval(`document.getElementById('${from}').focus(); ${FRAMES} return true;`);
    await press(d, key);
    const now = await d.eval(`${FRAMES} ${SEEN}`);
    if (now.focus !== want.focus || now.open !== want.open || now.app !== 0) found.push(`${name}: ${JSON.stringify(now)}`);
  }
  t.diagnostic(`text scale ${scale}: ${found.length} of 3 presses went elsewhere or moved the page`);
  // The page after Tab from the popover's last control, and after Shift+Tab from its first.
  await d.shot(`scale-${scale}-after-tab-from-popover.png`);
  await openPopover(d);
  await d.eval(`document.getElementById('health-close').focus(); ${FRAMES} return true;`);
  await press(d, 'shift+Tab');
  await d.shot(`scale-${scale}-after-shift-tab-from-popover.png`);
  assert.deepEqual(found, []);
}

const MODIFIED = ['shift+End', 'shift+Next', 'shift+Down', 'ctrl+End', 'ctrl+Down'];

// [tab, what shows it loaded, the control]: a tab of the header's row, a button, a
// checkbox. (A chart bar's keys go to its tooltip first where that is taller than the
// window: keys.e2e.)
const LOADED = { usage: '#usage-chart .bar', guardrails: '#gr-exceptions' };
const CONTROLS = [
  ['usage', '#tab-usage'], ['usage', '#panel-usage [data-days="30"]'],
  ['guardrails', '#tab-guardrails'], ['guardrails', '#gr-activity-toggle'], ['guardrails', '#gr-agent-enabled'],
];

async function modifiersOnControls(d, scale, t) {
  await showDemo(d);
  const found = [];
  for (const [tab, selector] of CONTROLS) {
    await d.eval(`document.getElementById('tab-${tab}').click(); return true;`);
    await until(`${selector} in use`, () => d.eval(`const el = document.querySelector('${selector}');
      return el !== null && el.checkVisibility() && !el.disabled && document.querySelector('${LOADED[tab]}')?.checkVisibility() === true;`));
    await d.settled();
    for (const key of ['Down', 'Up', 'Next']) {
      const moved = {};
      for (const mod of ['', 'shift+', 'ctrl+', 'alt+']) {
        const from = await d.eval(`document.querySelector('${selector}').focus({ preventScroll: true });
          const a = document.getElementById('app'); a.scrollTop = Math.floor((a.scrollHeight - a.clientHeight) / 2); ${FRAMES} return a.scrollTop;`);
        await press(d, `${mod}${key}`);
        const now = await d.eval(`${FRAMES} ${FRAMES} return document.getElementById('app').scrollTop;`);
        moved[mod || 'alone'] = now - from;
      }
      const { alone, ...others } = moved;
      if (alone === 0 || JSON.stringify(others) !== JSON.stringify({ 'shift+': alone, 'ctrl+': alone, 'alt+': 0 })) found.push(`${key} on ${selector}: ${JSON.stringify(moved)}`);
    }
  }
  t.diagnostic(`text scale ${scale}: ${found.length} of ${CONTROLS.length * 3} keys moved the page otherwise with a modifier`);
  assert.deepEqual(found, []);
}

async function modifiedKeys(d, scale, t) {
  await showDemo(d);
  await openPopover(d);
  const controls = await d.eval(`const stops = [...document.querySelectorAll('#health-card :is(a[href], button, summary, [tabindex="0"])')]
      .filter((el) => el.checkVisibility({ visibilityProperty: true }) && !el.disabled);
    stops.forEach((el, i) => el.setAttribute('data-stop', String(i)));
    return stops.length;`);
  assert.ok(controls >= 5, String(controls));
  const found = [];
  let presses = 0;
  for (let i = 0; i < controls; i++) {
    for (const key of MODIFIED) {
      await openPopover(d);
      const before = await d.eval(`document.querySelector('[data-stop="${i}"]').focus(); ${FRAMES} ${SEEN}`);
      await press(d, key);
      const now = await d.eval(`${FRAMES} ${SEEN}`);
      presses += 1;
      if (now.app !== before.app || !now.open || now.focus !== before.focus) found.push(`${key} on ${before.focus}: ${JSON.stringify(now)}`);
    }
  }
  // The About dialog over the page scrolled half way.
  await d.eval("document.getElementById('health-close').click(); return true;");
  await d.eval(`const a = document.getElementById('app'); a.scrollTop = Math.floor((a.scrollHeight - a.clientHeight) / 2); ${FRAMES} return true;`);
  await d.click('about-button');
  await until('the About dialog', () => d.eval("return document.getElementById('about-dialog').open"));
  for (const key of MODIFIED) {
    const before = await d.eval(`document.getElementById('about-close').focus(); ${FRAMES} ${SEEN}`);
    await press(d, key);
    const now = await d.eval(`${FRAMES} ${SEEN}`);
    presses += 1;
    if (now.app !== before.app || now.focus !== before.focus) found.push(`${key} in the About dialog: ${JSON.stringify({ before, now })}`);
  }
  await d.click('about-close');
  t.diagnostic(`text scale ${scale}: ${found.length} of ${presses} presses moved what lies behind or lost the focus`);
  assert.deepEqual(found, []);
}

// A number (with its sign, currency or percent) and the word after it, in one text, laid
// out on two lines; outside text, dates and lists are left alone.
const SPLIT = `const out = [];
  const FIGURE = /^[~$(/]*\\d[\\d.,:]*[%+]?$/;
  const roots = [document.getElementById('main'), ...document.querySelectorAll('dialog[open]')];
  for (const root of roots) {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      const el = t.parentElement;
      if (el.closest('bdi, code, pre') !== null || !el.checkVisibility()) continue;
      const words = [...t.textContent.matchAll(/[^ \\t\\n]+/g)];
      const line = (m) => {
        const range = document.createRange();
        range.setStart(t, m.index);
        range.setEnd(t, m.index + m[0].length);
        const r = [...range.getClientRects()].find((q) => q.width > 0);
        return r ? Math.round(r.top) : null;
      };
      let inFigure = false;
      for (let k = 0; k + 1 < words.length; k++) {
        const w = words[k][0];
        inFigure = FIGURE.test(w) || (inFigure && /^[kMB]$/.test(w));
        if (!inFigure || !/^[A-Za-z(]/.test(words[k + 1][0])) continue;
        const a = line(words[k]);
        const b = line(words[k + 1]);
        if (a !== null && b !== null && a !== b) out.push('"' + w + '" / "' + words[k + 1][0] + '" in "' + t.textContent.trim().slice(0, 60) + '"');
      }
    }
  }
  return out;`;

async function figures(d, scale, t) {
  await showDemo(d);
  const found = [];
  found.push(...(await d.eval(`${FRAMES} ${SPLIT}`)).map((s) => `usage: ${s}`));
  await d.eval("document.getElementById('usage-tokens').scrollIntoView({ block: 'center' }); return true;");
  await d.shot(`scale-${scale}-usage-token-figures.png`);
  await d.eval("document.getElementById('tab-guardrails').click(); return true;");
  await until('the guardrails summary', () => d.eval("return document.getElementById('gr-exceptions')?.checkVisibility() === true"));
  found.push(...(await d.eval(`${FRAMES} ${SPLIT}`)).map((s) => `guardrails: ${s}`));
  await d.eval("document.getElementById('gr-exceptions').scrollIntoView({ block: 'center' }); return true;");
  await d.shot(`scale-${scale}-guardrails-figures.png`);
  await d.eval("document.getElementById('tab-usage').click(); return true;");
  await openPopover(d);
  found.push(...(await d.eval(`${FRAMES} ${SPLIT}`)).map((s) => `status popover: ${s}`));
  t.diagnostic(`text scale ${scale}: ${found.length} figures apart from their nouns`);
  assert.deepEqual(found, []);
}

for (const scale of [1, 2]) {
  describe(`at text scale ${scale}`, () => {
    let d;
    before(async () => { d = await startDesktop(`focus-${scale}`, { scale, scenario }); });
    after(() => d?.stop());

    test('a button pressed by Return or Space keeps the focus while it works and after', (t) => workingButtons(d, scale, t));
    test('Tab and Shift+Tab from the open popover go to the control after the status button and back to it, the page still', (t) => popoverTab(d, scale, t));
    test('with Shift or Ctrl a key in the popover or a dialog moves nothing behind it', (t) => modifiedKeys(d, scale, t));
    test('on every control Shift or Ctrl with a key scroll as the key alone and Alt with it scrolls nothing', (t) => modifiersOnControls(d, scale, t));
    test('no figure breaks from its unit or noun', (t) => figures(d, scale, t));
  });
}
