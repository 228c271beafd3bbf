// Inside the window and in sight, in the 580-px window and at twice the text size (the
// window then shows 290 CSS px): every tooltip and the status popover lie inside the
// window with their text whole, a focused chart bar has a mark that stands out from the
// card, and every dialog opens at its top.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connectedSnapshot, launchBrowser, notEnrolledSnapshot, openPage, startServer, until } from './harness.mjs';
import { click, clickHidden, program, usageReply } from './fixtures.mjs';
import { contrast, focusedBarColours } from './focus-mark.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

// The 580-by-420-px window at text scales 1 and 2.
const SIZES = [{ scale: 1, width: 580, height: 420 }, { scale: 2, width: 290, height: 210 }];

// Every agent detected (each shows its mark with a tooltip), and calls without a known
// cost (the cost figure's tooltip).
const status = connectedSnapshot({
  telemetry: { ...connectedSnapshot().telemetry, codex_available: true, claude_available: true, workbuddy_available: true },
  hooks: { hermes: { available: true } },
});
const usage = (days) => {
  const r = usageReply(days);
  r.summary = { ...r.summary, priced_calls: r.summary.calls - 1 };
  return r;
};
const chart = (p) => until(p, () => p.page.locator('#usage-chart .bar').count().then((n) => n === 30), 'the chart');

// Where a floating box sticks out of the window or is cut, by the window or by a box
// around it: the middle of each of its edges and its middle must each be the box itself to the page's hit test
// (taken with the box made to answer it for the moment), and its text must not overflow.
const misplaced = (p, selector) => p.page.evaluate((selector) => {
  const box = document.querySelector(selector);
  const r = box.getBoundingClientRect();
  const out = [];
  if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) {
    out.push(`at ${Math.round(r.left)}–${Math.round(r.right)} × ${Math.round(r.top)}–${Math.round(r.bottom)} px in ${innerWidth} × ${innerHeight}`);
  }
  const was = box.style.pointerEvents;
  box.style.pointerEvents = 'auto';
  const [x0, y0] = [(r.left + r.right) / 2, (r.top + r.bottom) / 2];
  // The middle of each edge (the corners are rounded) and of the box.
  for (const [x, y] of [[r.left + 2, y0], [r.right - 2, y0], [x0, r.top + 2], [x0, r.bottom - 2], [x0, y0]]) {
    const hit = document.elementFromPoint(x, y);
    if (!box.contains(hit)) out.push(`cut at (${Math.round(x)}, ${Math.round(y)})`);
  }
  box.style.pointerEvents = was;
  if (box.scrollWidth > box.clientWidth + 1) out.push(`its text ${box.scrollWidth - box.clientWidth} px wider than the box`);
  return out.length === 0 ? [] : [`"${box.textContent.trim().slice(0, 40)}": ${out.join(', ')}`];
}, selector);

test('every tooltip and the status popover lie inside the window with their text whole, at both text sizes', async () => {
  const found = [];
  for (const size of SIZES) {
    const p = await openPage(browser, server, { reply: program(status, { 'usage.summary': usage(30) }) });
    await p.page.setViewportSize({ width: size.width, height: size.height });
    await p.page.emulateMedia({ reducedMotion: 'reduce' });
    await chart(p);
    await p.settle();
    const hosts = await p.page.locator('.tip-host:visible').count();
    assert.ok(hosts >= 7, `${hosts} tooltips shown`);
    for (let i = 0; i < hosts; i++) {
      const host = p.page.locator('.tip-host:visible').nth(i);
      await host.scrollIntoViewIfNeeded();
      await host.hover();
      await p.settle();
      await p.page.evaluate(() => { document.querySelector('.tip-host:hover > .tip')?.setAttribute('data-shown', ''); });
      if (await p.page.locator('.tip[data-shown]').count() === 0) continue;
      for (const f of await misplaced(p, '.tip[data-shown]')) found.push(`text scale ${size.scale}, tooltip ${f}`);
      await p.page.evaluate(() => document.querySelector('.tip[data-shown]').removeAttribute('data-shown'));
    }
    // The bar tooltip of the first and the last bar, and the status popover.
    for (const n of [0, 29]) {
      await p.page.locator('#usage-chart .bar').nth(n).focus();
      await p.settle();
      for (const f of await misplaced(p, '#usage-tooltip')) found.push(`text scale ${size.scale}, bar ${n + 1}'s tooltip ${f}`);
    }
    await p.page.mouse.move(0, 0);
    // A scroll of the page closes the popover: the page at its top first.
    await p.page.evaluate(() => { document.getElementById('app').scrollTop = 0; });
    await p.settle();
    await p.click('#status-button');
    await p.settle();
    for (const f of await misplaced(p, '#health-card')) found.push(`text scale ${size.scale}, the status popover ${f}`);
    assert.deepEqual(p.errors, []);
    await p.page.close();
  }
  assert.deepEqual(found, []);
});

test('a focused chart bar has a focus mark of at least 3:1 against the card, in the light and the dark scheme', async () => {
  const p = await openPage(browser, server, { reply: program(status, { 'usage.summary': usage(30) }) });
  await chart(p);
  for (const scheme of ['light', 'dark']) {
    await p.page.emulateMedia({ colorScheme: scheme });
    await p.page.locator('#usage-chart .bar').nth(12).focus();
    await p.settle();
    const colours = await p.page.evaluate(focusedBarColours);
    const ratio = contrast(colours.mark, colours.card);
    assert.ok(colours.outlined && colours.width >= 2, `${scheme}: the focused bar has no outline (${JSON.stringify(colours)})`);
    assert.ok(ratio >= 3, `${scheme}: the focus mark against the card: ${ratio.toFixed(2)}:1`);
  }
  assert.deepEqual(p.errors, []);
  await p.page.close();
});

const opened = (id) => async (p) => until(p, () => p.page.locator(`#${id}`).evaluate((d) => d.open), `the dialog ${id}`);
// [dialog, snapshot, how it opens]
const DIALOGS = [
  ['data-use-dialog', notEnrolledSnapshot(), [click('#data-use-open')]],
  ['api-key-dialog', notEnrolledSnapshot(), [clickHidden('api-key-open')]],
  ['alerts-inbox', status, [click('#alerts-button')]],
  ['alert-dialog', status, [click('#alerts-button'), click('#alerts-rows .alerts-row >> nth=0')]],
  ['po-dialog', status, [click('#tab-posture'), click('.po-stat >> nth=1'), click('.po-row:visible >> nth=0')]],
  ['settings-dialog', status, [click('#settings-button')]],
  ['proxy-dialog', status, [click('#settings-button'), click('#settings-proxy')]],
  ['update-dialog', status, [click('#check-updates-button')]],
  ['about-dialog', status, [click('#about-button')]],
  ['removal-dialog', status, [click('#uninstall-button')]],
  ['simulation-dialog', status, [click('#simulation-button')]],
];

test('every dialog opens at its top with the focus inside it, at both text sizes', async () => {
  const found = [];
  for (const size of SIZES) {
    for (const [id, snapshot, steps] of DIALOGS) {
      const p = await openPage(browser, server, { reply: program(snapshot) });
      await p.page.setViewportSize({ width: size.width, height: size.height });
      for (const step of steps) await step(p);
      await opened(id)(p);
      await p.settle();
      const seen = await p.page.evaluate((id) => {
        const d = document.getElementById(id);
        const scrolled = [d, ...d.querySelectorAll('*')].filter((el) => el.scrollTop > 0).map((el) => `${el.id || el.className || el.localName} ${el.scrollTop} px down`);
        return { scrolled, tall: d.scrollHeight > d.clientHeight, focus: d.contains(document.activeElement) };
      }, id);
      if (seen.scrolled.length > 0) found.push(`text scale ${size.scale}, ${id}${seen.tall ? ' (taller than the window)' : ''}: ${seen.scrolled.join(', ')}`);
      if (!seen.focus) found.push(`text scale ${size.scale}, ${id}: the focus is outside`);
      assert.deepEqual(p.errors, [], id);
      await p.page.close();
    }
  }
  assert.deepEqual(found, []);
});
