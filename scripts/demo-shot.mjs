// The demo without a display: runs inside xvfb-run, starts kestrune-desktop against the
// demo sensor, waits until the sensor has answered the requests of the page that the
// demo state shows, then photographs the window until the picture shows that screen.
//
// node demo-shot.mjs PROGRAM SENSOR_LOG SCREENSHOT STATE
//   STATE: "connected", "new-device" or "removed".
// Exit 0 when the screenshot shows the state's screen (scripts/demo-screen.mjs); 1 with
// the reason otherwise (the last picture is kept for a look).
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, renameSync, rmSync, watch } from 'node:fs';
import { dirname, join } from 'node:path';

import { judge } from './demo-screen.mjs';

const [program, log, screenshot, state] = process.argv.slice(2);
// A bound for a loaded machine, not a pause: every wait below ends at its event.
const LIMIT_MS = 600_000;
const deadline = Date.now() + LIMIT_MS;

// The requests the page sends once its first status read has been drawn: every state
// reads the status; a connected device's usage panel then asks the usage helper.
const awaited = {
  connected: [['desktop-bridge', 'status'], ['desktop-usage', 'usage.summary']],
  'new-device': [['desktop-bridge', 'status']],
  removed: [['desktop-bridge', 'status']],
}[state];
if (!awaited) {
  console.error(`demo-shot: unknown state "${state}"`);
  process.exit(2);
}

function fail(text) {
  console.error(`run-demo: ${text}`);
  stop();
  process.exit(1);
}

let exited = false;
let stopping = false;
const child = spawn(program, [], { stdio: ['ignore', 'ignore', 'inherit'] });
child.on('exit', (code, signal) => { exited = true; if (!stopping) fail(`kestrune-desktop ended early (${signal ?? code})`); });
function stop() {
  stopping = true;
  if (!exited) child.kill('SIGTERM');
}

// The sensor's answered calls: one JSON record per line, "ended_ns" set once answered.
function answered() {
  if (!existsSync(log)) return [];
  return readFileSync(log, 'utf8').split('\n').flatMap((line) => {
    try {
      const r = JSON.parse(line);
      return r.ended_ns ? [[r.mode, r.action]] : [];
    } catch { return []; }
  });
}
const allAnswered = () => {
  const calls = answered();
  return awaited.every(([mode, action]) => calls.some(([m, a]) => m === mode && a === action));
};

// Resolves when every awaited request has been answered, woken by the log's folder.
function sensorAnswered() {
  return new Promise((resolve) => {
    const timer = setTimeout(() => { w.close(); fail(`the demo sensor did not answer ${JSON.stringify(awaited)}; it answered ${JSON.stringify(answered())}`); }, deadline - Date.now());
    const w = watch(dirname(log), () => {
      if (allAnswered()) { clearTimeout(timer); w.close(); resolve(); }
    });
    if (allAnswered()) { clearTimeout(timer); w.close(); resolve(); }
  });
}

function run(cmd, args, options = {}) {
  const r = spawnSync(cmd, args, { maxBuffer: 64 << 20, ...options });
  if (r.status !== 0) return null;
  return r.stdout;
}

// The window's place on the screen, or null while it is not mapped.
function windowGeometry() {
  const out = run('xwininfo', ['-name', 'Kestrune']);
  if (!out) return null;
  const text = out.toString();
  const n = (label) => Number((text.match(new RegExp(`${label}:\\s+(-?\\d+)`)) || [])[1]);
  const g = { x: n('Absolute upper-left X'), y: n('Absolute upper-left Y'), width: n('Width'), height: n('Height') };
  if (!/Map State:\s+IsViewable/.test(text) || !(g.width > 0 && g.height > 0)) return null;
  return g;
}

// One picture of the window, saved as the screenshot; false while the window is not
// on the screen.
function photograph() {
  const g = windowGeometry();
  if (!g) return false;
  const partial = `${screenshot}.part.png`;
  const crop = `${g.width}x${g.height}+${g.x}+${g.y}`;
  if (run('import', ['-window', 'root', '-crop', crop, '+repage', partial]) === null) return false;
  renameSync(partial, screenshot);
  return true;
}

rmSync(screenshot, { force: true });
await sensorAnswered();
// The page draws what the replies hold in a later frame: take pictures until one shows
// the state's screen. Each picture is taken after the last one has been read.
let verdict = { ok: false, reason: 'no picture of the window' };
while (Date.now() < deadline) {
  await new Promise((resolve) => { setImmediate(resolve); });  // lets an early exit of the program be seen
  if (!photograph()) continue;
  verdict = judge(screenshot, state);
  if (verdict.ok) break;
}
stop();
if (!verdict.ok) fail(`the screenshot ${screenshot} does not show the ${state} screen: ${verdict.reason}`);
console.log(`run-demo: screenshot in ${screenshot} (${verdict.reason})`);
