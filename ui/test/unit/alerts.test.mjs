import { test } from 'node:test';
import assert from 'node:assert/strict';
import { alertIdentity, batches, isActive, mergeAlerts, replyIdentity } from '../../src/alerts.js';

const enrolled = (o = {}) => ({ enrolled: true, server_url: 'https://c.example.test', sensor_id: 's-1', ...o });

test('the alert source identity, with one trailing "/" dropped on both sides', () => {
  const rows = [
    [enrolled(), 'https://c.example.test|s-1'],
    [enrolled({ server_url: 'https://c.example.test/' }), 'https://c.example.test|s-1'],
    [enrolled({ server_url: 'https://c.example.test//' }), 'https://c.example.test/|s-1'],
    [enrolled({ enrolled: false }), ''],
    [enrolled({ disabled: true }), ''],
    [enrolled({ desktop_removal: { state: 'running' } }), ''],
    [enrolled({ server_url: '' }), ''],
    [enrolled({ sensor_id: null }), ''],
    [enrolled({ server_url: 7 }), ''],
    [null, ''],
  ];
  for (const [s, identity] of rows) assert.equal(alertIdentity(s), identity, JSON.stringify(s));
  const replies = [
    [{ server_url: 'https://c.example.test', sensor_id: 's-1' }, true],
    [{ server_url: 'https://c.example.test/', sensor_id: 's-1' }, true],
    [{ server_url: 'https://c.example.test', sensor_id: 's-2' }, false],
    [{ server_url: 'https://other.example.test/', sensor_id: 's-1' }, false],
    [{ sensor_id: 's-1' }, false],
  ];
  for (const [r, same] of replies) {
    assert.equal(replyIdentity(r) === alertIdentity(enrolled({ server_url: 'https://c.example.test/' })), same, JSON.stringify(r));
    assert.equal(replyIdentity(r) === alertIdentity(enrolled()), same, JSON.stringify(r));
  }
});

test('an alert is active only while its expiry lies ahead', () => {
  const now = Date.parse('2026-12-01T10:00:00Z');
  const rows = [
    ['2026-12-01T10:00:01Z', true], ['2026-12-01T10:00:00Z', false], ['2026-11-30T00:00:00Z', false],
    [null, false], ['soon', false], [undefined, false],
  ];
  for (const [expires_at, active] of rows) assert.equal(isActive({ expires_at }, now), active, String(expires_at));
});

test('a list keeps each alert\'s own times, else those of its earlier copy', () => {
  const before = [{ id: 'a', received_at: 'r0', acknowledged_at: 'k0' }, { id: 'b', received_at: 'r1', acknowledged_at: null }];
  const merged = mergeAlerts([
    { id: 'a', title: 'A', received_at: null, acknowledged_at: null },
    { id: 'b', received_at: 'r2', acknowledged_at: false },
    { id: 'c' },
    { id: 'c', title: 'duplicate' },
    null, 'text', { title: 'no id' }, { id: 5 },
  ], before);
  assert.deepEqual(merged, [
    { id: 'a', title: 'A', received_at: 'r0', acknowledged_at: 'k0' },
    { id: 'b', received_at: 'r2', acknowledged_at: null },
    { id: 'c', received_at: null, acknowledged_at: null },
  ]);
});

test('an alert keeps the expiry read from its earlier copy only while its expiry text is the same', () => {
  const now = Date.parse('2026-12-16T12:00:00Z');
  const later = '2026-12-17T12:00:00Z';
  const past = '2026-12-15T12:00:00Z';
  const before = [{ id: 'a', expires_at: later }, { id: 'b', expires_at: later }, { id: 'c', expires_at: past }];
  for (const a of before) isActive(a, now);
  const merged = mergeAlerts([{ id: 'a', expires_at: later }, { id: 'b', expires_at: past }, { id: 'c', expires_at: later }, { id: 'd', expires_at: later }], before);
  assert.deepEqual(merged.map((a) => isActive(a, now)), [true, false, true, true]);
});

test('receipt reports go in batches of at most 100 ids', () => {
  const ids = (n) => Array.from({ length: n }, (_, i) => `id-${i}`);
  for (const [n, sizes] of [[0, []], [1, [1]], [100, [100]], [101, [100, 1]], [250, [100, 100, 50]]]) {
    const out = batches(ids(n));
    assert.deepEqual(out.map((b) => b.length), sizes, String(n));
    assert.deepEqual(out.flat(), ids(n));
  }
});
