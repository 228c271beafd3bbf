import { test } from 'node:test';
import assert from 'node:assert/strict';
import { iso } from '../../src/dom.js';
import {
  MANUAL_HINT, errorLines, healthView, isNetworkError, nextNetworkProblem, timeSince, trayStatus,
} from '../../src/health.js';

const NOW = Date.parse('2026-12-01T10:00:00Z');
const ago = (s) => new Date(NOW - s * 1000).toISOString();
const base = (o = {}) => ({
  enrolled: true, running: true, service: 'running', version: '1.0', service_version: '1.0', connection_mode: 'enrollment',
  tenant_name: ' Acme ', server_url: 'https://c.example/', sensor_id: 's1',
  heartbeat: { last_success_at: ago(30) }, telemetry: { enabled: true }, ...o,
});
const ctx = (o = {}) => ({ now: NOW, setupError: '', settingsOpen: false, restartMarker: null, startGrace: null, networkProblem: null, ...o });
// Advances the network-problem record the way the page does before a render.
const view = (s, c = {}) => {
  const k = ctx(c);
  return healthView(s, { ...k, networkProblem: nextNetworkProblem(k.networkProblem, s, NOW) });
};

test('health states: first matching row, with tone and status label', () => {
  const rows = [
    [{ ...base(), desktop_removal: { state: 'complete' } }, {}, 1, 'Background services stopped.', 'online', 'Connected'],
    [{ ...base(), desktop_removal: { state: 'failed' } }, {}, 1, 'Removal needs attention', 'error', 'Setup failed'],
    [base({ desktop_update: { status_cached: true }, running: false }), {}, 2, 'Updating sensor', 'loading', 'Updating'],
    [{ enrolled: false }, {}, 3, 'Welcome to Kestrune', 'idle', 'Attention'],
    [base(), { setupError: 'It broke.' }, 4, 'Setup needs attention', 'error', 'Setup failed'],
    [base({ service: 'stopped', running: false }), { settingsOpen: true }, 5, 'Setup paused', 'warning', 'Attention'],
    [base({ service: 'stopped', running: false }), {}, 6, 'Setting up this device…', 'loading', 'Connecting'],
    [base({ service_version: '0.9', foreground: true, service: 'stopped' }), {}, 7, 'Sensor version mismatch', 'warning', 'Attention'],
    [base({ disabled: true }), {}, 8, 'Sensor disabled by your organization', 'idle', 'Disabled'],
    [base({ service: 'stopped', foreground: true, settings_stale: true }), {}, 9, 'Sensor needs a restart', 'warning', 'Attention'],
    [base({ service: 'stopped', foreground: true }), {}, 10, 'Sensor is running manually', 'warning', 'Attention'],
    [base({ heartbeat: {} }), {}, 11, 'Waiting for your organization', 'loading', 'Connecting'],
    [base({ heartbeat: {}, connection_mode: 'api_key' }), {}, 11, 'Connecting with your API key', 'loading', 'Connecting'],
    [base({ heartbeat: {}, connection_mode: 'free', google_account: { email: 'a@b' } }), {}, 11, 'Connecting your Google account', 'loading', 'Connecting'],
    [base({ heartbeat: {}, connection_mode: 'free' }), {}, 11, 'Connecting to the free service', 'loading', 'Connecting'],
    [base({ telemetry: { enabled: false } }), {}, 12, 'Telemetry is disabled', 'warning', 'Attention'],
    [base({ telemetry: { authentication_failed: true, authentication_clients: [{ process_name: 'x', pid: 1 }] } }), {}, 13, 'Agent sessions need a restart', 'warning', 'Attention'],
    [base({ telemetry: { authentication_failed: true } }), {}, 13, 'Usage collection needs attention', 'warning', 'Attention'],
    [base(), {}, 14, 'Sensor connected', 'online', 'Connected'],
    [base({ heartbeat: undefined }), {}, 14, 'Sensor is running', 'online', 'Running'],
    [base({ running: false, service: { running: true } }), {}, 15, 'Sensor is starting', 'loading', 'Connecting'],
  ];
  for (const [s, c, state, title, tone, label] of rows) {
    const v = view(s, c);
    assert.deepEqual([v.state, v.title, v.tone, v.label], [state, title, tone, label], `${title} ${JSON.stringify(s)}`);
  }
});

test('health descriptions', () => {
  const rows = [
    [base(), {}, `The sensor is running and connected to ${iso('Acme')}.`],
    [base({ tenant_name: '  ' }), {}, 'The sensor is running and connected to your organization.'],
    [base({ connection_mode: 'free' }), {}, 'Connected to the free service. Usage stays on this device.'],
    [base({ connection_mode: 'free', google_account: { email: 'a@b' } }), {}, 'Connected to your Google account. Usage stays on this device.'],
    [base({ heartbeat: undefined }), {}, 'The sensor is running on this device.'],
    [base({ telemetry: { codex_opted_out: true, claude_opted_out: true } }), {}, `The sensor is running and connected to ${iso('Acme')}. Codex and Claude Code telemetry is disconnected.`],
    [base({ foreground: true, settings_stale: true, service: 'stopped' }), { setupError: 'Setup failed.' },
      `Setup failed. The manually started sensor is using old settings. ${MANUAL_HINT}`],
    [base({ foreground: true, service: 'stopped' }), { setupError: 'Setup failed.' }, `Setup failed. ${MANUAL_HINT}`],
    [base({ service_version: '', service: 'stopped', foreground: true }), {}, `Kestrune requires sensor ${iso('1.0')}; the running sensor reports an unknown version. ${MANUAL_HINT}`],
    [base({ settings_stale: true }), {}, 'Restarting the sensor.'],
    [base({ service: 'stopped', running: false }), {}, 'Starting the sensor and connecting your coding agents.'],
    [base({ service: 'running', service_version: '0.5' }), {}, `Updating the sensor to version ${iso('1.0')}.`],
    [base({ hooks: { cursor: { available: true, current: true, opted_out: true }, codex: { available: true, current: true, profiles: [
      { name: 'work', config_path: '/w', available: true, current: true, disabled: true }] } } }), {},
    `The sensor is running and connected to ${iso('Acme')}. Cursor guardrails are disconnected. Codex (${iso('work')}) guardrails are disabled in agent settings. Enable hooks there, then return to this window.`],
    [base({ hooks: { hermes: { available: true, current: true, approval_pending: true } } }), {},
      `The sensor is running and connected to ${iso('Acme')}. Hermes Agent guardrails need approval. Start Hermes chat and approve the Kestrune hooks.`],
  ];
  for (const [s, c, description] of rows) assert.equal(view(s, c).description, description);
  assert.equal(view(base({ hooks: { cursor: { available: true, current: true, opted_out: true } } })).tone, 'warning');
});

test('a silent service counts as starting for 15 s from the restart marker, or while the grace lasts', () => {
  const silent = base({ running: false });
  assert.equal(view(silent, { restartMarker: NOW - 14_000 }).state, 15);
  const late = view(silent, { restartMarker: NOW - 15_000 });
  assert.deepEqual([late.state, late.description], [6, 'Restarting the sensor.']);
  assert.equal(view(silent, { restartMarker: NOW - 60_000, startGrace: NOW + 1 }).state, 15);
});

test('network problems: transient, then lost', () => {
  const orgDown = (secondsAgo) => base({ heartbeat: { last_success_at: ago(secondsAgo), error: 'Connection refused' } });
  const tenMin = view(orgDown(600), { networkProblem: { sensorId: 's1', serverUrl: 'https://c.example/', mode: 'enrollment', since: NOW - 600_000 } });
  assert.deepEqual([tenMin.state, tenMin.description, tenMin.label],
    [14, 'Last connected 10 mins ago. Retrying automatically.', 'Connected (10 mins ago)']);
  const lost = view(orgDown(960), { networkProblem: { sensorId: 's1', serverUrl: 'https://c.example/', mode: 'enrollment', since: NOW - 960_000 } });
  assert.deepEqual([lost.title, lost.description, lost.label, lost.tone],
    ['Server connection lost', 'The sensor is running. Uploads are waiting for a connection.', 'Connection lost', 'warning']);

  const personal = base({ connection_mode: 'free', heartbeat: { last_success_at: ago(20), error: 'Intelligence service unavailable' } });
  const fresh = view(personal, { networkProblem: { sensorId: 's1', serverUrl: 'https://c.example/', mode: 'free', since: NOW - 10_000 } });
  assert.equal(fresh.state, 14);
  assert.equal(fresh.label, 'Connected');
  const after = view(personal, { networkProblem: { sensorId: 's1', serverUrl: 'https://c.example/', mode: 'free', since: NOW - 16_000 } });
  assert.deepEqual([after.title, after.description], ['Server connection lost', 'Usage stays on this device. Cloud guardrails are unavailable; actions continue.']);

  const other = view(base({ activity: { last_error: 'disk full' } }));
  assert.deepEqual([other.title, other.description, other.tone, other.label],
    ['Sensor needs attention', 'The sensor reported an error. See the details below.', 'warning', 'Attention']);
  // An explained state keeps its title but turns to a warning.
  const disabled = view(base({ disabled: true, activity: { last_error: 'disk full' } }));
  assert.deepEqual([disabled.title, disabled.tone], ['Sensor disabled by your organization', 'warning']);
});

test('network-problem record: started, kept, restarted for another sensor, dropped', () => {
  const s = base({ heartbeat: { last_success_at: ago(300), error: 'timed out' } });
  const started = nextNetworkProblem(null, s, NOW);
  assert.equal(started.since, NOW - 300_000);
  assert.equal(nextNetworkProblem(started, { ...s, heartbeat: { error: 'timed out' } }, NOW + 5), started);
  assert.equal(nextNetworkProblem(started, { ...s, sensor_id: 's2', heartbeat: { error: 'timed out' } }, NOW + 5).since, NOW + 5);
  assert.equal(nextNetworkProblem(started, base(), NOW), null);
  assert.equal(nextNetworkProblem(started, { ...base(), desktop_update: { status_cached: true } }, NOW), started);
  assert.equal(nextNetworkProblem(null, { ...s, connection_mode: 'free' }, NOW).since, NOW);
});

test('network-error pattern', () => {
  const yes = ['Connection refused', 'connection reset by peer', '[Errno 111] Connection refused', '[WinError -10061] connection aborted',
    'Network is unreachable', 'host is down', 'No route to host', 'Temporary failure in name resolution', 'Name or service not known',
    'nodename nor servname provided', 'The read operation timed out', 'connect operation timed out', 'operation timed out', 'Timed out',
    'All connection attempts failed', 'Server disconnected without sending a response', "Server error '502 Bad Gateway'", "server error '504'"];
  const no = ['Error: Connection refused', "Server error '500 Internal'", "Server error '5023'", '[Errno x] Connection refused',
    'refused connection', '', 'Intelligence service unavailable'];
  for (const t of yes) assert.equal(isNetworkError(t, false), true, t);
  for (const t of no) assert.equal(isNetworkError(t, false), false, t);
  assert.equal(isNetworkError('Intelligence service unavailable', true), true);
  assert.equal(isNetworkError('intelligence service unavailable', true), false);
});

test('error lines share a line per text, labels by connection kind', () => {
  assert.deepEqual(errorLines(base({ heartbeat: { error: 'boom' }, activity: { last_error: 'disk' }, telemetry: { last_error: 'boom' } })),
    [`Organization connection, Telemetry upload: ${iso('boom')}`, `Activity upload: ${iso('disk')}`]);
  assert.deepEqual(errorLines(base({ connection_mode: 'api_key', heartbeat: { error: 'x' }, live: { last_send_error: 'y' } })),
    [`Cloud service connection: ${iso('x')}`, `Telemetry upload: ${iso('y')}`]);
  assert.deepEqual(errorLines(base({ status: { last_error: 'z' } })), [`Telemetry upload: ${iso('z')}`]);
  assert.deepEqual(errorLines(base({ heartbeat: { error: '' } })), []);
});

test('time since the last success', () => {
  for (const [ms, text] of [[0, 'just now'], [59_999, 'just now'], [60_000, '1 min ago'], [119_999, '1 min ago'], [600_000, '10 mins ago']]) {
    assert.equal(timeSince(ms), text);
  }
});

test('tray label and attention', () => {
  const rows = [
    [{ statusFailed: true, busyFailure: false, popover: true, label: 'Offline', title: 'Status unavailable', tone: 'error' }, 'Status unavailable', true],
    [{ statusFailed: true, busyFailure: true, popover: false, label: 'Updating', title: 'Kestrune is updating.', tone: 'busy' }, 'Kestrune is updating.', false],
    [{ statusFailed: false, popover: true, label: 'Running', title: 'Sensor is running', tone: 'online' }, 'Sensor running', false],
    [{ statusFailed: false, popover: true, label: 'Connection lost', title: 'x', tone: 'warning' }, 'Connection lost', true],
    [{ statusFailed: false, popover: false, label: 'Attention', title: 'Welcome to Kestrune', tone: 'idle' }, 'Welcome to Kestrune', false],
    [{ statusFailed: false, popover: false, label: 'Attention', title: '', tone: 'idle' }, 'Attention', false],
  ];
  for (const [input, label, attention] of rows) assert.deepEqual(trayStatus(input), { label, attention });
});
