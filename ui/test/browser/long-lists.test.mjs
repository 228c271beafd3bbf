// Lists of 10,000 items: the alerts inbox, the rejected clients, the removal errors and the
// usage models. Each shows its first rows at once, never blocks the page with a long task,
// keeps every item reachable by scrolling, and replaces an older render without leaving
// any of its rows behind.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { START, connectedSnapshot, launchBrowser, openPage, startServer, until } from './harness.mjs';
import { iso, usageReply } from './fixtures.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const N = 10_000;
// What keeps the page responsive is that no task draws more than a few hundred rows (a
// step, or the rows a new version changes in place): each task's rows are counted. The
// page's long tasks are observed and printed, not held to a bound: a task's wall time
// follows the machine (on a quiet one none passes 200 ms; on a starved one the same
// tasks took over a second), so a bound on it would fail on a busy machine, not on a
// list that is drawn whole.
const ROWS_PER_TASK = 600;
// The rows that must be there as soon as the list is rendered.
const FIRST = 20;
const range = (n) => Array.from({ length: n }, (_, i) => i);
const SERVER = 'https://console.example.test';

// A list's contents: the items `order` names (indexes; EXTRA is an item that sorts before
// every other), each in its version v. Version 0 is an empty list.
const EXTRA = N;
const state = { v: 0, order: range(N) };
const shown = () => (state.v === 0 ? [] : state.order);
const alertItem = (i, v) => ({
  id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`, title: `Alert ${i} v${v}`, message: 'Upgrade.', sender_name: 'Security team',
  created_at: iso(START - 600_000), expires_at: iso(START + 86_400_000 * 30), received_at: iso(START - 500_000), acknowledged_at: null,
});
const clientsSnapshot = () => connectedSnapshot({
  telemetry: {
    ...connectedSnapshot().telemetry, authentication_failed: true, authentication_failures: N,
    authentication_clients: shown().map((i) => ({ process_name: `worker-${i}-v${state.v}`, pid: i + 1 })),
  },
});
const removalSnapshot = () => connectedSnapshot({
  desktop_removal: { state: 'stopping', errors: shown().map((i) => `Error ${i} v${state.v}`), retained_data: '/tmp/k', data_deletion_started: false, data_deleted: false },
});
// Models are shown by cost, the highest first.
const modelsReply = (days) => {
  const r = usageReply(days);
  if (state.v > 0) r.by_model = shown().map((i) => ({ name: `model-${i}-v${state.v}`, calls: 1, priced_calls: 1, tokens: 10, cost_usd: i === EXTRA ? 2 * N : N - i }));
  return r;
};

// Each list: its program (the sensor's answers for the list in `state`), how the page
// reads it again, how it is shown, its rows and their texts. The alerts inbox is read
// again by its poll when the test must not move the focus (`poll`).
const LISTS = [
  {
    name: 'alerts inbox',
    program: (command, args) => {
      const r = args?.request;
      if (r?.action === 'status') return connectedSnapshot();
      if (r?.action === 'alerts.list') return { supported: true, server_url: SERVER, sensor_id: 'sensor-1', scope: 'a'.repeat(64), items: shown().map((i) => alertItem(i, state.v)) };
      return null;
    },
    reread: async (p) => {
      // "Refresh" sits below the rows in the inbox's scrolling area: scrolling to it would
      // draw the next rows and move it on, so it is pressed where it is.
      if (await p.page.locator('#alerts-inbox').evaluate((d) => d.open)) await p.page.locator('#alerts-refresh').evaluate((b) => b.click());
      else await p.advance(60_000, 10_000);
      await p.settle();
    },
    poll: (p) => p.advance(60_000, 10_000),
    show: async (p) => {
      if (!(await p.page.locator('#alerts-inbox').evaluate((d) => d.open))) await p.page.click('#alerts-button');
      await p.settle();
    },
    rows: '#alerts-rows .alerts-row-title',
    text: (i, v) => `Alert ${i} v${v}`,
    focusable: '.alerts-row',
  },
  {
    name: 'rejected clients',
    program: (command, args) => (args?.request?.action === 'status' ? clientsSnapshot() : null),
    reread: (p) => p.advance(15_000, 5_000),
    show: async (p) => {
      if (!(await p.visible('#health-card'))) await p.page.click('#status-button');
      await p.settle();
    },
    rows: '#rejected-clients .client-name',
    text: (i, v) => `worker-${i}-v${v} · PID ${i + 1}`,
  },
  {
    name: 'removal errors',
    program: (command, args) => (args?.request?.action === 'status' ? removalSnapshot() : null),
    reread: (p) => p.advance(15_000, 5_000),
    show: (p) => p.settle(),
    rows: '#removal-errors .removal-error-line',
    text: (i, v) => `Error ${i} v${v}`,
  },
  {
    name: 'usage models',
    program: (command, args) => {
      const r = args?.request;
      if (r?.action === 'status') return connectedSnapshot();
      if (r?.action === 'usage.summary') return modelsReply(r.days);
      return null;
    },
    reread: (p) => p.advance(10_000, 2_500),
    show: (p) => p.settle(),
    rows: '#usage-models .cost-row-name',
    text: (i, v) => `model-${i}-v${v}`,
    // 10,000 rows drawn at once make a page of some 750,000 px.
    tallest: 50_000,
  },
];

// The page's own queries: those of the test must not be what takes long on the page.
const rowTexts = (p, selector) => p.page.evaluate((s) => [...document.querySelectorAll(s)].map((row) => row.textContent), selector);

// Scrolls the list's own scrolling area (the nearest one that scrolls) to the end of
// what it shows, `times` times or until it holds n rows.
async function scrollDown(p, selector, { times = Infinity, n = N } = {}) {
  let count = 0;
  for (let i = 0; i < Math.min(times, 1000); i++) {
    count = await p.page.evaluate((s) => {
      const rows = document.querySelectorAll(s);
      if (rows.length === 0) return 0;
      let el = rows[rows.length - 1].parentElement;
      while (el && !(el.scrollHeight > el.clientHeight && /auto|scroll/.test(getComputedStyle(el).overflowY))) el = el.parentElement;
      (el ?? document.scrollingElement).scrollTop = (el ?? document.scrollingElement).scrollHeight;
      return rows.length;
    }, selector);
    if (count >= n) return count;
    await p.settle();
  }
  return p.page.evaluate((s) => document.querySelectorAll(s).length, selector);
}

test('lists of 10,000 items show their first rows at once, keep every item and draw a step at a time', async (t) => {
  const found = [];
  for (const list of LISTS) {
    Object.assign(state, { v: 0, order: range(N) });
    const p = await openPage(browser, server, { reply: list.program });
    await p.page.evaluate(() => {
      window.__longTasks = [];
      new PerformanceObserver((entries) => {
        for (const e of entries.getEntries()) window.__longTasks.push(Math.round(e.duration));
      }).observe({ type: 'longtask' });
    });
    // Mutation records reach their observer at the end of the task that made them: one
    // callback counts the rows one task drew.
    await p.page.evaluate((selector) => {
      window.__rowsPerTask = 0;
      new MutationObserver((records) => {
        let rows = 0;
        for (const r of records) {
          for (const node of r.addedNodes) {
            if (node.nodeType !== Node.ELEMENT_NODE) continue;
            rows += (node.matches(selector) ? 1 : 0) + node.querySelectorAll(selector).length;
          }
        }
        window.__rowsPerTask = Math.max(window.__rowsPerTask, rows);
      }).observe(document.body, { childList: true, subtree: true });
    }, list.rows);

    state.v = 1;
    await list.reread(p);
    await list.show(p);
    const first = await rowTexts(p, list.rows);
    assert.ok(first.length >= FIRST, `${list.name}: ${first.length} rows at once`);
    assert.deepEqual(first.slice(0, FIRST), range(FIRST).map((i) => list.text(i, 1)), list.name);
    if (list.tallest) {
      const height = await p.page.evaluate(() => document.getElementById('app').scrollHeight);
      t.diagnostic(`${list.name}: the page is ${height} px tall`);
      if (height >= list.tallest) found.push(`${list.name}: a page of ${height} px`);
    }

    // A new version arrives while only part of the list is drawn: none of the old rows
    // stays, and the new one is complete and in order, without a duplicate.
    await scrollDown(p, list.rows, { times: 3 });
    state.v = 2;
    await list.reread(p);
    await list.show(p);
    const again = await rowTexts(p, list.rows);
    assert.deepEqual(again.slice(0, FIRST), range(FIRST).map((i) => list.text(i, 2)), list.name);
    assert.equal(await scrollDown(p, list.rows), N, list.name);
    const expected = range(N).map((i) => list.text(i, 2));
    assert.deepEqual(await rowTexts(p, list.rows), expected, list.name);

    // The same list read again changes nothing.
    await list.reread(p);
    assert.deepEqual(await rowTexts(p, list.rows), expected, list.name);

    const long = await p.page.evaluate(() => window.__longTasks);
    const worst = Math.max(0, ...long);
    const rows = await p.page.evaluate(() => window.__rowsPerTask);
    t.diagnostic(`${list.name}: ${long.length} tasks over 50 ms, the longest ${worst} ms; at most ${rows} rows drawn in one task`);
    if (rows > ROWS_PER_TASK) found.push(`${list.name}: ${rows} rows drawn in one task`);
    assert.deepEqual(p.errors, [], list.name);
    await p.page.close();
  }
  assert.deepEqual(found, []);
});

// Where the row showing `text` is: its distance from the top of the window, its place and
// the list's size as the row tells them, and whether the focus is in it.
const rowAt = (p, selector, text) => p.page.evaluate(({ selector, text }) => {
  const row = [...document.querySelectorAll(selector)].find((r) => r.textContent === text);
  if (!row) return null;
  const item = row.closest('li');
  return {
    top: Math.round(row.getBoundingClientRect().top), posinset: item.getAttribute('aria-posinset'),
    setsize: item.getAttribute('aria-setsize'), focused: item.contains(document.activeElement),
  };
}, { selector, text });

// Every drawn row tells its place in the whole list and the list's full size.
const misplaced = (p, selector, size) => p.page.evaluate(({ selector, size }) => {
  const items = [...document.querySelectorAll(selector)].map((r) => r.closest('li'));
  return items.map((li, i) => [li.getAttribute('aria-posinset'), li.getAttribute('aria-setsize')])
    .map(([pos, n], i) => (pos === String(i + 1) && n === String(size) ? null : `row ${i + 1}: ${pos} of ${n}`)).filter(Boolean).slice(0, 3);
}, { selector, size });

test('a long list that gains or loses an item above the view redraws only that item and keeps the view and the focus on their item', async () => {
  const AT = 5000;
  const found = [];
  for (const list of LISTS) {
    Object.assign(state, { v: 1, order: range(N) });
    const p = await openPage(browser, server, { reply: list.program });
    await list.reread(p);
    await list.show(p);
    assert.ok(await scrollDown(p, list.rows, { n: AT + 60 }) > AT, list.name);
    const here = list.text(AT, 1);
    // The user rests on the item, with the focus on its row where rows take the focus.
    await p.page.evaluate(({ selector, text, focusable }) => {
      const row = [...document.querySelectorAll(selector)].find((r) => r.textContent === text);
      row.scrollIntoView({ block: 'center' });
      if (focusable) row.closest(focusable).focus({ preventScroll: true });
    }, { selector: list.rows, text: here, focusable: list.focusable ?? null });
    await p.settle();
    const before = await rowAt(p, list.rows, here);
    assert.equal(before.posinset, String(AT + 1), list.name);
    assert.equal(before.setsize, String(N), list.name);
    assert.equal(before.focused, Boolean(list.focusable), list.name);
    await p.page.evaluate((selector) => {
      window.__rowsAdded = 0;
      window.__rowsCounter?.disconnect();
      window.__rowsCounter = new MutationObserver((records) => {
        for (const r of records) {
          for (const node of r.addedNodes) {
            if (node.nodeType === Node.ELEMENT_NODE) window.__rowsAdded += (node.matches(selector) ? 1 : 0) + node.querySelectorAll(selector).length;
          }
        }
      });
      window.__rowsCounter.observe(document.body, { childList: true, subtree: true });
    }, list.rows);

    // One item arrives at the top, then one above the view goes.
    const cases = [
      { change: 'one item added at the top', order: [EXTRA, ...range(N)], first: [EXTRA, 0, 1], place: AT + 2, size: N + 1, added: 1 },
      { change: 'one item above the view removed', order: [EXTRA, 0, ...range(N).slice(2)], first: [EXTRA, 0, 2], place: AT + 1, size: N, added: 0 },
    ];
    for (const c of cases) {
      const what = `${list.name}, ${c.change}`;
      state.order = c.order;
      await p.page.evaluate(() => { window.__rowsAdded = 0; });
      await (list.poll ?? list.reread)(p);
      const after = await rowAt(p, list.rows, here);
      const added = await p.page.evaluate(() => window.__rowsAdded);
      const first = (await rowTexts(p, list.rows)).slice(0, 3);
      assert.deepEqual(first, c.first.map((i) => list.text(i, 1)), what);
      assert.equal(after?.posinset, String(c.place), what);
      assert.equal(after?.setsize, String(c.size), what);
      assert.deepEqual(await misplaced(p, list.rows, c.size), [], what);
      // Counted, not asserted at once: every list is tried before the test fails.
      if (added !== c.added) found.push(`${what}: ${added} rows drawn`);
      if (after?.top !== before.top) found.push(`${what}: the item moved from ${before.top} px to ${after?.top} px`);
      if (after?.focused !== before.focused) found.push(`${what}: the focus left the item's row`);
    }
    assert.deepEqual(p.errors, [], list.name);
    await p.page.close();
  }
  assert.deepEqual(found, []);
});
