// A control whose press starts a request is held while the request runs: pressed again
// (Return, then a click of the pointer) before the answer is in, it sends nothing more.
// Every such control of the page, with a slow answer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connectedSnapshot, launchBrowser, notEnrolledSnapshot, openPage, reveal, startServer, until } from './harness.mjs';
import { click, program } from './fixtures.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

function held() {
  const release = {};
  const promise = new Promise((resolve, reject) => { Object.assign(release, { resolve, reject }); });
  return { promise, release };
}

const snapshot = connectedSnapshot({
  hooks: {
    codex: { available: true, installed: true, current: true, config_exists: true, config_path: '/home/dana/.codex/config.toml', control_events: ['PreToolUse'] },
    claude: { available: true, current: true },
  },
});

// The local runtime set up by its wizard: Docker ready, the runtime connected after setup.
const RUNTIME = { docker_ready: true, docker_action: null, existing: false, managed: true, connected: false, message: 'Docker is ready.' };
function localRuntime() {
  let checks = 0;
  const base = program(notEnrolledSnapshot(), {
    'local-runtime.prepare': {}, 'local-runtime.start': {}, 'local-runtime.connect': {},
    setup: { steps: [{ step: 'hooks.install', ok: true, agents: ['codex'] }] }, 'local-runtime.credentials': { email: 'dana@example.test', password: 'pw' },
  });
  return (command, args) => (args?.request?.action === 'local-runtime.check'
    ? (++checks === 1 ? RUNTIME : { ...RUNTIME, connected: true }) : base(command, args));
}
const wizard = [click('#welcome-organisation'), click('#wizard-open')];

// [case, steps that show the control, its selector, the request its press sends, the
//  program's answers (default: a connected sensor)]
const CONTROLS = [
  ['"Network proxy ›" in the status popover', [click('#status-button')], '#proxy-row-button', 'proxy.status'],
  ['"Network proxy" in Settings', [click('#settings-button')], '#settings-proxy', 'proxy.status'],
  ['guardrails "Deny"', [click('#tab-guardrails')], '#gr-deny', 'guardrails.denials'],
  ['guardrails "Ask"', [click('#tab-guardrails')], '#gr-ask', 'guardrails.denials'],
  ['guardrails "Show configuration"', [click('#tab-guardrails')], '#gr-agent-config', 'guardrails.configuration'],
  ['"Open dashboard" in the status popover', [click('#status-button')], '#dashboard-link', 'desktop.dashboard'],
  ['"Contact support" in About', [click('#about-button')], '#about-support', 'desktop.support'],
  ['local runtime "Open dashboard"', wizard, '#wizard-dashboard', 'desktop.dashboard', localRuntime],
  ['local runtime "Show dashboard sign-in"', wizard, '#wizard-credentials', 'local-runtime.credentials', localRuntime],
];

const usable = (el) => el.checkVisibility() && !el.disabled && el.getAttribute('aria-disabled') !== 'true';

test('a control pressed again while its request runs sends it once', async () => {
  const found = [];
  for (const [name, steps, selector, action, answers = () => program(snapshot)] of CONTROLS) {
    let gate = null;
    const base = answers();
    const p = await openPage(browser, server, {
      reply: (command, args) => (gate !== null && args?.request?.action === action ? gate.promise : base(command, args)),
    });
    for (const step of steps) await step(p);
    const control = p.page.locator(selector);
    await until(p, () => control.evaluate(usable), `${name} in use`);
    gate = held();
    const pending = gate;
    const before = p.requests(action).length;
    await reveal(p, control);
    await control.focus();
    await p.page.keyboard.press('Enter');
    await until(p, () => p.requests(action).length > before, `${name} at work`);
    await p.settle();
    // The pointer where the control is now: it must still be there to be pressed.
    const at = await control.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const [x, y] = [(r.left + r.right) / 2, (r.top + r.bottom) / 2];
      return el.contains(document.elementFromPoint(x, y)) ? { x, y } : null;
    });
    if (at === null) found.push(`${name}: not under the pointer after Return`);
    else await p.page.mouse.click(at.x, at.y);
    await p.settle();
    const sent = p.requests(action).length - before;
    gate = null;
    pending.release.resolve(base('sensor_request', { request: { action } }));
    await p.settle();
    if (sent !== 1) found.push(`${name}: ${sent} requests`);
    assert.deepEqual(p.errors, [], name);
    await p.page.close();
  }
  assert.deepEqual(found, [], `${found.length} of ${CONTROLS.length} controls sent their request again`);
});
