// Every figure of the page is written as the page's English texts are ("12,345"), whatever
// the browser's language: in a German browser the posture totals, the sensor's counters,
// the rejected reports and the credits read as they do everywhere else, not "12.345".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connectedSnapshot, launchBrowser, openPage, startServer, until } from './harness.mjs';
import { click, postureItem, postureReply, program } from './fixtures.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser({ locale: 'de-DE' }); });
after(async () => { await browser?.close(); await server?.close(); });

const snapshot = connectedSnapshot({
  telemetry: {
    enabled: true, received: 1234567, forwarded: 1234000, queue_depth: 3, codex_available: true, claude_available: true,
    authentication_failed: true, authentication_failures: 12345,
  },
});
const posture = postureReply({
  components: Array.from({ length: 3 }, (_, i) => postureItem(`c${i}`, { attention: true })),
  groups: { components: { total: 12345, truncated: true } },
  extra: { source: 'local' },
});

// [where, steps that show it, element, its text]
const FIGURES = [
  ['posture "Supply Chain" total', [click('#tab-posture')], '.po-stat[data-group="components"] .po-stat-total', '12,345'],
  ['sensor details "Records received"', [click('#status-button')], '#counter-0', '1,234,567'],
  ['rejected reports', [click('#status-button')], '#rejected-summary', '12,345 rejected local reports since the sensor started.'],
  ['credits used', [click('#status-button')], '#credits-used', '1,250.5/8,749.5'],
];

test('figures read as in English in a German browser', async () => {
  const found = [];
  for (const [where, steps, selector, want] of FIGURES) {
    const p = await openPage(browser, server, { reply: program(snapshot, { 'posture.summary': posture }) });
    assert.equal(await p.page.evaluate(() => navigator.language), 'de-DE');
    for (const step of steps) await step(p);
    const el = p.page.locator(selector);
    await until(p, async () => (await el.count()) === 1 && (await el.textContent()) !== '', where);
    const seen = (await el.textContent()).replace(/\u00a0/g, ' ');
    if (seen !== want) found.push(`${where}: "${seen}"`);
    assert.deepEqual(p.errors, [], where);
    await p.page.close();
  }
  assert.deepEqual(found, [], `${found.length} of ${FIGURES.length} figures follow the browser's language`);
});
