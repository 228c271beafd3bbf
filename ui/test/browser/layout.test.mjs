// The page at the window's fixed width: the header's every combination fits, only #app
// scrolls and only vertically, and nothing covers the open popover.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { START, Refusal, connectedSnapshot, launchBrowser, openPage, startServer, until } from './harness.mjs';
import { usageReply } from './fixtures.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const ago = (s) => new Date(START - s * 1000).toISOString();
const GiB = 1073741824;

// Every status label that the status button shows, with a status read that gives it.
const STATUSES = [
  ['Connected', connectedSnapshot()],
  ['Connected (14 mins ago)', connectedSnapshot({ heartbeat: { last_success_at: ago(840), error: 'Connection refused' } })],
  ['Connection lost', connectedSnapshot({ heartbeat: { last_success_at: ago(1200), error: 'Connection refused' } })],
  ['Running', connectedSnapshot({ heartbeat: undefined })],
  ['Connecting', connectedSnapshot({ heartbeat: {} })],
  ['Updating', connectedSnapshot({ desktop_update: { state: 'installing', status_cached: true } })],
  ['Attention', connectedSnapshot({ foreground: true, service: 'stopped' })],
  ['Disabled', connectedSnapshot({ disabled: true })],
  ['Offline', new Refusal('The sensor did not answer.')],
];
// Every header notice, from the update status polls.
const NOTICES = [
  ['', null],
  ['Update available', { state: 'available', latest: '2026.12.1+0a1b2c3' }],
  ['Checking updates…', { state: 'checking' }],
  ['Downloading update…', { state: 'downloading' }],
  ['Downloading update 100%', { state: 'downloading', downloaded_bytes: GiB, total_bytes: GiB }],
  ['Downloading update 1024.0 MiB', { state: 'downloading', downloaded_bytes: GiB }],
  ['Installing update…', { state: 'installing' }],
  ['Restarting after update…', { state: 'restarting' }],
  ['Update needs attention', { state: 'error', error: 'The download failed. The current app was kept.' }],
  ['In-app updates unavailable', { state: 'unavailable', error: 'This build does not support in-app updates.' }],
  ['App setup needs attention', { state: 'error', setup: true }],
  ['Setting up automatic updates…', { state: 'installing', setup: true }],
];
// The alerts button: hidden, every alert acknowledged, and n awaiting acknowledgment.
const ALERTS = [['', 0, 0], ['Alerts', 1, 0], ['Alerts (1)', 1, 1], ['Alerts (60)', 60, 60], ['Alerts (100)', 100, 100]];

const alert = (n, acknowledged) => ({
  id: `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`, title: `Alert ${n}`, message: 'Upgrade.', sender_name: 'Security team',
  created_at: ago(600), expires_at: new Date(START + 86_400_000).toISOString(), received_at: ago(500), acknowledged_at: acknowledged ? ago(400) : null,
});

// A program whose status, update state and alerts the test sets; each alerts row has a
// sensor of its own, so that the page lists the alerts at once when the row changes.
function program() {
  const now = { status: connectedSnapshot(), update: null, alerts: ALERTS[0], sensor: 'sensor-1' };
  const reply = (command, args) => {
    const r = args?.request;
    if (command === 'plugin:notification|is_permission_granted') return true;
    if (r?.action === 'status') {
      if (now.status instanceof Refusal) throw now.status;
      return { ...now.status, sensor_id: now.sensor };
    }
    if (r?.action === 'desktop.update.status') return now.update;
    if (r?.action === 'usage.summary') return usageReply(r.days);
    if (r?.action === 'alerts.list') {
      const [, count, open] = now.alerts;
      return { supported: true, server_url: 'https://console.example.test', sensor_id: now.sensor, scope: 'a'.repeat(64),
        items: Array.from({ length: count }, (_, i) => alert(i + 1, i >= open)) };
    }
    return null;
  };
  return { now, reply };
}

// What does not fit in the header: controls outside the page's 12 px margins, a header
// wider than the window, and controls whose text takes more than one line.
const misfits = (p) => p.page.evaluate(() => {
  const out = [];
  const header = document.getElementById('header');
  if (header.scrollWidth > header.clientWidth) out.push(`header ${header.scrollWidth} px wide`);
  const app = document.getElementById('app');
  if (app.scrollWidth > app.clientWidth) out.push(`#app scrolls sideways by ${app.scrollWidth - app.clientWidth} px`);
  for (const el of header.querySelectorAll('.brand, [role="tab"], #alerts-button, #update-notice, #status-button')) {
    if (el.offsetParent === null) continue;
    const name = el.id || el.textContent;
    const r = el.getBoundingClientRect();
    if (r.left < 11.5 || r.right > innerWidth - 11.5) out.push(`${name} at ${Math.round(r.left)}–${Math.round(r.right)} px`);
    if (el.matches('button') && Math.round(r.height) !== 32 && !el.matches('[role="tab"]')) out.push(`${name} ${r.height} px high`);
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      if (t.textContent.trim() === '') continue;
      const range = document.createRange();
      range.selectNodeContents(t);
      const lines = new Set([...range.getClientRects()].map((q) => Math.round(q.top)));
      if (lines.size > 1) out.push(`${name} wraps to ${lines.size} lines`);
    }
  }
  return out;
});

const shown = (p) => p.page.evaluate(() => ['alerts-button', 'update-notice', 'status-label'].map((id) => {
  const el = document.getElementById(id);
  return el.offsetParent === null ? '' : el.textContent;
}));

test('the header fits the window in every combination of notice, status label and alerts', async () => {
  const { now, reply } = program();
  const p = await openPage(browser, server, { reply });
  const failures = [];
  let widest = { rows: 0 };
  for (const [alertsText, , , ] of ALERTS) {
    now.alerts = ALERTS.find((a) => a[0] === alertsText);
    now.sensor = `sensor-${ALERTS.indexOf(now.alerts) + 1}`;
    for (const [label, status] of STATUSES) {
      now.status = status;
      for (const [notice, update] of NOTICES) {
        now.update = update;
        await p.page.evaluate(() => window.dispatchEvent(new CustomEvent('kestrune-window-visibility', { detail: true })));
        // Offline and Disabled have no alerts source: the button is hidden there.
        const alertsShown = label === 'Offline' || label === 'Disabled' ? '' : alertsText;
        const expected = [alertsShown, notice, label];
        await until(p, async () => JSON.stringify(await shown(p)) === JSON.stringify(expected), `${expected}`);
        for (const m of await misfits(p)) failures.push(`${expected.filter(Boolean).join(' | ')}: ${m}`);
        const rows = await p.page.evaluate(() => Math.round(document.getElementById('header').getBoundingClientRect().height));
        if (rows > widest.rows) widest = { rows, expected };
      }
    }
  }
  assert.deepEqual(failures, []);
  assert.ok(widest.rows <= 32 * 2 + 8, `the header takes at most two rows (${widest.rows} px for ${widest.expected})`);
  await p.page.close();
});

test('only vertical scrolling: focus on any control, the popover returning focus, or a wide element never shifts the page sideways', async () => {
  const { now, reply } = program();
  now.status = STATUSES[1][1];
  now.update = NOTICES[7][1];
  now.alerts = ALERTS[4];
  now.sensor = 'sensor-5';
  const p = await openPage(browser, server, { reply });
  await until(p, async () => (await shown(p)).join('|') === 'Alerts (100)|Restarting after update…|Connected (14 mins ago)', 'the widest header');
  const offsets = () => p.page.evaluate(() => [document.getElementById('app').scrollLeft, document.scrollingElement.scrollLeft, document.body.scrollLeft]);
  const focusable = await p.page.evaluate(() => [...document.querySelectorAll('#main button, #main a[href], #main summary, #main [tabindex="0"]')]
    .filter((el) => el.offsetParent !== null).length);
  assert.ok(focusable > 10);
  for (let i = 0; i < focusable + 2; i++) {
    await p.page.keyboard.press('Tab');
    assert.deepEqual(await offsets(), [0, 0, 0], await p.page.evaluate(() => document.activeElement?.id || document.activeElement?.textContent));
  }
  await p.page.focus('#status-button');
  await p.page.keyboard.press('Enter');
  assert.equal(await p.visible('#health-card'), true);
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'status-button');
  assert.deepEqual(await offsets(), [0, 0, 0]);
  // Something wider than the window inside the page: clipped, never scrolled to.
  await p.page.evaluate(() => {
    const wide = document.createElement('button');
    wide.id = 'too-wide';
    wide.style.cssText = 'width: 1400px; flex: none; margin-left: 900px';
    wide.textContent = 'far right';
    document.getElementById('notice').before(wide);
    wide.focus();
    wide.scrollIntoView({ inline: 'end' });
  });
  assert.deepEqual(await offsets(), [0, 0, 0]);
  assert.equal(await p.page.evaluate(() => document.getElementById('app').scrollWidth - document.getElementById('app').clientWidth), 0);
  await p.page.close();
});

test('nothing covers the open popover: the usage chart tooltip stays under it', async () => {
  const { reply } = program();
  const p = await openPage(browser, server, { reply });
  await until(p, () => p.page.locator('#usage-chart .bar').count().then((n) => n === 30), 'the usage chart');
  await p.click('#status-button');
  assert.equal(await p.visible('#health-card'), true);
  const card = await p.page.locator('#health-card').boundingBox();
  // The last bar left of the popover: its tooltip opens beside it, over the popover's side.
  const bars = await p.page.locator('#usage-chart .bar').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().right));
  const index = bars.findLastIndex((right) => right < card.x - 4);
  assert.ok(index >= 0);
  const bar = await p.page.locator('#usage-chart .bar').nth(index).boundingBox();
  await p.page.mouse.move(bar.x + bar.width / 2, bar.y + bar.height - 2);
  await until(p, () => p.visible('#usage-tooltip'), 'the bar tooltip');
  assert.equal(await p.visible('#health-card'), true, 'hovering keeps the popover open');
  const tip = await p.page.locator('#usage-tooltip').boundingBox();
  const overlap = { left: Math.max(tip.x, card.x), right: Math.min(tip.x + tip.width, card.x + card.width),
    top: Math.max(tip.y, card.y), bottom: Math.min(tip.y + tip.height, card.y + card.height) };
  assert.ok(overlap.left < overlap.right && overlap.top < overlap.bottom, 'the tooltip and the popover share an area');
  const covered = await p.page.evaluate((o) => {
    const card = document.getElementById('health-card');
    const points = [];
    for (let x = o.left + 2; x < o.right - 1; x += 8) for (let y = o.top + 2; y < o.bottom - 1; y += 8) points.push([x, y]);
    return points.filter(([x, y]) => !card.contains(document.elementFromPoint(x, y))).length;
  }, overlap);
  assert.equal(covered, 0);
  await p.shot('popover-over-tooltip.png');
  await p.page.close();
});
