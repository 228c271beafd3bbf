// Details of the status view: the Server fact during a passing connection problem, the
// label of the compact status popover, and Settings opened after a failed status read.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Refusal, START, connectedSnapshot, launchBrowser, openPage, startServer } from './harness.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const ago = (s) => new Date(START - s * 1000).toISOString();

test('the Server fact gives the connected label with its time during a passing problem of an organisation connection, whatever the tone', async () => {
  // The last success 10 minutes ago and only network errors since: a passing problem.
  const passing = { heartbeat: { last_success_at: ago(600), error: 'Connection refused' } };
  const rows = [
    ['online', 'Connected (10 mins ago)', connectedSnapshot(passing)],
    // Codex with its guardrails off turns the tone to warning.
    ['warning', 'Attention', connectedSnapshot({ ...passing, hooks: { codex: { available: true, current: true, opted_out: true } } })],
  ];
  for (const [tone, label, snapshot] of rows) {
    const p = await openPage(browser, server, { reply: (command, args) => (args?.request?.action === 'status' ? snapshot : null) });
    await p.click('#status-button');
    await p.click(p.page.locator('#sensor-details summary'));
    assert.deepEqual([await p.page.locator('#health-card').getAttribute('data-tone'), await p.text('#status-label')], [tone, label]);
    assert.equal(await p.text('#fact-server'), 'Connected (10 mins ago)', tone);
    await p.page.close();
  }
});

test('the compact status popover is labelled by the credits heading', async () => {
  const p = await openPage(browser, server, { reply: (command, args) => (args?.request?.action === 'status' ? connectedSnapshot() : null) });
  await p.click('#status-button');
  assert.equal(await p.visible('#health-title'), false, 'compact status');
  const heading = await p.text('.credits-heading');
  assert.equal(heading, 'Enterprise');
  assert.equal(await p.page.getByRole('dialog', { name: heading, exact: true }).count(), 1);
  await p.page.close();
});

test('Settings opened without a status snapshot does not show the connect card', async () => {
  const p = await openPage(browser, server, {
    reply: (command, args) => {
      if (args?.request?.action === 'status') throw new Refusal('The sensor did not answer.');
      return null;
    },
  });
  assert.equal(await p.text('#health-title'), 'Status unavailable');
  await p.click('#settings-button');
  await p.settle();
  assert.equal(await p.page.locator('#settings-dialog').evaluate((d) => d.open), true);
  assert.equal(await p.visible('#connect-card'), false);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'settings-close');
  await p.page.close();
});
