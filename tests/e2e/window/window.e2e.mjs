// The window as its users drive it, with the demo sensor: real key presses in the real
// WebKitGTK window (which names Shift+Tab differently from a browser's synthetic keys),
// focus while a dialog works, the window fitted to its content at text scale 1 and 2,
// controls and the status popover at twice the text size (photographed), and at both
// sizes the tooltips inside the window (the cost tooltip photographed), a focused chart
// bar's mark and dialogs opening at their top.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { contrast, focusedBarColours } from '../../../ui/test/browser/focus-mark.mjs';
import { startDesktop, until } from './session.mjs';

const RELEASE = 'release-proxy-test';

// The proxy check waits for the test's word (a file) before it answers.
const holdProxyTest = (s) => {
  s['desktop-bridge']['proxy.test'] = { ...s['desktop-bridge']['proxy.test'], wait_for_file: `$XDG_DATA_HOME/kestrune-demo/${RELEASE}` };
  return s;
};

// The demo opens its new alert by itself once the page has listed the alerts: closed
// here, so that the dialog under test is the only one.
async function closeNewAlert(d) {
  await until('the new alert', () => d.eval("return document.getElementById('alert-dialog')?.open === true"));
  await d.click('alert-close');
  await until('the alert to close', () => d.eval("return document.getElementById('alert-dialog')?.open === false"));
}

// Clicks on each control in turn, in the run given now or, when that is null, later.
const clickIn = (d, ...ids) => async (late) => { for (const id of ids) await (d ?? late).click(id); };

// Where focus is, as seen from dialog `id`: the control's ID, else its label (an alert
// row: the alert's title), or where it went outside the dialog.
const WHERE = `(id) => {
  const d = document.getElementById(id);
  const el = document.activeElement;
  const name = el === document.body ? 'body' : el === d ? 'the dialog' : el.id || el.getAttribute('aria-label') || el.firstChild?.textContent.trim();
  return d.contains(el) ? name : 'outside the dialog: ' + name;
}`;
// Whether the page shows the element with this ID (not yet made, hidden or shown).
const shown = (d, id) => d.eval(`const e = document.getElementById(${JSON.stringify(id)}); return e !== null && e.checkVisibility();`);
const where = (d, id) => d.eval(`return (${WHERE})(${JSON.stringify(id)});`);

// Controls whose label spills out of their box, and a status popover reaching past the
// window's edges.
const SPILLS = `const out = [];
  const name = (el) => el.id ? '#' + el.id : el.tagName.toLowerCase();
  for (const el of document.querySelectorAll('#main button, dialog[open] button, #main [role="tab"]')) {
    if (!el.checkVisibility({ visibilityProperty: true })) continue;
    const box = el.getBoundingClientRect();
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      if (t.textContent.trim() === '' || !t.parentElement.checkVisibility({ visibilityProperty: true })) continue;
      const range = document.createRange();
      range.selectNodeContents(t);
      if ([...range.getClientRects()].some((q) => q.width > 0 && (q.top < box.top - 0.5 || q.bottom > box.bottom + 0.5))) {
        out.push(name(el) + ' "' + el.textContent.trim() + '" spills out of its ' + Math.round(box.height) + '-px box');
      }
    }
  }
  const card = document.getElementById('health-card');
  if (card.classList.contains('popover') && card.checkVisibility()) {
    const r = card.getBoundingClientRect();
    if (r.top < 0 || r.bottom > innerHeight + 0.5) out.push('the status popover at ' + Math.round(r.top) + '–' + Math.round(r.bottom) + ' px of ' + innerHeight);
  }
  return out;`;

// The window fitted to the page's content: its content height in logical pixels is the
// page's (in CSS pixels) times the text scale, rounded up, between 160 and 720; below
// 720 nothing needs scrolling. Asked again while the window settles.
async function checkFit(d, scale, what) {
  const deadline = Date.now() + 60_000;
  let last;
  for (;;) {
    const g = await d.settled();
    const page = await d.eval(`const app = document.getElementById('app');
      return { width: innerWidth, content: document.getElementById('main').getBoundingClientRect().height, scroll: app.scrollHeight, client: app.clientHeight };`);
    const expected = Math.min(720, Math.max(160, Math.ceil(page.content * scale)));
    const logical = g.inner.height / g.scale;
    last = { what, view_scale: g.view_scale, width: page.width, window: logical, expected, hidden: page.scroll - page.client };
    const good = g.view_scale === scale && page.width === 580 / scale && Math.abs(logical - expected) <= 1
      && (expected === 720 || page.scroll <= page.client + 1);
    if (good) return last;
    if (Date.now() > deadline) assert.fail(`the window does not fit its content: ${JSON.stringify(last)}`);
  }
}

async function showState(d, marker) {
  for (const m of ['new-device', 'removed']) rmSync(join(d.demoData, m), { force: true });
  if (marker) writeFileSync(join(d.demoData, marker), '');
  await d.reload();
  if (marker === 'new-device') await until('the welcome screen', () => shown(d, 'welcome-free'));
  else if (marker === 'removed') await until('the removal screen', () => d.eval("const b = document.getElementById('trash-button'); return b !== null && !b.hidden && !b.disabled"));
  else {
    await until('the connected page', () => shown(d, 'status-button'));
    await closeNewAlert(d);
  }
}

// Presses Tab 2n+1 times, then Shift+Tab 2n times (pressed as Shift+Tab and as
// ISO_Left_Tab in turn), and gives where focus went after each press.
async function roundTwice(d, id, n) {
  await d.eval(`const where = ${WHERE};
    window.__tabs = [];
    addEventListener('keyup', (e) => { if (e.code === 'Tab') window.__tabs.push(where(${JSON.stringify(id)})); }, true);
    return true;`);
  const seen = (count) => until(`${count} presses`, () => d.eval(`return window.__tabs.length >= ${count} ? window.__tabs : null;`));
  d.keys(...Array(2 * n + 1).fill('Tab'));
  const forward = await seen(2 * n + 1);
  d.keys(...Array.from({ length: 2 * n }, (_, i) => (i % 2 === 0 ? 'shift+Tab' : 'ISO_Left_Tab')));
  const back = (await seen(4 * n + 1)).slice(2 * n + 1);
  return { forward, back };
}

// What two rounds over `stops` look like from where the first Tab went.
function rounds(stops, forward, back) {
  const start = Math.max(0, stops.indexOf(forward[0]));
  const end = start + forward.length - 1;
  const ring = (i) => stops[((i % stops.length) + stops.length) % stops.length];
  return { forward: forward.map((_, i) => ring(start + i)), back: back.map((_, i) => ring(end - 1 - i)) };
}

// The real pointer moved over the middle of the element (in the X server, through XTEST),
// so that the page sees it hovered.
async function pointTo(d, selector) {
  const g = await d.geometry();
  const at = await d.eval(`const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
    return { x: (r.left + r.right) / 2, y: (r.top + r.bottom) / 2, width: innerWidth };`);
  const side = (g.outer.width - g.inner.width) / 2;
  const k = g.inner.width / at.width;
  const x = Math.round(g.position.x + side + at.x * k);
  const y = Math.round(g.position.y + g.outer.height - g.inner.height - side + at.y * k);
  const r = spawnSync('xdotool', ['mousemove', '--sync', String(x), String(y)], { env: d.env, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

// Where a floating box sticks out of the window or is cut (by the window or a box around
// it): the middle of each of its edges and its middle must be the box itself to the page's
// hit test (the box made to answer it for the moment), and its text must not overflow.
const MISPLACED = `(box) => {
  const r = box.getBoundingClientRect();
  const out = [];
  if (r.width === 0 || r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) {
    out.push('at ' + Math.round(r.left) + '–' + Math.round(r.right) + ' × ' + Math.round(r.top) + '–' + Math.round(r.bottom) + ' px in ' + innerWidth + ' × ' + innerHeight);
  }
  const was = box.style.pointerEvents;
  box.style.pointerEvents = 'auto';
  const [x0, y0] = [(r.left + r.right) / 2, (r.top + r.bottom) / 2];
  for (const [x, y] of [[r.left + 2, y0], [r.right - 2, y0], [x0, r.top + 2], [x0, r.bottom - 2], [x0, y0]]) {
    if (!box.contains(document.elementFromPoint(x, y))) out.push('cut at (' + Math.round(x) + ', ' + Math.round(y) + ')');
  }
  box.style.pointerEvents = was;
  if (box.scrollWidth > box.clientWidth + 1) out.push('its text ' + (box.scrollWidth - box.clientWidth) + ' px wider than the box');
  return out;
}`;

// The cost figure's "i" and the tokens figure hovered by the real pointer, each tooltip
// shown inside the window with its text whole (the first photographed), then the status
// popover.
async function tooltipsInside(d, scale) {
  await showState(d, null);
  await until('the usage figures', () => shown(d, 'usage-tokens-host'));
  const found = [];
  for (const [host, file] of [['#usage-content .info-button', `scale-${scale}-cost-tooltip.png`], ['#usage-tokens-host', null]]) {
    await d.eval(`document.querySelector('${host}').scrollIntoView({ block: 'center' }); return true;`);
    await d.settled();
    await pointTo(d, host);
    await until(`the tooltip of ${host}`, () => d.eval(`const t = document.querySelector('${host} > .tip');
      return t.checkVisibility({ visibilityProperty: true, opacityProperty: true }) && document.querySelector('${host}').matches(':hover');`));
    if (file) await d.shot(file);
    for (const f of await d.eval(`return (${MISPLACED})(document.querySelector('${host} > .tip'));`)) found.push(`the tooltip of ${host}: ${f}`);
  }
  await d.eval("document.getElementById('app').scrollTop = 0; return true;");
  await d.settled();
  await d.click('status-button');
  await until('the status popover', () => shown(d, 'credits-data'));
  await d.settled();
  for (const f of await d.eval(`return (${MISPLACED})(document.getElementById('health-card'));`)) found.push(`the status popover: ${f}`);
  assert.deepEqual(found, []);
}

// A chart bar focused by real Tab presses: its mark (the outline, else the fill, as
// painted over the card) against the card, at least 3:1.
async function focusedBarStandsOut(d, scale) {
  await showState(d, null);
  await until('the chart', () => d.eval("return document.querySelectorAll('#usage-chart .bar').length > 0"));
  // The focus on the control before the first bar; Tab then goes to the bar.
  await d.eval(`const bar = document.querySelector('#usage-chart .bar');
    const before = [...document.querySelectorAll('#usage-content [tabindex="0"], #usage-content button')].filter((e) => e.compareDocumentPosition(bar) & Node.DOCUMENT_POSITION_FOLLOWING && e.checkVisibility()).at(-1);
    before.focus();
    window.__tabs = 0;
    addEventListener('keyup', (e) => { if (e.code === 'Tab') window.__tabs += 1; }, true);
    return true;`);
  d.keys('Tab');
  await until('the Tab key', () => d.eval("return window.__tabs === 1 && document.activeElement?.matches('#usage-chart .bar')"));
  await d.settled();
  const colours = await d.eval(`return (${focusedBarColours})();`);
  await d.shot(`scale-${scale}-focused-bar.png`);
  const ratio = contrast(colours.mark, colours.card);
  assert.ok(colours.outlined && ratio >= 3, `the focused bar's mark against the card: ${ratio.toFixed(2)}:1 (${JSON.stringify(colours)})`);
}

// Dialogs taller than the window at twice the text size: each opens at its top, with the
// focus inside it.
const TALL = [
  ['data-use-dialog', 'new-device', clickIn(null, 'data-use-open')],
  ['api-key-dialog', 'new-device', clickIn(null, 'api-key-open')],
  ['proxy-dialog', null, clickIn(null, 'settings-button', 'settings-proxy')],
  ['removal-dialog', null, clickIn(null, 'uninstall-button')],
];
async function dialogsAtTop(d) {
  const found = [];
  for (const [id, marker, open] of TALL) {
    await showState(d, marker);
    await open(d);
    await until(`the ${id}`, () => d.eval(`return document.getElementById('${id}').open`));
    await d.settled();
    const seen = await d.eval(`const d = document.getElementById('${id}');
      return { scrolled: [d, ...d.querySelectorAll('*')].filter((el) => el.scrollTop > 0).map((el) => (el.id || el.localName) + ' ' + el.scrollTop + ' px down'),
        focus: d.contains(document.activeElement) };`);
    if (seen.scrolled.length > 0) found.push(`${id}: ${seen.scrolled.join(', ')}`);
    if (!seen.focus) found.push(`${id}: the focus is outside`);
  }
  assert.deepEqual(found, []);
}

describe('at text scale 1', () => {
  let d;
  before(async () => { d = await startDesktop('scale-1', { scenario: holdProxyTest }); });
  after(() => d?.stop());

  test('Tab and Shift+Tab go round every modal dialog, twice, by real key presses', async () => {
    // [dialog, the demo's state, how it opens, its tab stops in order (ID, else name)]
    const DIALOGS = [
      ['settings-dialog', 'connected', clickIn(d, 'settings-button'),
        ['settings-close', 'tray-checkbox', 'enroll-link', 'Private server certificate (optional)', 'wizard-open', 'settings-proxy', 'settings-done']],
      ['proxy-dialog', 'connected', async () => {
        await clickIn(d, 'settings-button', 'settings-proxy')();
        await until('the proxy status', () => d.eval("return document.getElementById('proxy-dialog').open && !document.getElementById('proxy-save').disabled"));
      }, ['proxy-none', 'proxy-cancel', 'proxy-save']],
      // This build has no in-app updates: the check ends there.
      ['update-dialog', 'connected', async () => {
        await d.click('check-updates-button');
        await until('the check to end', () => d.eval("return document.getElementById('update-title').textContent === 'In-app updates unavailable'"));
      }, ['update-close', 'update-secondary']],
      ['about-dialog', 'connected', clickIn(d, 'about-button'), ['about-close', 'about-licenses-toggle', 'about-support']],
      ['removal-dialog', 'connected', clickIn(d, 'uninstall-button'), ['removal-cancel', 'removal-confirm']],
      // The inbox lists on opening, with "Refresh" disabled until the list is back.
      ['alerts-inbox', 'connected', async () => {
        await d.click('alerts-button');
        await until('the list', () => d.eval("return document.getElementById('alerts-inbox').open && !document.getElementById('alerts-refresh').disabled"));
      },
        ['alerts-inbox-close', 'Upgrade Claude Code to 2.1.4', 'Sensor update recommended', 'alerts-refresh', 'alerts-inbox-done']],
      ['alert-dialog', 'connected', null, ['alert-close', 'alert-command', 'alert-copy', 'alert-done', 'alert-acknowledge']],
      ['po-dialog', 'connected', async () => {
        await d.click('tab-posture');
        await until('the posture overview', () => d.eval("return document.querySelector('.po-stat[data-group=\"components\"]') !== null && !document.getElementById('po-content').hidden"));
        await d.eval("document.querySelector('.po-stat[data-group=\"components\"]').click(); document.querySelector('#po-rows .po-row').click(); return true;");
      }, ['po-dialog-close', 'po-dialog-done']],
      ['data-use-dialog', 'new-device', clickIn(d, 'data-use-open'), ['data-use-done']],
      ['api-key-dialog', 'new-device', clickIn(d, 'api-key-open'), ['api-key-field', 'api-key-cancel']],
    ];
    const found = [];
    for (const [id, state, open, stops] of DIALOGS) {
      if (id === 'alert-dialog') {
        await d.reload();
        await until('the new alert', () => d.eval("return document.getElementById('alert-dialog')?.open === true"));
      } else await showState(d, state === 'new-device' ? 'new-device' : null);
      if (open) await open();
      await until(`the ${id}`, () => d.eval(`return document.getElementById(${JSON.stringify(id)}).open`));
      const seen = await roundTwice(d, id, stops.length);
      try {
        assert.deepEqual(seen, rounds(stops, seen.forward, seen.back));
      } catch {
        found.push({ id, ...seen });
      }
    }
    assert.deepEqual(found, []);
  });

  test('focus stays in the proxy dialog while it tests the connection, then comes back to "Test connection"', async () => {
    await showState(d, null);
    await d.click('settings-button');
    await d.click('settings-proxy');
    await until('the proxy dialog', () => d.eval("return document.getElementById('proxy-dialog').open && !document.getElementById('proxy-save').disabled"));
    await d.eval(`document.getElementById('proxy-manual').click();
      const url = document.getElementById('proxy-url');
      url.value = 'http://proxy.northwind.test:3128';
      url.dispatchEvent(new Event('input', { bubbles: true }));
      document.getElementById('proxy-test').focus();
      window.__tabs = 0;
      addEventListener('keyup', (e) => { if (e.code === 'Tab') window.__tabs += 1; }, true);
      return true;`);
    d.keys('Return');
    await until('the check to run', () => d.eval(`const b = document.getElementById('proxy-test');
      if (!b.disabled && b.getAttribute('aria-disabled') !== 'true') return false;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return true;`));
    const working = await where(d, 'proxy-dialog');
    // Every other control is disabled and "Test connection" holds the focus: Tab finds
    // nothing else, and focus stays where it is.
    d.keys('Tab');
    await until('the Tab key', () => d.eval('return window.__tabs === 1'));
    const afterTab = await where(d, 'proxy-dialog');
    writeFileSync(join(d.demoData, RELEASE), '');
    await until('the check to finish', () => d.eval(`return document.getElementById('proxy-result').textContent === 'Reached api.kestrune.dev through the proxy.'
      && !document.getElementById('proxy-test').disabled && document.getElementById('proxy-test').getAttribute('aria-disabled') !== 'true'`));
    const back = await where(d, 'proxy-dialog');
    assert.deepEqual({ working, afterTab, back }, { working: 'proxy-test', afterTab: 'proxy-test', back: 'proxy-test' });
  });

  test('the tooltips and the status popover lie inside the window', () => tooltipsInside(d, 1));
  test('a chart bar focused by Tab is marked at 3:1 against the card', () => focusedBarStandsOut(d, 1));
  test('a dialog opens at its top', () => dialogsAtTop(d));

  test('the window fits its content at text scale 1', async () => {
    await showState(d, 'removed');
    await checkFit(d, 1, 'the removal screen');
    await showState(d, 'new-device');
    await checkFit(d, 1, 'the welcome screen');
  });
});

describe('at twice the text size', () => {
  let d;
  before(async () => { d = await startDesktop('scale-2', { scale: 2, markers: ['new-device'] }); });
  after(() => d?.stop());

  test('the window fits its content in logical pixels', async () => {
    await showState(d, 'new-device');
    assert.equal((await checkFit(d, 2, 'the welcome screen')).expected, 720);
    await showState(d, 'removed');
    assert.ok((await checkFit(d, 2, 'the removal screen')).expected < 720);
  });

  test('the tooltips and the status popover lie inside the window', () => tooltipsInside(d, 2));
  test('a chart bar focused by Tab is marked at 3:1 against the card', () => focusedBarStandsOut(d, 2));
  test('a dialog taller than the window opens at its top', () => dialogsAtTop(d));

  test('controls grow with their text and the status popover stays inside the window', async () => {
    const found = [];
    const note = async (view) => { for (const s of await d.eval(SPILLS)) found.push(`${view}: ${s}`); };
    await showState(d, 'new-device');
    await d.settled();
    await note('welcome');
    await d.shot('scale-2-welcome.png');

    await showState(d, 'removed');
    await d.shot('scale-2-removal.png');
    await d.eval("const c = document.getElementById('delete-data'); if (!c.checked) c.click(); document.getElementById('view-files').click(); return true;");
    await d.settled();
    await note('removal');
    await d.click('trash-button');
    await until('the confirmation', () => d.eval("return document.getElementById('removal-dialog').open"));
    await note('data deletion confirmation');

    await showState(d, null);
    await d.click('settings-button');
    await d.click('settings-proxy');
    await until('the proxy dialog', () => d.eval("return document.getElementById('proxy-dialog').open && !document.getElementById('proxy-save').disabled"));
    await d.eval(`document.getElementById('proxy-manual').click();
      const url = document.getElementById('proxy-url');
      url.value = 'http://proxy.northwind.test:3128';
      url.dispatchEvent(new Event('input', { bubbles: true }));
      return true;`);
    await d.settled();
    await note('proxy dialog');
    await d.shot('scale-2-settings-proxy.png');

    await showState(d, null);
    await d.click('status-button');
    await until('the credits in the status popover', () => shown(d, 'credits-data'));
    await d.settled();
    await note('status popover');
    await d.shot('scale-2-status.png');

    await showState(d, null);
    await d.click('about-button');
    await d.click('about-licenses-toggle');
    await d.settled();
    await note('About');
    assert.deepEqual(found, []);
  });
});
