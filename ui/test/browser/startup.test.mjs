import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { BUILD, firstFramePassed, launchBrowser, notEnrolledSnapshot, openPage, startServer, until } from './harness.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

// The start's requests, in order, and the script of the parts built after the first frame.
const START_ORDER = ['enrollment.preview.invalidate', 'status', 'desktop.update.status', 'desktop.capabilities', 'simulation.status'];
const DEFERRED_SCRIPT = /\/assets\/deferred-[^/]+\.js$/;

const scripted = (snapshot) => (command, args) => {
  if (command === 'menu_bar_settings') return { supported: true, enabled: false, available: true, label: 'Show in system tray' };
  if (command !== 'sensor_request') return null;
  if (args.request.action === 'status') return snapshot;
  if (args.request.action === 'desktop.capabilities') return { removal_supported: true, native_uninstaller: true };
  return null;
};

test('start-up sends its requests in order and shows the welcome state', async () => {
  const p = await openPage(browser, server, { reply: scripted(notEnrolledSnapshot()) });
  const order = p.calls.map((c) => (c.command === 'sensor_request' ? c.args.request.action : c.command));
  assert.deepEqual(order.filter((c) => c !== 'menu_bar_health' && c !== 'fit_window'), ['menu_bar_settings', ...START_ORDER]);
  for (const c of p.requests()) assert.deepEqual(Object.keys(c.args), ['request']);
  assert.equal(await p.text('#health-title'), 'Welcome to Kestrune');
  assert.equal(await p.text('#health-description'), 'Choose how to get started on this device.');
  assert.equal(await p.visible('#status-button'), false);
  assert.equal(await p.visible('#uninstall-button'), true);
  assert.equal(await p.text('#build-line'), `Ver. ${BUILD.version}`);
  assert.equal(await p.page.locator('main').getAttribute('data-desktop-edition'), 'standard');
  const tray = p.calls.filter((c) => c.command === 'menu_bar_health').map((c) => c.args);
  assert.deepEqual(tray.at(-1), { label: 'Welcome to Kestrune', attention: false });
  const fits = p.calls.filter((c) => c.command === 'fit_window');
  assert.ok(fits.length >= 1 && Number.isInteger(fits[0].args.height));
  // The footer line's tooltip is written when the line is first pointed at.
  assert.equal(await p.page.locator('#build-line').getAttribute('title'), null);
  await p.page.locator('#build-line').hover();
  assert.match(await p.page.locator('#build-line').getAttribute('title'),
    new RegExp(`^Built \\S.*\\d{4}.*, commit ${BUILD.commit}$`));
  await p.page.evaluate(() => document.fonts.ready);
  await p.shot('not-connected.png');
  assert.deepEqual(await p.violations(), []);
  assert.deepEqual(p.errors, []);
  await p.page.close();
});

test('the page asks the sensor nothing before its first frame; a hidden page starts at once', async () => {
  const hiddenOrder = START_ORDER.filter((a) => a !== 'desktop.update.status');
  const cases = [
    { name: 'shown, before its first frame', hidden: false, before: [], after: START_ORDER },
    // (A hidden page asks for no update state.)
    { name: 'hidden, drawing no frames', hidden: true, before: hiddenOrder, after: hiddenOrder },
  ];
  for (const c of cases) {
    const p = await openPage(browser, server, { reply: scripted(notEnrolledSnapshot()), firstFrame: false, hidden: c.hidden });
    // Being shown or focused before the first frame asks for nothing either.
    if (!c.hidden) {
      await p.page.evaluate(() => {
        window.dispatchEvent(new CustomEvent('kestrune-window-visibility', { detail: true }));
        window.dispatchEvent(new Event('focus'));
      });
      await p.settle();
    }
    await until(p, async () => p.requests().length >= c.before.length, `the requests before the frame (${c.name})`);
    assert.deepEqual(p.requests().map((r) => r.args.request.action), c.before, c.name);
    // The parts the first frame does not show are loaded after it.
    const deferred = () => p.loaded.filter((u) => DEFERRED_SCRIPT.test(u)).length;
    assert.equal(deferred(), c.hidden ? 1 : 0, c.name);
    if (!c.hidden) assert.equal(await p.text('#health-title'), 'Checking sensor…', c.name);
    await firstFramePassed(p);
    assert.equal(deferred(), 1, c.name);
    assert.deepEqual(p.requests().map((r) => r.args.request.action), c.after, c.name);
    await until(p, async () => (await p.text('#health-title')) === 'Welcome to Kestrune', `the status (${c.name})`);
    assert.deepEqual(p.errors, [], c.name);
    await p.page.close();
  }
});

test('a footer button pressed before the page is built is pressed again once it is', async () => {
  const cases = [
    { button: '#about-button', shown: '#about-dialog' },
    { button: '#settings-button', shown: '#settings-dialog' },
  ];
  for (const c of cases) {
    const p = await openPage(browser, server, { reply: scripted(notEnrolledSnapshot()), firstFrame: false });
    await p.page.evaluate((b) => document.querySelector(b).click(), c.button);
    await p.settle();
    assert.equal(await p.page.locator(c.shown).count(), 0, c.button);
    await firstFramePassed(p);
    await until(p, async () => p.page.locator(`${c.shown}[open]`).count().then((n) => n === 1), `${c.shown} open`);
    assert.deepEqual(p.errors, [], c.button);
    await p.page.close();
  }
});

test('a page whose later parts fail to load still reads and shows the sensor', async () => {
  const p = await openPage(browser, server, { reply: scripted(notEnrolledSnapshot()), blocked: DEFERRED_SCRIPT });
  await until(p, async () => (await p.text('#health-title')) === 'Welcome to Kestrune', 'the status');
  assert.deepEqual(p.requests().map((r) => r.args.request.action), START_ORDER);
  assert.ok(p.errors.some((e) => e.startsWith('The page could not load all its parts:')), p.errors.join('\n'));
  await p.page.close();
});

test('outside the shell every request fails with the desktop-app text', async () => {
  const p = await openPage(browser, server, { shell: false });
  assert.equal(p.calls.length, 0);
  assert.equal(await p.text('#health-title'), 'Status unavailable');
  assert.equal(await p.text('#error-box'), 'Open the Kestrune desktop app to connect to your sensor.');
  assert.equal(await p.text('#notice'), 'Open the Kestrune desktop app to connect to your sensor.');
  assert.equal(await p.page.locator('#retry-button').isDisabled(), true);
  assert.equal(await p.page.locator('#settings-button').isDisabled(), true);
  assert.equal(await p.page.locator('#about-button').isDisabled(), false);
  assert.deepEqual(await p.violations(), []);
  await p.page.close();
});
