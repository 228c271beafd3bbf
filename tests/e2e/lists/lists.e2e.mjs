// The alerts inbox with 10,000 alerts in the real window: the user has scrolled down to
// "Alert 5000" and its row has the focus when a refresh brings one new alert at the top.
// No row is drawn for the new alert (it lies far above the view), "Alert 5000" stays where
// it was in the view and keeps the focus, and a real Tab then moves on from it to the next
// alert's row.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { LISTS, QUIET, openWindow, reach } from './window.mjs';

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
  // Down the list to "Alert 5000" as a user's scrolling brings it (one probe call).
  const reached = await w.page(reach(list, AT));
  assert.ok(reached, `the row of ${list.text(AT)} was never drawn`);
  // Only the rows near the view are in the document, not all down to it.
  const drawn = await w.page(`return document.querySelectorAll('${list.rows}').length;`);
  assert.ok(drawn < 300, `${drawn} rows drawn at "${list.text(AT)}"`);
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
  // The new version is in when the alert's row tells its new place: the new alert's own
  // row lies far above the view and is not drawn.
  await w.until(`const row = ${find(AT)}; return row?.closest('li').getAttribute('aria-posinset') === '${AT + 2}';`, 'the new alert');
  await w.page(`${QUIET} return true;`);
  const now = await w.page(where);
  assert.deepEqual(now, { ...before, place: String(AT + 2), size: '10001' });
  assert.equal(await w.page('return window.__rowsAdded;'), 0);

  // A real Tab moves on from the row to the next alert's.
  w.key('Tab');
  await w.until(`return document.activeElement?.closest('li') === ${find(AT + 1)}?.closest('li')`, 'the focus on the next alert');
});
