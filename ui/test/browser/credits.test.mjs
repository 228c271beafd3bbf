import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Refusal, START, connectedSnapshot, launchBrowser, openPage, startServer } from './harness.mjs';
import { SENSOR, SERVER, iso } from './fixtures.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const INVALID = 'Usage unavailable. Try refreshing shortly.';
const personal = connectedSnapshot({ connection_mode: 'free', tenant_name: null, google_account: { email: 'dana@example.test' } });
const freeReply = (usage = {}, extra = {}) => ({
  sensor_id: SENSOR, server_url: SERVER, plan: 'free', policy: 'google_weekly',
  usage: { status: 'active', checked_at: iso(START), used: '50', available: '149.5', reserved: '0.5', allowance: '200',
    starts_at: iso(START - 86400_000), resets_at: iso(START + 50 * 3600_000), ...usage },
  ...extra,
});

async function open(credits, snapshot = personal) {
  let n = 0;
  const p = await openPage(browser, server, {
    reply: (command, args) => {
      const action = args?.request?.action;
      if (action === 'status') return snapshot;
      if (action === 'credits.summary') {
        const r = credits(n++);
        if (r instanceof Error) throw new Refusal(r.message);
        return r;
      }
      return null;
    },
  });
  await p.click('#status-button');
  await p.settle();
  return p;
}

test('a free weekly plan: figures, bar, reset, details; refreshed at most once a minute unless asked', async () => {
  const p = await open(() => freeReply());
  assert.equal(await p.text('#credits-heading'), '200 free credits each week');
  assert.equal(await p.text('#credits-owner'), 'dana@example.test');
  assert.equal(await p.text('#credits-total'), '50 of 200\u00a0credits used');
  assert.equal(await p.page.locator('#credits-bar').evaluate((b) => [b.max, b.value].join('/')), '200/50');
  assert.equal(await p.text('#credits-reset'), 'Resets in 2\u00a0days, 2\u00a0hours');
  assert.equal(await p.visible('#credits-message'), false);
  await p.click('#credits-details summary');
  assert.match(await p.text('#credits-reset-time'), /^Resets Dec 3, 12:00 PM UTC\.$/);
  assert.equal(await p.text('#credits-note'), 'Unused credits expire at the reset. Coding-agent tokens and costs are separate.');
  assert.match(await p.text('#credits-updated'), /^Last updated \d{1,2}:00:00\s?[AP]M\.$/);
  await p.page.evaluate(() => document.fonts.ready);
  await p.shot('credits-free.png');
  const count = () => p.requests('credits.summary').length;
  assert.equal(count(), 1);
  await p.advance(30_000, 5000);
  assert.equal(count(), 1, 'the status cycle does not read again within a minute');
  await p.click('#credits-refresh');
  await p.settle();
  assert.equal(count(), 2, 'Refresh usage reads at once');
  await p.page.close();
});

test('replies that fail a check show the one fallback with the details open', async () => {
  const rows = [
    freeReply({ used: '-50' }),
    freeReply({ used: 50 }),
    freeReply({ used: '1e400' }),
    freeReply({ allowance: '99999999999.5' }),
    freeReply({ available: '149' }),
    freeReply({ checked_at: iso(START - 200_000) }),
    freeReply({}, { sensor_id: 'another' }),
    freeReply({}, { plan: 'paid' }),
    { sensor_id: SENSOR, server_url: SERVER, plan: 'paid', usage: { status: 'active', checked_at: iso(START), used: '1', available: '2', starts_at: '2026-11-01T00:00:00Z' } },
    'not an object',
    new Error('The sensor operation failed.'),
  ];
  for (const reply of rows) {
    const p = await open(() => reply);
    const label = JSON.stringify(reply instanceof Error ? reply.message : reply).slice(0, 120);
    assert.equal(await p.text('#credits-message'), INVALID, label);
    assert.equal(await p.visible('#credits-data'), false, label);
    assert.equal(await p.page.locator('#credits-details').evaluate((d) => d.open), true, label);
    await p.page.close();
  }
});

test('a reply 170 s old is shown, then falls back after 10 s', async () => {
  const p = await open(() => freeReply({ checked_at: iso(START - 170_000) }));
  assert.equal(await p.text('#credits-total'), '50 of 200\u00a0credits used');
  await p.advance(9000, 1000);
  assert.equal(await p.visible('#credits-data'), true);
  await p.advance(1500, 500);
  assert.equal(await p.text('#credits-message'), 'Usage unavailable. Refresh to check your current balance.');
  assert.equal(await p.visible('#credits-data'), false);
  await p.page.close();
});

test('paid, trial and disabled connections; one credit is counted in the singular', async () => {
  const org = connectedSnapshot({ tenant_name: '<b>Org</b>' });
  const paid = (used, available) => ({ sensor_id: SENSOR, server_url: SERVER, plan: 'paid',
    usage: { status: 'active', checked_at: iso(START), used, available, starts_at: '2026-12-01T00:00:00Z' } });
  const trial = connectedSnapshot({ connection_mode: 'free', tenant_name: null });
  const rows = [
    // [snapshot, reply, heading, owner, total, paid tooltip, paid month line]
    [org, paid('1234.567', '2500000'), 'Enterprise · Paid', '<b>Org</b> · Shared organization credits', '1,234.57/2.5\u00a0M\u00a0credits used/available',
      '1,234.567\u00a0credits used this month (UTC); 2,500,000\u00a0credits available', 'Used this month (UTC): 1,234.567\u00a0settled credits.'],
    [org, paid('1', '1'), 'Enterprise · Paid', '<b>Org</b> · Shared organization credits', '1/1\u00a0credits used/available',
      '1\u00a0credit used this month (UTC); 1\u00a0credit available', 'Used this month (UTC): 1\u00a0settled credit.'],
    [trial, freeReply({ resets_at: null, used: '0.25', available: '9.75', reserved: '0', allowance: '10' }, { policy: 'anonymous_trial' }),
      'Starter credits', null, '0.25 of 10\u00a0credits used'],
    [trial, freeReply({ resets_at: null, used: '0.25', available: '0.75', reserved: '0', allowance: '1' }, { policy: 'anonymous_trial' }),
      'Starter credits', null, '0.25 of 1\u00a0credit used'],
    [org, freeReply({}, { usage: null, plan: 'paid', policy: undefined }), 'Enterprise · Paid', '<b>Org</b> · Shared organization credits', null],
  ];
  for (const [snapshot, reply, heading, owner, total, tip, month] of rows) {
    const p = await open(() => reply, snapshot);
    assert.equal(await p.text('#credits-heading'), heading);
    assert.equal(await p.visible('#credits-owner'), owner !== null);
    if (owner !== null) assert.equal(await p.text('#credits-owner'), owner);
    if (total === null) assert.equal(await p.text('#credits-message'), 'Credits are not enabled for this connection yet.');
    else assert.equal(await p.text('#credits-total'), total);
    if (reply.plan === 'paid' && total) {
      assert.equal(await p.page.locator('#credits-total').getAttribute('title'), tip);
      assert.equal(await p.text('#credits-month'), month);
      assert.equal(await p.visible('#credits-bar'), false);
      if (reply.usage.used !== '1') await p.shot('credits-paid.png');
    } else if (total) {
      assert.equal(await p.page.locator('#credits-total').getAttribute('aria-label'), total);
    }
    if (reply.policy === 'anonymous_trial') assert.equal(await p.text('#credits-reset'), 'One-time starter credits. These do not renew.');
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('#credits-panel b').length), 0);
    await p.page.close();
  }
});
