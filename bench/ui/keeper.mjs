// The page's focus keeper (keepPageFocus in dialogs.js) against the same page without it:
// a list of 300 rows, each with a text and a button, the focus on a button in the middle,
// and 400 tasks in a row, each a batch of changes as a render makes them (texts of ten
// rows, one row hidden and shown again, a class toggled), the page drawing its frames as
// they come. Measures the page thread's processor time over the 400 tasks up to the next
// frame (so that other work of a busy machine counts for neither side), and the style
// and layout passes they took, with and without the keeper, in alternate loads of the
// page (which goes first alternates too); prints the medians and their ratio. The
// module is served as it is in ui/src (or the file given as the argument), alone in its
// page.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../../ui/test/browser/harness.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const DIALOGS = readFileSync(process.argv[2] ?? join(HERE, '../../ui/src/dialogs.js'), 'utf8');
const ROUNDS = 21;
const ROWS = 300;
const TASKS = 400;

const PAGE = `<!doctype html><html><head><meta charset="utf-8"><style>
html, body { margin: 0; height: 100%; overflow: hidden; font: 13px sans-serif; }
#app { height: 100%; overflow-y: auto; }
li { display: flex; gap: 8px; padding: 4px 12px; }
li.marked { background: #eef; }
</style></head><body><div id="app"><ul id="rows"></ul></div>
<script type="module">
import { keepPageFocus } from '/dialogs.js';
if (location.search === '?keeper') keepPageFocus();
const ul = document.getElementById('rows');
for (let i = 0; i < ${ROWS}; i++) {
  const li = document.createElement('li');
  const text = document.createElement('span');
  text.textContent = 'Row ' + i;
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = 'Open';
  li.append(text, button);
  ul.append(li);
}
ul.children[${ROWS / 2 + 1}].querySelector('button').focus();
window.batches = () => new Promise((resolve) => {
  const rows = [...ul.children];
  const next = new MessageChannel();
  let n = 0;
  next.port1.onmessage = () => {
    for (let k = 0; k < 10; k++) rows[(n * 7 + k * 31) % rows.length].firstChild.textContent = 'Row ' + n + '.' + k;
    // Even rows only: the focused row stays.
    const row = rows[(n * 26) % rows.length];
    row.hidden = !row.hidden;
    rows[(n * 17) % rows.length].classList.toggle('marked');
    if (++n < ${TASKS}) { next.port2.postMessage(null); return; }
    void document.body.offsetHeight;
    requestAnimationFrame(() => resolve({ focus: document.activeElement.textContent }));
  };
  next.port2.postMessage(null);
});
</script></body></html>`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  await page.route('http://keeper.bench/**', (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path === '/dialogs.js') return route.fulfill({ contentType: 'text/javascript', body: DIALOGS });
    return route.fulfill({ contentType: 'text/html', body: PAGE });
  });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const times = { plain: [], keeper: [] };
  const passes = { plain: [], keeper: [] };
  for (let i = 0; i < ROUNDS; i++) {
    for (const side of i % 2 ? ['keeper', 'plain'] : ['plain', 'keeper']) {
      await page.goto(`http://keeper.bench/${side === 'keeper' ? '?keeper' : ''}`);
      await page.waitForFunction(() => typeof window.batches === 'function');
      const before = await metrics();
      const r = await page.evaluate(() => window.batches());
      const after = await metrics();
      if (r.focus !== 'Open') throw new Error(`the focus left its button (${side})`);
      times[side].push((after.ThreadTime - before.ThreadTime) * 1000);
      passes[side].push(after.LayoutCount - before.LayoutCount + after.RecalcStyleCount - before.RecalcStyleCount);
    }
  }
  const plain = median(times.plain);
  const keeper = median(times.keeper);
  const ratio = keeper / plain;
  console.log(`focus keeper, ${TASKS} batches of changes in ${ROWS} rows: without ${plain.toFixed(1)} ms (${median(passes.plain)} style and layout passes), `
    + `with ${keeper.toFixed(1)} ms (${median(passes.keeper)} passes), ratio ${ratio.toFixed(2)}x`);
  await page.close();
} finally {
  await browser.close();
}
