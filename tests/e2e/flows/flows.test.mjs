// kestrune-desktop with the demo sensor, one whole-program run per flow family: a new
// device from the welcome screen to a free connection (with the organisation preview
// and the local runtime wizard on the way), Settings to a saved proxy, and moving the
// app to the Trash with live progress. Each run has its own X server, window manager
// and D-Bus session; the test drives the page through the program's test probe and
// saves screenshots of the real window.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { probe } from '../probe/probe.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const SOURCE = join(HERE, '../../..');
const BUILD = process.env.KESTRUNE_BUILD_DIR;
const SHOTS = process.env.KESTRUNE_SHOTS_DIR ?? join(BUILD, 'screenshots');
const REFUSAL = 'Use the Windows uninstaller to remove Kestrune.';

const roots = [];
after(() => { for (const r of roots) rmSync(r, { recursive: true, force: true }); });

// Waits until `check` gives a value other than undefined/false, polling a condition
// (never a fixed sleep); fails with `what` after the limit.
async function until(what, check, limitMs = 30_000) {
  const deadline = Date.now() + limitMs;
  let last;
  for (;;) {
    last = await check();
    if (last !== undefined && last !== false && last !== null) return last;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// One run of the program in its own session, installed beside the demo sensor.
async function startDesktop(name, { markers = [], scenario = (s) => s } = {}) {
  const root = mkdtempSync(join(tmpdir(), `kestrune-flow-${name}-`));
  roots.push(root);
  const install = join(root, 'install');
  const data = join(root, 'data');
  for (const d of ['home', 'data', 'config', 'cache', 'session', 'install/sensor', 'data/kestrune-demo']) mkdirSync(join(root, d), { recursive: true });
  mkdirSync(join(root, 'run'), { mode: 0o700 });
  copyFileSync(join(BUILD, 'kestrune-desktop'), join(install, 'kestrune-desktop'));
  copyFileSync(join(BUILD, 'tests/fakes/fake-sensor'), join(install, 'sensor/kestrune.exe'));
  chmodSync(join(install, 'kestrune-desktop'), 0o755);
  chmodSync(join(install, 'sensor/kestrune.exe'), 0o755);
  const demo = JSON.parse(readFileSync(join(SOURCE, 'tests/fakes/sensor/demo-scenario.json'), 'utf8'));
  writeFileSync(join(install, 'sensor/scenario.json'), JSON.stringify(scenario({ ...demo, log: 'calls.jsonl' })));
  for (const m of markers) writeFileSync(join(data, 'kestrune-demo', m), '');
  const launcher = join(root, 'record-launch');
  writeFileSync(launcher, `#!/bin/sh\nprintf '%s\\n' "$1" >> "${root}/launched.txt"\n`, { mode: 0o755 });
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: join(root, 'home'), XDG_RUNTIME_DIR: join(root, 'run'),
    XDG_DATA_HOME: data, XDG_CONFIG_HOME: join(root, 'config'), XDG_CACHE_HOME: join(root, 'cache'), NO_AT_BRIDGE: '1',
  };
  const session = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24 -nolisten tcp', 'dbus-run-session', '--', 'sh',
    join(SOURCE, 'tests/e2e/shell/session.sh'), join(root, 'session')], { env, detached: true, stdio: 'ignore' });
  await until('the X session', () => existsSync(join(root, 'session/env')));
  for (const line of readFileSync(join(root, 'session/env'), 'utf8').split('\n')) {
    const i = line.indexOf('=');
    if (i > 0) env[line.slice(0, i)] = line.slice(i + 1);
  }
  const socket = join(root, 'probe.sock');
  const program = spawn(join(install, 'kestrune-desktop'), [], {
    env: { ...env, KESTRUNE_TEST_PROBE: socket, KESTRUNE_TEST_LAUNCHER: launcher }, stdio: 'ignore',
  });
  const eval_ = async (script) => {
    const r = await probe(socket, { op: 'eval', window: 'main', script });
    if (!r.ok) throw new Error(`page script failed: ${r.error}\n${script}`);
    return r.value;
  };
  const run = {
    env, install,
    eval: eval_,
    // The page's element text, or null when it is missing or hidden.
    text: (id) => eval_(`const e = document.getElementById(${JSON.stringify(id)}); return e && e.getClientRects().length > 0 ? e.textContent : null;`),
    click: (id) => eval_(`document.getElementById(${JSON.stringify(id)}).click(); return true;`),
    type: (id, value) => eval_(`const e = document.getElementById(${JSON.stringify(id)}); e.value = ${JSON.stringify(value)};
      e.dispatchEvent(new Event('input', { bubbles: true })); e.dispatchEvent(new Event('change', { bubbles: true })); return true;`),
    shown: async (id) => (await run.text(id)) !== null,
    calls: () => (existsSync(join(install, 'sensor/calls.jsonl'))
      ? readFileSync(join(install, 'sensor/calls.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : []),
    // The window as the user sees it, once its size has settled.
    async shot(file) {
      await eval_('await document.fonts.ready; await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;');
      let last = '';
      await until('the window size to settle', async () => {
        const g = (await probe(socket, { op: 'geometry', window: 'main' })).value;
        const now = JSON.stringify([g.outer, g.position]);
        const settled = now === last;
        last = now;
        return settled ? g : undefined;
      });
      const g = (await probe(socket, { op: 'geometry', window: 'main' })).value;
      mkdirSync(SHOTS, { recursive: true });
      const crop = `${g.outer.width}x${g.outer.height}+${g.position.x}+${g.position.y}`;
      const r = spawnSync('import', ['-window', 'root', '-crop', crop, join(SHOTS, file)], { env, encoding: 'utf8' });
      assert.equal(r.status, 0, r.stderr);
    },
    async stop() {
      program.kill('SIGKILL');
      try { process.kill(-session.pid, 'SIGTERM'); } catch { /* gone */ }
    },
  };
  after(() => run.stop());
  await until('the page in the window', async () => {
    const r = await probe(socket, { op: 'eval', window: 'main', script: "return document.readyState === 'complete' && !!document.getElementById('main')" });
    return r.ok && r.value === true;
  }, 60_000);
  return run;
}

test('a new device: organisation preview, the local runtime found, then a free connection', async () => {
  const d = await startDesktop('welcome', { markers: ['new-device'] });
  await until('the welcome screen', () => d.shown('welcome-free'));
  await d.shot('flow-welcome.png');

  await d.click('welcome-organisation');
  await d.type('enroll-link', 'https://northwind.kestrune.dev/enroll/7Hq2');
  await until('the organisation preview', async () => (await d.text('preview-organisation')) === 'Northwind Labs');
  assert.equal(await d.text('preview-server'), 'https://northwind.kestrune.dev');
  await d.shot('flow-organisation-preview.png');
  const preview = d.calls().find((c) => c.action === 'enrollment.preview');
  assert.equal(JSON.parse(preview.stdin).params.link, 'https://northwind.kestrune.dev/enroll/7Hq2');

  await d.click('wizard-open');
  await until('the local runtime found', async () => (await d.text('wizard-title')) === 'Local runtime found'
    && (await d.shown('wizard-password')));
  await d.shot('flow-local-runtime.png');
  await d.click('wizard-back');
  await d.click('connect-back');

  await until('the welcome screen again', () => d.shown('welcome-free'));
  await d.click('welcome-free');
  await until('the connected layout', async () => (await d.shown('status-button')) && !(await d.shown('setup-choices')));
  assert.ok(d.calls().some((c) => c.action === 'free.connect'));
  await d.shot('flow-connected.png');
  await d.stop();
});

test('Settings: the network proxy is checked and saved', async () => {
  const d = await startDesktop('proxy');
  await until('the connected layout', () => d.shown('status-button'));
  await until('Settings to be available', () => d.eval("return !document.getElementById('settings-button').disabled"));
  await d.click('settings-button');
  await until('the Settings dialog', () => d.shown('tray-label'));
  await d.shot('flow-settings.png');
  await d.click('settings-proxy');
  await until('the proxy dialog', () => d.eval("return document.getElementById('proxy-dialog').open && !document.getElementById('proxy-save').disabled"));
  await d.eval("document.getElementById('proxy-manual').click(); return true;");
  await d.type('proxy-url', 'http://user:secret@proxy.northwind.test:3128');
  await d.click('proxy-test');
  assert.equal(await d.text('proxy-error'), 'Enter the user name and password separately, not in the URL.');
  await d.type('proxy-url', 'http://proxy.northwind.test:3128');
  await d.type('proxy-bypass', 'localhost, *.northwind.test');
  await d.click('proxy-test');
  await until('the test result', async () => (await d.text('proxy-result')) === 'Reached api.kestrune.dev through the proxy.');
  await d.shot('flow-proxy.png');
  await d.click('proxy-save');
  await until('the dialog to close', () => d.eval("return !document.getElementById('proxy-dialog').open"));
  const save = d.calls().filter((c) => c.action === 'proxy.save').at(-1);
  assert.deepEqual(JSON.parse(save.stdin).params,
    { mode: 'manual', url: 'http://proxy.northwind.test:3128', bypass: ['localhost', '*.northwind.test'], username: '' });
  assert.equal(d.calls().some((c) => c.stdin && c.stdin.includes('secret')), false);
  await d.stop();
});

test('moving the app to the Trash with data deletion shows live progress, then the refusal', async () => {
  // While `hold-status` exists, a status read of the stopped sensor answers only once the
  // test writes `status-released`, and `status-started` tells that one has begun: it then
  // holds the request gate, and the deletion waits for it for as long as the test likes.
  const held = (name) => `$XDG_DATA_HOME/kestrune-demo/${name}`;
  const d = await startDesktop('trash', {
    markers: ['removed'],
    scenario: (s) => {
      const status = s['desktop-bridge'].status;
      const removed = status.cases.find((c) => c.exists.endsWith('/removed'));
      status.cases = [{ exists: held('hold-status'), behaviour: { ...removed.behaviour,
        started_file: held('status-started'), wait_for_file: held('status-released') } }, ...status.cases];
      return s;
    },
  });
  const demo = join(d.env.XDG_DATA_HOME, 'kestrune-demo');
  await until('the removal controls', () => d.shown('trash-button'), 60_000);
  await until('the page to be idle', () => d.eval("return !document.getElementById('trash-button').disabled"));
  await d.eval("const c = document.getElementById('delete-data'); c.click(); return c.checked;");
  await d.click('trash-button');
  await until('the confirmation', async () => (await d.text('removal-title')) === 'Delete local data?');
  writeFileSync(join(demo, 'hold-status'), '');
  await d.eval(`window.__stages = [];
    new MutationObserver(() => window.__stages.push(document.getElementById('progress-stage').textContent))
      .observe(document.getElementById('progress-stage'), { childList: true, characterData: true, subtree: true });
    window.__KESTRUNE__.invoke('sensor_request', { request: { action: 'status' } }).catch(() => {});
    return true;`);
  await until('a status read to hold the gate', () => existsSync(join(demo, 'status-started')));
  rmSync(join(demo, 'hold-status'));
  await d.click('removal-confirm');
  await until('the waiting stage with elapsed time', async () => (await d.text('progress-stage')) === 'Waiting for other operations…'
    && /^Elapsed [1-9]\d*s\. Large folders can take several minutes\.$/.test(await d.text('progress-elapsed') ?? ''));
  await d.shot('flow-trash-progress.png');
  writeFileSync(join(demo, 'status-released'), '');
  await until('the refusal', async () => (await d.text('removal-error')) === REFUSAL, 60_000);
  assert.deepEqual(await d.eval('return window.__stages'), ['Waiting for other operations…', 'Checking uninstall locks…']);
  assert.equal(await d.text('removal-confirm'), 'Delete data and move to Trash');
  assert.equal(await d.shown('removal-progress'), false);
  await d.stop();
});
