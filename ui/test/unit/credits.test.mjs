import { test } from 'node:test';
import assert from 'node:assert/strict';
import { iso as isolated } from '../../src/dom.js';
import { checkCredits, creditsHeading, creditsOwner, parseCredits, resetsIn } from '../../src/credits.js';

const NOW = Date.parse('2026-12-10T10:00:00Z');
const iso = (offsetS) => new Date(NOW + offsetS * 1000).toISOString();
const snap = (mode = 'free', extra = {}) => ({ connection_mode: mode, sensor_id: 's1', server_url: 'https://x.test/', ...extra });
const free = (usage = {}, extra = {}) => ({
  sensor_id: 's1', server_url: 'https://x.test', plan: 'free', policy: 'google_weekly',
  usage: { status: 'active', checked_at: iso(0), used: '50', available: '149.5', reserved: '0.5', allowance: '200', starts_at: iso(-86400), resets_at: iso(50 * 3600), ...usage },
  ...extra,
});
const paid = (usage = {}) => ({
  sensor_id: 's1', server_url: 'https://x.test/', plan: 'paid',
  usage: { status: 'active', checked_at: iso(0), used: '1234.5', available: '9000', starts_at: '2026-12-01T00:00:00Z', resets_at: null, ...usage },
});

test('credit amounts: decimal texts only, bounded', () => {
  const rows = [
    ['0', 0], ['149.5', 149_500_000], ['0.000001', 1], ['9999999999.999999', null], ['9007199254.740991', 9007199254740991],
    ['9007199254.740992', null], ['01', null], ['-1', null], ['1.', null], ['.5', null], ['1.1234567', null], ['12345678901', null],
    ['1e3', null], [' 1', null], ['NaN', null], ['Infinity', null], [5, null], [null, null], [{}, null], ['１', null],
  ];
  for (const [v, want] of rows) assert.equal(parseCredits(v), want, JSON.stringify(v));
});

test('figure checks: each broken rule is refused, the sound replies pass', () => {
  const g = snap('free', { google_account: { email: 'a@b.test' } });
  const rows = [
    // [reply, snapshot, ok]
    [free(), g, true],
    [free({ available: '149' }), g, false],
    [free({ used: '-50' }), g, false],
    [free({ used: 50 }), g, false],
    [free({ used: 'NaN' }), g, false],
    [free({ allowance: '99999999999' }), g, false],
    [free({ reserved: null }), g, false],
    [free({ checked_at: iso(-200) }), g, false],
    [free({ checked_at: iso(-170) }), g, true],
    [free({ checked_at: iso(31) }), g, false],
    [free({ checked_at: 'yesterday' }), g, false],
    [free({ checked_at: NOW / 1000 }), g, false],
    [free({ starts_at: iso(10) }), g, false],
    [free({ resets_at: iso(-1), checked_at: iso(-2) }), g, false],
    [free({ status: 'exhausted' }), g, false],
    [free({ status: 'exhausted', used: '199.5', available: '0' }), g, true],
    [free({ status: 'paused' }), g, false],
    [free({}, { policy: 'anonymous_trial' }), g, false],
    [free({ resets_at: null }, { policy: 'anonymous_trial' }), g, true],
    [free({}, { sensor_id: 's2' }), g, false],
    [free({}, { server_url: 'https://y.test' }), g, false],
    [free({}, { plan: 'paid' }), g, false],
    [free({}, { plan: 'gold' }), snap('enrollment'), false],
    [free({}, { policy: 'monthly' }), snap('enrollment'), false],
    [paid(), snap('api_key'), true],
    [paid({ starts_at: '2026-11-01T00:00:00Z' }), snap('api_key'), false],
    [paid(), snap('free'), false],
    [free(), snap('api_key'), false],
    [free(), snap('api_key', { google_account: { email: 'a@b.test' } }), true],
    [free({}, { usage: null }), g, true],
    [free({}, { usage: 'x' }), g, false],
    [[], g, false],
  ];
  for (const [reply, s, ok] of rows) {
    const got = checkCredits(reply, s, NOW);
    assert.equal(!got.error, ok, `${JSON.stringify(reply).slice(0, 160)} → ${got.error}`);
  }
  assert.equal(checkCredits(free({}, { usage: { status: 'disabled' } }), g, NOW).disabled, true);
  assert.equal(checkCredits(free(), g, NOW).end, Date.parse(iso(50 * 3600)));
  assert.equal(checkCredits(paid(), snap('api_key'), NOW).end, Date.parse('2027-01-01T00:00:00Z'));
});

test('headings, owner lines and reset times', () => {
  const rows = [
    [snap('free'), null, 'Free plan', ''],
    [snap('free'), { plan: 'free', policy: 'anonymous_trial' }, 'Starter credits', ''],
    [snap('free', { google_account: { email: 'a@b.test' } }), { plan: 'free', policy: 'google_weekly' }, '200 free credits each week', 'a@b.test'],
    [snap('api_key', { google_account: { email: 'a@b.test' } }), null, 'Personal account', 'a@b.test'],
    [snap('api_key'), null, 'Personal · Paid', ''],
    [snap('enrollment', { tenant_name: '  Example Org ' }), null, 'Enterprise', `${isolated('Example Org')} · Shared organization credits`],
    [snap('enrollment'), { plan: 'paid' }, 'Enterprise · Paid', 'Shared organization credits'],
    [snap('local'), { plan: 'free' }, 'Enterprise · Free', 'Shared organization credits'],
  ];
  for (const [s, reply, heading, owner] of rows) assert.deepEqual([creditsHeading(s, reply), creditsOwner(s)], [heading, owner]);
  const h = 3600_000;
  assert.deepEqual([50 * h, 30 * 60_000, 24 * h, 25 * h + 1, 3 * h].map(resetsIn), ['2\u00a0days, 2\u00a0hours', 'less than 1\u00a0hour', '1\u00a0day', '1\u00a0day, 1\u00a0hour', '3\u00a0hours']);
});
