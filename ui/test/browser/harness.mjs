// Serves the built interface as the desktop program does (every path yields a document,
// the page with its content security policy) and drives it in Debian's headless Chromium
// with a scripted stand-in for the shell's invoke bridge and a fake clock.
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { assetTableParts, readDist } from '../../scripts/gen-assets.mjs';

export const DIST = process.env.KESTRUNE_UI_DIST;
export const SHOTS = process.env.KESTRUNE_SHOTS_DIR;
// The build information the interface in DIST was built with.
export const BUILD = { version: process.env.KESTRUNE_VERSION, commit: process.env.KESTRUNE_SOURCE_COMMIT };
export const BUSY = 'A desktop update or sensor operation is in progress. Try again shortly.';
export const START = Date.parse('2026-12-01T10:00:00Z');

const BASE_POLICY = ["default-src 'self'", "script-src 'self'", "style-src 'self' 'unsafe-inline'", "img-src 'self' data:",
  'connect-src ipc: http://ipc.localhost', "object-src 'none'", "frame-src 'none'", "base-uri 'self'"];
const TYPES = { css: 'text/css', html: 'text/html', js: 'text/javascript', svg: 'image/svg+xml', txt: 'text/plain', png: 'image/png', woff2: 'application/font-woff' };

export function startServer(dist = DIST) {
  if (!dist) throw new Error('KESTRUNE_UI_DIST is not set: build the interface first');
  const files = new Map(readDist(dist).map((f) => [f.key, f.bytes]));
  const hashes = assetTableParts(readDist(dist)).scriptHashes;
  const policy = BASE_POLICY.map((d) => (d === "script-src 'self'" ? [d, ...hashes].join(' ') : d)).join('; ');
  const server = createServer((req, res) => {
    let path = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/\/$/, '');
    if (path === '') path = '/index.html';
    const key = [path, `${path}.html`, `${path}/index.html`].find((k) => files.has(k)) ?? '/index.html';
    const headers = { 'Content-Type': TYPES[key.split('.').pop()] ?? 'text/html', 'Cache-Control': 'no-store' };
    if (key.endsWith('.html')) headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers);
    res.end(files.get(key));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    origin: `http://127.0.0.1:${server.address().port}`,
    policy,
    close: () => new Promise((r) => server.close(r)),
  })));
}

// Chromium's headless shell: the same engine as the browser without the browser's own
// window, toolbar and profile services, which a page here never sees but which cost about
// half of a start and a third of each new page (the toolbar is drawn by a page of its own). The
// binary itself: its /usr/bin wrapper script stays running between us and it.
// The shell has no notification permission to ask for (the page sees "denied"), and it
// lays out some text differently: a file whose page must find the permission undecided,
// as in a web view that has not decided it, or that measures how texts fit, runs in the
// full browser (`full`).
const SHELL = '/usr/lib/chromium/chromium-headless-shell';
const FULL = '/usr/bin/chromium';

// `locale`: the browser's language (as a user's browser set to German, say).
export async function launchBrowser({ full = false, locale = undefined } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'kestrune-ui-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: full ? FULL : SHELL,
    headless: true,
    viewport: { width: 580, height: 420 },
    locale,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic'],
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A failure of a scripted command: the bridge rejects with this text.
export class Refusal extends Error {}

// Opens the page with a scripted bridge. `reply(command, args)` answers each call: a
// value, a promise, or a thrown Refusal (the call fails with its text). Every call is
// recorded in `calls`. With shell false the page runs as in a plain browser. The page's
// first frame has passed (the start follows it) unless firstFrame is false. Files whose
// address matches `blocked` fail to load; `loaded` lists the addresses the page asked for.
export async function openPage(browser, server, { reply = () => null, shell = true, clock = true, firstFrame = true, hidden = false, blocked = null } = {}) {
  const page = await browser.context.newPage();
  const calls = [];
  const errors = [];
  const loaded = [];
  page.on('request', (r) => loaded.push(r.url()));
  if (blocked) await page.route(blocked, (route) => route.abort());
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  // The calls seen and answered here, for settle.
  let answered = 0;
  const seen = [];
  await page.exposeFunction('__kestruneStub', async (command, args) => {
    calls.push({ command, args });
    for (const w of seen.splice(0)) w();
    try {
      // As JSON text that the page parses: so the shell hands over its answers.
      return { json: JSON.stringify((await reply(command, args)) ?? null) };
    } catch (e) {
      if (e instanceof Refusal) return { error: e.message };
      throw e;
    } finally {
      answered += 1;
    }
  });
  const allSeen = (n) => new Promise((resolve) => {
    const check = () => (calls.length >= n ? resolve() : seen.push(check));
    check();
  });
  await page.addInitScript(({ shell, hidden }) => {
    window.__violations = [];
    if (hidden) {
      // A page that is not shown: hidden from the start, and it draws no frames.
      Object.defineProperty(Document.prototype, 'hidden', { get: () => true });
      Object.defineProperty(Document.prototype, 'visibilityState', { get: () => 'hidden' });
      window.requestAnimationFrame = () => 0;
    }
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
    // What settle waits on: the calls sent and the answers received, a task turn (a
    // message, which the fake clock leaves alone) and a rendering update (the first
    // observation of a new size observer comes with it, after the page's own observers).
    const bridge = { started: 0, received: 0, waiting: [] };
    const task = () => new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve();
      channel.port2.postMessage(null);
    });
    const rendered = () => new Promise((resolve) => {
      const observer = new ResizeObserver(() => { observer.disconnect(); resolve(); });
      observer.observe(document.documentElement);
    });
    window.__settle = async (answered) => {
      const before = bridge.started;
      await new Promise((resolve) => {
        const check = () => (bridge.received >= answered ? resolve() : bridge.waiting.push(check));
        check();
      });
      await task();
      await rendered();
      await task();
      return { before, after: bridge.started };
    };
    if (!shell) return;
    // The shell's bridge as the page sees it: failures reject with the text itself.
    const channels = new Map();
    let next = 1;
    const received = () => {
      bridge.received += 1;
      for (const check of bridge.waiting.splice(0)) check();
    };
    window.__KESTRUNE__ = Object.freeze({
      shell: true,
      invoke: (command, args) => {
        bridge.started += 1;
        return window.__kestruneStub(command, JSON.parse(JSON.stringify(args ?? {})))
          .finally(received)
          .then((r) => ('error' in r ? Promise.reject(r.error) : JSON.parse(r.json)));
      },
      transformCallback(fn) {
        const id = next++;
        channels.set(id, fn);
        return id;
      },
      __deliver: (id, index, message) => channels.get(id)?.(message),
    });
  }, { shell, hidden });
  if (clock) {
    // Time stands still unless a test moves it.
    // (Installed well before START: on a busy machine a second may pass before the pause.)
    // The ticks of the first two frames (see firstFramePassed) bring the clock to START.
    await page.clock.install({ time: START - 60_000 });
    await page.clock.pauseAt(firstFrame ? START - 32 : START);
  }
  await page.goto(`${server.origin}/`);
  await page.waitForFunction(() => document.getElementById('main') !== null);
  // Lets replies travel through the page's promise chains: waits until every answer given
  // so far has reached the page and the page has acted on it (a task turn and a rendering
  // update later), every call it made meanwhile has arrived here and those answered at
  // once have been answered; again while that brought anything new. A reply that a test
  // holds back is not waited for.
  const settle = async () => {
    for (let round = 0; round < 50; round++) {
      const target = answered;
      const { before, after } = await page.evaluate((n) => window.__settle(n), target);
      await allSeen(after);
      await new Promise((resolve) => setImmediate(resolve));
      if (before === after && target === answered) return;
    }
  };
  await settle();
  const p = {
    page,
    calls,
    errors,
    loaded,
    settle,
    // Advances the fake clock, letting replies arrive in between.
    async advance(ms, step = 250) {
      for (let t = 0; t < ms; t += step) {
        await page.clock.runFor(Math.min(step, ms - t));
        await settle();
      }
    },
    // Presses a control (a selector or a locator) as a user does: one below the fold of a
    // dialog is first scrolled to with the wheel (see reveal).
    async click(target, options) {
      const control = typeof target === 'string' ? page.locator(target) : target;
      await reveal(p, control);
      await control.click(options);
    },
    async check(target) { await p.setChecked(target, true); },
    async setChecked(target, on) {
      const control = typeof target === 'string' ? page.locator(target) : target;
      await reveal(p, control);
      await control.setChecked(on);
    },
    requests: (action) => calls.filter((c) => c.command === 'sensor_request' && (!action || c.args.request.action === action)),
    text: (selector) => page.locator(selector).textContent(),
    visible: (selector) => page.locator(selector).isVisible(),
    violations: () => page.evaluate(() => window.__violations),
    async shot(name) {
      if (!SHOTS) return;
      mkdirSync(SHOTS, { recursive: true });
      await page.screenshot({ path: join(SHOTS, name) });
    },
  };
  if (firstFrame) await firstFramePassed(p, shell);
  return p;
}

// The page starts once its first frame is on screen, when the second frame's callbacks
// run: on the fake clock each frame comes with a tick. Started: a page in the shell has
// sent the start's last request; one outside it shows the failed read.
export async function firstFramePassed(p, shell = true) {
  await p.page.clock.runFor(32).catch(() => {});
  await until(p, async () => (shell ? p.requests('simulation.status').length > 0 : (await p.text('#health-title')) !== 'Checking sensor…'),
    'the start after the first frame');
  await p.settle();
}

// A dialog taller than the window stays at its top until the user acts in it (a key, a
// press, the wheel): the page scrolls it back at the next frame. Playwright scrolls a
// control into view by script before it presses it, which is no such act, so a press
// below the fold landed only when it came before that frame. Here the control is reached
// as a user reaches it: with the wheel over the dialog, waiting for the scroll to end.
export async function reveal(p, control) {
  const place = () => control.evaluate((el) => {
    const d = el.closest('dialog[open]');
    if (d === null || d.scrollHeight <= d.clientHeight || el.getClientRects().length === 0) return null;
    const box = d.getBoundingClientRect();
    const top = box.top + d.clientTop;
    const bottom = top + d.clientHeight;
    const r = el.getBoundingClientRect();
    if (r.top >= top && r.bottom <= bottom) return null;
    // Toward the middle, no further than the dialog scrolls (the rest would scroll the page).
    const dy = Math.round(Math.max(-d.scrollTop, Math.min(d.scrollHeight - d.clientHeight - d.scrollTop, (r.top + r.bottom) / 2 - (top + bottom) / 2)));
    if (dy === 0) return null;
    // The wheel goes over an edge of the dialog, inside its border, where no scrolling area
    // inside it would take the turn.
    const left = box.left + d.clientLeft + 1;
    const right = left + d.clientWidth - 2;
    const middle = (top + bottom) / 2;
    const free = ([x, y]) => {
      for (let e = document.elementFromPoint(x, y); e !== d; e = e.parentElement) {
        if (e === null) return false;
        if (e.scrollHeight > e.clientHeight && /auto|scroll/.test(getComputedStyle(e).overflowY)) return false;
      }
      return true;
    };
    const point = [[left, middle], [right, middle], [(left + right) / 2, top + 1], [(left + right) / 2, bottom - 1]].find(free);
    if (point === undefined) throw new Error(`no place of ${d.id} to turn the wheel over`);
    const [x, y] = point;
    window.__scrollEnded = false;
    d.addEventListener('scrollend', () => { window.__scrollEnded = true; }, { once: true });
    return { x, y, dy };
  });
  const at = await place();
  if (at === null) return;
  await p.page.mouse.move(at.x, at.y);
  await p.page.mouse.wheel(0, at.dy);
  await until(p, () => p.page.evaluate(() => window.__scrollEnded), 'the end of the scroll to a control');
  if (await place() !== null) throw new Error('the control is still out of view after the scroll');
}

// Waits, reply by reply, until `ready()` holds: the page's replies travel through
// several promise chains, and on a busy machine through a slow browser.
export async function until(p, ready, what) {
  for (let i = 0; i < 300; i++) {
    if (await ready()) return;
    await p.settle();
  }
  throw new Error(`gave up waiting for ${what}`);
}

// A connected organisation sensor in good health.
export function connectedSnapshot(overrides = {}) {
  return {
    enrolled: true,
    running: true,
    disabled: false,
    foreground: false,
    version: '2026.11.12+6ec31af',
    service_version: '2026.11.12+6ec31af',
    service: 'running',
    settings_stale: false,
    connection_mode: 'enrollment',
    tenant_name: 'Example Org',
    server_url: 'https://console.example.test/',
    sensor_id: 'sensor-1',
    heartbeat: { last_success_at: new Date(START - 20_000).toISOString(), error: null },
    activity: { last_error: null, queue_depth: 0 },
    telemetry: {
      enabled: true, received: 1234567, forwarded: 1234000, queue_depth: 3,
      codex_available: true, codex_current: true, claude_available: true, claude_current: true,
    },
    hooks: {
      codex: { available: true, current: true },
      claude: { available: true, current: true },
      cursor: { available: false },
    },
    ...overrides,
  };
}

export const notEnrolledSnapshot = () => ({ enrolled: false, running: false, service: 'not installed', version: '2026.11.12+6ec31af' });
