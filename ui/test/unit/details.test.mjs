import { test } from 'node:test';
import assert from 'node:assert/strict';
import { iso } from '../../src/dom.js';
import {
  clientName, collectionGuidance, configuredAgents, counters, dashboardAddress, facts, rejectedReports, rejectionGuidance,
} from '../../src/details.js';
import { cloudCard, resolveCloudProtection } from '../../src/cloud.js';
import { counterText, buildTooltip } from '../../src/format.js';

const NOW = Date.parse('2026-12-01T10:00:00Z');
const secs = (offset) => NOW / 1000 + offset;

test('facts', () => {
  const online = { tone: 'online', transient: false };
  const rows = [
    [{ running: true, heartbeat: { last_success_at: 1 } }, online, ['Running', '', 'Connected', 'online']],
    [{ running: true, heartbeat: { error: 'x' } }, { tone: 'warning', transient: false }, ['Running', '', 'Unreachable', 'warning']],
    [{ running: true, heartbeat: { error: 'x', last_success_at: 1 } }, { tone: 'online', transient: true }, ['Running', '', 'Connected (3 mins ago)', 'online']],
    [{ running: true, heartbeat: {} }, online, ['Running', '', 'Connecting', '']],
    [{ running: true }, online, ['Running', '', 'Unknown', '']],
    [{ running: false, service: 'running' }, { tone: 'warning' }, ['Not responding', 'error', 'Not checked', '']],
    [{ running: false, service: 'running' }, { tone: 'loading' }, ['Starting', '', 'Not checked', '']],
    [{ running: false }, { tone: 'warning' }, ['Stopped', 'error', 'Not checked', '']],
    [{ running: false, disabled: true }, { tone: 'idle' }, ['Disabled', '', 'Not checked', '']],
    [{ running: true, desktop_update: { status_cached: true } }, { tone: 'loading' }, ['Updating', '', 'Not checked', '']],
  ];
  for (const [s, view, [sensor, sensorMark, server, serverMark]] of rows) {
    const [f1, f2] = facts(s, view, 'Connected (3 mins ago)');
    assert.deepEqual([f1.value, f1.mark, f2.value, f2.mark], [sensor, sensorMark, server, serverMark], JSON.stringify(s));
  }
});

test('configured agents: telemetry or a connected hook, setup order', () => {
  const s = {
    running: true,
    telemetry: { claude_available: true, claude_installed: true, codex_available: true, codex_current: true, codex_opted_out: true },
    hooks: { hermes: { available: true, current: true }, cursor: { available: true, current: true, approval_pending: true }, copilot: { available: true, installed: true } },
  };
  assert.deepEqual(configuredAgents(s), ['Claude Code', 'GitHub Copilot', 'Hermes Agent']);
  assert.deepEqual(configuredAgents({ ...s, disabled: true }), []);
  assert.equal(facts({ ...s, telemetry: {}, hooks: {} }, { tone: 'online' }, '')[2].value, 'None');
});

test('counters: N/A, digit grouping, small above ten characters, personal wording', () => {
  const c = counters({ telemetry: { received: 12345678901, forwarded: 1234, processed_locally: 5 }, live: { queue_depth: 2 }, activity: {} });
  assert.deepEqual(c.map((x) => [x.label, x.value, x.small]), [
    ['Records received', (12345678901).toLocaleString(), true],
    ['Records forwarded', (1234).toLocaleString(), false],
    ['Queued exports', '2', false],
    ['Queued activity', 'N/A', false],
  ]);
  assert.equal(counters({ connection_mode: 'free', telemetry: { processed_locally: 5 } })[1].label, 'Processed locally');
  assert.equal(counterText(undefined), 'N/A');
  assert.equal(counterText(null), 'N/A');
});

test('collection guidance and rejected reports', () => {
  const running = { running: true, telemetry: {} };
  assert.equal(collectionGuidance(running, true), 'Collecting activity in the background. Restart coding-agent sessions after setup or an app update.');
  assert.equal(collectionGuidance({ running: false }, true), 'Activity collection is stopped. Restart coding-agent sessions after setup or an app update.');
  assert.equal(collectionGuidance(running, false), '');
  assert.equal(collectionGuidance({ running: true, telemetry: { enabled: false } }, true), '');
  const clients = [{ process_name: 'CLAUDE.EXE', pid: 42, started_at: 'bad' }, { process_name: 'python.exe', pid: 7, started_at: secs(-60) }];
  const failed = { running: true, telemetry: { authentication_failed: true, authentication_failures: 1, authentication_clients: clients } };
  assert.equal(collectionGuidance(failed, true), 'The listed processes sent reports with invalid local credentials. Their warnings stay visible until those processes exit or reconnect successfully.');
  const r = rejectedReports(failed, true);
  assert.equal(r.summary, '1 rejected local report since the sensor started.');
  assert.equal(r.last, '');
  assert.deepEqual(r.clients.map((c) => c.title), [`${iso('Claude Code')} · PID 42`, `${iso('python.exe')} · PID 7`]);
  assert.equal(r.clients[0].started, 'Start time unavailable');
  assert.match(r.clients[1].started, /^Started /);
  assert.equal(rejectedReports({ ...failed, running: false }, true), null);
  assert.equal(rejectedReports(failed, false), null);
  assert.equal(rejectedReports({ running: true, telemetry: { authentication_failed: true, authentication_failures: 3 } }, true).summary,
    '3 rejected local reports since the sensor started.');
  const tail = ' could not be identified. Its warning clears after five minutes without another rejection. Each rejection restarts that timer.';
  assert.equal(rejectionGuidance({ telemetry: {} }), `The client${tail}`);
  assert.equal(rejectionGuidance({ telemetry: { authentication_unidentified: false } }), '');
  assert.match(rejectionGuidance({ telemetry: { authentication_clients: clients, authentication_unidentified: true } }), new RegExp(`successfully\\. An additional client${tail.replace(/\./g, '\\.')}$`));
  for (const [name, shown] of [['codex', 'Codex'], ['Cursor.exe', 'Cursor'], ['cursor.exe.exe', 'cursor.exe.exe'], ['', '']]) assert.equal(clientName(name), shown);
});

test('dashboard address only for an organisation origin followed by a slash', () => {
  const rows = [
    ['https://console.example/', 'https://console.example/'],
    ['http://10.0.0.1:8443/', 'http://10.0.0.1:8443/'],
    ['https://console.example', null],
    ['https://console.example/app/', null],
    ['https://console.example/?x=1', null],
    ['ftp://console.example/', null],
    ['javascript:alert(1)//', null],
    ['not a url', null],
  ];
  for (const [url, address] of rows) assert.equal(dashboardAddress({ server_url: url }, true), address, url);
  assert.equal(dashboardAddress({ server_url: 'https://c.example/', connection_mode: 'free' }, true), null);
  assert.equal(dashboardAddress({ server_url: 'https://c.example/' }, false), null);
});

test('cloud protection: validation and staleness', () => {
  const good = (o = {}) => ({ schema_version: 1, state: 'exhausted', checked_at: secs(-10), guardrail_configured: true,
    guardrail_available: true, credit_status: null, credits_per_usd: '100', reset_at: null, ...o });
  const rows = [
    [good(), 'exhausted'],
    [good({ extra: 1 }), 'unavailable'],
    [good({ checked_at: secs(-200) }), 'unavailable'],
    [good({ checked_at: secs(-179) }), 'exhausted'],
    [good({ checked_at: secs(31) }), 'unavailable'],
    [good({ checked_at: null }), 'exhausted'],
    [good({ state: 'active', checked_at: null }), 'unavailable'],
    [good({ state: 'active' }), 'active'],
    [good({ state: 'active', credit_status: 'exhausted' }), 'unavailable'],
    [good({ state: 'active', guardrail_available: false }), 'unavailable'],
    [good({ credits_per_usd: 100 }), 'unavailable'],
    [good({ schema_version: 2 }), 'unavailable'],
    [good({ state: 'sleeping' }), 'unavailable'],
    [good({ reset_at: 'someday' }), 'unavailable'],
    [good({ checked_at: -1 }), 'unavailable'],
    [null, 'unavailable'],
    [[good()], 'unavailable'],
  ];
  for (const [cp, state] of rows) assert.equal(resolveCloudProtection(cp, NOW).state, state, JSON.stringify(cp));
});

test('cloud protection card texts and visibility', () => {
  const cp = (o) => ({ schema_version: 1, state: 'exhausted', checked_at: secs(0), guardrail_configured: true, guardrail_available: true,
    credit_status: null, credits_per_usd: '100', reset_at: null, ...o });
  const org = (o) => ({ enrolled: true, connection_mode: 'enrollment', cloud_protection: cp(o) });
  const rows = [
    [org({}), true, 'Cloud guardrails inactive', 'The free cloud protection allowance is exhausted or reserved for pending usage. Local rules and collection remain available.'],
    [org({ credit_status: 'exhausted' }), true, 'Cloud guardrails inactive', 'Service credits are exhausted or reserved for pending usage. Local rules and collection remain available.'],
    [org({ state: 'connecting' }), true, 'Connecting cloud protection', 'Connecting to the cloud protection service. Local rules and collection remain available.'],
    [{ ...org({}), connection_mode: 'free', cloud_protection: cp({ state: 'unavailable' }) }, true, 'Cloud guardrails inactive',
      'Cloud protection is unavailable. Kestrune will reconnect automatically. Usage stays on this device. Actions continue.'],
    [org({ state: 'active' }), false],
    [{ ...org({}), enrolled: false }, false],
    [{ ...org({}), disabled: true }, false],
    [{ ...org({}), desktop_removal: { state: 'running' } }, false],
    [{ enrolled: true }, false],
  ];
  for (const [s, shown, summary, text] of rows) {
    const card = cloudCard(s, false, NOW);
    assert.equal(card.shown, shown, JSON.stringify(s));
    if (shown) assert.deepEqual([card.summary, card.text], [summary, text]);
  }
  const withReset = cloudCard(org({ reset_at: '2026-12-05T00:00:00Z' }), false, NOW).text;
  assert.match(withReset, /^The free cloud protection allowance is exhausted or reserved for pending usage\. Free protection resets .+\. Local rules and collection remain available\.$/);
  // During a transient problem of a personal connection, a fresh "unavailable" stays quiet.
  const personal = { enrolled: true, connection_mode: 'free', cloud_protection: cp({ state: 'unavailable' }) };
  assert.equal(cloudCard(personal, true, NOW).shown, false);
  assert.equal(cloudCard({ ...personal, cloud_protection: cp({ state: 'unavailable', credit_status: 'exhausted' }) }, true, NOW).shown, true);
  assert.equal(cloudCard({ ...personal, cloud_protection: cp({ state: 'unavailable', checked_at: null }) }, true, NOW).shown, true);
});

test('build tooltip', () => {
  assert.match(buildTooltip('2026-11-12T00:00:00+00:00', 'abc'), /^Built .*2026.*, commit abc$/);
  assert.equal(buildTooltip('yesterday', 'abc'), 'Built yesterday, commit abc');
});
