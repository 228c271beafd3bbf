import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Refusal, START, connectedSnapshot, launchBrowser, openPage, startServer } from './harness.mjs';
import { SCOPE, postureItem, postureReply } from './fixtures.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

async function open(posture, { snapshot = connectedSnapshot(), configure = null } = {}) {
  let n = 0;
  const p = await openPage(browser, server, {
    reply: (command, args) => {
      const r = args?.request;
      if (r?.action === 'status') return snapshot;
      const v = r?.action === 'posture.summary' ? posture(n++) : r?.action === 'posture.configure' ? configure?.(r) : null;
      if (v instanceof Error) throw new Refusal(v.message);
      return v ?? null;
    },
  });
  await p.click('#tab-posture');
  await p.settle();
  return p;
}

const components = [
  postureItem('c1', { name: 'filesystem MCP server', kind: 'mcp_server', attention: true, approval_status: 'unapproved',
    findings: [{ title: 'Broad file access', detail: 'Reads every file below the home folder.' }], findings_truncated: true }),
  postureItem('c2', { name: 'left-pad-ng', attention: true, findings: [{ title: 'New publisher', detail: 'First release 3 days ago.' }] }),
  ...Array.from({ length: 8 }, (_, i) => postureItem(`c${i + 3}`, { name: `package-${i + 3}`, publisher: i === 4 ? 'Initech' : 'Example Labs' })),
];
const apps = [postureItem('a1', { name: 'Codex CLI', product: 'codex-cli', kind: 'cli', approval_status: 'unapproved', attention: true })];

test('overview, attention items, group pages with search, filter and paging, and the detail dialog', async () => {
  const p = await open(() => postureReply({ apps, components, groups: { components: { total: 14, truncated: true } } }));
  assert.equal(await p.text('#po-title'), 'AI posture');
  assert.deepEqual(await p.page.locator('.po-stat').allTextContents(), [
    'AI Apps11 needs attention', 'Supply Chain142 loaded need attention', 'AI Skills00 need attention']);
  assert.equal(await p.text('#po-attention-count'), '3 loaded');
  assert.deepEqual(await p.page.locator('#po-attention .po-row').allTextContents(), [
    'Codex CLIAwaiting reviewUnapproved', '⬡filesystem MCP serverBroad file access1+ findings', '⬡left-pad-ngNew publisher1 finding']);
  assert.equal(await p.visible('#po-attention-note'), false);
  await p.page.evaluate(() => document.fonts.ready);
  await p.shot('posture-overview.png');

  await p.click('.po-stat[data-group="components"]');
  assert.equal(await p.text('#po-title'), 'Supply Chain');
  assert.equal(await p.page.locator('#po-search').getAttribute('placeholder'), 'Search components');
  assert.deepEqual([await p.text('#po-col-name'), await p.text('#po-col-state')], ['Component', 'Assessment']);
  assert.equal(await p.text('#po-count'), '1–6 of 10 loaded components');
  assert.equal(await p.text('#po-page'), '1 / 2');
  assert.equal(await p.page.locator('#po-prev').isDisabled(), true);
  await p.click('#po-next');
  assert.equal(await p.text('#po-count'), '7–10 of 10 loaded components');
  assert.equal(await p.page.locator('#po-next').isDisabled(), true);
  await p.page.fill('#po-search', ' initech ');
  assert.equal(await p.text('#po-count'), '1–1 of 1 loaded components');
  assert.equal(await p.text('#po-rows .po-row-name'), 'package-7', 'a publisher match');
  await p.page.fill('#po-search', '');
  await p.check('#po-filter');
  assert.equal(await p.page.locator('#po-rows .po-row').count(), 2);
  await p.page.fill('#po-search', 'nothing like it');
  assert.equal(await p.text('#po-empty'), 'No matching assets. Clear the search or attention filter.');
  assert.equal(await p.text('#po-count'), '0 loaded components');

  await p.click('#po-tabs [data-page="skills"]');
  assert.equal(await p.page.locator('#po-search').inputValue(), '', 'a page tab clears the search');
  assert.equal(await p.text('#po-empty'), 'No assets have been reported in this category.');
  await p.page.keyboard.press('ArrowLeft');
  assert.equal(await p.text('#po-title'), 'Supply Chain');
  await p.page.keyboard.press('Home');
  assert.equal(await p.text('#po-title'), 'AI posture');

  await p.click('#po-attention .po-row[data-id="c1"]');
  assert.equal(await p.page.locator('#po-dialog').evaluate((d) => d.open), true);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'po-dialog-close');
  const body = await p.text('#po-dialog-body');
  for (const part of ['1+ findings', 'Assessment: Complete · Organization review: Unapproved', 'Broad file access', 'Additional findings are available in the dashboard.',
    'Suggested next step', 'KindMcp_server'.replace('Mcp_server', 'mcp_server'), 'LocationHome'.replace('Home', '/home/dana/src/c1')]) assert.ok(body.includes(part), `${part} in ${body}`);
  await p.shot('posture-detail.png');
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.locator('#po-dialog').evaluate((d) => d.open), false);
  assert.equal(await p.page.evaluate(() => document.activeElement.dataset.id), 'c1', 'focus returns to the row');
  assert.deepEqual(await p.violations(), []);
  await p.page.close();
});

test('replies that fail the checks keep the last inventory with the prefix', async () => {
  const good = postureReply({ components });
  const dup = postureReply({ components: [components[0], components[0]] });
  const rows = [
    [postureReply({ components, groups: { components: { total: 11 } } }), 'Posture data is unavailable. Try refreshing shortly.'],
    [dup, 'Posture data is unavailable. Try refreshing shortly.'],
    [{ ...good, sensor_id: 'other' }, 'Posture response does not match this device.'],
    [{ ...good, scope: '' }, 'Posture response does not match this device.'],
    [{ ...good, schema_version: 2 }, 'Posture data is unavailable. Try refreshing shortly.'],
    [postureReply({ components: [{ ...components[0], findings: Array(11).fill({ title: 't', detail: 'd' }) }] }), 'Posture data is unavailable. Try refreshing shortly.'],
    [postureReply({ components: [{ ...components[0], assessment_status: 'great' }] }), 'Posture data is unavailable. Try refreshing shortly.'],
    [new Error('The sensor operation failed.'), 'Posture is unavailable. Try refreshing shortly.'],
  ];
  for (const [bad, text] of rows) {
    const p = await open((n) => (n === 0 ? good : bad));
    assert.equal(await p.visible('#po-message'), false);
    await p.click('#po-refresh');
    await p.settle();
    const label = JSON.stringify(bad).slice(0, 100);
    assert.equal(await p.text('#po-message'), `Showing previously loaded posture. ${text}`, label);
    assert.equal(await p.visible('#po-content'), true, label);
    await p.page.close();
  }
  const unsupported = [[{ reason: 'connection_mode' }, 'Update Kestrune to view local posture for this connection.'],
    [{ reason: 'old_server' }, 'Posture inventory is unavailable on this server. Ask your administrator to update it.']];
  for (const [extra, text] of unsupported) {
    const p = await open(() => ({ ...postureReply(), supported: false, ...extra }));
    assert.equal(await p.text('#po-message'), text);
    assert.equal(await p.visible('#po-content'), false);
    await p.page.close();
  }
});

test('automatic checks: switching on and off, with and without a local source', async () => {
  const local = (enabled, state) => postureReply({ components, extra: { source: 'local', assessments: {
    enabled, state, billing: { status: 'active', available: '180.5', reserved: '2', used: '17.5', resets_at: null, checked_at: new Date(START).toISOString() },
    usage: { credits_charged: '3.25', credits_reserved: '0.5', unknown_attempts: 1 } } } });
  let enabled = false;
  let hold = null;
  let confirm = (r) => ({ scope: r.scope, enabled: r.automatic });
  const p = await open(() => {
    const reply = local(enabled, enabled ? 'idle' : 'disabled');
    return hold ? hold.then(() => reply) : reply;
  }, { configure: (r) => confirm(r) });
  assert.equal(await p.visible('#po-checks'), true);
  assert.equal(await p.text('#po-check-state'), 'Paused');
  assert.equal(await p.text('#po-account-available'), '180.5\u00a0credits');
  assert.equal(await p.text('#po-charged'), '3.25\u00a0credits');
  assert.equal(await p.text('#po-check-button'), 'Enable automatic checks');
  assert.deepEqual(await p.page.locator('.po-stat .po-stat-attention').allTextContents(), ['0 need attention', '2 need attention', '0 need attention']);
  assert.equal(await p.page.locator('#po-attention .po-row').nth(0).locator('.badge').textContent(), '1+ findings');
  let release;
  hold = new Promise((r) => { release = r; });
  enabled = true;
  await p.click('#po-check-button');
  await p.settle();
  const sent = p.requests('posture.configure').map((c) => c.args.request);
  assert.deepEqual(sent, [{ action: 'posture.configure', automatic: true, scope: SCOPE }]);
  assert.equal(await p.text('#po-check-message'), 'Automatic checks enabled.');
  assert.equal(await p.text('#po-check-state'), 'Waiting for the worker', 'until the next read replaces it');
  assert.equal(p.requests('posture.summary').length, 2, 'a forced read follows');
  await p.click('#po-credit-details summary');
  assert.equal(await p.text('#po-credit-posture'),
    'Posture reserved: 0.5\u00a0credits. Unconfirmed checks: 1. Their results or charges are uncertain; held checks do not retry automatically.');
  await p.shot('posture-automatic-checks.png');
  hold = null;
  release();
  await p.settle();
  assert.equal(await p.text('#po-check-state'), 'Watching for changes');
  assert.equal(await p.text('#po-check-button'), 'Pause checks');
  confirm = (r) => ({ scope: r.scope, enabled: true });
  await p.click('#po-check-button');
  await p.settle();
  assert.equal(await p.text('#po-check-message'), 'Could not confirm the saved setting. Refresh before trying again.');
  confirm = () => new Error('Invalid Posture connection scope.');
  await p.click('#po-check-button');
  await p.settle();
  assert.equal(await p.text('#po-check-message'), 'Could not save the setting. Refresh and try again.');
  await p.page.close();

  // Without a local source there is no switch and no assessment settings.
  const q = await open(() => postureReply({ components, extra: { assessments: { enabled: true, state: 'idle' } } }));
  assert.equal(await q.visible('#po-checks'), false);
  assert.equal(q.requests('posture.configure').length, 0);
  await q.page.close();
});

const HOSTILE = '<img src=x onerror="window.__pwned=1">';

test('hostile text in every posture field stays text', async () => {
  const item = postureItem(HOSTILE, { name: HOSTILE, kind: HOSTILE, source: HOSTILE, path: HOSTILE, version: HOSTILE, publisher: HOSTILE, scope: HOSTILE,
    root_status: HOSTILE, product: HOSTILE, attention: true, findings: [{ title: HOSTILE, detail: HOSTILE }],
    metadata: { description: HOSTILE, tools: [HOSTILE, HOSTILE], repository_url: 'javascript:alert(1)' } });
  const p = await open(() => postureReply({ skills: [item], extra: { coverage: { status: 'partial', sources: [{ source: HOSTILE, message: HOSTILE, status: 'error', collected_at: null }] } } }));
  assert.equal(await p.text('#po-attention .po-row-name'), HOSTILE);
  assert.equal(await p.text('#po-attention .po-row-sub'), HOSTILE);
  await p.click('#po-collection summary');
  assert.equal(await p.text('#po-collection-title'), 'Collection incomplete');
  assert.equal(await p.text('#po-sources li'), `${HOSTILE}: error · ${HOSTILE}`);
  await p.click('#po-attention .po-row');
  const facts = await p.page.locator('#po-dialog .po-facts dd').allTextContents();
  assert.ok(facts.includes(`${HOSTILE}, ${HOSTILE}`) && facts.includes('javascript:alert(1)'), facts.join('|'));
  assert.equal(await p.text('#po-dialog-title'), HOSTILE);
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('#panel-posture img, #panel-posture a').length), 0);
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(await p.violations(), []);
  await p.page.close();
});
