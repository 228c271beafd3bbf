// Lists of 10,000 items: the alerts inbox, the rejected clients, the removal errors and the
// usage models. Each shows its first rows at once, keeps only the rows near the view in
// the document, never blocks the page with a long task, keeps every item reachable by
// scrolling (a step at a time and by a jump to either end) and by keys, and replaces an
// older render without leaving any of its rows behind.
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
// The most rows a list may have in the document at once: a few views' worth (the
// page's window is 420 px tall), nowhere near the whole list.
const DRAWN = 200;
const range = (n) => Array.from({ length: n }, (_, i) => i);
const SERVER = 'https://console.example.test';

// A list's contents: the items `order` names (indexes; EXTRA is an item that sorts before
// every other), each in its version v. Version 0 is an empty list.
const EXTRA = N;
// `changed`: items shown in the next version (v + 1) while the rest stay in v.
const state = { v: 0, order: range(N), changed: null };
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
      if (r?.action === 'alerts.list') return { supported: true, server_url: SERVER, sensor_id: 'sensor-1', scope: 'a'.repeat(64), items: shown().map((i) => alertItem(i, state.changed?.has(i) ? state.v + 1 : state.v)) };
      return null;
    },
    reread: async (p) => {
      if (await p.page.locator('#alerts-inbox').evaluate((d) => d.open)) await p.page.locator('#alerts-refresh').evaluate((b) => b.click());
      else await p.advance(60_000, 10_000);
      await p.settle();
    },
    poll: (p) => p.advance(60_000, 10_000),
    show: async (p) => {
      if (!(await p.page.locator('#alerts-inbox').evaluate((d) => d.open))) await p.click('#alerts-button');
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
      if (!(await p.visible('#health-card'))) await p.click('#status-button');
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
  },
];

// The page's own queries: those of the test must not be what takes long on the page.
const rowTexts = (p, selector) => p.page.evaluate((s) => [...document.querySelectorAll(s)].map((row) => row.textContent), selector);

// Page helpers: the list's scrolling area (the nearest ancestor of its rows that scrolls),
// the top and bottom of what it shows, and the drawn rows with their place, the list's
// size as they tell it, their text and where they are.
const install = (p) => p.page.evaluate(() => {
  window.__scrollerOf = (selector) => {
    let el = document.querySelector(selector)?.closest('ul')?.parentElement ?? null;
    while (el && !(el.scrollHeight > el.clientHeight && /auto|scroll/.test(getComputedStyle(el).overflowY))) el = el.parentElement;
    return el ?? document.scrollingElement;
  };
  window.__viewOf = (scroller) => {
    if (scroller === document.scrollingElement) return { top: 0, bottom: window.innerHeight };
    const r = scroller.getBoundingClientRect();
    return { top: r.top + scroller.clientTop, bottom: r.top + scroller.clientTop + scroller.clientHeight };
  };
  window.__drawn = (selector) => [...document.querySelectorAll(selector)].map((r) => {
    const li = r.closest('li');
    const box = li.getBoundingClientRect();
    return { pos: Number(li.getAttribute('aria-posinset')), size: Number(li.getAttribute('aria-setsize')), text: r.textContent, top: box.top, bottom: box.bottom };
  });
});

// Scrolls the list from its top to its end as a user would, each step bringing the last
// row drawn under the view to the view's top. Returns each item's text by the place its
// row tells (null for a place never drawn), the places that showed two texts, and the
// most rows drawn at once.
const walk = (p, selector) => p.page.evaluate(async (selector) => {
  const scroller = window.__scrollerOf(selector);
  scroller.scrollTop = 0;
  await window.__settle(0);
  const seen = [];
  const twice = [];
  let most = 0;
  for (let step = 0; step < 5000; step++) {
    const rows = window.__drawn(selector);
    most = Math.max(most, rows.length);
    for (const r of rows) {
      if (seen[r.pos - 1] !== undefined && seen[r.pos - 1] !== r.text) twice.push(`${r.pos}: ${seen[r.pos - 1]}, ${r.text}`);
      seen[r.pos - 1] = r.text;
    }
    if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1) break;
    const view = window.__viewOf(scroller);
    // The run of rows that shows in the view (the focused row may be drawn apart from it).
    let k = rows.findIndex((r) => r.bottom > view.top);
    while (k + 1 < rows.length && rows[k + 1].pos === rows[k].pos + 1) k += 1;
    const by = k >= 0 ? rows[k].top - view.top : 0;
    scroller.scrollTop += by > 1 ? by : scroller.clientHeight;
    await window.__settle(0);
  }
  return { seen: Array.from({ length: seen.length }, (_, i) => seen[i] ?? null), twice, most };
}, selector);

// Scrolls until the row showing `text` (the item at place `pos`) is in the middle of the
// view: a jump to where it should be, then on from the rows drawn there.
const reach = (p, selector, text, pos) => p.page.evaluate(async ({ selector, text, pos }) => {
  const scroller = window.__scrollerOf(selector);
  for (let i = 0; i < 60; i++) {
    const row = [...document.querySelectorAll(selector)].find((r) => r.textContent === text);
    const view = window.__viewOf(scroller);
    if (row) {
      row.scrollIntoView({ block: 'center' });
      await window.__settle(0);
      return true;
    }
    const rows = window.__drawn(selector).filter((r) => r.bottom > view.top && r.top < view.bottom);
    if (rows.length === 0) scroller.scrollTop = scroller.scrollHeight * ((pos - 1) / (window.__drawn(selector)[0]?.size ?? 1));
    else {
      const a = rows[0];
      const b = rows.at(-1);
      const each = (b.bottom - a.top) / Math.max(1, b.pos - a.pos + 1);
      scroller.scrollTop += a.top + (pos - a.pos) * each - (view.top + view.bottom) / 2;
    }
    await window.__settle(0);
  }
  return false;
}, { selector, text, pos });

// Scrolls the list's scrolling area to its end.
async function toEnd(p, selector) {
  await p.page.evaluate((s) => {
    const scroller = window.__scrollerOf(s);
    scroller.scrollTop = scroller.scrollHeight;
  }, selector);
  await p.settle();
}

// How many of the list's rows are in the document.
const drawnCount = (p, selector) => p.page.evaluate((s) => document.querySelectorAll(s).length, selector);

test('lists of 10,000 items show their first rows at once, draw only the rows near the view and keep every item reachable', async (t) => {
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
    await install(p);

    state.v = 1;
    await list.reread(p);
    await list.show(p);
    const first = await rowTexts(p, list.rows);
    assert.ok(first.length >= FIRST, `${list.name}: ${first.length} rows at once`);
    assert.deepEqual(first.slice(0, FIRST), range(FIRST).map((i) => list.text(i, 1)), list.name);
    if (first.length > DRAWN) found.push(`${list.name}: ${first.length} rows drawn at first`);

    // A new version arrives while the view is down in the list: none of the old rows
    // stays, and the new one is complete and in order, without a duplicate.
    await p.page.evaluate((s) => {
      const scroller = window.__scrollerOf(s);
      scroller.scrollTop = scroller.scrollHeight / 3;
    }, list.rows);
    await p.settle();
    state.v = 2;
    await list.reread(p);
    await list.show(p);
    const old = new Set(range(N).map((i) => list.text(i, 1)));
    assert.deepEqual((await rowTexts(p, list.rows)).filter((x) => old.has(x)), [], list.name);
    const walked = await walk(p, list.rows);
    const expected = range(N).map((i) => list.text(i, 2));
    assert.deepEqual(walked.twice, [], list.name);
    assert.deepEqual(walked.seen, expected, list.name);
    t.diagnostic(`${list.name}: at most ${walked.most} rows drawn at once while scrolled from top to end`);
    if (walked.most > DRAWN) found.push(`${list.name}: ${walked.most} rows drawn at once`);

    // The same list read again changes nothing.
    const still = await rowTexts(p, list.rows);
    await list.reread(p);
    assert.deepEqual(await rowTexts(p, list.rows), still, list.name);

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

// Items whose identities read like a repeat's (a text, a NUL and a number) beside repeats
// of that text: each of them has a row of its own in every order, version after version.
test('every item of a list is drawn once, whatever its identity reads like and in every order', async () => {
  const orders = (values) => (values.length <= 1 ? [values] : [...new Set(values)].flatMap((v) => {
    const i = values.indexOf(v);
    return orders([...values.slice(0, i), ...values.slice(i + 1)]).map((rest) => [v, ...rest]);
  }));
  let errors = [];
  const program = (command, args) => (args?.request?.action === 'status'
    ? connectedSnapshot({ desktop_removal: { state: 'stopping', errors, retained_data: '/tmp/k', data_deletion_started: false, data_deleted: false } })
    : null);
  const p = await openPage(browser, server, { reply: program });
  const found = [];
  for (const set of [['x\u00001', 'x', 'x'], ['x', 'x', 'x\u00001', 'x\u00001', 'x\u00001\u00001']]) {
    for (const order of orders(set)) {
      errors = order;
      await p.advance(15_000, 5_000);
      const drawn = await rowTexts(p, '#removal-errors .removal-error-line');
      if (JSON.stringify(drawn) !== JSON.stringify(order)) found.push(`${JSON.stringify(order)}: ${JSON.stringify(drawn)}`);
    }
  }
  assert.deepEqual(found, []);
  assert.deepEqual(p.errors, []);
  await p.page.close();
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

// The drawn rows whose place or list size is not that of their item in `texts` (the whole
// list in order).
const misplaced = async (p, selector, texts) => {
  const place = new Map(texts.map((x, i) => [x, i + 1]));
  const rows = await p.page.evaluate((s) => window.__drawn(s), selector);
  return rows.filter((r) => r.pos !== place.get(r.text) || r.size !== texts.length).map((r) => `${r.text}: ${r.pos} of ${r.size}`).slice(0, 3);
};

test('a long list that gains or loses an item above the view draws nothing for it and keeps the view and the focus on their item', async () => {
  const found = [];
  // The user rests in the middle of the list, or at its end (the list scrolled to its end).
  const places = [{ where: 'in the middle', at: 5000 }, { where: 'at the end', at: N - 1 }];
  for (const list of LISTS) {
    for (const { where, at } of places) {
      Object.assign(state, { v: 1, order: range(N) });
      const p = await openPage(browser, server, { reply: list.program });
      await list.reread(p);
      await list.show(p);
      await install(p);
      const here = list.text(at, 1);
      if (at === N - 1) await toEnd(p, list.rows);
      assert.ok(await reach(p, list.rows, here, at + 1), `${list.name}: ${here} reached`);
      if (at === N - 1) await toEnd(p, list.rows);
      // The focus on the item's row where rows take the focus.
      await p.page.evaluate(({ selector, text, focusable }) => {
        const row = [...document.querySelectorAll(selector)].find((r) => r.textContent === text);
        if (focusable) row.closest(focusable).focus({ preventScroll: true });
      }, { selector: list.rows, text: here, focusable: list.focusable ?? null });
      await p.settle();
      const before = await rowAt(p, list.rows, here);
      assert.equal(before.posinset, String(at + 1), list.name);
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

      // One item arrives at the top, then one above the view goes: neither is drawn.
      const cases = [
        { change: 'one item added at the top', order: [EXTRA, ...range(N)], place: at + 2 },
        { change: 'one item above the view removed', order: [EXTRA, 0, ...range(N).slice(2)], place: at + 1 },
      ];
      for (const c of cases) {
        const what = `${list.name} ${where}, ${c.change}`;
        state.order = c.order;
        await p.page.evaluate(() => { window.__rowsAdded = 0; });
        await (list.poll ?? list.reread)(p);
        const after = await rowAt(p, list.rows, here);
        const added = await p.page.evaluate(() => window.__rowsAdded);
        assert.equal(after?.posinset, String(c.place), what);
        assert.equal(after?.setsize, String(c.order.length), what);
        assert.deepEqual(await misplaced(p, list.rows, c.order.map((i) => list.text(i, 1))), [], what);
        // Counted, not asserted at once: every list is tried before the test fails.
        if (added !== 0) found.push(`${what}: ${added} rows drawn`);
        if (after?.top !== before.top) found.push(`${what}: the item moved from ${before.top} px to ${after?.top} px`);
        if (after?.focused !== before.focused) found.push(`${what}: the focus left the item's row`);
      }
      // Up at the top, the list is the last version.
      await p.page.evaluate((s) => { window.__scrollerOf(s).scrollTop = 0; }, list.rows);
      await p.settle();
      assert.deepEqual((await rowTexts(p, list.rows)).slice(0, 3), [EXTRA, 0, 2].map((i) => list.text(i, 1)), list.name);
      assert.deepEqual(p.errors, [], list.name);
      await p.page.close();
    }
  }
  assert.deepEqual(found, []);
});

// A refresh that brings an alert at the top and changes the rows around the view (the
// rows in view built anew, the focused one among them or not) leaves the focused row
// where it was, to the pixel.
test('a refresh that adds an alert at the top and changes the rows around the view keeps the focused row where it was', async () => {
  const list = LISTS[0];
  const found = [];
  for (const [what, at, changed] of [
    ['the focused row and 20 around it changed', 5000, range(21).map((k) => 4990 + k)],
    ['20 rows around the focused one changed', 5000, range(21).map((k) => 4990 + k).filter((i) => i !== 5000)],
    ['the 21 rows above the focused one changed', 5000, range(21).map((k) => 4979 + k)],
  ]) {
    Object.assign(state, { v: 1, order: range(N), changed: null });
    const p = await openPage(browser, server, { reply: list.program });
    await list.reread(p);
    await list.show(p);
    await install(p);
    assert.ok(await reach(p, list.rows, list.text(at, 1), at + 1), what);
    const focusedRow = () => p.page.evaluate(() => {
      const row = document.activeElement?.closest?.('.alerts-row');
      return row ? { title: row.querySelector('.alerts-row-title').textContent, top: Math.round(row.getBoundingClientRect().top) } : null;
    });
    await p.page.evaluate((text) => {
      const row = [...document.querySelectorAll('#alerts-rows .alerts-row-title')].find((r) => r.textContent === text);
      row.closest('.alerts-row').focus({ preventScroll: true });
    }, list.text(at, 1));
    await p.settle();
    const before = await focusedRow();
    Object.assign(state, { order: [EXTRA, ...range(N)], changed: new Set(changed) });
    await list.reread(p);
    await p.settle();
    const after = await focusedRow();
    const title = list.text(at, changed.includes(at) ? 2 : 1);
    if (after?.title !== title || after.top !== before.top) found.push(`${what}: ${JSON.stringify({ before, after })}`);
    assert.deepEqual(p.errors, [], what);
    await p.page.close();
  }
  state.changed = null;
  assert.deepEqual(found, []);
});

test('in the alerts inbox the focused row stays drawn however far the view goes, Tab and Shift+Tab go from row to row, and the buttons stay in view', async () => {
  const list = LISTS[0];
  Object.assign(state, { v: 1, order: range(N) });
  const p = await openPage(browser, server, { reply: list.program });
  await list.reread(p);
  await list.show(p);
  await install(p);
  const focused = () => p.page.evaluate(() => {
    const a = document.activeElement;
    return a?.closest('#alerts-rows > li')?.querySelector('.alerts-row-title').textContent ?? (a?.id || a?.localName || null);
  });
  // Whether the row of `text` shows (if only in part) inside the inbox's scrolling area.
  const shows = (text) => p.page.evaluate(({ selector, text }) => {
    const row = [...document.querySelectorAll(selector)].find((r) => r.textContent === text);
    if (!row) return false;
    const view = window.__viewOf(window.__scrollerOf(selector));
    const box = row.getBoundingClientRect();
    return box.bottom > view.top && box.top < view.bottom;
  }, { selector: list.rows, text });

  // "Refresh" and "Close" show beside the rows, not below them: each is the element at
  // its own middle, inside the window.
  const buttons = () => p.page.evaluate(() => ['alerts-refresh', 'alerts-inbox-done'].filter((id) => {
    const b = document.getElementById(id).getBoundingClientRect();
    const x = (b.left + b.right) / 2;
    const y = (b.top + b.bottom) / 2;
    return !(b.height > 0 && y < window.innerHeight && document.elementFromPoint(x, y)?.closest(`#${id}`));
  }));
  assert.deepEqual(await buttons(), [], 'the buttons, at the top of the list');

  await p.page.locator('#alerts-rows .alerts-row').nth(3).focus();
  assert.equal(await focused(), list.text(3, 1));
  // End and Home scroll the inbox (real keys, with the focus on a row): the view goes to
  // the last or the first alert, the focus stays on its row.
  for (const [key, at] of [['End', N - 1], ['Home', 0], ['End', N - 1]]) {
    await p.page.keyboard.press(key);
    await until(p, () => shows(list.text(at, 1)), `${key}: ${list.text(at, 1)} in view`);
    // The key's scroll may glide: on once the view has come to rest.
    let last = null;
    await until(p, async () => {
      const now = await p.page.evaluate((s) => window.__scrollerOf(s).scrollTop, list.rows);
      const rest = now === last;
      last = now;
      return rest;
    }, `${key}: the view at rest`);
    assert.equal(await focused(), list.text(3, 1), key);
    assert.ok(await drawnCount(p, list.rows) <= DRAWN, key);
    assert.deepEqual(await buttons(), [], `the buttons, after ${key}`);
  }
  // Far from the view, Tab goes on to the next alert's row and Shift+Tab back, each shown.
  await p.page.keyboard.press('Tab');
  await p.settle();
  assert.equal(await focused(), list.text(4, 1));
  assert.ok(await shows(list.text(4, 1)));
  await p.page.keyboard.press('Shift+Tab');
  await p.settle();
  assert.equal(await focused(), list.text(3, 1));
  // Tab walks on past the rows drawn at first, one alert at a time.
  const walkedTo = [];
  for (let k = 4; k < 104; k++) {
    await p.page.keyboard.press('Tab');
    await p.settle();
    walkedTo.push(await focused());
  }
  assert.deepEqual(walkedTo, range(100).map((i) => list.text(i + 4, 1)));
  assert.ok(await shows(list.text(103, 1)));
  assert.ok(await drawnCount(p, list.rows) <= DRAWN);
  assert.deepEqual(p.errors, [], list.name);
  await p.page.close();
});

// The list's scrolling area at rest after a key: its scroll position the same over two
// settled turns (a key's scroll may glide).
const atRest = async (p, selector, what) => {
  let last = null;
  await until(p, async () => {
    await p.settle();
    const now = await p.page.evaluate((s) => window.__scrollerOf(s).scrollTop, selector);
    const rest = now === last;
    last = now;
    return rest;
  }, what);
};

// The places of the rows that show in the list's scrolling area (if only in part), and
// how far the area is from its end.
const inView = (p, selector) => p.page.evaluate((s) => {
  const scroller = window.__scrollerOf(s);
  const view = window.__viewOf(scroller);
  const places = window.__drawn(s).filter((r) => r.bottom > view.top + 1 && r.top < view.bottom - 1).map((r) => r.pos);
  return { first: Math.min(...places), last: Math.max(...places), top: scroller.scrollTop, drawn: window.__drawn(s)[0]?.pos,
    left: Math.round(scroller.scrollHeight - scroller.clientHeight - scroller.scrollTop) };
}, selector);

test('one End shows the last item of every long list and Home the first, with the focus on the body or on a control', async (t) => {
  const found = [];
  for (const list of LISTS) {
    // In the alerts inbox (a modal dialog) the focus never rests on the body: on a row.
    for (const focus of list.focusable ? ['row'] : ['body', 'control']) {
      Object.assign(state, { v: 1, order: range(N) });
      const p = await openPage(browser, server, { reply: list.program });
      await list.reread(p);
      await list.show(p);
      await install(p);
      await p.page.evaluate(({ selector, focus, focusable }) => {
        if (focus === 'body') document.activeElement?.blur();
        // A control that does not use End itself, in the list's scrolling area.
        else if (focus === 'control') window.__scrollerOf(selector).querySelector('button:not([role="tab"])').focus();
        else document.querySelector(selector).closest(focusable).focus();
      }, { selector: list.rows, focus, focusable: list.focusable ?? null });
      await p.settle();
      const what = `${list.name}, the focus on the ${focus}`;
      for (const [key, place] of [['End', N], ['Home', 1], ['End', N]]) {
        await p.page.keyboard.press(key);
        await atRest(p, list.rows, `${what}: ${key}`);
        const seen = await inView(p, list.rows);
        t.diagnostic(`${what}: after ${key} items ${seen.first}–${seen.last} in view, ${seen.left} px from the end`);
        if (key === 'End' && (seen.last !== place || seen.left > 1)) found.push(`${what}: ${key} shows items ${seen.first}–${seen.last}, ${seen.left} px short of the end`);
        // The list may start below the view's top: its first row drawn, the view at the top.
        if (key === 'Home' && (seen.top !== 0 || seen.drawn !== place)) found.push(`${what}: ${key} leaves the view ${seen.top} px down, item ${seen.drawn} drawn first`);
      }
      assert.deepEqual(p.errors, [], what);
      await p.page.close();
    }
  }
  assert.deepEqual(found, []);
});

test('with the focus on the body the keys scroll the page; a control keeps the keys it uses', async () => {
  const list = LISTS.find((l) => l.name === 'usage models');
  Object.assign(state, { v: 1, order: range(N) });
  const p = await openPage(browser, server, { reply: list.program });
  await list.reread(p);
  await list.show(p);
  await install(p);
  const where = () => p.page.evaluate(() => {
    const app = document.getElementById('app');
    return { top: app.scrollTop, page: app.clientHeight, end: app.scrollHeight - app.clientHeight };
  });
  await p.page.evaluate(() => document.activeElement?.blur());
  const start = await where();
  // Each key, from where the one before left the page: [key, the move it makes].
  const KEYS = [
    ['PageDown', (a) => a.top + Math.max(a.page * 0.875, a.page - 40)],
    ['ArrowDown', (a) => a.top + 40],
    ['Space', (a) => a.top + Math.max(a.page * 0.875, a.page - 40)],
    ['Shift+Space', (a) => a.top - Math.max(a.page * 0.875, a.page - 40)],
    ['ArrowUp', (a) => a.top - 40],
    ['End', (a) => a.end],
    ['Home', () => 0],
  ];
  let before = start;
  for (const [key, expected] of KEYS) {
    await p.page.keyboard.press(key);
    await atRest(p, list.rows, key);
    const now = await where();
    assert.ok(Math.abs(now.top - Math.min(expected(before), now.end)) <= 1, `${key}: from ${before.top} px to ${now.top} px, not ${expected(before)} px`);
    assert.ok(await p.page.evaluate(() => document.activeElement === document.body), key);
    before = now;
  }
  // Space presses a button, Home and End go along the tabs, the arrows move the caret:
  // the page stays where it is.
  await p.page.evaluate(() => { document.getElementById('app').scrollTop = 300; });
  await p.settle();
  const CONTROLS = [
    ['#panel-usage .segmented button[aria-pressed="false"]', 'Space', () => document.querySelector('#panel-usage .segmented button[data-days="1"]').getAttribute('aria-pressed') === 'true'],
    ['[role="tab"][aria-selected="true"]', 'End', () => document.querySelector('[role="tab"][aria-selected="true"]') !== document.querySelector('[role="tab"]')],
  ];
  for (const [selector, key, used] of CONTROLS) {
    await p.page.locator(selector).first().focus();
    const top = (await where()).top;
    await p.page.keyboard.press(key);
    await p.settle();
    assert.equal(await p.page.evaluate(used), true, `${selector}: ${key} is its own`);
    assert.equal((await where()).top, top, `${selector}: ${key} scrolled the page`);
    await p.click(p.page.locator('[role="tab"]').first());
    await p.settle();
  }
  assert.deepEqual(p.errors, []);
  await p.page.close();
});
