import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { BUILD, Refusal, connectedSnapshot, launchBrowser, openPage, startServer, until } from './harness.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const PAGE = BUILD.version;
const NEXT = '2026.12.1+0a1b2c3';
const MiB = 1048576;
const UNAVAILABLE = 'This build does not support in-app updates. Install a Kestrune release with update support.';
const IMG = '<img src=x onerror="window.__pwned=1">';

// A scripted program: `status` answers desktop.update.status; `action` answers check and
// install (a value, a promise, or a Refusal to throw).
function program(o) {
  return (command, args) => {
    if (command !== 'sensor_request') return null;
    const r = args.request;
    if (r.action === 'status') return o.snapshot ? o.snapshot() : connectedSnapshot();
    if (r.action === 'desktop.update.status') return o.status ? o.status() : null;
    if (r.action === 'desktop.update.check' || r.action === 'desktop.update.install') return o.action ? o.action(r) : null;
    if (r.action === 'desktop.update.cancel') return o.cancel ? o.cancel() : null;
    return null;
  };
}

const deferred = () => {
  let resolve;
  let reject;
  const promise = new Promise((a, b) => { resolve = a; reject = b; });
  return { promise, resolve, reject };
};

async function dialog(p) {
  const vis = async (id) => p.page.locator(`#${id}`).isVisible();
  return {
    open: await p.page.locator('#update-dialog').evaluate((d) => d.open),
    title: await p.text('#update-title'),
    message: (await vis('update-message')) ? await p.text('#update-message') : null,
    version: await p.text('#update-version'),
    detail: (await vis('update-detail')) ? await p.text('#update-detail') : null,
    primary: (await vis('update-primary')) ? await p.text('#update-primary') : null,
    secondary: (await vis('update-secondary')) ? await p.text('#update-secondary') : null,
    close: await vis('update-close'),
    footer: await p.text('#check-updates-button'),
  };
}
const stored = (p) => p.page.evaluate(() => localStorage.getItem('kestrune-pending-update'));

test('a check: each answer of the program and what the dialog then offers', async () => {
  const cases = [
    { name: 'idle', reply: { state: 'idle', latest: PAGE, error: null },
      want: { title: "You're up to date", message: "You're using the latest available version of Kestrune.", detail: 'Last checked just now', primary: 'Done', secondary: null } },
    { name: 'available', reply: { state: 'available', latest: NEXT, error: null },
      want: { title: 'Update available', message: 'A newer version of Kestrune is ready.', version: `Version ${NEXT}`, detail: 'The app will restart to finish updating.', primary: 'Update now', secondary: 'Later' },
      notice: 'Update available' },
    { name: 'error', reply: { state: 'error', latest: PAGE, error: IMG },
      want: { title: 'Could not update Kestrune', message: IMG, detail: null, primary: 'Try again', secondary: 'Close' },
      notice: 'Update needs attention', guidance: `${IMG} Contact your administrator if the problem continues.` },
    { name: 'refused', reply: new Refusal('A desktop update or sensor operation is in progress. Try again shortly.'),
      want: { title: 'Could not update Kestrune', message: 'A desktop update or sensor operation is in progress. Try again shortly.', primary: 'Try again', secondary: 'Close' } },
    { name: 'malformed', reply: { state: '<b>done</b>' },
      want: { title: 'Could not update Kestrune', message: 'The update could not finish. Please try again.', primary: 'Try again', secondary: 'Close' } },
    { name: 'deferred', reply: { state: 'error', latest: PAGE, error: 'Offline.', warning_deferred: true },
      want: { title: 'Check delayed', message: 'The update server is temporarily unavailable. You can try again later.', primary: 'Try again', secondary: 'Close' }, notice: '' },
    { name: 'unavailable', reply: { state: 'unavailable', latest: '', error: UNAVAILABLE },
      want: { title: 'In-app updates unavailable', message: UNAVAILABLE, version: `Version ${PAGE}`, primary: null, secondary: 'Close' },
      notice: 'In-app updates unavailable', guidance: `${UNAVAILABLE} Reopen the app after fixing the installation. Contact your administrator for help.` },
  ];
  for (const c of cases) {
    const answer = deferred();
    const p = await openPage(browser, server, { reply: program({ action: () => answer.promise }) });
    await until(p, async () => !(await p.page.locator('#check-updates-button').isDisabled()), 'the footer button');
    await p.click('#check-updates-button');
    await until(p, () => p.requests('desktop.update.check').length === 1, 'the check');
    assert.deepEqual(p.requests('desktop.update.check')[0].args.request, { action: 'desktop.update.check' });
    assert.deepEqual(await dialog(p), {
      open: true, title: 'Checking for updates...', message: 'Looking for the latest version of Kestrune.', version: `Version ${PAGE}`,
      detail: null, primary: null, secondary: 'Cancel', close: true, footer: 'Checking...',
    });
    assert.equal(await p.text('#update-notice'), 'Checking updates…');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'update-title');
    if (c.reply instanceof Refusal) answer.reject(c.reply);
    else answer.resolve(c.reply);
    await until(p, async () => (await p.text('#check-updates-button')) === 'Check updates', 'the answer');
    const shown = await dialog(p);
    for (const [k, v] of Object.entries(c.want)) assert.equal(shown[k], v, `${c.name}: ${k}`);
    if ('notice' in c) assert.equal((await p.visible('#update-notice')) ? await p.text('#update-notice') : '', c.notice, c.name);
    if ('guidance' in c) assert.equal(await p.text('#update-guidance'), c.guidance, c.name);
    await p.page.evaluate(() => document.fonts.ready);
    await p.shot(`update-${c.name}.png`);
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    assert.equal(await p.page.locator('#update-dialog img').count(), 0);
    assert.deepEqual(await p.violations(), []);
    assert.deepEqual(p.errors, []);
    await p.page.close();
  }
});

test('busy states from the polls: notice, progress, buttons and closing', async () => {
  const cases = [
    { name: 'downloading', status: { state: 'downloading', latest: NEXT, error: null, downloaded_bytes: 50 * MiB, total_bytes: 100 * MiB },
      notice: 'Downloading update 50%', percent: '50%', size: '50.0 MiB of 100.0 MiB', footer: 'Updating...', closable: true },
    { name: 'downloading-no-total', status: { state: 'downloading', latest: NEXT, error: null, downloaded_bytes: 50 * MiB, total_bytes: 40 * MiB },
      notice: 'Downloading update 50.0 MiB', percent: '', size: '50.0 MiB', footer: 'Updating...', closable: true },
    { name: 'downloading-too-large', status: { state: 'downloading', latest: NEXT, error: null, downloaded_bytes: 1073741825, total_bytes: 2 * 1073741824 },
      notice: 'Downloading update…', percent: '', size: '', footer: 'Updating...', closable: true },
    { name: 'checking', status: { state: 'checking', latest: PAGE, error: null }, notice: 'Checking updates…', progress: false, footer: 'Checking...', closable: true },
    { name: 'installing', status: { state: 'installing', latest: NEXT, error: null }, notice: 'Installing update…', percent: '', size: '', footer: 'Updating...', closable: false },
    { name: 'restarting', status: { state: 'restarting', latest: NEXT, error: null }, notice: 'Restarting after update…', percent: '', size: '', footer: 'Updating...', closable: false },
  ];
  for (const c of cases) {
    const p = await openPage(browser, server, { reply: program({ status: () => c.status }) });
    await until(p, async () => (await p.text('#update-notice')) === c.notice, c.name);
    assert.equal(await p.text('#check-updates-button'), c.footer);
    // While busy the footer button only opens the dialog.
    await p.click('#check-updates-button');
    assert.equal(p.requests('desktop.update.check').length, 0);
    const shown = await dialog(p);
    assert.equal(shown.open, true, c.name);
    assert.equal(shown.primary, null, c.name);
    assert.equal(shown.secondary, null, c.name);
    assert.equal(shown.close, c.closable, c.name);
    assert.equal(await p.page.locator('#check-updates-button').isDisabled(), true, c.name);
    assert.equal(await p.visible('#update-progress'), c.progress !== false, c.name);
    if (c.progress !== false) {
      assert.equal(await p.text('#update-percent'), c.percent, c.name);
      assert.equal(await p.text('#update-size'), c.size, c.name);
    }
    await p.shot(`update-${c.name}.png`);
    // Escape and a click outside close it, except while installing or restarting.
    await p.page.keyboard.press('Escape');
    assert.equal(await p.page.locator('#update-dialog').evaluate((d) => d.open), !c.closable, c.name);
    if (!c.closable) {
      await p.page.mouse.click(5, 5);
      assert.equal(await p.page.locator('#update-dialog').evaluate((d) => d.open), true, c.name);
    } else assert.equal(await p.page.evaluate(() => document.activeElement.id), 'check-updates-button');
    // Busy states are polled every second.
    const polls = p.requests('desktop.update.status').length;
    await p.advance(1_000, 500);
    await until(p, () => p.requests('desktop.update.status').length > polls, 'the next poll');
    await p.page.close();
  }
});

test('install, cancel and a failed install; stale answers are dropped', async () => {
  let install = deferred();
  let check = () => ({ state: 'available', latest: NEXT, error: null });
  let cancel = () => null;
  let snapshot = connectedSnapshot();
  const p = await openPage(browser, server, {
    reply: program({
      snapshot: () => snapshot,
      action: (r) => (r.action === 'desktop.update.check' ? check() : install.promise),
      cancel: () => cancel(),
    }),
  });
  const footer = '#check-updates-button';
  await until(p, async () => !(await p.page.locator(footer).isDisabled()), 'the footer button');
  await p.click(footer);
  await until(p, async () => (await p.text('#update-primary')) === 'Update now', 'the available update');
  await p.click('#update-primary');
  await until(p, () => p.requests('desktop.update.install').length === 1, 'the install');
  assert.deepEqual(p.requests('desktop.update.install')[0].args.request, { action: 'desktop.update.install', version: NEXT });
  assert.equal(await stored(p), NEXT);
  let shown = await dialog(p);
  assert.deepEqual([shown.title, shown.secondary, shown.primary, shown.version, shown.footer],
    ['Downloading update...', 'Cancel download', null, `Version ${NEXT}`, 'Updating...']);

  // A failed cancel puts its text in the detail line; a successful one closes the dialog.
  cancel = () => { throw new Refusal('Installation has started and cannot be cancelled.'); };
  await p.click('#update-secondary');
  await until(p, async () => (await p.text('#update-detail')) === 'Installation has started and cannot be cancelled.', 'the cancel failure');
  assert.equal(await p.text('#update-secondary'), 'Cancel download');
  cancel = () => null;
  await p.click('#update-secondary');
  await until(p, async () => !(await p.page.locator('#update-dialog').evaluate((d) => d.open)), 'the dialog to close');
  assert.equal(await stored(p), null);
  assert.equal(p.requests('desktop.update.cancel').length, 2);
  install.resolve({ state: 'idle', latest: PAGE, error: null });
  await until(p, async () => (await p.text(footer)) === 'Check updates', 'the install answer');

  // A failed install shows the program's text and leaves no stored version.
  install = deferred();
  await p.click(footer);
  await until(p, async () => (await p.text('#update-primary')) === 'Update now', 'the available update');
  await p.click('#update-primary');
  await until(p, () => p.requests('desktop.update.install').length === 2, 'the second install');
  install.reject(new Refusal('The downloaded installer did not match its signature.'));
  await until(p, async () => (await p.text('#update-title')) === 'Could not update Kestrune', 'the failure');
  assert.equal(await p.text('#update-message'), 'The downloaded installer did not match its signature.');
  assert.equal(await stored(p), null);

  // A removal resets the dialog; the answer of the check it interrupted is dropped.
  const late = deferred();
  check = () => late.promise;
  await p.click('#update-primary'); // "Try again"
  await until(p, () => p.requests('desktop.update.check').length === 3, 'the third check');
  snapshot = connectedSnapshot({ desktop_removal: { state: 'running' } });
  await p.page.evaluate(() => window.dispatchEvent(new CustomEvent('kestrune-window-visibility', { detail: true })));
  await until(p, async () => !(await p.page.locator('#update-dialog').evaluate((d) => d.open)), 'the reset');
  shown = await dialog(p);
  assert.deepEqual([shown.title, shown.footer], ["You're up to date", 'Check updates']);
  late.resolve({ state: 'available', latest: NEXT, error: null });
  await p.settle();
  shown = await dialog(p);
  assert.deepEqual([shown.open, shown.title, shown.footer], [false, "You're up to date", 'Check updates']);
  assert.deepEqual(p.errors, []);
  await p.page.close();
});

test('background states after an own check, a stale poll, and the finished update', async () => {
  let status = null;
  const slow = [];
  const p = await openPage(browser, server, {
    reply: program({
      status: () => (typeof status === 'function' ? status() : status),
      action: () => ({ state: 'idle', latest: PAGE, error: null }),
    }),
  });
  await until(p, async () => !(await p.page.locator('#check-updates-button').isDisabled()), 'the footer button');
  await p.click('#check-updates-button');
  await until(p, async () => (await p.text('#update-title')) === "You're up to date", 'the answer');
  // The own result stays while a poll reports an error ...
  status = { state: 'error', latest: PAGE, error: 'Disk full.' };
  await p.advance(1_000, 500);
  await until(p, async () => (await p.text('#update-notice')) === 'Update needs attention', 'the error poll');
  assert.equal(await p.text('#update-title'), "You're up to date");
  // A poll in flight when the dialog reports a state of its own is dropped.
  status = () => new Promise((r) => slow.push(r));
  await p.advance(15_000, 1_000);
  await until(p, () => slow.length === 1, 'the slow poll');
  await p.page.keyboard.press('Escape');
  await p.click('#check-updates-button');
  await until(p, async () => p.requests('desktop.update.check').length === 2 && (await p.text('#check-updates-button')) === 'Check updates', 'the second check');
  slow[0]({ state: 'downloading', latest: NEXT, error: null });
  await p.settle();
  assert.equal(await p.visible('#update-notice'), false);
  assert.equal(await p.text('#update-title'), "You're up to date");
  // A busy state from a later poll does replace the own result.
  status = { state: 'downloading', latest: NEXT, error: null };
  await p.advance(16_000, 1_000);
  await until(p, async () => (await p.text('#update-title')) === 'Downloading update...', 'the downloading poll');
  await p.page.close();

  // The old program, told the stored version is installed, shows it restarting; the new
  // one (same version as the page) opens the dialog once and forgets the version.
  for (const [version, title, open] of [[NEXT, 'Restarting Kestrune...', false], [PAGE, 'Kestrune is up to date', true]]) {
    const q = await openPage(browser, server, { reply: program({ status: () => ({ state: 'updated', latest: version, error: null }) }) });
    await q.page.evaluate((v) => localStorage.setItem('kestrune-pending-update', v), version);
    await q.page.evaluate(() => window.dispatchEvent(new CustomEvent('kestrune-window-visibility', { detail: true })));
    await until(q, async () => (await q.text('#update-title')) === title, title);
    assert.equal(await q.page.locator('#update-dialog').evaluate((d) => d.open), open);
    assert.equal(await stored(q), open ? null : version);
    if (open) await q.shot('update-updated.png');
    await q.page.close();
  }
});

test('About: licences of what the build ships, support contact, closing', async () => {
  let refuse = false;
  const p = await openPage(browser, server, {
    reply: (command, args) => {
      if (args?.request?.action === 'desktop.support' && refuse) throw new Refusal('No mail client.');
      return args?.request?.action === 'status' ? connectedSnapshot() : null;
    },
  });
  await p.click('#about-button');
  assert.equal(await p.page.locator('#about-dialog').evaluate((d) => d.open), true);
  assert.equal(await p.page.getAttribute('#about-button', 'aria-expanded'), 'true');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'about-title');
  assert.equal(await p.visible('#about-licenses'), false);
  assert.match(await p.text('#about-rights'), /^© 2026 Marrowgate\. All rights reserved\.$/);
  await p.click('#about-licenses-toggle');
  assert.equal(await p.visible('#about-licenses'), true);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'about-licenses-title');
  assert.deepEqual(await p.page.locator('.about-notice summary').allTextContents(), ['Geist fonts', 'JSON for Modern C++', 'yaml-cpp']);
  const texts = await p.page.locator('.about-notice-text').allTextContents();
  assert.match(texts[0], /SIL OPEN FONT LICENSE Version 1\.1/);
  assert.match(texts[0], /GeistMono/);
  assert.match(texts[1], /Niels Lohmann/);
  assert.match(texts[2], /Jesse Beder/);
  await p.click(p.page.locator('.about-notice summary').first());
  await p.page.evaluate(() => document.fonts.ready);
  await p.shot('about-licences.png');

  // Inside the shell the program opens the mail client; a failure shows the address.
  await p.click('#about-support');
  await until(p, () => p.requests('desktop.support').length === 1, 'the support request');
  assert.equal(await p.visible('#about-error'), false);
  refuse = true;
  await p.click('#about-support');
  await until(p, () => p.page.locator('#about-error').isVisible(), 'the support failure');
  assert.equal(await p.text('#about-error'), 'Could not open your email app. Email support@kestrune.dev for support.');

  await p.click('#about-close');
  assert.equal(await p.page.locator('#about-dialog').evaluate((d) => d.open), false);
  assert.equal(await p.page.getAttribute('#about-button', 'aria-expanded'), 'false');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'about-button');
  await p.click('#about-button');
  assert.equal(await p.visible('#about-licenses'), false);
  assert.equal(await p.visible('#about-error'), false);
  await p.page.mouse.click(3, 3);
  assert.equal(await p.page.locator('#about-dialog').evaluate((d) => d.open), false);
  assert.deepEqual(await p.violations(), []);
  assert.deepEqual(p.errors, []);
  await p.page.close();
});
