// The page's own rendering of big replies, measured in the page (performance.now, then a
// forced layout and the next frame), against building the same number of plain <li>
// elements from the same data in the same page. Prints medians and their ratio. The
// shell's bridge is stood in for inside the page: each answer is a fresh copy of data put
// there beforehand (as the shell hands over a freshly parsed reply), so that both sides
// pay the same and neither pays for moving test data between processes.
import { connectedSnapshot, launchBrowser, startServer } from '../../ui/test/browser/harness.mjs';

const ROUNDS = 15;
const SENSOR = 'sensor-1';
const SERVER = 'https://console.example.test';
const SCOPE = 'a'.repeat(64);
const iso = (t) => new Date(t).toISOString();
const NOW = Date.now();

function postureItem(group, i) {
  return {
    id: `${group}-${i}`, name: `${group} item ${i}`, kind: 'package', source: 'npm', path: `/home/dana/src/${group}/${i}`, version: `1.${i % 50}.0`,
    publisher: `Publisher ${i % 97}`, scope: 'user', root_status: null, product: null, last_seen_at: iso(NOW - 600_000), attention: i % 7 === 0,
    approval_status: 'approved', assessment_status: 'complete', metadata: { description: 'x'.repeat(40) },
    findings: i % 7 === 0 ? [{ title: `Finding ${i}`, detail: 'Detail text of the finding.' }] : [], findings_truncated: false,
  };
}
function postureReply(perGroup) {
  const group = (key, n) => ({ items: Array.from({ length: n }, (_, i) => postureItem(key, i)), total: n, truncated: false });
  return {
    supported: true, schema_version: 1, sensor_id: SENSOR, server_url: SERVER, scope: SCOPE, collected_at: iso(NOW - 600_000), source: 'local',
    groups: { apps: group('apps', perGroup[0]), components: group('components', perGroup[1]), skills: group('skills', perGroup[2]) },
    coverage: { status: 'complete', sources: [{ source: 'npm', message: '', status: 'ok', collected_at: iso(NOW) }] },
  };
}

const APPS = ['codex', 'claude_code', 'cowork', 'gemini', 'cursor'];
function usageReply(days, models) {
  const n = days === 1 ? 25 : 30;
  const names = Array.from({ length: models }, (_, i) => `model-${i}`);
  const rows = names.map((m, i) => ({ application: APPS[i % APPS.length], model: m, calls: 3, priced_calls: 3, tokens: 9000, cost_usd: 0.01 * (i + 1) }));
  const series = Array.from({ length: n }, (_, i) => ({
    date: days === 1 ? iso(NOW - (n - 1 - i) * 3600_000) : iso(NOW - (n - 1 - i) * 86400_000).slice(0, 10),
    calls: 3 * models, priced_calls: 3 * models, tokens: 9000 * models, cost_usd: rows.reduce((s, r) => s + r.cost_usd, 0), breakdown: rows,
  }));
  const cost = series.reduce((s, e) => s + e.cost_usd, 0);
  return {
    days, granularity: days === 1 ? 'hour' : 'day', timezone: 'UTC', until: iso(NOW), series,
    summary: { calls: 90 * models, priced_calls: 90 * models, tokens: 270000 * models, cost_usd: cost, cached_input_tokens: 0, uncached_input_tokens: 0, output_tokens: 270000 * models },
    by_model: names.map((m, i) => ({ name: m, calls: 90, priced_calls: 90, tokens: 270000, cost_usd: 0.3 * (i + 1) })),
    by_reasoning_effort: ['low', 'medium', 'high', 'xhigh'].map((e, i) => ({ name: e, calls: 10, priced_calls: 10, tokens: 1, cost_usd: i + 1 })),
    breakdown: rows, pending_exports: 0, history_incomplete: false,
  };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The plain peer: asks the same bridge for the same reply, then builds `count` <li> with
// texts from it.
const PEER = async ({ action, count }) => {
  const t0 = performance.now();
  const data = await window.__KESTRUNE__.invoke('sensor_request', { request: { action } });
  const items = Object.values(data.groups ?? {}).flatMap((g) => g.items ?? []).concat(data.by_model ?? []);
  const ul = document.createElement('ul');
  for (let i = 0; i < count; i++) {
    const li = document.createElement('li');
    li.textContent = `${items[i % items.length]?.name ?? i}`;
    ul.append(li);
  }
  document.body.append(ul);
  void document.body.offsetHeight;
  await new Promise((r) => requestAnimationFrame(() => r()));
  const t = performance.now() - t0;
  ul.remove();
  return t;
};

// Posture: "Refresh" until the panel has rendered the reply (its button is enabled again).
const POSTURE = async () => {
  const button = document.getElementById('po-refresh');
  const t0 = performance.now();
  button.click();
  await new Promise((resolve) => {
    const done = () => !button.disabled;
    const mo = new MutationObserver(() => { if (done()) { mo.disconnect(); resolve(); } });
    mo.observe(button, { attributes: true });
  });
  void document.body.offsetHeight;
  await new Promise((r) => requestAnimationFrame(() => r()));
  return performance.now() - t0;
};

// Usage: switching to the other (cached) period renders it at once.
const USAGE = async (days) => {
  const t0 = performance.now();
  document.querySelector(`#panel-usage [data-days="${days}"]`).click();
  void document.body.offsetHeight;
  await new Promise((r) => requestAnimationFrame(() => r()));
  return performance.now() - t0;
};

async function compare(p, label, ours, peer, count) {
  const a = [];
  const b = [];
  for (let i = 0; i < ROUNDS; i++) {
    a.push(await ours(i));
    b.push(await p.page.evaluate(PEER, peer));
  }
  const ma = median(a);
  const mb = median(b);
  console.log(`${label}: page ${ma.toFixed(1)} ms, ${count} plain list items ${mb.toFixed(1)} ms, ratio ${(ma / mb).toFixed(2)}x (target at most 3x)`);
}

const server = await startServer();
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  await page.addInitScript(() => {
    window.__bench = { answers: {} };
    window.__KESTRUNE__ = Object.freeze({
      shell: true,
      invoke: async (command, args) => {
        const a = args?.request?.action;
        const key = a === 'usage.summary' ? `usage.${args.request.days}` : a;
        const v = window.__bench.answers[key];
        return v === undefined ? null : structuredClone(v);
      },
      transformCallback: () => 0,
    });
  });
  await page.goto(`${server.origin}/`);
  const answer = (key, value) => page.evaluate(([k, v]) => { window.__bench.answers[k] = v; }, [key, value]);
  await answer('usage.1', usageReply(1, 50));
  await answer('usage.30', usageReply(30, 50));
  await answer('bench.usage', usageReply(30, 50));
  const full = postureReply([200, 200, 200]);
  await answer('posture.summary', full);
  await answer('bench.posture', full);
  await answer('status', connectedSnapshot());
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.waitForFunction(() => document.querySelectorAll('#usage-chart .bar').length > 0
    && !document.querySelector('#panel-usage [data-days="1"]').disabled, null, { timeout: 60_000 });
  const p = { page };
  const usageCount = await page.evaluate(() => document.querySelectorAll('#usage-chart .bar, #usage-models li, #usage-efforts li, #usage-legend li').length);
  await compare(p, 'usage, 30 days with 50 models (period switch)', (i) => page.evaluate(USAGE, i % 2 ? 30 : 1), { action: 'bench.usage', count: usageCount }, usageCount);

  await page.click('#tab-posture');
  await page.waitForFunction(() => !document.getElementById('po-content').hidden);
  await compare(p, 'posture, 600 items (3 groups of 200, the most a reply may hold)', () => page.evaluate(POSTURE), { action: 'bench.posture', count: 600 }, 600);
  const big = postureReply([0, 5000, 0]);
  await answer('posture.summary', big);
  await answer('bench.posture', big);
  await compare(p, 'posture, 5,000 items (over the 200-per-group limit: checked and refused)', () => page.evaluate(POSTURE), { action: 'bench.posture', count: 5000 }, 5000);
  console.log(`posture message after the 5,000-item reply: ${await page.locator('#po-message').textContent()}`);
  await page.close();
} finally {
  await browser.close();
  await server.close();
}
