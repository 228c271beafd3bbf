import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Refusal, connectedSnapshot, launchBrowser, openPage, startServer } from './harness.mjs';
import { usageReply } from './fixtures.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const INVALID = 'Usage data stored on this device is unavailable. Try again later.';

// A bridge: status is connected; usage.summary answers usage(days, n) for its n-th call.
function bridge(usage, snapshot = connectedSnapshot()) {
  const n = { 1: 0, 30: 0 };
  return (command, args) => {
    const r = args?.request;
    if (r?.action === 'status') return snapshot;
    if (r?.action === 'usage.summary') {
      const answer = usage(r.days, n[r.days]++);
      if (answer instanceof Error) throw new Refusal(answer.message);
      return answer;
    }
    return null;
  };
}
const days = (p) => p.requests('usage.summary').map((c) => c.args.request.days);

test('30 days first, the other period prefetched; switching is immediate; the bar tooltip', async () => {
  const p = await openPage(browser, server, { reply: bridge((d) => usageReply(d)) });
  assert.deepEqual(days(p), [30, 1]);
  assert.equal(await p.visible('#usage-message'), false);
  const texts = async (sel) => p.page.locator(sel).allTextContents();
  assert.deepEqual([await p.text('#usage-range'), await p.text('#usage-chart-title'), await p.text('#usage-average-label'), await p.text('#usage-current-label')],
    ['Last 30 days', 'Daily estimated cost', 'Daily average', 'Today']);
  assert.equal(await p.page.locator('#usage-chart .bar').count(), 30);
  assert.deepEqual(await texts('#usage-axis span'), ['Nov 2', 'Dec 1']);
  assert.deepEqual(await texts('#usage-legend li'), ['Claude Code', 'Codex', 'Average']);
  assert.equal(await p.page.locator('#usage-chart').getAttribute('aria-label'), 'Daily estimated cost in USD');
  assert.match(await p.page.locator('#usage-chart .bar').last().getAttribute('aria-label'), /^Dec 1: \$\d+\.\d\d estimated cost\.$/);
  await p.page.evaluate(() => document.fonts.ready);
  await p.shot('usage-30d.png');

  await p.click('#panel-usage [data-days="1"]');
  await p.settle();
  assert.deepEqual(days(p), [30, 1], 'the cached period is shown without a new read');
  assert.equal(await p.text('#usage-range'), 'Last 24 hours');
  assert.equal(await p.page.locator('#usage-chart .bar').count(), 25);
  assert.deepEqual(await texts('#usage-axis span'), ['10 AM', '4 PM', '10 PM', '4 AM', '10 AM']);
  assert.equal(await p.page.locator('#panel-usage [data-days="1"]').getAttribute('aria-pressed'), 'true');

  await p.page.locator('#usage-chart .bar').nth(23).focus();
  assert.equal(await p.visible('#usage-tooltip'), true);
  const tip = await p.text('#usage-tooltip');
  for (const part of ['Estimated cost', 'Codex', 'gpt-5-codex', 'Claude Code', 'claude-sonnet-4-5']) assert.ok(tip.includes(part), tip);
  const box = await p.page.locator('#usage-tooltip').boundingBox();
  const bar = await p.page.locator('#usage-chart .bar').nth(23).boundingBox();
  assert.ok(box.x + box.width <= bar.x + 1 && box.x >= 8, 'a bar in the right half has its tooltip on its left, inside the window');
  await p.shot('usage-24h-tooltip.png');
  await p.page.keyboard.press('Escape');
  assert.equal(await p.visible('#usage-tooltip'), false);

  // With the window focused the selected period is read again every second.
  const before_ = days(p).length;
  await p.advance(1100, 100);
  assert.ok(days(p).length > before_);
  assert.deepEqual(await p.violations(), []);
  await p.page.close();
});

test('failed and malformed replies: the fixed texts, and cached data kept with the prefix', async () => {
  const rows = [
    // [selected period, replies for that period in order, message, content shown]
    [30, [usageReply(30, { extra: { series: usageReply(30).series.slice(1) } })], INVALID, false],
    [30, [{ ...usageReply(30), days: 1 }], INVALID, false],
    [30, [new Error('The usage helper did not respond in time.')], 'The usage helper did not respond in time.', false],
    [30, [usageReply(30), 'not an object'], `Showing previously loaded usage. ${INVALID}`, true],
    [30, [usageReply(30), new Error('Cannot start the usage helper.')], 'Showing previously loaded usage. Cannot start the usage helper.', true],
    [1, [usageReply(1, { extra: { series: usageReply(1).series.slice(1) } })], INVALID, false],
    [1, [usageReply(1, { extra: { granularity: 'day' } })], INVALID, false],
    [1, [usageReply(1)], '', true],
  ];
  for (const [period, replies, message, content] of rows) {
    const p = await openPage(browser, server, {
      reply: bridge((d, i) => (d === period ? replies[Math.min(i, replies.length - 1)] : usageReply(d))),
    });
    if (period === 1) {
      await p.click('#panel-usage [data-days="1"]');
      await p.settle();
    }
    if (replies.length > 1) await p.advance(1100, 100);
    const label = `${period} ${JSON.stringify(replies).slice(0, 60)}`;
    assert.equal(await p.visible('#usage-message'), message !== '', label);
    if (message) assert.equal(await p.text('#usage-message'), message, label);
    assert.equal(await p.visible('#usage-content'), content, label);
    await p.page.close();
  }
});

test('empty usage, pending exports and hook estimates', async () => {
  const quiet = () => 0;
  const rows = [
    [{}, 'No usage yet for this period. Use a connected coding agent to get started.', 0],
    [{ source: 'local' }, 'No usage stored for this period. Use a connected coding agent to get started. Earlier uploads are not stored here.', 0],
    [{ hook_estimates: { items: [{ application: 'cursor', model: 'gpt-5', estimated_input_tokens: 1200, estimated_output_tokens: 300, estimated_cost_usd: 0.01, observations: 2, priced_observations: 2 }] } },
      'No reported usage for this period. Partial hook estimates are shown below.', 1],
  ];
  for (const [extra, message, hooks] of rows) {
    const p = await openPage(browser, server, { reply: bridge((d) => usageReply(d, { calls: quiet, extra })) });
    assert.equal(await p.text('#usage-message'), message);
    assert.equal(await p.visible('#usage-content'), true);
    assert.equal(await p.text('#usage-cost'), '$0.00');
    assert.equal(await p.page.locator('#usage-hook-rows li').count(), hooks);
    assert.equal(await p.visible('#usage-hooks'), hooks > 0);
    if (hooks) assert.equal(await p.text('#usage-hook-rows li'), 'Cursorgpt-5~1.2\u00a0k\u00a0in / ~300\u00a0out~$0.01');
    await p.page.close();
  }
});

test('one call and one token read in the singular: model and effort rows, the bar tooltip, the token line', async () => {
  const reply = (d) => {
    const r = usageReply(d);
    r.by_model = [{ name: 'gpt-5', calls: 1, priced_calls: 1, tokens: 1, cost_usd: 0.5 }, { name: 'o3', calls: 2, priced_calls: 2, tokens: 2, cost_usd: 0.25 }];
    r.by_reasoning_effort = [{ name: 'high', calls: 1, priced_calls: 1, tokens: 1, cost_usd: 0.5 }];
    Object.assign(r.series.at(-1), {
      calls: 3, priced_calls: 3, tokens: 3, cost_usd: 0.3,
      breakdown: [
        { application: 'codex', model: 'gpt-5', calls: 1, priced_calls: 1, tokens: 1, cost_usd: 0.1 },
        { application: 'claude_code', model: 'claude-sonnet-4-5', calls: 2, priced_calls: 2, tokens: 2, cost_usd: 0.2 },
      ],
    });
    r.summary = { ...r.summary, tokens: 2, cached_input_tokens: 0, uncached_input_tokens: 1, output_tokens: 1 };
    r.history_recovery = { recovered_calls: 1 };
    return r;
  };
  const p = await openPage(browser, server, { reply: bridge(reply) });
  // The names are isolated by their marks; the counts follow them.
  const titles = async (sel) => (await p.page.locator(sel).evaluateAll((els) => els.map((e) => e.title)))
    .map((t) => t.replace(/[\u2066-\u2069]/g, ''));
  assert.deepEqual(await titles('#usage-models li'), ['gpt-5: 1\u00a0call, 1\u00a0token', 'o3: 2\u00a0calls, 2\u00a0tokens']);
  assert.deepEqual(await titles('#usage-efforts li'), ['High: 1\u00a0call, 1\u00a0token']);
  assert.equal(await p.text('#usage-tokens-tip'), '1\u00a0input token (0\u00a0cached), 1\u00a0output token. Cache rate is cached input divided by total input.');
  assert.ok((await p.text('#usage-coverage')).includes('History recovery: 1\u00a0additional call in the last 30\u00a0days.'));
  await p.page.locator('#usage-chart .bar').last().focus();
  assert.equal(await p.visible('#usage-tooltip'), true);
  assert.deepEqual(await titles('#usage-tooltip .tip-app'), ['Claude Code: 2\u00a0calls, 2\u00a0tokens', 'Codex: 1\u00a0call, 1\u00a0token']);
  await p.page.close();
});

const HOSTILE = '<img src=x onerror="window.__pwned=1">';

test('hostile names and dates are shown as text', async () => {
  const reply = (d) => {
    const r = usageReply(d);
    r.by_model = [{ name: HOSTILE, calls: 1, priced_calls: 1, tokens: 5, cost_usd: 1 }];
    r.by_reasoning_effort = [{ name: HOSTILE, calls: 1, priced_calls: 1, tokens: 5, cost_usd: 1 }];
    r.breakdown = [{ application: HOSTILE, model: HOSTILE, calls: 1, priced_calls: 1, tokens: 1, cost_usd: 1 }];
    r.series[29].date = HOSTILE;
    r.series[29].breakdown = [{ application: HOSTILE, model: HOSTILE, calls: 1, priced_calls: 0, tokens: 1, cost_usd: 1 }];
    r.timezone = HOSTILE;
    r.hook_estimates = { items: [{ application: HOSTILE, model: HOSTILE, estimated_cost_usd: HOSTILE }] };
    return r;
  };
  const p = await openPage(browser, server, { reply: bridge(reply) });
  assert.equal(await p.text('#usage-models .cost-row-name'), HOSTILE);
  assert.equal(await p.text('#usage-efforts .cost-row-name'), 'Unknown');
  assert.deepEqual(await p.page.locator('#usage-legend li').allTextContents(), ['Unknown', 'Average']);
  assert.equal(await p.text('#usage-hook-rows li'), `Cursor${HOSTILE}~0\u00a0in / ~0\u00a0out~$0.00`.replace('~$0.00', 'Cost unknown'));
  await p.page.locator('#usage-chart .bar').last().focus();
  assert.ok((await p.text('#usage-tooltip')).includes(HOSTILE));
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('#panel-usage img:not(.tool-mark img)').length), 0);
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(await p.violations(), []);
  await p.page.close();
});
