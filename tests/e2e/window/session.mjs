// kestrune-desktop with the demo sensor in an X server of its own (Xvfb, a window manager
// and a D-Bus session), driven through the program's test probe, with real key presses
// (xdotool) and, when asked, twice the text size (GDK_DPI_SCALE).
import { after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { probe } from '../probe/probe.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const SOURCE = join(HERE, '../../..');
const BUILD = process.env.KESTRUNE_BUILD_DIR;
export const SHOTS = process.env.KESTRUNE_SHOTS_DIR ?? join(BUILD, 'screenshots');

const roots = [];
after(() => { for (const r of roots) rmSync(r, { recursive: true, force: true }); });

// Waits until `check` gives a value other than undefined/false/null, asking again after
// each answer (never a fixed sleep); fails with `what` after the limit.
export async function until(what, check, limitMs = 60_000) {
  const deadline = Date.now() + limitMs;
  let last;
  for (;;) {
    last = await check();
    if (last !== undefined && last !== false && last !== null) return last;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}: ${JSON.stringify(last)}`);
    await new Promise((r) => { setTimeout(r, 50); });
  }
}

// One run of the program, installed beside the demo sensor. `markers` are the demo's
// state files (new-device, removed); `scenario` may change the demo's answers. The
// caller stops it.
// `locale`: the program's LANG (unset by default).
export async function startDesktop(name, { scale = 1, markers = [], scenario = (s) => s, locale = null } = {}) {
  const root = mkdtempSync(join(tmpdir(), `kestrune-window-${name}-`));
  roots.push(root);
  const install = join(root, 'install');
  const data = join(root, 'data');
  const demoData = join(data, 'kestrune-demo');
  for (const d of ['home', 'data', 'config', 'cache', 'session', 'install/sensor', 'data/kestrune-demo']) mkdirSync(join(root, d), { recursive: true });
  mkdirSync(join(root, 'run'), { mode: 0o700 });
  copyFileSync(join(BUILD, 'kestrune-desktop'), join(install, 'kestrune-desktop'));
  copyFileSync(join(BUILD, 'tests/fakes/fake-sensor'), join(install, 'sensor/kestrune.exe'));
  chmodSync(join(install, 'kestrune-desktop'), 0o755);
  chmodSync(join(install, 'sensor/kestrune.exe'), 0o755);
  const demo = JSON.parse(readFileSync(join(SOURCE, 'tests/fakes/sensor/demo-scenario.json'), 'utf8'));
  writeFileSync(join(install, 'sensor/scenario.json'), JSON.stringify(scenario({ ...demo, log: 'calls.jsonl' })));
  for (const m of markers) writeFileSync(join(demoData, m), '');
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: join(root, 'home'), XDG_RUNTIME_DIR: join(root, 'run'),
    XDG_DATA_HOME: data, XDG_CONFIG_HOME: join(root, 'config'), XDG_CACHE_HOME: join(root, 'cache'), NO_AT_BRIDGE: '1',
    ...(locale ? { LANG: locale } : {}),
  };
  const session = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x1000x24 -nolisten tcp', 'dbus-run-session', '--', 'sh',
    join(SOURCE, 'tests/e2e/shell/session.sh'), join(root, 'session')], { env, detached: true, stdio: 'ignore' });
  await until('the X session', () => existsSync(join(root, 'session/env')));
  for (const line of readFileSync(join(root, 'session/env'), 'utf8').split('\n')) {
    const i = line.indexOf('=');
    if (i > 0) env[line.slice(0, i)] = line.slice(i + 1);
  }
  const socket = join(root, 'probe.sock');
  const program = spawn(join(install, 'kestrune-desktop'), [], {
    env: { ...env, GDK_DPI_SCALE: String(scale), KESTRUNE_TEST_PROBE: socket, KESTRUNE_TEST_LAUNCHER: '/bin/true' }, stdio: 'ignore',
  });
  const evalIn = async (script) => {
    const r = await probe(socket, { op: 'eval', window: 'main', script });
    if (!r.ok) throw new Error(`page script failed: ${r.error}\n${script}`);
    return r.value;
  };
  const run = {
    env,
    demoData,
    eval: evalIn,
    geometry: async () => (await probe(socket, { op: 'geometry', window: 'main' })).value,
    click: (id) => evalIn(`document.getElementById(${JSON.stringify(id)}).click(); return true;`),
    // Key presses in the X server (through XTEST, as a keyboard's), to the focused window.
    keys(...keys) {
      const r = spawnSync('xdotool', ['key', '--delay', '30', ...keys], { env, encoding: 'utf8' });
      assert.equal(r.status, 0, r.stderr);
    },
    // The page loaded again (after a marker changed the demo's state), its dialogs made.
    async reload() {
      await evalIn('window.__stale = true; setTimeout(() => location.reload(), 0); return true;');
      await until('the page to load again', async () => {
        const r = await probe(socket, { op: 'eval', window: 'main', script: "return document.readyState === 'complete' && !!document.getElementById('main') && !!document.getElementById('alert-dialog') && !window.__stale" });
        return r.ok && r.value === true;
      });
    },
    // The window's size once it has stopped changing: the page fits it to its content.
    async settled() {
      await evalIn('await document.fonts.ready; await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;');
      let last = '';
      return until('the window size to settle', async () => {
        const g = await run.geometry();
        const now = JSON.stringify([g.inner, g.position]);
        const same = now === last;
        last = now;
        return same ? g : undefined;
      });
    },
    async shot(file) {
      const g = await run.settled();
      mkdirSync(SHOTS, { recursive: true });
      const crop = `${g.outer.width}x${g.outer.height}+${g.position.x}+${g.position.y}`;
      const r = spawnSync('import', ['-window', 'root', '-crop', crop, join(SHOTS, file)], { env, encoding: 'utf8' });
      assert.equal(r.status, 0, r.stderr);
    },
    // Ends the program, the sensor processes it left (the usage helper runs in a
    // process group of its own) and the X session.
    stop() {
      if (program.exitCode === null) program.kill('SIGKILL');
      for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
        try {
          if (readFileSync(`/proc/${pid}/cmdline`, 'utf8').startsWith(install)) process.kill(Number(pid), 'SIGKILL');
        } catch { /* gone */ }
      }
      try { process.kill(-session.pid, 'SIGTERM'); } catch { /* gone */ }
    },
  };
  await until('the page in the window', async () => {
    const r = await probe(socket, { op: 'eval', window: 'main', script: "return document.readyState === 'complete' && !!document.getElementById('main') && !!document.getElementById('alert-dialog')" });
    return r.ok && r.value === true;
  });
  // Real keys go to the window that has the keyboard focus: ours, once the window
  // manager has given it.
  await until('the window to have the keyboard', async () => {
    const g = await run.geometry();
    if (g?.focused === true) return true;
    spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(program.pid), 'windowactivate'], { env });
    return false;
  });
  return run;
}
