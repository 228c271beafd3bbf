// kestrune-desktop with the demo sensor: each tab (usage over both periods, credits in
// the status popover, guardrails with a denial under review and the agent setup,
// posture with its attention items) opened through the test probe, checked, and
// photographed into build/screenshots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, watch, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { probe as probeAt } from '../probe/probe.mjs';

const BUILD = process.env.KESTRUNE_BUILD_DIR;
const SOURCE = process.env.KESTRUNE_SOURCE_DIR;
const SHOTS = join(BUILD, 'screenshots');
const LIMIT_MS = 60_000;

// Resolves once `path` exists, woken by the file events of its folder.
function whenFileExists(path) {
  return new Promise((resolve, reject) => {
    const folder = join(path, '..');
    const timer = setTimeout(() => { w.close(); reject(new Error(`${path} did not appear`)); }, LIMIT_MS);
    const w = watch(folder, () => {
      if (existsSync(path)) { clearTimeout(timer); w.close(); resolve(); }
    });
    if (existsSync(path)) { clearTimeout(timer); w.close(); resolve(); }
  });
}

let dir;
let session;
let program;
let env;
let socket;

// One request to the program's test probe: a JSON line each way.
const probe = (request) => probeAt(socket, request);
const page = async (script) => (await probe({ op: 'eval', window: 'main', script })).value;

// Waits in the page until `condition` (a function body) holds: it is tested again on
// every change of the document, so the wait follows the page's own events.
async function until(condition, what) {
  const deadline = Date.now() + LIMIT_MS;
  let last;
  do {
    last = await probe({ op: 'eval', window: 'main', script: `const test = () => { ${condition} };
      if (test()) return true;
      return await new Promise((resolve) => {
        const observer = new MutationObserver(() => { if (test()) { observer.disconnect(); clearTimeout(timer); resolve(true); } });
        observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
        const timer = setTimeout(() => { observer.disconnect(); resolve(test()); }, ${LIMIT_MS / 4});
      });` });
    if (last.value === true) return;
    // A failed evaluation (the page still loading) is asked again after a short pause.
    if (last.ok !== true) await new Promise((r) => { setTimeout(r, 200); });
  } while (Date.now() < deadline);
  assert.fail(`timed out waiting for ${what}: ${JSON.stringify(last)}`);
}

async function shot(name) {
  // The page asks the program to fit the window to its content; wait for the window's
  // resize events until it is tall enough or stops growing.
  await page(`await document.fonts.ready;
    const needed = () => Math.ceil(document.getElementById('main').getBoundingClientRect().height);
    for (let i = 0; i < 10 && innerHeight < needed(); i++) {
      const grew = await new Promise((r) => {
        const timer = setTimeout(() => r(false), 3000);
        addEventListener('resize', () => { clearTimeout(timer); r(true); }, { once: true });
      });
      if (!grew) break;
    }
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return true;`);
  const g = (await probe({ op: 'geometry', window: 'main' })).value;
  const crop = `${g.outer.width}x${g.outer.height}+${g.position.x}+${g.position.y}`;
  const r = spawnSync('import', ['-window', 'root', '-crop', crop, join(SHOTS, name)], { env });
  assert.equal(r.status, 0, String(r.stderr));
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'kestrune-panels-'));
  const demo = join(dir, 'demo');
  mkdirSync(join(demo, 'sensor'), { recursive: true });
  for (const sub of ['home', 'data', 'config', 'cache', 'session']) mkdirSync(join(dir, sub));
  mkdirSync(join(dir, 'run'), { mode: 0o700 });
  mkdirSync(SHOTS, { recursive: true });
  copyFileSync(join(BUILD, 'kestrune-desktop'), join(demo, 'kestrune-desktop'));
  copyFileSync(join(BUILD, 'tests/fakes/fake-sensor'), join(demo, 'sensor/kestrune.exe'));
  // The demo sensor as an organisation's: personal connections have no review of denials.
  const scenario = JSON.parse(readFileSync(join(SOURCE, 'tests/fakes/sensor/demo-scenario.json'), 'utf8'));
  Object.assign(scenario['desktop-bridge'].status.reply.data, { connection_mode: 'enrollment', tenant_name: 'Northwind Labs', google_account: null });
  writeFileSync(join(demo, 'sensor/scenario.json'), JSON.stringify(scenario));
  env = {
    PATH: process.env.PATH, HOME: join(dir, 'home'), XDG_RUNTIME_DIR: join(dir, 'run'), XDG_DATA_HOME: join(dir, 'data'),
    XDG_CONFIG_HOME: join(dir, 'config'), XDG_CACHE_HOME: join(dir, 'cache'), NO_AT_BRIDGE: '1',
    KESTRUNE_FAKE_SENSOR_SCENARIO: join(demo, 'sensor/scenario.json'), KESTRUNE_TEST_LAUNCHER: '/bin/true',
  };
  session = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x900x24 -nolisten tcp', 'dbus-run-session', '--', 'sh',
    join(SOURCE, 'tests/e2e/shell/session.sh'), join(dir, 'session')], { env, detached: true, stdio: 'ignore' });
  await whenFileExists(join(dir, 'session/env'));
  for (const line of readFileSync(join(dir, 'session/env'), 'utf8').split('\n')) {
    const i = line.indexOf('=');
    if (i > 0) env[line.slice(0, i)] = line.slice(i + 1);
  }
  socket = join(dir, 'probe.sock');
  program = spawn(join(demo, 'kestrune-desktop'), [], { env: { ...env, KESTRUNE_TEST_PROBE: socket }, stdio: 'ignore' });
  await whenFileExists(socket);
  // The probe answers before the window has a page; ask until the page itself answers.
  const deadline = Date.now() + LIMIT_MS;
  while (await page("return document.readyState === 'complete'") !== true) {
    assert.ok(Date.now() < deadline && program.exitCode === null, 'the page did not load');
    await new Promise((r) => { setTimeout(r, 100); });
  }
  await until("return document.readyState === 'complete' && !document.getElementById('status-button').hidden", 'the connected page');
});

after(() => {
  if (program && program.exitCode === null) program.kill('SIGKILL');
  if (session) try { process.kill(-session.pid, 'SIGTERM'); } catch { /* already gone */ }
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('each tab with the demo sensor', async () => {
  // Usage: 30 days first, then 24 hours.
  await until("return document.querySelectorAll('#usage-chart .bar').length === 30 && !document.getElementById('usage-content').hidden", 'the 30-day chart');
  assert.equal(await page("return document.getElementById('usage-range').textContent"), 'Last 30 days');
  assert.ok(await page("return document.querySelectorAll('#usage-legend li').length") >= 4, 'several applications');
  assert.ok(await page("return document.querySelectorAll('#usage-models li').length") >= 4, 'several models');
  // The pointer rests over the chart in Xvfb and opens a bar's tooltip: Escape closes it.
  await page("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return true;");
  await shot('panels-usage-30d.png');
  await page("document.querySelector('#panel-usage [data-days=\"1\"]').click(); return true;");
  await until("return document.querySelectorAll('#usage-chart .bar').length === 25", 'the 24-hour chart');
  assert.equal(await page("return document.getElementById('usage-range').textContent"), 'Last 24 hours');
  await shot('panels-usage-24h.png');

  // Credits in the status popover.
  await page("document.getElementById('status-button').click(); return true;");
  await until("return !document.getElementById('credits-data').hidden", 'the credits');
  assert.equal(await page("return document.getElementById('credits-total').textContent"), '50 of 200\u00a0credits used');
  await shot('panels-credits.png');
  await page("document.getElementById('health-close').click(); return true;");

  // Guardrails: the summary, a denial under review, the agent setup.
  await page("document.getElementById('tab-guardrails').click(); return true;");
  await until("return !document.getElementById('gr-data').hidden", 'the guardrail summary');
  assert.equal(await page("return document.getElementById('gr-mode').textContent"), 'Enforce');
  await shot('panels-guardrails.png');
  await page("document.getElementById('gr-deny').click(); return true;");
  await until("return document.querySelectorAll('#gr-review-list button').length > 0", 'the denied checks');
  await page("document.querySelector('#gr-review-list button').click(); return true;");
  await until("return !document.getElementById('gr-check-view').hidden", 'the check');
  assert.equal(await page("return document.getElementById('gr-check-title').textContent"), 'Codex · Deny decision');
  await page("document.getElementById('gr-review').scrollIntoView(); return true;");
  await shot('panels-guardrails-review.png');
  await page("document.getElementById('gr-report').click(); return true;");
  await until("return document.getElementById('gr-check-feedback').textContent === 'Report sent.'", 'the report');
  await page("document.getElementById('gr-review-close').click(); document.getElementById('gr-agent-detail').scrollIntoView(); return true;");
  assert.equal(await page("return document.getElementById('gr-agent-name').textContent"), 'Codex');
  await shot('panels-agent-setup.png');

  // Posture with its attention items.
  await page("document.getElementById('tab-posture').click(); document.getElementById('app').scrollTop = 0; return true;");
  await until("return !document.getElementById('po-content').hidden", 'the posture inventory');
  assert.equal(await page("return document.getElementById('po-attention-count').textContent"), '5 loaded');
  await shot('panels-posture.png');
  await page("document.querySelector('.po-stat[data-group=\"components\"]').click(); return true;");
  assert.equal(await page("return document.getElementById('po-count').textContent"), '1–6 of 14 loaded components');
  await page("document.querySelector('#po-rows .po-row').click(); return true;");
  await until("return document.getElementById('po-dialog').open", 'the asset details');
  await shot('panels-posture-detail.png');
});
