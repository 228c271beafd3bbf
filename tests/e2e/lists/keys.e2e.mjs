// Lists of 10,000 items in the real window, by real keys (xdotool): one End shows the last
// item of the rejected clients (in the status popover) and of the usage models (in the
// page), with the focus on a control and with the focus on the body, as when the window
// opens; and from the body PageDown, Down, Space, End and Home scroll the page.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { LISTS, N, QUIET, openWindow } from './window.mjs';

const windows = [];
after(() => { for (const w of windows) w.close(); });

// The demo opens its new alert once the page has listed the alerts: closed first.
async function open(list) {
  const w = await openWindow(process.env.KESTRUNE_BUILD_DIR, process.env.KESTRUNE_SOURCE_DIR, list);
  windows.push(w);
  await w.until("return document.getElementById('alert-dialog')?.open === true", 'the new alert');
  w.activate();
  await w.page("document.getElementById('alert-close').click(); return true;");
  await w.until("return document.querySelector('dialog[open]') === null", 'the alert to close');
  return w;
}

// Once the page is still: the places of the list's rows shown in its scrolling area, how
// far that area is from its end, and where the focus is.
const seen = (list) => `await document.fonts.ready; ${QUIET}
  const rows = [...document.querySelectorAll('${list.rows}')].map((r) => r.closest('li'));
  let s = rows[0].parentElement.parentElement;
  while (s && !(s.scrollHeight > s.clientHeight && /auto|scroll/.test(getComputedStyle(s).overflowY))) s = s.parentElement;
  s ??= document.scrollingElement;
  const v = s.getBoundingClientRect();
  const shown = rows.filter((r) => { const b = r.getBoundingClientRect(); return b.bottom > v.top + 1 && b.top < v.bottom - 1; })
    .map((r) => Number(r.getAttribute('aria-posinset')));
  return { top: s.scrollTop, left: Math.round(s.scrollHeight - s.clientHeight - s.scrollTop), last: shown.length > 0 ? Math.max(...shown) : null,
    focus: document.activeElement === document.body ? 'body' : document.activeElement.id };`;

// Presses the key and gives what shows once the page is still.
async function press(w, list, key) {
  w.key(key);
  return w.page(seen(list));
}

// [list, how it is shown and the control that then has the focus]
const CASES = [
  // The popover asks for the credits as it opens and shows them below the list when they
  // come: the keys are pressed once they are there, so that the end the view goes to stays.
  ['clients', async (w) => {
    await w.page("document.getElementById('status-button').click(); return true;");
    await w.until(`const m = document.getElementById('credits-message');
      return document.querySelectorAll('${LISTS.clients.rows}').length > 0 && document.activeElement?.id === 'health-close'
        && (m.hidden || m.textContent !== 'Loading credit usage…') && !document.getElementById('credits-refresh').disabled`, 'the rejected clients and the credits');
  }],
  ['models', async (w) => {
    await w.until(`return document.querySelectorAll('${LISTS.models.rows}').length > 0`, 'the usage models');
    await w.page("document.getElementById('settings-button').focus(); return true;");
  }],
];

for (const [name, show] of CASES) {
  test(`one End shows the last of ${N} ${LISTS[name].name}, with the focus on a control and on the body`, async (t) => {
    const list = LISTS[name];
    const w = await open(list);
    await show(w);
    const found = [];
    for (const focus of ['control', 'body']) {
      if (focus === 'body') await w.page('document.activeElement.blur(); return true;');
      const start = await w.page(seen(list));
      assert.equal(start.focus === 'body', focus === 'body', JSON.stringify(start));
      for (const key of ['End', 'Home']) {
        const now = await press(w, list, key);
        t.diagnostic(`${list.name}, the focus on the ${focus}: after ${key} item ${now.last} last in view, ${now.left} px from the end`);
        if (key === 'End' && (now.last !== N || now.left > 1)) found.push(`${focus}: End shows item ${now.last} last, ${now.left} px short of the end`);
        if (key === 'Home' && now.top !== 0) found.push(`${focus}: Home leaves the view ${now.top} px down`);
      }
    }
    // From the body, each key moves the view its way: [key, down].
    let before = await w.page(seen(list));
    for (const [key, down] of [['Page_Down', true], ['Down', true], ['space', true], ['End', true], ['Up', false], ['Page_Up', false], ['Home', false]]) {
      const now = await press(w, list, key);
      t.diagnostic(`${list.name}, the focus on the body: ${key} from ${before.top} px to ${now.top} px`);
      if (down ? now.top <= before.top : now.top >= before.top) found.push(`body: ${key} from ${before.top} px to ${now.top} px`);
      before = now;
    }
    assert.deepEqual(found, []);
  });
}
