import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Refusal, START, connectedSnapshot, launchBrowser, notEnrolledSnapshot, openPage, startServer, until } from './harness.mjs';
import { guardrailsSummary } from './fixtures.mjs';

let server;
let browser;
// The cloud protection card's notification needs the browser's undecided notification permission.
before(async () => { server = await startServer(); browser = await launchBrowser({ full: true }); });
after(async () => { await browser?.close(); await server?.close(); });

const MANUAL = 'Stop the manually started sensor, then return to this window to run it in the background.';

test('health states over snapshot fixtures', async () => {
  let snapshot = notEnrolledSnapshot();
  const p = await openPage(browser, server, {
    reply: (command, args) => {
      if (command === 'menu_bar_settings') return { supported: true, enabled: false };
      return args?.request?.action === 'status' ? snapshot : null;
    },
  });
  const rows = [
    [notEnrolledSnapshot(), 'Welcome to Kestrune', 'idle', false, 'Welcome to Kestrune'],
    [connectedSnapshot({ desktop_removal: { state: 'complete' } }), 'Background services stopped.', 'online', false, 'Background services stopped.'],
    [connectedSnapshot({ disabled: true }), 'Sensor disabled by your organization', 'idle', true, 'Disabled'],
    [connectedSnapshot({ desktop_update: { state: 'installing', status_cached: true } }), 'Updating sensor', 'loading', true, 'Updating'],
    [connectedSnapshot({ foreground: true, service: 'stopped' }), 'Sensor is running manually', 'warning', true, 'Attention'],
    [connectedSnapshot({ heartbeat: { last_success_at: new Date(START - 1200_000).toISOString(), error: 'Connection refused' } }),
      'Server connection lost', 'warning', true, 'Connection lost'],
    [connectedSnapshot({ heartbeat: undefined }), 'Sensor is running', 'online', true, 'Sensor running'],
  ];
  for (const [s, title, tone, popover, trayLabel] of rows) {
    const complete = s.desktop_removal?.state === 'complete';
    snapshot = s;
    await p.page.evaluate(() => window.dispatchEvent(new CustomEvent('kestrune-window-visibility', { detail: true })));
    await p.settle();
    assert.equal(await p.visible('#status-button'), popover, title);
    if (popover && !(await p.visible('#health-card'))) await p.click('#status-button');
    assert.equal(await p.text('#health-title'), title);
    assert.equal(await p.page.locator('#health-card').getAttribute('data-tone'), tone, title);
    assert.equal(p.calls.filter((c) => c.command === 'menu_bar_health').at(-1).args.label, trayLabel);
    assert.equal(await p.visible('#header'), !complete, title);
    assert.equal(await p.visible('#check-updates-button'), !complete, title);
    if (popover) await p.page.keyboard.press('Escape');
  }
  assert.deepEqual(await p.violations(), []);
  await p.page.close();
});

test('cloud protection card: opens on a change and notifies once', async () => {
  const cp = { schema_version: 1, state: 'exhausted', checked_at: START / 1000, guardrail_configured: true, guardrail_available: true,
    credit_status: 'exhausted', credits_per_usd: '100', reset_at: null };
  const p = await openPage(browser, server, {
    reply: (command, args) => {
      if (command === 'plugin:notification|is_permission_granted') return true;
      return args?.request?.action === 'status' ? connectedSnapshot({ cloud_protection: cp }) : null;
    },
  });
  assert.equal(await p.visible('#cloud-card'), true);
  assert.equal(await p.text('#cloud-summary'), 'Cloud guardrails inactive');
  assert.equal(await p.text('#cloud-text'), 'Service credits are exhausted or reserved for pending usage. Local rules and collection remain available.');
  assert.equal(await p.page.locator('#cloud-card').getAttribute('open'), '');
  await p.advance(15_500, 500);
  const notes = p.calls.filter((c) => c.command === 'plugin:notification|notify');
  assert.equal(p.requests('status').length, 2);
  assert.deepEqual(notes.map((c) => c.args), [{ options: { title: 'Kestrune cloud guardrails inactive',
    body: 'Service credits are exhausted or reserved for pending usage. Local rules and collection remain available.' } }]);
  await p.page.close();
});

const IMG = '<img src=x onerror="window.__pwned=1">';
const LINK = '<a href="https://evil.test/">click</a>';
const FORM = '<form action="https://evil.test/"><input name="q"></form>';

test('hostile text from the sensor is shown exactly and creates no element', async () => {
  const hostile = connectedSnapshot({
    version: IMG, service_version: LINK, foreground: true, service: 'stopped',
    tenant_name: FORM, server_url: IMG, sensor_id: LINK,
    heartbeat: { last_success_at: new Date(START - 5000).toISOString(), error: IMG },
    activity: { last_error: LINK, queue_depth: FORM },
    telemetry: {
      enabled: true, last_error: FORM, received: IMG, authentication_failed: true, authentication_failures: 2,
      authentication_clients: [{ process_name: FORM, pid: LINK, started_at: IMG }],
    },
    hooks: { codex: { profiles: [{ name: IMG, config_path: LINK, available: true, current: true, opted_out: true }] } },
    cloud_protection: { state: IMG },
  });
  const p = await openPage(browser, server, { reply: (command, args) => (args?.request?.action === 'status' ? hostile : null) });
  // Elements that only the hostile texts could have made.
  const elements = () => p.page.evaluate(() => ['img[src="x"]', 'a[href="https://evil.test/"]', 'form[action]', 'input[name="q"]', 'script:not([src])']
    .map((t) => document.querySelectorAll(t).length));
  await p.click('#status-button');
  await p.click(p.page.locator('#sensor-details summary'));
  assert.equal(await p.text('#health-title'), 'Sensor version mismatch');
  assert.equal(await p.text('#health-description'),
    `Kestrune requires sensor ${IMG}; the running sensor reports ${LINK}. ${MANUAL} Codex (${IMG}) guardrails are disconnected.`);
  assert.equal(await p.text('#error-box'), `Organization connection: ${IMG}\nActivity upload: ${LINK}\nTelemetry upload: ${FORM}`);
  assert.equal(await p.page.locator('#error-box').evaluate((el) => el.innerText), `Organization connection: ${IMG}\nActivity upload: ${LINK}\nTelemetry upload: ${FORM}`);
  assert.equal(await p.text('#rejected-clients .client-name'), `${FORM} · PID ${LINK}`);
  assert.equal(await p.text('#rejected-clients .client-started'), 'Start time unavailable');
  assert.equal(await p.text('#counter-0'), IMG);
  assert.equal(await p.text('#counter-3'), FORM);
  assert.equal(await p.visible('#dashboard-row'), false);
  assert.deepEqual(await elements(), [0, 0, 0, 0, 0]);
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  await p.shot('hostile-text.png');
  assert.deepEqual(await p.violations(), []);
  await p.page.close();
});

test('the dashboard link asks the program to open the address, and shows it when that fails', async () => {
  let refuse = false;
  let snapshot = connectedSnapshot();
  const p = await openPage(browser, server, {
    reply: (command, args) => {
      const action = args?.request?.action;
      if (action === 'desktop.dashboard' && refuse) throw new Refusal('No browser.');
      return action === 'status' ? snapshot : null;
    },
  });
  const pages = browser.context.pages().length;
  await p.click('#status-button');
  assert.equal(await p.page.locator('#dashboard-link').getAttribute('href'), 'https://console.example.test/');
  assert.equal(await p.page.locator('#dashboard-link').getAttribute('title'), 'Open dashboard in your browser');
  await p.click('#dashboard-link');
  await until(p, () => p.requests('desktop.dashboard').length > 0, 'the request to open the dashboard');
  assert.deepEqual(p.requests('desktop.dashboard').map((c) => c.args.request), [{ action: 'desktop.dashboard', server_url: 'https://console.example.test/' }]);
  assert.equal(await p.visible('#dashboard-error'), false);
  refuse = true;
  await p.click('#dashboard-link');
  await until(p, () => p.visible('#dashboard-error'), 'the error of a failed open');
  assert.equal(await p.text('#dashboard-error'), 'Could not open your browser. Open https://console.example.test/ to view the dashboard.');
  assert.equal(browser.context.pages().length, pages, 'the link itself was not followed');
  // A later open that succeeds clears it.
  refuse = false;
  await p.click('#dashboard-link');
  await until(p, async () => !(await p.visible('#dashboard-error')), 'the error to clear after a successful open');
  // A failure stays through status reads of the same link, and goes when the link changes.
  refuse = true;
  await p.click('#dashboard-link');
  await until(p, () => p.visible('#dashboard-error'), 'the error of the second failed open');
  const read = async (s, shown) => {
    snapshot = s;
    await p.page.evaluate(() => window.dispatchEvent(new CustomEvent('kestrune-window-visibility', { detail: true })));
    await until(p, async () => (await p.text('#health-description')).includes(shown), `the status naming ${shown}`);
  };
  await read(connectedSnapshot({ tenant_name: 'Second Org' }), 'Second Org');
  assert.equal(await p.visible('#dashboard-error'), true);
  await read(connectedSnapshot({ tenant_name: 'Third Org', server_url: 'https://other.example.test/' }), 'Third Org');
  assert.equal(await p.page.locator('#dashboard-link').getAttribute('href'), 'https://other.example.test/');
  assert.equal(await p.visible('#dashboard-error'), false);
  await p.page.close();
});

// Outside text whose direction marks would reorder what follows it, wherever it is shown:
// each such text is shown alone in an element that keeps it to itself (a block, or an
// inline bidi isolate such as <bdi>).
const RLO = '\u202E';
const unisolated = (p, values) => p.page.evaluate(([mark, values]) => {
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    if (!t.textContent.includes(mark)) continue;
    const el = t.parentElement;
    if (el.getClientRects().length === 0) continue;
    const cs = getComputedStyle(el);
    const keeps = cs.display !== 'inline' || ['isolate', 'plaintext', 'isolate-override'].includes(cs.unicodeBidi);
    if (!values.includes(t.textContent) || !keeps || el.textContent !== t.textContent) out.push(`${el.id || el.className || el.tagName}: ${JSON.stringify(el.textContent)}`);
  }
  return out;
}, [RLO, values]);

test('outside text with direction marks is bidi-isolated from the text around it', async () => {
  const ago = (s) => new Date(START - s * 1000).toISOString();
  const item = {
    id: '00000000-0000-4000-8000-000000000001', title: `${RLO}Upgrade now`, message: `${RLO}Codex is out of date.`,
    installed_version: `${RLO}0.40`, required_version: '0.41', command: `${RLO}npm i -g codex`, sender_name: `${RLO}Security team`,
    created_at: ago(600), expires_at: new Date(START + 86_400_000).toISOString(), received_at: null, acknowledged_at: null,
  };
  const recent = [{ id: 'r1', product: 'codex-cli', hook_event: `${RLO}PreToolUse`, created_at: ago(60), mode: 'enforce', status: 'evaluated',
    evaluated_decision: 'deny', returned_decision: 'deny' }];
  const outside = [item.title, item.message, item.installed_version, item.command, item.sender_name, recent[0].hook_event, `${RLO}work`,
    `${RLO}Example Org`, `${RLO}disk full`, `${RLO}agent.exe`];
  const p = await openPage(browser, server, {
    reply: (command, args) => {
      if (command === 'plugin:notification|is_permission_granted') return true;
      const action = args?.request?.action;
      if (action === 'status') {
        return connectedSnapshot({
          hooks: { codex: { profiles: [{ name: `${RLO}work`, available: true, installed: true, current: true }] } },
          tenant_name: `${RLO}Example Org`, activity: { last_error: `${RLO}disk full`, queue_depth: 0 },
          telemetry: { ...connectedSnapshot().telemetry, authentication_failed: true, authentication_clients: [{ process_name: `${RLO}agent.exe`, pid: 7 }] },
        });
      }
      if (action === 'alerts.list') return { supported: true, server_url: 'https://console.example.test', sensor_id: 'sensor-1', scope: 'a'.repeat(64), items: [item] };
      if (action === 'guardrails.summary') return guardrailsSummary(args.request.days, { recent });
      return null;
    },
  });
  await until(p, () => p.page.locator('#alert-dialog').evaluate((d) => d.open), 'the new alert');
  assert.equal(await p.text('#alert-sender'), `${RLO}Security team · ${await p.page.evaluate((t) => new Date(t).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' }), item.created_at)}`);
  assert.deepEqual(await unisolated(p, outside), []);
  await p.click('#alert-close');
  await p.click('#alerts-button');
  assert.deepEqual(await unisolated(p, outside), []);
  await p.click('#alerts-inbox-close');
  // The status popover: the organisation in the credits' owner line, the sensor's error
  // after its source, the rejected client before its process ID.
  await p.click('#status-button');
  await until(p, () => p.visible('#rejected-clients li'), 'the status popover');
  assert.deepEqual([await p.text('#credits-owner'), await p.text('#error-box'), await p.text('#rejected-clients .client-name')],
    [`${RLO}Example Org · Shared organization credits`, `Activity upload: ${RLO}disk full`, `${RLO}agent.exe · PID 7`]);
  assert.deepEqual(await unisolated(p, outside), []);
  await p.page.keyboard.press('Escape');
  await p.click('#tab-guardrails');
  await until(p, async () => !(await p.page.locator('#gr-activity-toggle').isDisabled()), 'the guardrails summary');
  await p.click('#gr-activity-toggle');
  await p.click(p.page.locator('.agent-row').first());
  assert.match(await p.text('#gr-activity-rows li'), /PreToolUse/);
  assert.deepEqual(await unisolated(p, outside), []);
  await p.page.close();
});
