// At twice the text size (GDK_DPI_SCALE=2) in the real window, the usage legend lies
// partly under the bottom of the status popover and of the proxy dialog: there, each of
// them is painted over the legend, not under it. Proved on the window's own pixels: the
// band where the legend lies under the box is the same with the legend shown and hidden,
// while the legend's part below the box is not (so the capture does see the legend).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { DEMO, QUIET, openWindow } from './window.mjs';

let w;
before(async () => { w = await openWindow(process.env.KESTRUNE_BUILD_DIR, process.env.KESTRUNE_SOURCE_DIR, DEMO, { scale: 2 }); });
after(() => w?.close());

const HIDE = `let s = document.getElementById('legend-hidden');
  if (!s) { s = document.createElement('style'); s.id = 'legend-hidden'; document.head.append(s); }`;

// Pixels that differ between two captures inside a rectangle of device pixels.
function differing(a, b, { left, top, right, bottom }) {
  let n = 0;
  for (let y = Math.max(0, top); y < bottom; y++) {
    for (let x = Math.max(0, left); x < right; x++) {
      const i = (y * a.width + x) * 3;
      if (Math.abs(a.bytes[i] - b.bytes[i]) + Math.abs(a.bytes[i + 1] - b.bytes[i + 1]) + Math.abs(a.bytes[i + 2] - b.bytes[i + 2]) > 24) n++;
    }
  }
  return n;
}

const BOXES = [
  ['the status popover', '#health-card', async () => {
    await w.page("document.getElementById('status-button').click(); return true;");
    await w.until("const e = document.getElementById('credits-data'); return e !== null && e.checkVisibility();", 'the status popover');
  }],
  ['the proxy dialog', '#proxy-dialog', async () => {
    await w.page("document.getElementById('settings-button').click(); document.getElementById('settings-proxy').click(); return true;");
    await w.until("return document.getElementById('proxy-dialog').open && !document.getElementById('proxy-save').disabled", 'the proxy dialog');
    // Manual settings make the dialog as tall as the window allows.
    await w.page("document.getElementById('proxy-manual').click(); return true;");
  }],
];

test('at twice the text size the status popover and the proxy dialog are painted over the usage legend', async () => {
  await w.until("return !document.getElementById('status-button').hidden && document.getElementById('alert-dialog')?.open === true", 'the page and its new alert');
  await w.page("document.getElementById('alert-close').click(); return true;");
  await w.until("return document.querySelector('dialog[open]') === null && document.querySelectorAll('#usage-legend li').length > 0", 'the usage legend');
  for (const [name, selector, open] of BOXES) {
    await open();
    await w.page(`await document.fonts.ready; ${QUIET} return true;`);
    const place = await w.page(`const box = document.querySelector('${selector}').getBoundingClientRect();
      const legend = document.getElementById('usage-legend').getBoundingClientRect();
      return { width: innerWidth, box: [box.left, box.top, box.right, box.bottom],
        legend: [legend.left, legend.top, legend.right, legend.bottom], view: innerHeight };`);
    const [bl, bt, br, bb] = place.box;
    const [ll, lt, lr, lb] = place.legend;
    // The scenario this checks: the legend's top under the box's bottom, the rest below it.
    assert.ok(lt < bb - 4 && lt > bt && lb > bb && bb < place.view, `${name}: the legend at ${lt}–${lb}, the box at ${bt}–${bb}`);
    const shown = await w.capture();
    await w.page(`${HIDE} s.textContent = '#usage-legend { visibility: hidden }'; ${QUIET} return true;`);
    const hidden = await w.capture();
    await w.page(`${HIDE} s.textContent = ''; return true;`);
    // Device pixels a CSS pixel (2 at this text size).
    const k = shown.width / place.width;
    const px = (v) => Math.round(v * k);
    const under = { left: px(Math.max(bl, ll)) + 2, right: px(Math.min(br, lr)) - 2, top: px(lt), bottom: px(bb) - 1 };
    const below = { left: px(ll), right: px(lr), top: px(bb) + 2, bottom: Math.min(px(lb), px(place.view)) };
    assert.ok(differing(shown, hidden, below) > 0, `${name}: the capture does not show the legend below the box`);
    assert.equal(differing(shown, hidden, under), 0, `${name}: the legend shows through the box's bottom`);
    await w.page("for (const d of [...document.querySelectorAll('dialog[open]')].reverse()) d.close(); const c = document.getElementById('health-card'); if (c.classList.contains('popover') && c.checkVisibility()) document.getElementById('status-button').click(); return true;");
  }
});
