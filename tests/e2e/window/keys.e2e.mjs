// Keys stay where the focus is, in the real window (WebKitGTK under Xvfb, real key presses
// through xdotool) at text scale 1 and 2: on a control of the open status popover they
// scroll the popover where it can and never the page behind it (which closed the popover
// and dropped the focus to the body); in the alerts inbox, with the focus on its title,
// they scroll its list, also after a refresh took away the row that had the focus; and
// the bar tooltips show whole inside the window, one taller than the window scrolling by
// the keys on its bar. The popover after a key and the longest bar tooltip are
// photographed.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startDesktop, until } from './session.mjs';

const range = (n) => Array.from({ length: n }, (_, i) => i);
const MARK = '$XDG_DATA_HOME/kestrune-demo/';
const N_CLIENTS = 10_000;
const N_ALERTS = 60;

// The demo, with three switches (files beside its state): `many-clients` gives the status
// 10,000 rejected clients, `one-alert-less` leaves the third alert out of the inbox's 60,
// `busy-day` gives the last day of the usage chart ten applications of five models each.
function scenario(s) {
  const bridge = s['desktop-bridge'];
  const data = bridge.status.reply.data;
  bridge.status.cases = [{ exists: `${MARK}many-clients`, behaviour: { reply: { ok: true, data: { ...data, telemetry: {
    ...data.telemetry, authentication_failed: true, authentication_failures: N_CLIENTS, authentication_last_failed_at: '${now-60}',
    authentication_clients: range(N_CLIENTS).map((i) => ({ process_name: `worker-${i}`, pid: i + 2 })),
  } } } } }, ...(bridge.status.cases ?? [])];
  const list = bridge['alerts.list'].reply.data;
  const alert = (i) => ({ ...list.items[0], id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`, title: `Alert ${i}`,
    received_at: '${now-800}', acknowledged_at: null });
  const alerts = (items) => ({ reply: { ok: true, data: { ...list, items } } });
  bridge['alerts.list'] = { ...alerts(range(N_ALERTS).map(alert)), cases: [{ exists: `${MARK}one-alert-less`, behaviour: alerts(range(N_ALERTS).filter((i) => i !== 2).map(alert)) }] };
  const usage = s['desktop-usage']['usage.summary'];
  const month = usage.cases.find((c) => c.params?.days === 30);
  const busy = structuredClone(month.behaviour);
  const apps = ['codex', 'claude_code', 'gemini', 'cowork', 'copilot', 'cursor', 'hermes', 'opencode', 'workbuddy', 'unknown'];
  const last = busy.reply.data.series.at(-1);
  last.breakdown = apps.flatMap((application, a) => range(5).map((m) => ({ application, model: `model-${a}-${m}`, calls: 3, priced_calls: 2, tokens: 3000, cost_usd: 0.01 * (a + m + 1) })));
  last.calls = 150;
  last.priced_calls = 100;
  usage.cases = [{ params: { days: 30 }, exists: `${MARK}busy-day`, behaviour: busy }, ...usage.cases];
  return s;
}

const mark = (d, name, on) => {
  const path = join(d.demoData, name);
  if (on) writeFileSync(path, '');
  else rmSync(path, { force: true });
};

// Counts key releases in the page, so that a test waits for its key to have arrived.
const COUNT_KEYS = `if (!window.__keyups) { window.__keyups = 0; addEventListener('keyup', () => { window.__keyups += 1; }, true); }
  return window.__keyups;`;
// Two frames, for what a key changed to be drawn.
const FRAMES = 'await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));';

// Presses a key (xdotool's name) and waits until the page has had it and drawn after it.
async function press(d, key) {
  const before = await d.eval(COUNT_KEYS);
  d.keys(key);
  await until(`the key ${key}`, () => d.eval(`${FRAMES} return window.__keyups > ${before};`));
}

// Waits until the document has not changed for 40 frames in a row (a long list measures
// and draws its rows over a few frames).
const QUIET = `await new Promise((resolve) => {
    let still = 0;
    const observer = new MutationObserver(() => { still = 0; });
    observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    const frame = () => { still += 1; if (still >= 40) { observer.disconnect(); resolve(); } else requestAnimationFrame(frame); };
    requestAnimationFrame(frame);
  });`;

const SEEN = `const app = document.getElementById('app');
  const card = document.getElementById('health-card');
  const a = document.activeElement;
  return { app: app.scrollTop, card: card.scrollTop, cardLeft: Math.round(card.scrollHeight - card.clientHeight - card.scrollTop),
    open: document.getElementById('status-button').getAttribute('aria-expanded') === 'true',
    focus: a === document.body ? 'body' : a.getAttribute('data-stop') ?? a.id };`;

// The page at its top (a scroll of the page closes the popover), the popover open.
async function openPopover(d) {
  await d.eval(`document.getElementById('app').scrollTop = 0; ${FRAMES} return true;`);
  if (!(await d.eval(`${SEEN}`)).open) await d.click('status-button');
  await until('the popover', () => d.eval("return document.getElementById('status-button').getAttribute('aria-expanded') === 'true' && document.getElementById('credits-data')?.checkVisibility() === true"));
}

async function showDemo(d, markers = []) {
  for (const m of ['many-clients', 'one-alert-less', 'busy-day']) mark(d, m, markers.includes(m));
  await d.reload();
  await until('the usage chart', () => d.eval("return document.querySelectorAll('#usage-chart .bar').length === 30 && document.getElementById('status-button').checkVisibility()"));
  // The window fitted to the page again: a box placed before that is placed again after.
  await d.settled();
}

// ArrowDown, PageDown and End on each control of the popover (and Space on its link):
// the page behind never moves, the popover stays open with the focus where it was.
async function popoverKeys(d, scale, t) {
  await showDemo(d);
  await openPopover(d);
  const controls = await d.eval(`const stops = [...document.querySelectorAll('#health-card :is(a[href], button, summary, [tabindex="0"])')]
      .filter((el) => el.checkVisibility({ visibilityProperty: true }) && !el.disabled);
    stops.forEach((el, i) => el.setAttribute('data-stop', String(i)));
    return stops.map((el) => ({ name: el.id || el.textContent.trim(), link: el.localName === 'a' }));`);
  assert.ok(controls.length >= 5, JSON.stringify(controls));
  const found = [];
  let presses = 0;
  for (const [i, control] of controls.entries()) {
    for (const key of ['Down', 'Page_Down', 'End', ...(control.link ? ['space'] : [])]) {
      await openPopover(d);
      const before = await d.eval(`document.getElementById('health-card').scrollTop = 0;
        document.querySelector('[data-stop="${i}"]').focus(); ${FRAMES} ${SEEN}`);
      await press(d, key);
      const now = await d.eval(SEEN);
      presses += 1;
      const faults = [];
      if (now.app !== before.app) faults.push(`the page scrolled from ${before.app} to ${now.app} px`);
      if (!now.open) faults.push('the popover closed');
      if (now.focus !== String(i)) faults.push(`the focus went to ${now.focus}`);
      if (before.cardLeft > 1 && now.card <= before.card) faults.push('the popover did not scroll');
      if (faults.length > 0) found.push(`${key} on ${control.name}: ${faults.join(', ')}`);
    }
  }
  t.diagnostic(`text scale ${scale}: ${found.length} of ${presses} presses on ${controls.length} controls moved the page or lost the popover`);
  // The popover after End on its last control ("Network proxy ›"), photographed.
  await openPopover(d);
  await d.eval("document.getElementById('proxy-row-button').focus(); return true;");
  await press(d, 'End');
  await d.shot(`scale-${scale}-popover-after-key.png`);
  assert.deepEqual(found, []);
}

// With 10,000 rejected clients, End twice on Close: the popover at its end, still open.
async function popoverEnds(d, scale, t) {
  await showDemo(d, ['many-clients']);
  await openPopover(d);
  await until('the rejected clients', () => d.eval("return document.querySelectorAll('#rejected-clients li').length > 0"));
  await d.eval("document.getElementById('health-close').focus(); return true;");
  const found = [];
  for (const n of [1, 2, 3]) {
    await press(d, 'End');
    const now = await d.eval(`${QUIET} ${SEEN}`);
    t.diagnostic(`text scale ${scale}, End ${n}: ${JSON.stringify(now)}`);
    if (now.app !== 0 || !now.open || now.focus !== 'health-close' || now.cardLeft > 1) found.push(`End ${n}: ${JSON.stringify(now)}`);
  }
  assert.deepEqual(found, []);
}

// The inbox opens with the focus on its title: Page_Down, Down, Space, End, Up and Home
// move its list; again after a refresh took away the focused row.
async function inboxKeys(d, scale, t) {
  await showDemo(d);
  await d.click('alerts-button');
  await until('the inbox listed', () => d.eval(`const d = document.getElementById('alerts-inbox');
    return d.open && !document.getElementById('alerts-refresh').disabled && document.activeElement?.id === 'alerts-inbox-title';`));
  const where = `${FRAMES} const s = document.getElementById('alerts-scroll');
    return { top: s.scrollTop, left: Math.round(s.scrollHeight - s.clientHeight - s.scrollTop), focus: document.activeElement?.id || document.activeElement?.localName };`;
  const found = [];
  let presses = 0;
  const keys = async (when) => {
    assert.ok((await d.eval(where)).left > 1, `${when}: the list scrolls`);
    for (const [key, moved] of [
      ['Page_Down', (a, b) => b.top > a.top], ['Down', (a, b) => b.top > a.top], ['space', (a, b) => b.top > a.top],
      ['End', (a, b) => b.left <= 1], ['Up', (a, b) => b.top < a.top], ['Home', (a, b) => b.top === 0],
    ]) {
      const a = await d.eval(where);
      await press(d, key);
      const b = await d.eval(`${QUIET} ${where}`);
      presses += 1;
      if (!moved(a, b) || b.focus !== 'alerts-inbox-title') found.push(`${when}, ${key}: the list from ${a.top} to ${b.top} px (${b.left} px from its end), the focus on ${b.focus}`);
    }
  };
  await keys('as the inbox opens');
  await d.eval("document.querySelectorAll('#alerts-rows .alerts-row')[2].focus(); return true;");
  mark(d, 'one-alert-less', true);
  await d.eval("document.getElementById('alerts-refresh').click(); return true;");
  await until('the list without the focused row', () => d.eval(`return !document.getElementById('alerts-refresh').disabled
    && ![...document.querySelectorAll('#alerts-rows .alerts-row-title')].some((r) => r.textContent === 'Alert 2')
    && document.activeElement?.id === 'alerts-inbox-title';`));
  await d.eval(`document.getElementById('alerts-scroll').scrollTop = 0; ${FRAMES} return true;`);
  await keys('after the focused row went');
  t.diagnostic(`text scale ${scale}: ${found.length} of ${presses} presses left the list where it was`);
  await d.click('alerts-inbox-close');
  assert.deepEqual(found, []);
}

const TIP = `const t = document.getElementById('usage-tooltip');
  const r = t.getBoundingClientRect();
  return { shown: !t.hidden, date: t.querySelector('.tip-date')?.textContent ?? '', content: t.scrollHeight, box: t.clientHeight, top: t.scrollTop,
    left: Math.round(t.scrollHeight - t.clientHeight - t.scrollTop), inside: r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth,
    app: document.getElementById('app').scrollTop };`;

// Each of the 30 bars focused in turn: its tooltip shows whole inside the window. The
// longest photographed.
async function tooltipsWhole(d, scale, t) {
  await showDemo(d);
  const found = [];
  let longest = null;
  for (const i of range(30)) {
    const tip = await until(`the tooltip of bar ${i + 1}`, () => d.eval(`const bar = document.querySelectorAll('#usage-chart .bar')[${i}];
      if (document.activeElement !== bar) bar.focus();
      ${FRAMES} const tip = (() => { ${TIP} })();
      return tip.shown && bar.getAttribute('aria-label').startsWith(tip.date + ':') ? tip : null;`));
    if (!tip.shown || tip.content > tip.box + 1 || !tip.inside) found.push(`bar ${i + 1} (${tip.date}): ${tip.content} px of content in a ${tip.box}-px box${tip.inside ? '' : ', outside the window'}`);
    if (longest === null || tip.content > longest.content) longest = { i, ...tip };
  }
  t.diagnostic(`text scale ${scale}: ${found.length} of 30 bar tooltips cut; the longest ${longest.content} px in a ${longest.box}-px box`);
  await d.eval(`document.querySelectorAll('#usage-chart .bar')[${longest.i}].focus(); return true;`);
  await d.shot(`scale-${scale}-longest-bar-tooltip.png`);
  assert.deepEqual(found, []);
}

// A tooltip taller than the window: Down, End, Home and Page_Down on its bar move it and
// leave the page where it is.
async function tallTooltipKeys(d, scale) {
  await showDemo(d, ['busy-day']);
  await until('the busy day', () => d.eval("return document.querySelectorAll('#usage-chart .bar')[29].getAttribute('aria-label')?.includes('50\\u00a0unpriced')"));
  const start = await until('the tooltip of the busy day', () => d.eval(`const bar = document.querySelectorAll('#usage-chart .bar')[29];
    if (document.activeElement !== bar) bar.focus();
    ${FRAMES} const tip = (() => { ${TIP} })();
    return tip.shown && tip.inside && bar.getAttribute('aria-label').startsWith(tip.date + ':') ? tip : null;`));
  assert.ok(start.content > start.box, JSON.stringify(start));
  const found = [];
  for (const [key, expect] of [
    ['Down', (a, b) => b.top > a.top && b.app === a.app],
    ['End', (a, b) => b.left <= 1 && b.app === a.app],
    ['Home', (a, b) => b.top === 0 && b.app === a.app],
    ['Page_Down', (a, b) => b.top > a.top && b.app === a.app],
  ]) {
    const a = await d.eval(TIP);
    await press(d, key);
    const b = await d.eval(`${FRAMES} ${TIP}`);
    if (!b.shown || !expect(a, b)) found.push(`text scale ${scale}, ${key}: ${JSON.stringify({ from: a, to: b })}`);
  }
  assert.ok(await d.eval("return document.activeElement.matches('#usage-chart .bar')"));
  assert.deepEqual(found, []);
}

for (const scale of [1, 2]) {
  describe(`at text scale ${scale}`, () => {
    let d;
    before(async () => { d = await startDesktop(`keys-${scale}`, { scale, scenario }); });
    after(() => d?.stop());

    test('keys on a control of the open popover never move the page behind it', (t) => popoverKeys(d, scale, t));
    test('End on the popover of 10,000 rejected clients takes it to its end and keeps it open', (t) => popoverEnds(d, scale, t));
    test('with the focus on the inbox title the keys scroll its list, also after the focused row went', (t) => inboxKeys(d, scale, t));
    test('every bar tooltip shows whole inside the window', (t) => tooltipsWhole(d, scale, t));
    test('the keys on a bar scroll its tooltip where it is taller than the window', () => tallTooltipKeys(d, scale));
  });
}
