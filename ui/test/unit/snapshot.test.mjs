import { test } from 'node:test';
import assert from 'node:assert/strict';
import { firstConnectionPending, isSilent, parseTime, serviceRunning, serviceStatus, setupCheck } from '../../src/snapshot.js';
import { hookEntries } from '../../src/agents.js';

const NOW = 1_800_000_000_000;
const ctx = (o = {}) => ({ now: NOW, setupError: '', restartMarker: null, startGrace: null, ...o });
const ok = (o = {}) => ({ enrolled: true, running: true, service: 'running', version: '1', service_version: '1', telemetry: { enabled: true }, ...o });

test('background service state from a text or an object', () => {
  const rows = [
    ['Running', 'Running', true], ['ACTIVE', 'ACTIVE', true], ['running ', 'running ', false], ['stopped', 'stopped', false],
    [{ status: 'active' }, 'active', true], [{ running: true }, 'running', true], [{ installed: true }, 'stopped', false],
    [{}, 'not installed', false], [undefined, 'unknown', false], [3, 'unknown', false],
  ];
  for (const [service, status, running] of rows) {
    assert.equal(serviceStatus({ service }), status);
    assert.equal(serviceRunning({ service }), running, JSON.stringify(service));
  }
});

test('setup check findings', () => {
  const pick = (c) => Object.entries(c).filter(([k, v]) => k !== 'found' && k !== 'starting' && (v === true || (Array.isArray(v) && v.length)))
    .map(([k, v]) => (Array.isArray(v) ? `${k}:${v.map((e) => e.identity ?? e).join('+')}` : k));
  const rows = [
    [ok(), {}, []],
    [ok({ service: 'stopped', running: false }), {}, ['service']],
    [ok({ service: 'stopped', foreground: true }), {}, []],
    [ok({ service_version: '0' }), {}, ['version']],
    [ok({ settings_stale: true }), {}, ['settings']],
    [ok({ running: false }), { restartMarker: NOW - 15_000 }, ['unreachable']],
    [ok({ running: false }), { restartMarker: NOW - 14_999 }, []],
    [ok({ running: false }), { restartMarker: NOW - 60_000, startGrace: NOW + 1 }, []],
    [ok({ telemetry: { enabled: true, codex_available: true, claude_available: true, claude_installed: true } }), {}, ['agents:codex']],
    [ok({ telemetry: { codex_available: true, codex_current: false, codex_installed: true } }), {}, ['agents:codex']],
    [ok({ telemetry: { codex_available: true, codex_opted_out: true } }), {}, []],
    [ok({ telemetry: { enabled: false, codex_available: true } }), {}, []],
    [ok({ disabled: true, telemetry: { codex_available: true }, hooks: { cursor: { available: true } } }), {}, []],
    [ok({ hooks: { cursor: { available: true }, copilot: { available: true, installed: false }, hermes: { available: true, approval_pending: true } } }), {}, ['hooks:copilot+cursor']],
    [ok({ hooks: { codex: { available: true, installed: true } } }), {}, ['hooks:codex']],
    [ok({ hooks: { codex: { available: true, installed: true, trusted: true } } }), {}, []],
    [ok({ hooks: { claude: {} }, telemetry: { claude_available: true, claude_current: true } }), {}, ['hooks:claude']],
    [ok({ hooks: { opencode: { available: true, disabled: true }, workbuddy: { opted_out: true, available: true } } }), {}, []],
    [ok({ hooks: { codex: { profiles: [{ config_path: '/a', available: true, current: true }, { config_path: '/b', available: true }] } } }), {}, ['hooks:/b']],
  ];
  for (const [s, c, expected] of rows) {
    const check = setupCheck(s, ctx(c));
    assert.deepEqual(pick(check), expected, JSON.stringify(s));
    assert.equal(check.found, expected.length > 0);
  }
});

test('silent sensor and pending first connection', () => {
  assert.equal(isSilent(ok({ running: false }), ctx()), true);
  assert.equal(isSilent(ok({ running: false }), ctx({ setupError: 'x' })), false);
  assert.equal(isSilent(ok({ running: false, desktop_removal: {} }), ctx()), false);
  assert.equal(isSilent(ok({ running: false, desktop_update: { status_cached: true } }), ctx()), false);
  assert.equal(firstConnectionPending(ok({ heartbeat: {} }), ctx()), true);
  assert.equal(firstConnectionPending(ok({ heartbeat: { error: 'x' } }), ctx()), false);
  assert.equal(firstConnectionPending(ok({ heartbeat: { last_success_at: 5 } }), ctx()), false);
  assert.equal(firstConnectionPending(ok(), ctx()), false);
});

test('hook entries: one per agent, or per Codex profile', () => {
  const entries = hookEntries({ hooks: { codex: { profiles: [{ name: 'a', config_path: '/a' }] }, claude: { available: true } } });
  assert.deepEqual(entries.slice(0, 3).map((e) => [e.agent, e.identity, e.profile]), [['codex', '/a', 'a'], ['claude', 'claude', null], ['hermes', 'hermes', null]]);
  assert.equal(entries.length, 8);
});

test('sensor times', () => {
  for (const [v, ms] of [[1_800_000_000, 1_800_000_000_000], [1_800_000_000_123, 1_800_000_000_123], ['1800000000', 1_800_000_000_000],
    ['2026-12-01T10:00:00Z', Date.parse('2026-12-01T10:00:00Z')], ['2026-12-01 10:00:00+01:00', Date.parse('2026-12-01T10:00:00+01:00')],
    ['soon', null], ['', null], [null, null], [NaN, null], [-5, null], ['<img src=x onerror=1>', null], ['Mon 1', null]]) {
    assert.equal(parseTime(v), ms, String(v));
  }
});
