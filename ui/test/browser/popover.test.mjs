import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Refusal, connectedSnapshot, launchBrowser, openPage, startServer, until } from './harness.mjs';
import { program } from './fixtures.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const focused = (p) => p.page.evaluate(() => document.activeElement?.id ?? '');

function bridge(snapshot, { fit } = {}) {
  return (command, args) => {
    if (command === 'menu_bar_settings') return { supported: true, enabled: false, available: true, label: 'Show in system tray' };
    if (command === 'fit_window' && fit) return fit(args);
    if (command === 'sensor_request' && args.request.action === 'status') return typeof snapshot === 'function' ? snapshot() : snapshot;
    return null;
  };
}

test('connected: the popover opens under the status button and closes by keyboard and pointer', async () => {
  const p = await openPage(browser, server, { reply: bridge(connectedSnapshot()) });
  assert.equal(await p.visible('#status-button'), true);
  assert.equal(await p.page.locator('#status-button').getAttribute('aria-label'), 'Sensor status: Connected');
  assert.equal(await p.visible('#health-card'), false);
  assert.equal(await p.visible('#page-tabs'), true);
  assert.deepEqual(p.calls.filter((c) => c.command === 'menu_bar_health').at(-1).args, { label: 'Connected', attention: false });

  await p.click('#status-button');
  assert.equal(await p.visible('#health-card'), true);
  assert.equal(await focused(p), 'health-close');
  const [button, card] = await p.page.evaluate(() => ['status-button', 'health-card'].map((id) => {
    const r = document.getElementById(id).getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, right: r.right };
  }));
  assert.equal(Math.round(card.top), Math.round(button.bottom + 8));
  assert.equal(Math.round(card.right), Math.round(Math.min(button.right, 580 - 12)));
  assert.equal(await p.page.locator('#health-close').getAttribute('aria-label'), 'Close sensor status');
  assert.equal(await p.text('#fact-sensor'), 'Running');
  assert.equal(await p.text('#fact-server'), 'Connected');
  assert.equal(await p.text('#fact-agents'), 'Codex, Claude Code');
  await p.click(p.page.locator('#sensor-details summary'));
  await p.page.evaluate(() => document.fonts.ready);
  await p.shot('connected-popover.png');

  await p.page.keyboard.press('Escape');
  assert.equal(await p.visible('#health-card'), false);
  assert.equal(await focused(p), 'status-button');

  await p.click('#status-button');
  await p.page.mouse.click(20, 300);
  assert.equal(await p.visible('#health-card'), false);
  assert.notEqual(await focused(p), 'status-button');

  await p.click('#status-button');
  await p.click('#status-button');
  assert.equal(await p.visible('#health-card'), false);
  assert.equal(await focused(p), 'status-button');
  assert.deepEqual(await p.violations(), []);
  assert.deepEqual(p.errors, []);
  await p.page.close();
});

test('tabs move with arrow keys, wrapping, and with Home and End', async () => {
  const p = await openPage(browser, server, { reply: bridge(connectedSnapshot()) });
  const selected = () => p.page.evaluate(() => document.querySelector('[role="tab"][aria-selected="true"]').textContent);
  assert.equal(await selected(), 'Usage');
  await p.page.focus('#tab-usage');
  const steps = [['ArrowRight', 'Guardrails'], ['ArrowRight', 'Posture'], ['ArrowRight', 'Usage'], ['ArrowLeft', 'Posture'], ['Home', 'Usage'], ['End', 'Posture']];
  for (const [key, tab] of steps) {
    await p.page.keyboard.press(key);
    assert.equal(await selected(), tab, key);
    assert.equal(await p.page.evaluate(() => document.activeElement.textContent), tab);
  }
  assert.equal(await p.page.locator('#panel-posture').getAttribute('hidden'), null);
  assert.equal(await p.page.locator('#panel-usage').getAttribute('hidden'), '');
  await p.page.close();
});

test('fit_window is sent only when the needed height changes; a failure forgets the height', async () => {
  // A failing fit is answered only when the test lets it go, so that the page's own size
  // observer has seen the closed card before the refusal arrives.
  let failFits = false;
  let refuse = null;
  const refused = new Promise((resolve) => { refuse = resolve; });
  const p = await openPage(browser, server, {
    reply: bridge(connectedSnapshot(), {
      fit: () => (failFits ? refused.then(() => { throw new Refusal('Cannot resize the window.'); }) : null),
    }),
  });
  const fits = () => p.calls.filter((c) => c.command === 'fit_window').map((c) => c.args.height);
  await p.advance(16_000, 1000); // another status read with the same content
  const first = fits();
  assert.ok(first.length >= 1);
  for (let i = 1; i < first.length; i++) assert.notEqual(first[i], first[i - 1]);
  for (const h of first) assert.ok(Number.isInteger(h));

  await p.click('#status-button');
  await p.settle();
  const opened = fits();
  // Opening may take more than one step (the credits inside load), never the same height twice.
  assert.ok(opened.length > first.length);
  for (let i = 1; i < opened.length; i++) assert.notEqual(opened[i], opened[i - 1]);
  assert.ok(opened.at(-1) > first.at(-1), 'the open popover needs more height');
  await p.page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await p.settle();
  assert.equal(fits().length, opened.length, 'same height: nothing sent');

  // An observer made after the page's is told of the same resize after it.
  await p.page.evaluate(() => new Promise((resolve) => {
    window.__cardResized = { count: 0, waiting: null };
    new ResizeObserver(() => { window.__cardResized.count++; window.__cardResized.waiting?.(); }).observe(document.getElementById('health-card'));
    window.__cardResized.waiting = resolve;
  }));
  const cardResized = (count) => p.page.evaluate((n) => new Promise((resolve) => {
    const r = window.__cardResized;
    r.waiting = () => { if (r.count >= n) resolve(); };
    r.waiting();
  }), count);
  failFits = true;
  await p.page.keyboard.press('Escape');
  await cardResized(2);
  const failed = fits();
  assert.equal(failed.length, opened.length + 1);
  refuse();
  await p.settle();
  assert.equal(fits().length, failed.length, 'the refusal itself sends nothing');
  failFits = false;
  await p.page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await p.settle();
  assert.equal(fits().length, failed.length + 1, 'after a failure the same height is sent again');
  assert.equal(fits().at(-1), failed.at(-1));
  await p.page.close();
});

test('a dialog taller than the window raises the requested height', async () => {
  const p = await openPage(browser, server, { reply: bridge(connectedSnapshot()) });
  await p.page.evaluate(() => {
    const d = document.createElement('dialog');
    d.id = 'tall-dialog';
    const tall = document.createElement('div');
    tall.style.height = '900px';
    d.append(tall);
    document.body.append(d);
    d.show();
  });
  await p.settle();
  await p.advance(100, 50);
  const last = p.calls.filter((c) => c.command === 'fit_window').at(-1).args.height;
  // scroll height + borders + (inner height − maximum height)
  const expected = await p.page.evaluate(() => {
    const d = document.getElementById('tall-dialog');
    const cs = getComputedStyle(d);
    return Math.ceil(d.scrollHeight + parseFloat(cs.borderTopWidth) + parseFloat(cs.borderBottomWidth) + innerHeight - parseFloat(cs.maxHeight));
  });
  assert.equal(last, expected);
  assert.ok(last > 900);
  await p.page.close();
});

// Shift+Tab as WebKitGTK hands it to the page under X: a key it cannot name, the Tab key's
// code, Shift held.
async function webkitShiftTab(page) {
  const cdp = await page.context().newCDPSession(page);
  const key = { key: 'Unidentified', code: 'Tab', modifiers: 8, windowsVirtualKeyCode: 9, nativeVirtualKeyCode: 9 };
  await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', ...key });
  await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...key });
  await cdp.detach();
}

// In the keyboard's order the popover stands right after its status button: Tab on the
// button enters it, Shift+Tab on its first control goes back to the button, Tab on its
// last control goes on to the control after the button (which closes it); the page never
// scrolls. (The browser's own order took Tab from "Network proxy ›" to the footer's
// "Settings" and Shift+Tab from Close to the last chart bar, and scrolled the page there.)
test('Tab and Shift+Tab from the open popover go to the status button and the control after it, and the page stays', async () => {
  const found = [];
  for (const [width, height] of [[580, 420], [290, 210]]) {
    const p = await openPage(browser, server, { reply: program(connectedSnapshot()) });
    await p.page.setViewportSize({ width, height });
    await until(p, () => p.page.locator('#usage-chart .bar').count().then((n) => n === 30), 'the usage chart');
    const state = () => p.page.evaluate(() => {
      const a = document.activeElement;
      return { app: document.getElementById('app').scrollTop, open: document.getElementById('status-button').getAttribute('aria-expanded') === 'true',
        focus: a === document.body ? 'body' : a.id || a.textContent.trim() };
    });
    // The control after the status button: the first that Tab reaches from it with the popover closed.
    await p.page.focus('#status-button');
    await p.page.keyboard.press('Tab');
    await p.settle();
    const after = (await state()).focus;
    const cases = [
      ['Tab on the status button', '#status-button', (pg) => pg.keyboard.press('Tab'), { focus: 'health-close', open: true }],
      ['Shift+Tab on Close', '#health-close', (pg) => pg.keyboard.press('Shift+Tab'), { focus: 'status-button', open: true }],
      ['WebKitGTK Shift+Tab on Close', '#health-close', webkitShiftTab, { focus: 'status-button', open: true }],
      ['Tab on "Network proxy ›"', '#proxy-row-button', (pg) => pg.keyboard.press('Tab'), { focus: after, open: false }],
    ];
    for (const [name, from, press, want] of cases) {
      await p.page.evaluate(() => { document.getElementById('app').scrollTop = 0; });
      await p.settle();
      if (!(await state()).open) await p.click('#status-button');
      await p.page.focus(from);
      await p.settle();
      await press(p.page);
      await p.settle();
      const now = await state();
      if (now.focus !== want.focus || now.open !== want.open || now.app !== 0) found.push(`${width} px, ${name}: ${JSON.stringify(now)}`);
    }
    assert.notEqual(after, 'body');
    assert.deepEqual(p.errors, []);
    await p.page.close();
  }
  assert.deepEqual(found, []);
});
