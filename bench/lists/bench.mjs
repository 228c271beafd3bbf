// Each long list at 10,000 items in the real window: the longest main-thread step (the
// longest gap between two animation frames) while the list opens, while End is pressed
// (a real key press, xdotool) and while the list is scrolled to its end, and, for the
// alerts inbox, while a refresh brings one new alert above the view. The peer: the same
// 10,000 texts as plain list items, built at once in a scrolling box of the same window,
// then End pressed in it. Prints the figures and the ratio of our longest step to the
// peer's. Where bench/lists/run could build its main-loop probe, it also prints the
// longest step of the window process's main loop in each phase (the time a reply or any
// other work of the window process held that loop).
import { FRAMES, LISTS, N, QUIET, RESET, now, openWindow, reach } from '../../tests/e2e/lists/window.mjs';

const BUILD = process.env.KESTRUNE_BUILD_DIR;
const SOURCE = process.env.KESTRUNE_SOURCE_DIR;
const only = process.argv.slice(2);

// Where the keyboard goes before End: a control inside the list's scrolling area.
const FOCUS = {
  alerts: '#alerts-rows .alerts-row',
  clients: '#health-card button, #health-card a[href], #health-card [tabindex]',
  removal: '#view-files',
  models: '#panel-usage [data-days="30"]',
};

const ms = (x) => (x === null || x === undefined ? '   n/a' : `${Math.round(x)}`.padStart(6));

async function measure(id) {
  const list = LISTS[id];
  const w = await openWindow(BUILD, SOURCE, list);
  try {
    const out = { name: list.name, loop: {} };
    const ready = id === 'alerts' ? "return !document.getElementById('alerts-button').hidden"
      : id === 'clients' ? "return !document.getElementById('status-button').hidden"
        : `return document.querySelectorAll('${list.rows}').length > 0`;
    await w.until(ready, `${list.name}: the page`);
    await w.page(`${FRAMES}; ${QUIET}; return true`);
    w.activate();

    // Opening.
    let from = now();
    await w.page(`${RESET}; ${list.open} return true;`);
    await w.until(`return document.querySelectorAll('${list.rows}').length >= 20`, `${list.name}: its first rows`);
    // Opening the inbox lists the alerts again: the opening ends when that answer is in
    // (else it would land in the next measurement).
    if (list.listed) await w.until(list.listed, `${list.name}: the list read on opening`);
    out.open = await w.page(`${QUIET}; return window.__frames.max;`);
    out.loop.open = w.mainLoop(from, now());

    // End, pressed with the keyboard inside the list's scrolling area.
    const focused = await w.page(`const el = [...document.querySelectorAll('${FOCUS[id]}')].find((e) => { e.focus(); return document.activeElement === e; });
      ${RESET}; return Boolean(el);`);
    if (focused) {
      from = now();
      w.key('End');
      out.end = await w.page(`${QUIET}; return window.__frames.max;`);
      out.loop.end = w.mainLoop(from, now());
      out.endRows = await w.page(`return document.querySelectorAll('${list.rows}').length;`);
      out.endLast = await w.page(`return [...document.querySelectorAll('${list.rows}')].some((r) => r.textContent === ${JSON.stringify(list.text(N - 1))});`);
    }

    // Scrolled to its end, a step at a time as the rows come (one probe call a step).
    await w.page(`${RESET}; return true;`);
    from = now();
    let last = -1;
    for (let still = 0; still < 3;) {
      const n = await w.page(`const rows = () => document.querySelectorAll('${list.rows}');
        let el = rows()[0].parentElement;
        while (el && !(el.scrollHeight > el.clientHeight && /auto|scroll/.test(getComputedStyle(el).overflowY))) el = el.parentElement;
        const scroller = el ?? document.scrollingElement;
        scroller.scrollTop = scroller.scrollHeight;
        await new Promise((resolve) => {
          let frames = 0;
          const observer = new MutationObserver(() => { frames = 60; });
          observer.observe(rows()[0].closest('ul'), { childList: true });
          const frame = () => {
            if (++frames >= 60) { observer.disconnect(); resolve(); } else requestAnimationFrame(frame);
          };
          requestAnimationFrame(frame);
        });
        return rows().length;`);
      still = n === last || n >= N ? still + 1 : 0;
      last = n;
    }
    out.scroll = [await w.page(`${QUIET}; return window.__frames.max;`), last];
    out.loop.scroll = w.mainLoop(from, now());

    if (list.reread) {
      // One new alert above the view, while the view rests on the 5,000th with the focus on
      // its row.
      const here = list.text(5000);
      const where = `const row = [...document.querySelectorAll('${list.rows}')].find((r) => r.textContent === ${JSON.stringify(here)});`;
      // Only the rows near the view are drawn: down to the item as scrolling brings it.
      const reached = await w.page(reach(list, 5000));
      if (!reached) throw new Error(`${list.name}: ${here} not reached`);
      await w.page(`${where} row.scrollIntoView({ block: 'center' }); row.closest('${list.focusable}').focus({ preventScroll: true }); ${QUIET}; return true;`);
      const before = await w.page(`${where} return Math.round(row.getBoundingClientRect().top);`);
      w.extra(true);
      from = now();
      await w.page(`${RESET}; ${list.reread} return true;`);
      // The new version is in when the item's row tells its new place (the new item's own
      // row lies far above the view and is not drawn).
      await w.until(`${where} return row?.closest('li').getAttribute('aria-posinset') === '5002';`, `${list.name}: the new item`);
      out.refresh = await w.page(`${QUIET}; return window.__frames.max;`);
      out.loop.refresh = w.mainLoop(from, now());
      out.kept = await w.page(`${where} return { top: Math.round(row.getBoundingClientRect().top), focus: row.closest('li').contains(document.activeElement) };`);
      out.kept.before = before;
    }

    // The peer: the same texts as plain list items in a scrolling box, built at once.
    const texts = JSON.stringify(Array.from({ length: N }, (_, i) => list.text(i)));
    out.peerBuild = await w.page(`const texts = ${texts};
      for (const d of document.querySelectorAll('dialog[open]')) d.close();
      ${RESET}
      const box = document.createElement('div');
      box.id = 'bench-peer';
      box.style.cssText = 'position: fixed; inset: 0; overflow-y: auto; background: white; z-index: 1000;';
      const ul = document.createElement('ul');
      for (const t of texts) {
        const li = document.createElement('li');
        li.textContent = t;
        ul.append(li);
      }
      const button = document.createElement('button');
      button.textContent = 'start';
      box.append(button, ul);
      document.body.append(box);
      ${QUIET}
      button.focus();
      return window.__frames.max;`);
    await w.page(`${RESET}; return true;`);
    w.key('End');
    out.peerEnd = await w.page(`${QUIET}; const box = document.getElementById('bench-peer');
      return [window.__frames.max, box.scrollTop + box.clientHeight >= box.scrollHeight - 1];`);
    return out;
  } finally {
    w.close();
  }
}

const results = [];
for (const id of Object.keys(LISTS)) {
  if (only.length > 0 && !only.includes(id)) continue;
  results.push(await measure(id));
}

console.log(`bench/lists: 10,000-item lists in the real window (kestrune-desktop, Xvfb), longest frame gap in ms`);
console.log('  list                 open  End key  (rows)  scroll to end  (rows)  refresh   plain list: build  End');
for (const r of results) {
  console.log(`  ${r.name.padEnd(18)} ${ms(r.open)}   ${ms(r.end)}  ${String(r.endRows ?? "n/a").padStart(6)}         ${ms(r.scroll[0])}  ${String(r.scroll[1]).padStart(6)}   ${ms(r.refresh)}              ${ms(r.peerBuild)} ${ms(r.peerEnd[0])}`);
}
if (results.some((r) => r.loop.open)) {
  const step = (x) => (x ? `${Math.round(x.wall)}/${Math.round(x.cpu)}`.padStart(9) : '      n/a');
  console.log('  the window process\'s main loop, longest step in ms (elapsed/CPU of its thread):');
  console.log('  list                    open    End key  scroll to end  refresh');
  for (const r of results) {
    console.log(`  ${r.name.padEnd(18)} ${step(r.loop.open)}  ${step(r.loop.end)}      ${step(r.loop.scroll)}  ${step(r.loop.refresh)}`);
  }
}
for (const r of results.filter((x) => x.end !== undefined)) {
  console.log(`  ${r.name}: after End the last item ${r.endLast ? 'is' : 'is not'} drawn`);
}
for (const r of results.filter((x) => x.kept)) {
  console.log(`  ${r.name}, one new item above "5000": the item's row from ${r.kept.before} px to ${r.kept.top} px, focus ${r.kept.focus ? 'kept' : 'lost'}`);
}
for (const r of results) {
  const ours = Math.max(r.open, r.end ?? 0, r.scroll[0], r.refresh ?? 0);
  console.log(`  ${r.name}: longest step ${Math.round(ours)} ms; plain list of the same texts built at once ${Math.round(r.peerBuild)} ms; ratio ${(ours / r.peerBuild).toFixed(2)}`);
}
