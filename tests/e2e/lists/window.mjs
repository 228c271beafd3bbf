// The real window with a long list: kestrune-desktop under Xvfb with a window manager and
// a D-Bus session, its sensor the fake sensor answering 10,000 items of one long list,
// driven through the program's test probe and, for keys, by xdotool. Shared by the long
// lists' whole-program test and their bench (bench/lists).
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, watch, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { probe as probeAt } from '../probe/probe.mjs';

const LIMIT_MS = 120_000;
export const N = 10_000;
const SERVER = 'https://api.kestrune.dev';
const SENSOR = 'snr_7f3a9c2e41d8';
const range = (n) => Array.from({ length: n }, (_, i) => i);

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

// The demo as it is (no long list).
export const DEMO = { name: 'demo', scenario: () => {} };

// Each list: the scenario change that gives the sensor's answers 10,000 items (and one
// more at the top while the file `extra` exists), how the page shows the list, its rows'
// selector, a row's text, and how the page reads the list again without moving the focus.
// An alert's times are its own: they stay the same from one answer to the next.
const STARTED = Date.now();
const at = (seconds) => new Date(STARTED + seconds * 1000).toISOString();
const alert = (i) => ({
  id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`, title: `Alert ${i}`, message: 'Upgrade the agent.',
  installed_version: null, required_version: null, command: null, sender_name: 'Security team',
  created_at: at(-900), expires_at: at(604_800), received_at: at(-800), acknowledged_at: null,
});
const EXTRA = -1;
// Stands for the path of the file `extra` beside the scenario.
const EXTRA_FILE = '<extra>';
const withExtra = (scenario, action, make) => {
  const base = scenario[action];
  scenario[action] = { ...make(range(N)), cases: [{ exists: EXTRA_FILE, behaviour: make([EXTRA, ...range(N)]) }, ...(base.cases ?? [])] };
};
export const LISTS = {
  alerts: {
    name: 'alerts inbox',
    scenario: (s) => {
      withExtra(s['desktop-bridge'], 'alerts.list', (order) => ({ reply: { ok: true, data: { supported: true, server_url: SERVER, sensor_id: SENSOR, scope: 'b'.repeat(64), items: order.map(alert) } } }));
      s['desktop-bridge']['alerts.received'] = { reply: { ok: true, data: { items: [] } } };
    },
    open: "document.getElementById('alerts-button').click();",
    rows: '#alerts-rows .alerts-row-title',
    text: (i) => `Alert ${i}`,
    focusable: '.alerts-row',
    reread: "document.getElementById('alerts-refresh').click();",
    // No list request in flight (Refresh is disabled while one is).
    listed: "return !document.getElementById('alerts-refresh').disabled",
  },
  clients: {
    name: 'rejected clients',
    scenario: (s) => {
      const status = s['desktop-bridge'].status;
      const data = status.reply.data;
      withExtra(s['desktop-bridge'], 'status', (order) => ({ reply: { ok: true, data: { ...data, telemetry: {
        ...data.telemetry, authentication_failed: true, authentication_failures: N, authentication_last_failed_at: at(-60),
        authentication_clients: order.map((i) => ({ process_name: `worker-${i}`, pid: i + 2 })),
      } } } }));
    },
    open: "document.getElementById('status-button').click();",
    rows: '#rejected-clients .client-name',
    text: (i) => `worker-${i} · PID ${i + 2}`,
    reread: null,
  },
  removal: {
    name: 'removal errors',
    scenario: (s) => {
      const data = s['desktop-bridge'].status.reply.data;
      withExtra(s['desktop-bridge'], 'status', (order) => ({ reply: { ok: true, data: { ...data, running: false, service: 'stopped',
        desktop_removal: { state: 'stopping', errors: order.map((i) => `Error ${i}: a background service did not stop.`), retained_data: '/tmp/kestrune-sensor', data_deletion_started: false, data_deleted: false } } } }));
    },
    open: '',
    rows: '#removal-errors .removal-error-line',
    text: (i) => `Error ${i}: a background service did not stop.`,
    reread: null,
  },
  models: {
    name: 'usage models',
    scenario: (s) => {
      const usage = s['desktop-usage']['usage.summary'];
      for (const c of usage.cases) {
        const data = c.behaviour.reply.data;
        c.behaviour.reply.data = { ...data, by_model: range(N).map((i) => ({ name: `model-${i}`, calls: 2, priced_calls: 2, tokens: 1000, cost_usd: N - i })) };
      }
    },
    open: '',
    rows: '#usage-models .cost-row-name',
    text: (i) => `model-${i}`,
    reread: null,
  },
};

// Starts the program with the list's scenario. Returns the window's driver.
export async function openWindow(build, source, list, { scale = 1 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'kestrune-lists-'));
  const demo = join(dir, 'demo');
  mkdirSync(join(demo, 'sensor'), { recursive: true });
  for (const sub of ['home', 'data', 'config', 'cache', 'session']) mkdirSync(join(dir, sub));
  mkdirSync(join(dir, 'run'), { mode: 0o700 });
  copyFileSync(join(build, 'kestrune-desktop'), join(demo, 'kestrune-desktop'));
  copyFileSync(join(build, 'tests/fakes/fake-sensor'), join(demo, 'sensor/kestrune.exe'));
  const scenario = JSON.parse(readFileSync(join(source, 'tests/fakes/sensor/demo-scenario.json'), 'utf8'));
  // The demo's organisation sensor, without the "new device" and "removed" states.
  for (const action of Object.keys(scenario['desktop-bridge'])) {
    const b = scenario['desktop-bridge'][action];
    if (Array.isArray(b?.cases)) b.cases = b.cases.filter((c) => !/new-device|removed|runtime-connected/.test(c.exists ?? ''));
  }
  list.scenario(scenario);
  const scenarioPath = join(demo, 'sensor/scenario.json');
  writeFileSync(scenarioPath, JSON.stringify(scenario).replaceAll(JSON.stringify(EXTRA_FILE), JSON.stringify(join(demo, 'sensor/extra'))));
  const env = {
    PATH: process.env.PATH, HOME: join(dir, 'home'), XDG_RUNTIME_DIR: join(dir, 'run'), XDG_DATA_HOME: join(dir, 'data'),
    XDG_CONFIG_HOME: join(dir, 'config'), XDG_CACHE_HOME: join(dir, 'cache'), NO_AT_BRIDGE: '1',
    KESTRUNE_FAKE_SENSOR_SCENARIO: scenarioPath, KESTRUNE_TEST_LAUNCHER: '/bin/true',
  };
  if (scale !== 1) env.GDK_DPI_SCALE = String(scale);
  const session = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x900x24 -nolisten tcp', 'dbus-run-session', '--', 'sh',
    join(source, 'tests/e2e/shell/session.sh'), join(dir, 'session')], { env, detached: true, stdio: 'ignore' });
  let program = null;
  const close = () => {
    if (program && program.exitCode === null) program.kill('SIGKILL');
    try { process.kill(-session.pid, 'SIGTERM'); } catch { /* already gone */ }
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    await whenFileExists(join(dir, 'session/env'));
    for (const line of readFileSync(join(dir, 'session/env'), 'utf8').split('\n')) {
      const i = line.indexOf('=');
      if (i > 0) env[line.slice(0, i)] = line.slice(i + 1);
    }
    const socket = join(dir, 'probe.sock');
    // The bench's measure of the window process's main loop (bench/lists/main-loop.c).
    const mainLoopLog = join(dir, 'main-loop.log');
    const measured = process.env.KESTRUNE_LISTS_MAIN_LOOP
      ? { LD_PRELOAD: process.env.KESTRUNE_LISTS_MAIN_LOOP, KESTRUNE_MAIN_LOOP_LOG: mainLoopLog } : {};
    program = spawn(join(demo, 'kestrune-desktop'), [], { env: { ...env, ...measured, KESTRUNE_TEST_PROBE: socket }, stdio: ['ignore', 'ignore', process.env.KESTRUNE_LISTS_LOG ? 'inherit' : 'ignore'] });
    await whenFileExists(socket);
    const probe = (request) => probeAt(socket, request);
    // The probe listens from the program's start; the main window comes at Ready, a moment
    // later on a busy machine: until it is there the probe answers "no window main".
    let loaded = await probe({ op: 'eval-after-load', window: 'main', script: 'return true' });
    for (const until = Date.now() + 120_000; loaded.ok !== true && /^no window/.test(loaded.error ?? '') && Date.now() < until;) {
      await new Promise((resolve) => setTimeout(resolve, 50));
      loaded = await probe({ op: 'eval-after-load', window: 'main', script: 'return true' });
    }
    if (loaded.ok !== true) throw new Error(`the page did not load: ${JSON.stringify(loaded)}`);
    const page = async (script) => {
      const r = await probe({ op: 'eval', window: 'main', script });
      if (r.ok !== true) {
        const ended = program.exitCode !== null || program.signalCode !== null ? ` (the program ended: ${program.signalCode ?? program.exitCode})` : '';
        throw new Error(`${r.error ?? 'no answer'}${ended}: ${script.slice(0, 200)}`);
      }
      return r.value;
    };
    // Waits in the page until `condition` (a function body) holds, tested on every change
    // of the document.
    const until = async (condition, what) => {
      const ok = await page(`const test = () => { ${condition} };
        if (test()) return true;
        return await new Promise((resolve) => {
          const observer = new MutationObserver(() => { if (test()) { observer.disconnect(); clearTimeout(timer); resolve(true); } });
          observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
          const timer = setTimeout(() => { observer.disconnect(); resolve(test()); }, ${LIMIT_MS});
        });`);
      if (ok !== true) throw new Error(`timed out waiting for ${what}`);
    };
    const key = (name) => {
      const r = spawnSync('xdotool', ['key', '--clearmodifiers', name], { env });
      if (r.status !== 0) throw new Error(`xdotool: ${r.stderr}`);
    };
    // The program's window takes the keyboard (the window manager gives it to the window
    // under the pointer's click, too).
    const activate = () => {
      const r = spawnSync('xdotool', ['search', '--sync', '--onlyvisible', '--pid', String(program.pid), '', 'windowactivate', '--sync'], { env, timeout: LIMIT_MS });
      if (r.status !== 0) throw new Error(`xdotool: ${r.stderr}`);
    };
    const extra = (on) => {
      const path = join(demo, 'sensor/extra');
      if (on) writeFileSync(path, '');
      else rmSync(path, { force: true });
    };
    // The window's content (its web view, without the window manager's frame) as raw RGB
    // bytes, 3 a pixel, rows of `width` pixels: the screen, cut to the window's inner
    // area (the frame's sides and bottom are alike, its title bar on top).
    const capture = async () => {
      const g = (await probe({ op: 'geometry', window: 'main' })).value;
      const side = (g.outer.width - g.inner.width) / 2;
      const crop = `${g.inner.width}x${g.inner.height}+${g.position.x + side}+${g.position.y + g.outer.height - g.inner.height - side}`;
      const shot = spawnSync('import', ['-window', 'root', '-crop', crop, '-depth', '8', 'rgb:-'], { env, maxBuffer: 1 << 28, timeout: LIMIT_MS });
      if (shot.status !== 0 || shot.stdout.length !== g.inner.width * g.inner.height * 3) throw new Error(`import: ${shot.stderr}`);
      return { width: g.inner.width, bytes: shot.stdout };
    };
    // The longest main-loop step of the window process that ended between two moments
    // (`now()`), elapsed and CPU ms; null when it is not measured.
    const mainLoop = (from, to) => {
      if (!process.env.KESTRUNE_LISTS_MAIN_LOOP || !existsSync(mainLoopLog)) return null;
      let wall = 0;
      let cpu = 0;
      for (const line of readFileSync(mainLoopLog, 'utf8').split('\n')) {
        const [at, elapsed, used] = line.split(' ').map(Number);
        if (!(at >= from && at <= to)) continue;
        wall = Math.max(wall, elapsed / 1000);
        cpu = Math.max(cpu, used / 1000);
      }
      return { wall, cpu };
    };
    return { page, until, key, activate, extra, close, probe, capture, mainLoop };
  } catch (e) {
    close();
    throw e;
  }
}

// The moment, on the clock the main-loop measure uses (CLOCK_MONOTONIC, µs).
export const now = () => Number(process.hrtime.bigint() / 1000n);

// In-page script parts. Frames: the longest gap between two animation frames since the
// last reset, in ms: a main-thread step that runs long holds the next frame back.
export const FRAMES = `if (!window.__frames) {
    window.__frames = { last: performance.now(), max: 0 };
    const tick = () => {
      const f = window.__frames;
      const now = performance.now();
      f.max = Math.max(f.max, now - f.last);
      f.last = now;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }`;
export const RESET = `${FRAMES}; window.__frames.max = 0; window.__frames.last = performance.now();`;
// Resolves when the document has not changed for 40 frames in a row (a frame lets a
// waiting step run), or after 60 s.
export const QUIET = `await new Promise((resolve) => {
    let still = 0;
    const observer = new MutationObserver(() => { still = 0; });
    observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    const started = performance.now();
    const frame = () => {
      still += 1;
      if (still >= 40 || performance.now() - started > 60000) { observer.disconnect(); resolve(); } else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });`;

// A probe script that scrolls `list` until the row of its item `i` is drawn, as a user's
// scrolling brings it: only the rows near the view are drawn, so a jump to where the item
// should be, then on from the rows drawn there, a frame at a time. Answers whether the
// row was reached.
export const reach = (list, i) => `const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const scroller = (() => {
    let el = document.querySelector('${list.rows}').closest('ul').parentElement;
    while (el && !(el.scrollHeight > el.clientHeight && /auto|scroll/.test(getComputedStyle(el).overflowY))) el = el.parentElement;
    return el ?? document.scrollingElement;
  })();
  for (let step = 0; step < 120; step++) {
    if ([...document.querySelectorAll('${list.rows}')].some((r) => r.textContent === ${JSON.stringify(list.text(i))})) return true;
    const view = scroller === document.scrollingElement ? { top: 0, bottom: innerHeight } : scroller.getBoundingClientRect();
    const rows = [...document.querySelectorAll('${list.rows}')].map((r) => [Number(r.closest('li').getAttribute('aria-posinset')), r.closest('li').getBoundingClientRect()])
      .filter(([, b]) => b.bottom > view.top && b.top < view.bottom);
    if (rows.length === 0) scroller.scrollTop = scroller.scrollHeight / 2;
    else {
      const [pos, box] = rows[0];
      const each = (rows.at(-1)[1].bottom - box.top) / Math.max(1, rows.at(-1)[0] - pos + 1);
      scroller.scrollTop += box.top + (${i + 1} - pos) * each - (view.top + view.bottom) / 2;
    }
    await frame();
  }
  return false;`;
