import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { BUSY, Refusal, START, connectedSnapshot, launchBrowser, notEnrolledSnapshot, openPage, startServer } from './harness.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

// A bridge whose status replies follow a script; every other request answers null.
function bridge(statusReplies, extra = () => null) {
  let i = 0;
  return (command, args) => {
    if (command === 'menu_bar_settings') return { supported: true, enabled: true, available: true, label: 'Show in system tray' };
    if (command === 'sensor_request' && args.request.action === 'status') {
      const r = statusReplies[Math.min(i++, statusReplies.length - 1)];
      if (r instanceof Error) throw new Refusal(r.message);
      return typeof r === 'function' ? r() : r;
    }
    return extra(command, args);
  };
}
const statusTimes = (p) => p.requests('status').length;

test('a busy refusal shows the updating state and retries 3 s later', async () => {
  const p = await openPage(browser, server, { reply: bridge([new Error(BUSY), notEnrolledSnapshot()]) });
  assert.equal(await p.text('#health-title'), 'Kestrune is updating.');
  assert.equal(await p.visible('#health-description'), false);
  assert.equal(await p.visible('#error-box'), false);
  assert.equal(await p.visible('#notice'), false);
  assert.equal(await p.text('#retry-button'), 'Check again');
  const tray = p.calls.filter((c) => c.command === 'menu_bar_health').at(-1).args;
  assert.deepEqual(tray, { label: 'Kestrune is updating.', attention: false });
  assert.equal(statusTimes(p), 1);
  await p.advance(2900, 100);
  assert.equal(statusTimes(p), 1);
  await p.advance(200, 100);
  assert.equal(statusTimes(p), 2);
  assert.equal(await p.text('#health-title'), 'Welcome to Kestrune');
  // Back to the steady 15 s cycle.
  await p.advance(14_500, 500);
  assert.equal(statusTimes(p), 2);
  await p.advance(1000, 500);
  assert.equal(statusTimes(p), 3);
  await p.page.close();
});

test('any other failure shows its text verbatim; a later success clears the notice', async () => {
  const text = 'Cannot start the sensor: No such file or directory (os error 2)';
  const p = await openPage(browser, server, { reply: bridge([new Error(text), notEnrolledSnapshot()]) });
  assert.equal(await p.text('#health-title'), 'Status unavailable');
  assert.equal(await p.text('#health-description'), 'Could not reach the local sensor.');
  assert.equal(await p.text('#error-box'), text);
  assert.equal(await p.text('#notice'), text);
  assert.equal(await p.text('#retry-button'), 'Retry status');
  assert.equal(await p.page.locator('#health-card').getAttribute('data-tone'), 'error');
  const tray = p.calls.filter((c) => c.command === 'menu_bar_health').at(-1).args;
  assert.deepEqual(tray, { label: 'Status unavailable', attention: true });
  await p.page.evaluate(() => document.fonts.ready);
  await p.shot('status-failed.png');
  await p.click('#retry-button');
  await p.settle();
  assert.equal(statusTimes(p), 2);
  assert.equal(await p.text('#health-title'), 'Welcome to Kestrune');
  assert.equal(await p.visible('#notice'), false);
  assert.equal(await p.visible('#error-box'), false);
  assert.deepEqual(await p.violations(), []);
  await p.page.close();
});

test('a silent sensor is read every second: starting, then restarting after 15 s', async () => {
  const silent = connectedSnapshot({ running: false });
  // The automatic setup that the restarting state starts stays in flight.
  const p = await openPage(browser, server, { reply: bridge([silent], (c, a) => (a?.request?.action === 'setup' ? new Promise(() => {}) : null)) });
  assert.equal(await p.text('#status-label'), 'Connecting');
  await p.click('#status-button');
  assert.equal(await p.text('#health-title'), 'Sensor is starting');
  await p.page.keyboard.press('Escape');
  await p.advance(3000, 250);
  assert.equal(statusTimes(p), 4);
  await p.advance(12_000, 250);
  await p.click('#status-button');
  assert.equal(await p.text('#health-title'), 'Setting up this device…');
  assert.equal(await p.text('#health-description'), 'Restarting the sensor.');
  await p.page.close();
});

test('page events: hidden pages read only on background ticks while the tray is on', async () => {
  const p = await openPage(browser, server, { reply: bridge([connectedSnapshot()]) });
  const before = statusTimes(p);
  await p.page.evaluate(() => window.dispatchEvent(new CustomEvent('kestrune-window-visibility', { detail: false })));
  await p.advance(31_000, 1000);
  assert.equal(statusTimes(p), before, 'no reads while hidden');
  await p.page.evaluate(() => window.dispatchEvent(new Event('kestrune-background-status')));
  await p.settle();
  assert.equal(statusTimes(p), before + 1);
  const updates = p.requests('desktop.update.status').length;
  await p.page.evaluate(() => window.dispatchEvent(new CustomEvent('kestrune-window-visibility', { detail: true })));
  await p.settle();
  assert.equal(statusTimes(p), before + 2);
  assert.equal(p.requests('desktop.update.status').length, updates + 1);
  await p.page.close();
});

test('background ticks are ignored while the page is shown or the tray item is off', async () => {
  const p = await openPage(browser, server, {
    reply: (command, args) => (command === 'menu_bar_settings' ? { supported: true, enabled: false }
      : args?.request?.action === 'status' ? connectedSnapshot() : null),
  });
  const before = statusTimes(p);
  await p.page.evaluate(() => window.dispatchEvent(new Event('kestrune-background-status')));
  await p.page.evaluate(() => window.dispatchEvent(new CustomEvent('kestrune-window-visibility', { detail: false })));
  await p.page.evaluate(() => window.dispatchEvent(new Event('kestrune-background-status')));
  await p.settle();
  assert.equal(statusTimes(p), before);
  await p.page.close();
});

test('the status read is skipped while one is in flight', async () => {
  let release;
  const pending = new Promise((r) => { release = r; });
  const p = await openPage(browser, server, { reply: bridge([() => pending.then(() => connectedSnapshot())]) });
  assert.equal(await p.page.locator('#retry-button').isDisabled(), true);
  await p.page.evaluate(() => window.dispatchEvent(new CustomEvent('kestrune-window-visibility', { detail: true })));
  await p.advance(20_000, 1000);
  assert.equal(statusTimes(p), 1);
  release();
  await p.settle();
  assert.equal(await p.text('#status-label'), 'Connected');
  assert.ok(Date.now() >= 0 && START > 0);
  await p.page.close();
});
