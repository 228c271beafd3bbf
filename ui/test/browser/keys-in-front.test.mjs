// Keys pressed in what lies in front of the page stay there: in the open status popover
// they scroll the popover (where it can move) and never #app behind it, which would close
// it and drop the focus; in the alerts inbox, with the focus on its title, they scroll its
// list; and a bar tooltip taller than the window scrolls by the keys pressed on its bar.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connectedSnapshot, launchBrowser, openPage, startServer, until } from './harness.mjs';
import { SCOPE, SENSOR, SERVER, alert, program, usageReply } from './fixtures.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const range = (n) => Array.from({ length: n }, (_, i) => i);

// Where things are: #app's and the popover's scroll positions, whether the popover is
// open, and the focus.
const seen = (p) => p.page.evaluate(() => {
  const app = document.getElementById('app');
  const card = document.getElementById('health-card');
  const a = document.activeElement;
  return { app: app.scrollTop, card: card.scrollTop, cardLeft: Math.round(card.scrollHeight - card.clientHeight - card.scrollTop),
    open: document.getElementById('status-button').getAttribute('aria-expanded') === 'true',
    focus: a === document.body ? 'body' : a.id || a.getAttribute('aria-label') || a.textContent.trim() };
});

// The popover's controls that Tab reaches, each given a mark to find it by.
const markControls = (p) => p.page.evaluate(() => {
  const stops = [...document.querySelectorAll('#health-card :is(a[href], button, summary, [tabindex="0"])')]
    .filter((el) => el.checkVisibility({ visibilityProperty: true }) && !el.disabled);
  stops.forEach((el, i) => el.setAttribute('data-stop', String(i)));
  return stops.map((el) => ({ name: el.id || el.textContent.trim(), link: el.localName === 'a' }));
});

const openPopover = async (p) => {
  await p.page.evaluate(() => { document.getElementById('app').scrollTop = 0; });
  await p.settle();
  if (!(await seen(p)).open) await p.click('#status-button');
  await p.settle();
};

// [what, the snapshot]: the popover as it usually is (shorter than the window), and one
// with 10,000 rejected clients (it scrolls inside).
const POPOVERS = [
  ['the popover', connectedSnapshot()],
  ['the popover with 10,000 rejected clients', connectedSnapshot({
    telemetry: { ...connectedSnapshot().telemetry, authentication_failed: true, authentication_failures: 10_000,
      authentication_clients: range(10_000).map((i) => ({ process_name: `worker-${i}`, pid: i + 2 })) },
  })],
];

test('a key on a control of the open popover scrolls the popover where it can, never the page behind it', async (t) => {
  const found = [];
  for (const [what, snapshot] of POPOVERS) {
    const p = await openPage(browser, server, { reply: program(snapshot) });
    await until(p, () => p.page.locator('#usage-chart .bar').count().then((n) => n === 30), 'the usage chart');
    assert.ok(await p.page.evaluate(() => { const a = document.getElementById('app'); return a.scrollHeight > a.clientHeight + 100; }), 'the page scrolls');
    await openPopover(p);
    const controls = await markControls(p);
    assert.ok(controls.length >= 4, JSON.stringify(controls));
    let presses = 0;
    for (const [i, control] of controls.entries()) {
      // Space is a button's own; on a link it would scroll.
      for (const key of ['ArrowDown', 'PageDown', 'End', ...(control.link ? ['Space'] : [])]) {
        await openPopover(p);
        await p.page.evaluate((n) => {
          document.getElementById('health-card').scrollTop = 0;
          document.querySelector(`[data-stop="${n}"]`).focus();
        }, i);
        await p.settle();
        const before = await seen(p);
        await p.page.keyboard.press(key);
        await p.settle();
        const now = await seen(p);
        presses += 1;
        const faults = [];
        if (now.app !== before.app) faults.push(`the page scrolled from ${before.app} to ${now.app} px`);
        if (!now.open) faults.push('the popover closed');
        if (now.focus !== before.focus) faults.push(`the focus went from ${before.focus} to ${now.focus}`);
        // The popover itself moves where it can.
        if (before.cardLeft > 1 && now.card <= before.card) faults.push('the popover did not scroll');
        if (faults.length > 0) found.push(`${what}, ${key} on ${control.name}: ${faults.join(', ')}`);
      }
    }
    t.diagnostic(`${what}: ${presses} presses on ${controls.length} controls`);
    // End twice with the focus on Close: the popover at its end, and still open.
    await openPopover(p);
    await p.page.evaluate(() => document.getElementById('health-close').focus());
    for (const n of [1, 2]) {
      await p.page.keyboard.press('End');
      await p.settle();
      const now = await seen(p);
      if (now.app !== 0 || !now.open || now.cardLeft > 1 || now.focus !== 'health-close') found.push(`${what}, End ${n}: ${JSON.stringify(now)}`);
    }
    assert.deepEqual(p.errors, [], what);
    await p.page.close();
  }
  assert.deepEqual(found, []);
});

// With Shift or Ctrl held a key follows the same rule: on a control of the open popover
// or of a modal dialog nothing behind it moves, the popover stays open and the focus
// stays. (The browser's own Shift+End scrolled the page, which closed the popover and
// dropped the focus.)
const MODIFIED = ['Shift+End', 'Shift+PageDown', 'Shift+ArrowDown', 'Shift+ArrowUp', 'Control+End', 'Control+ArrowDown'];

test('with Shift or Ctrl a key in the open popover or a modal dialog moves nothing behind it', async (t) => {
  const found = [];
  let presses = 0;
  const p = await openPage(browser, server, { reply: program(connectedSnapshot()) });
  await until(p, () => p.page.locator('#usage-chart .bar').count().then((n) => n === 30), 'the usage chart');
  await openPopover(p);
  const controls = await markControls(p);
  assert.ok(controls.length >= 4, JSON.stringify(controls));
  for (const [i, control] of controls.entries()) {
    for (const key of MODIFIED) {
      await openPopover(p);
      await p.page.evaluate((n) => document.querySelector(`[data-stop="${n}"]`).focus(), i);
      await p.settle();
      const before = await seen(p);
      await p.page.keyboard.press(key);
      await p.settle();
      const now = await seen(p);
      presses += 1;
      if (now.app !== before.app || !now.open || now.focus !== before.focus) found.push(`${key} on ${control.name}: ${JSON.stringify({ before, now })}`);
    }
  }
  // A modal dialog over the page scrolled half way: its close button keeps the keys.
  await p.page.keyboard.press('Escape');
  await p.settle();
  for (const [dialog, opener, target] of [['about-dialog', '#about-button', 'about-close'], ['alerts-inbox', '#alerts-button', 'alerts-inbox-close']]) {
    await p.page.evaluate(() => { const a = document.getElementById('app'); a.scrollTop = Math.floor((a.scrollHeight - a.clientHeight) / 2); });
    await p.settle();
    await p.click(opener);
    await p.settle();
    for (const key of MODIFIED) {
      await p.page.evaluate((id) => document.getElementById(id).focus(), target);
      const before = await seen(p);
      await p.page.keyboard.press(key);
      await p.settle();
      const now = await seen(p);
      presses += 1;
      const open = await p.page.evaluate((id) => document.getElementById(id).open, dialog);
      if (now.app !== before.app || !open || now.focus !== before.focus) found.push(`${key} in ${dialog}: ${JSON.stringify({ before, now, open })}`);
    }
    await p.page.keyboard.press('Escape');
    await p.settle();
  }
  t.diagnostic(`${found.length} of ${presses} presses moved what lies behind or lost the focus`);
  assert.deepEqual(p.errors, []);
  await p.page.close();
  assert.deepEqual(found, []);
});

// 60 alerts: the inbox's list scrolls.
const ALERTS = range(60).map((i) => alert(i + 1));
const inboxProgram = (items) => program(connectedSnapshot(), {
  'alerts.list': { supported: true, server_url: SERVER, sensor_id: SENSOR, scope: SCOPE, items },
});

test('in the alerts inbox, with the focus on its title, the keys scroll its list, also after the focused row has gone', async () => {
  let items = ALERTS;
  const p = await openPage(browser, server, { reply: (command, args) => inboxProgram(items)(command, args) });
  await until(p, () => p.visible('#alerts-button'), 'the alerts button');
  await p.click('#alerts-button');
  await p.settle();
  const where = () => p.page.evaluate(() => {
    const s = document.getElementById('alerts-scroll');
    const a = document.activeElement;
    return { top: s.scrollTop, left: Math.round(s.scrollHeight - s.clientHeight - s.scrollTop), focus: a.id || a.localName };
  });
  assert.equal((await where()).focus, 'alerts-inbox-title');
  const found = [];
  const keys = async (when) => {
    // [key, what it does to the list]
    for (const [key, moved] of [
      ['PageDown', (a, b) => b.top > a.top], ['ArrowDown', (a, b) => b.top > a.top], ['Space', (a, b) => b.top > a.top],
      ['End', (a, b) => b.left <= 1], ['ArrowUp', (a, b) => b.top < a.top], ['Home', (a, b) => b.top === 0],
    ]) {
      const a = await where();
      await p.page.keyboard.press(key);
      await p.settle();
      const b = await where();
      if (!moved(a, b) || b.focus !== 'alerts-inbox-title') found.push(`${when}, ${key}: the list from ${a.top} to ${b.top} px (${b.left} px from its end), the focus on ${b.focus}`);
    }
  };
  await keys('as the inbox opens');
  // A refresh takes away the row that has the focus: the focus goes to the title.
  await p.page.locator('#alerts-rows .alerts-row').nth(2).focus();
  items = ALERTS.filter((_, i) => i !== 2);
  await p.page.evaluate(() => document.getElementById('alerts-refresh').click());
  await p.settle();
  await until(p, async () => (await where()).focus === 'alerts-inbox-title', 'the focus on the title');
  await p.page.evaluate(() => { document.getElementById('alerts-scroll').scrollTop = 0; });
  await keys('after the focused row went');
  assert.deepEqual(p.errors, []);
  await p.page.close();
  assert.deepEqual(found, []);
});

// A day of the usage chart whose breakdown has `apps` applications of `models` models
// each, and calls without a known cost.
function busyDay(apps, models) {
  const r = usageReply(30);
  const names = ['codex', 'claude_code', 'gemini', 'cowork', 'copilot', 'cursor', 'hermes', 'opencode', 'workbuddy', 'unknown'];
  const day = r.series[29];
  day.breakdown = names.slice(0, apps).flatMap((application, a) => range(models).map((m) => ({
    application, model: `model-${a}-${m}`, calls: 3, priced_calls: 2, tokens: 3000, cost_usd: 0.01 * (a + m + 1),
  })));
  day.calls = 3 * apps * models;
  day.priced_calls = 2 * apps * models;
  return r;
}

// The tooltip's scroll position, the page's, and whether the tooltip shows whole and
// lies inside the window.
const tip = (p) => p.page.evaluate(() => {
  const t = document.getElementById('usage-tooltip');
  const r = t.getBoundingClientRect();
  return { shown: !t.hidden, top: t.scrollTop, left: Math.round(t.scrollHeight - t.clientHeight - t.scrollTop), hidden: t.scrollHeight - t.clientHeight,
    inside: r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth, app: document.getElementById('app').scrollTop };
});

test('a bar tooltip shows whole inside the window where it fits', async () => {
  // At twice the text size the window shows 290 by 360 CSS px: four applications of
  // two models each fit there, but not in 60 % of it.
  const p = await openPage(browser, server, { reply: program(connectedSnapshot(), { 'usage.summary': busyDay(4, 2) }) });
  await p.page.setViewportSize({ width: 290, height: 360 });
  await until(p, () => p.page.locator('#usage-chart .bar').count().then((n) => n === 30), 'the usage chart');
  await p.page.locator('#usage-chart .bar').nth(29).focus();
  await p.settle();
  const whole = await tip(p);
  assert.ok(whole.shown && whole.hidden <= 1 && whole.inside, `the tooltip: ${JSON.stringify(whole)}`);
  assert.deepEqual(p.errors, []);
  await p.page.close();
});

test('the keys on a bar scroll its tooltip where it is taller than the window', async () => {
  // Ten applications of five models: taller than any window. ArrowDown, PageDown and End
  // on the bar move the tooltip to its end, then the page; Home back to its top.
  const q = await openPage(browser, server, { reply: program(connectedSnapshot(), { 'usage.summary': busyDay(10, 5) }) });
  await q.page.setViewportSize({ width: 290, height: 360 });
  await until(q, () => q.page.locator('#usage-chart .bar').count().then((n) => n === 30), 'the usage chart');
  await q.page.locator('#usage-chart .bar').nth(29).focus();
  await q.settle();
  const found = [];
  const start = await tip(q);
  assert.ok(start.shown && start.hidden > 0 && start.inside, JSON.stringify(start));
  for (const [key, expect] of [
    ['ArrowDown', (a, b) => b.top === a.top + 40 && b.app === a.app],
    ['PageDown', (a, b) => b.top > a.top && b.app === a.app],
    ['End', (a, b) => b.left <= 1 && b.app === a.app],
    ['ArrowDown', (a, b) => b.app > a.app],
    ['Home', (a, b) => b.top === 0],
  ]) {
    const a = await tip(q);
    await q.page.keyboard.press(key);
    await q.settle();
    const b = await tip(q);
    if (!b.shown || !expect(a, b)) found.push(`${key}: ${JSON.stringify({ from: a, to: b })}`);
  }
  assert.ok(await q.page.evaluate(() => document.activeElement.matches('#usage-chart .bar')));
  assert.deepEqual(q.errors, []);
  await q.page.close();
  assert.deepEqual(found, []);
});

// On every control that leaves a key to the page, Shift or Ctrl with the key scrolls as
// the key alone and Alt with it scrolls nothing. (The browser's own Alt+ArrowDown moved
// the page by a whole page, and on a tab the plain ArrowDown scrolled while Shift or Ctrl
// with it did not.)
const HALF_WAY = (selector) => {
  document.querySelector(selector).focus({ preventScroll: true });
  const a = document.getElementById('app');
  a.scrollTop = Math.floor((a.scrollHeight - a.clientHeight) / 2);
  return a.scrollTop;
};

test('Shift or Ctrl with a key scroll as the key alone and Alt with it scrolls nothing, on every control', async (t) => {
  const p = await openPage(browser, server, { reply: program(connectedSnapshot()) });
  await until(p, () => p.page.locator('#usage-chart .bar').count().then((n) => n === 30), 'the usage chart');
  // [tab to show, the control]
  const CONTROLS = [
    ['usage', '#tab-usage'], ['usage', '#panel-usage [data-days="30"]'], ['usage', '#usage-chart .bar'],
    ['guardrails', '#tab-guardrails'], ['guardrails', '#gr-activity-toggle'], ['guardrails', '#gr-agent-enabled'],
  ];
  const found = [];
  let presses = 0;
  for (const [tab, selector] of CONTROLS) {
    await p.page.evaluate((id) => document.getElementById(id).click(), `tab-${tab}`);
    await until(p, () => p.page.locator(selector).first().evaluate((el) => el.checkVisibility() && !el.disabled), `${selector} in use`);
    for (const key of ['ArrowDown', 'ArrowUp', 'PageDown', 'PageUp']) {
      const moved = {};
      for (const mod of ['', 'Shift+', 'Control+', 'Alt+']) {
        const from = await p.page.evaluate(HALF_WAY, selector);
        await p.settle();
        await p.page.keyboard.press(`${mod}${key}`);
        await p.settle();
        const now = await p.page.evaluate(() => document.getElementById('app').scrollTop);
        moved[mod || 'alone'] = now - from;
        presses += 1;
      }
      const { alone, ...others } = moved;
      const want = { 'Shift+': alone, 'Control+': alone, 'Alt+': 0 };
      if (alone === 0 || JSON.stringify(others) !== JSON.stringify(want)) found.push(`${key} on ${selector}: ${JSON.stringify(moved)}`);
    }
  }
  t.diagnostic(`${found.length} of ${CONTROLS.length * 4} keys moved the page otherwise with a modifier (${presses} presses)`);
  assert.deepEqual(p.errors, []);
  await p.page.close();
  assert.deepEqual(found, []);
});
