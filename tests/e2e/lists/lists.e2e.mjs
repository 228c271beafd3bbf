// The alerts inbox with 10,000 alerts in the real window: the user has scrolled down to
// "Alert 5000" and its row has the focus when a refresh brings one new alert at the top.
// The new alert's row is the only row drawn, "Alert 5000" stays where it was in the view
// and keeps the focus, and a real Tab then moves on from it to the next alert's row.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { LISTS, QUIET, openWindow } from './window.mjs';

const list = LISTS.alerts;
const AT = 5000;
let w;
before(async () => { w = await openWindow(process.env.KESTRUNE_BUILD_DIR, process.env.KESTRUNE_SOURCE_DIR, list); });
after(() => w?.close());

const find = (i) => `[...document.querySelectorAll('${list.rows}')].find((r) => r.textContent === ${JSON.stringify(list.text(i))})`;

test('one new alert above the view keeps the view and the focus on the alert the user is at', async () => {
  await w.until("return !document.getElementById('alerts-button').hidden", 'the alerts button');
  w.activate();
  await w.page(`${list.open} return true;`);
  await w.until(`return document.querySelectorAll('${list.rows}').length >= 20`, 'the first rows');
  // Down the list until the row of "Alert 5000" is drawn, as the user's scrolling draws
  // it: one probe call a step.
  let drawn = 0;
  while (drawn <= AT + 20) {
    const n = await w.page(`const rows = () => document.querySelectorAll('${list.rows}');
      const n = rows().length;
      const scroller = document.querySelector('#alerts-inbox .alerts-layout');
      scroller.scrollTop = scroller.scrollHeight;
      // The next rows, or 60 frames without them.
      await new Promise((resolve) => {
        let frames = 0;
        const observer = new MutationObserver(() => { frames = 60; });
        observer.observe(document.getElementById('alerts-rows'), { childList: true });
        const frame = () => {
          if (++frames >= 60) { observer.disconnect(); resolve(); } else requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      });
      return rows().length;`);
    assert.ok(n > drawn, `no rows drawn beyond ${drawn}`);
    drawn = n;
  }
  await w.page(`
    const row = ${find(AT)};
    row.scrollIntoView({ block: 'center' });
    row.closest('${list.focusable}').focus({ preventScroll: true });
    ${QUIET}
    window.__rowsAdded = 0;
    new MutationObserver((records) => {
      for (const r of records) for (const node of r.addedNodes) if (node.nodeType === 1) window.__rowsAdded += node.querySelectorAll('${list.rows}').length;
    }).observe(document.getElementById('alerts-rows'), { childList: true });
    return true;`);
  const where = `const row = ${find(AT)}; return row ? { top: Math.round(row.getBoundingClientRect().top),
    focused: row.closest('li').contains(document.activeElement), place: row.closest('li').getAttribute('aria-posinset'),
    size: row.closest('li').getAttribute('aria-setsize') } : null;`;
  const before = await w.page(where);
  assert.deepEqual({ focused: before.focused, place: before.place, size: before.size }, { focused: true, place: String(AT + 1), size: '10000' });

  w.extra(true);
  // The inbox's refresh, as its poll would run it: the focus stays where the user left it.
  await w.page(`${list.reread} return true;`);
  await w.until(`return document.querySelector('${list.rows}')?.textContent === ${JSON.stringify(list.text(-1))}`, 'the new alert');
  await w.page(`${QUIET} return true;`);
  const now = await w.page(where);
  assert.deepEqual(now, { ...before, place: String(AT + 2), size: '10001' });
  assert.equal(await w.page('return window.__rowsAdded;'), 1);

  // A real Tab moves on from the row to the next alert's.
  w.key('Tab');
  await w.until(`return document.activeElement?.closest('li') === ${find(AT + 1)}?.closest('li')`, 'the focus on the next alert');
});
