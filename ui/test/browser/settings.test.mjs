// Settings, the network proxy dialog, the removal flows with their live progress, and
// the simulation panel, on the scripted bridge with the fake clock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Refusal, START, connectedSnapshot, launchBrowser, notEnrolledSnapshot, openPage, startServer } from './harness.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const WINDOWS_REFUSAL = 'Use the Windows uninstaller to remove Kestrune.';

// Answers by action (a value, a function of the parameters and the progress channel,
// or an Error refused with its text); commands other than sensor_request by name.
function scripted(answers) {
  let generation = 0;
  return (command, args) => {
    if (command !== 'sensor_request') {
      const a = answers[command];
      const v = typeof a === 'function' ? a(args) : a;
      if (v instanceof Error) throw new Refusal(v.message);
      return v ?? null;
    }
    const { action, ...params } = args.request;
    if (action === 'enrollment.preview.invalidate') return { generation: ++generation };
    const a = answers[action];
    const v = typeof a === 'function' ? a(params, args.onProgress) : a;
    if (v instanceof Error) throw new Refusal(v.message);
    return v ?? null;
  };
}

test('Settings: tray setting, connection card inside, Escape closes and reads the status', async () => {
  let trayOn = false;
  const p = await openPage(browser, server, {
    reply: scripted({
      status: connectedSnapshot(),
      menu_bar_settings: (args) => {
        if (args.enabled === undefined) return { supported: true, enabled: trayOn, label: 'Show in system tray', available: true };
        if (args.enabled) return new Error('Could not save the tray setting. Try again.');
        trayOn = false;
        return { supported: true, enabled: false, label: 'Show in system tray' };
      },
    }),
  });
  await p.click('#settings-button');
  assert.equal(await p.page.locator('#settings-dialog').evaluate((d) => d.open), true);
  assert.equal(await p.text('#tray-label'), 'Show in system tray');
  assert.equal(await p.text('#tray-description'), 'Keep status available when the window is closed. Quitting the app leaves the sensor running.');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'tray-checkbox');
  assert.equal(await p.text('#connect-title'), 'Connection');
  assert.equal(await p.page.locator('#settings-dialog #connect-card').isVisible(), true);
  assert.equal(await p.visible('#connect-back'), false);
  await p.shot('settings.png');

  await p.click('#tray-checkbox');
  await p.settle();
  assert.equal(await p.text('#tray-error'), 'Could not save the tray setting. Try again.');
  assert.equal(await p.page.isChecked('#tray-checkbox'), false);
  assert.equal(await p.page.locator('#tray-checkbox').isDisabled(), false);
  await p.page.evaluate(() => window.dispatchEvent(new CustomEvent('kestrune-tray-availability', { detail: false })));
  assert.equal(await p.text('#tray-description'), 'No system tray is available. Closing the window exits the app and leaves the sensor running.');

  const reads = p.requests('status').length;
  await p.page.keyboard.press('Escape');
  await p.settle();
  assert.equal(await p.page.locator('#settings-dialog').evaluate((d) => d.open), false);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'settings-button');
  assert.equal(p.requests('status').length, reads + 1);
  assert.equal(await p.visible('#connect-card'), false);
  assert.equal(await p.page.locator('#main #connect-card').count(), 1);
  await p.page.close();
});

test('proxy dialog: the form refuses what fails its checks, in order, before any request', async () => {
  const p = await openPage(browser, server, {
    reply: scripted({ status: connectedSnapshot(), 'proxy.status': { mode: 'direct' }, 'proxy.test': { ok: true, message: 'ok' } }),
  });
  await p.click('#settings-button');
  await p.click('#settings-proxy');
  await p.settle();
  await p.check('#proxy-manual');
  const rows = [
    // [url, bypass, credentials [user, password], error text or null, focused field]
    ['', '', null, 'Enter a proxy URL.', 'proxy-url'],
    ['http://user:pw@proxy.test:8080', '', null, 'Enter the user name and password separately, not in the URL.', 'proxy-url'],
    ['proxy test', '', null, 'Enter a URL such as http://proxy.example.com:8080.', 'proxy-url'],
    ['socks5://proxy.test:1080', '', null, 'Use an http:// or https:// proxy URL.', 'proxy-url'],
    ['http://proxy.test:8080/proxy', '', null, 'Remove the path from the proxy URL.', 'proxy-url'],
    ['http://proxy.test:8080/?a=1', '', null, 'Remove the path from the proxy URL.', 'proxy-url'],
    ['http://proxy.test:8080/', 'under_score.example', null, '“under_score.example” is not a host name, domain, or IP address.', 'proxy-bypass'],
    ['http://proxy.test:8080/', Array.from({ length: 65 }, (_, i) => `h${i}.test`).join(','), null, 'Enter up to 64 bypass entries.', 'proxy-bypass'],
    ['http://proxy.test:8080', '', ['', ''], 'Enter the proxy user name.', 'proxy-username'],
    ['http://proxy.test:8080', '', ['dana', ''], 'Enter the proxy password.', 'proxy-password'],
    ['https://proxy.test:8443', 'Build.Local, build.local; 10.0.0.1 *.corp.internal [::1]', null, null, null],
  ];
  for (const [url, bypass, credentials, error, field] of rows) {
    await p.page.fill('#proxy-url', url);
    await p.page.fill('#proxy-bypass', bypass);
    await p.setChecked('#proxy-credentials', credentials !== null);
    if (credentials) {
      await p.page.fill('#proxy-username', credentials[0]);
      await p.page.fill('#proxy-password', credentials[1]);
    }
    const before = p.requests('proxy.test').length;
    await p.click('#proxy-test');
    await p.settle();
    if (error === null) {
      assert.equal(p.requests('proxy.test').length, before + 1, url);
      assert.deepEqual(p.requests('proxy.test').at(-1).args.request, {
        action: 'proxy.test', mode: 'manual', url, bypass: ['build.local', '10.0.0.1', '*.corp.internal', '[::1]'], username: '',
      });
      assert.equal(await p.visible('#proxy-error'), false);
    } else {
      assert.equal(p.requests('proxy.test').length, before, url);
      assert.equal(await p.text('#proxy-error'), error, url);
      assert.equal(await p.page.evaluate(() => document.activeElement.id), field, url);
    }
  }
  await p.page.close();
});

test('proxy dialog: saved password kept, test results, save closes and reads; refusals verbatim', async () => {
  const saved = { mode: 'manual', url: 'http://proxy.corp.test:3128', bypass: ['localhost', HOSTILE], username: 'dana', password_saved: true };
  let testReply = { ok: false, message: HOSTILE };
  let saveReply = new Error('The sensor could not restart with the new proxy.');
  const p = await openPage(browser, server, {
    reply: scripted({
      status: connectedSnapshot({ network_proxy: saved }),
      'proxy.status': saved,
      'proxy.test': () => testReply,
      'proxy.save': () => saveReply,
    }),
  });
  await p.click('#status-button');
  assert.equal(await p.text('#proxy-summary'), 'Through proxy proxy.corp.test:3128');
  await p.click('#proxy-row-button');
  await p.settle();
  assert.equal(await p.page.inputValue('#proxy-url'), saved.url);
  assert.equal(await p.page.inputValue('#proxy-bypass'), `localhost, ${HOSTILE}`);
  assert.equal(await p.page.isChecked('#proxy-credentials'), true);
  assert.equal(await p.page.getAttribute('#proxy-password', 'placeholder'), 'Saved password');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'proxy-url');
  await p.page.fill('#proxy-bypass', 'localhost');

  await p.click('#proxy-test');
  await p.settle();
  assert.equal(await p.text('#proxy-result'), HOSTILE);
  assert.equal(await p.page.getAttribute('#proxy-result', 'data-tone'), 'error');
  testReply = { ok: true, message: 'Reached the server through the proxy.' };
  await p.click('#proxy-test');
  await p.settle();
  assert.equal(await p.page.getAttribute('#proxy-result', 'data-tone'), 'success');
  await p.shot('proxy.png');

  // With the saved password and the same user name no password is sent.
  await p.click('#proxy-save');
  await p.settle();
  assert.deepEqual(p.requests('proxy.save').at(-1).args.request,
    { action: 'proxy.save', mode: 'manual', url: saved.url, bypass: ['localhost'], username: 'dana' });
  assert.equal(await p.text('#proxy-error'), 'The sensor could not restart with the new proxy.');
  assert.equal(await p.visible('#proxy-result'), false);
  assert.equal(await p.page.locator('#proxy-save').isDisabled(), false);

  saveReply = { mode: 'direct' };
  await p.page.fill('#proxy-password', 'typed');
  await p.check('#proxy-none');
  const reads = p.requests('status').length;
  await p.click('#proxy-save');
  await p.settle();
  assert.deepEqual(p.requests('proxy.save').at(-1).args.request, { action: 'proxy.save', mode: 'direct' });
  assert.equal(await p.page.locator('#proxy-dialog').evaluate((d) => d.open), false);
  assert.equal(await p.page.inputValue('#proxy-password'), '');
  assert.equal(p.requests('status').length, reads + 1);
  // The popover that opened it is back, with focus on its row.
  assert.equal(await p.visible('#health-card'), true);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'proxy-row-button');
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('img[src=x]').length), 0);
  await p.page.close();
});

const removed = (extra = {}) => connectedSnapshot({
  desktop_removal: { state: 'complete', errors: [], retained_data: '/home/dana/.local/share/kestrune-sensor', data_deletion_started: false, data_deleted: false, ...extra },
});

test('trash with data deletion: live stages, elapsed time, then the refusal and the button back', async () => {
  let deliver;
  let finish;
  const p = await openPage(browser, server, {
    reply: scripted({
      status: removed({ errors: [HOSTILE], retained_data: HOSTILE }),
      'desktop.capabilities': { removal_supported: true, native_uninstaller: true },
      'desktop.trash': (params, channel) => {
        deliver = (m) => p.page.evaluate(([id, msg]) => window.__KESTRUNE__.__deliver(id, 0, msg), [Number(channel.split(':')[1]), m]);
        return new Promise((resolve, reject) => { finish = { resolve, reject }; });
      },
    }),
  });
  await p.settle();
  assert.equal(await p.visible('#header'), false);
  assert.equal(await p.visible('#uninstall-button'), false);
  assert.equal(await p.text('#removal-errors'), HOSTILE);
  await p.click('#view-files');
  assert.equal(await p.text('#removal-retained'), HOSTILE);
  await p.check('#delete-data');
  assert.equal(await p.text('#trash-button'), 'Delete data and move to Trash');
  await p.click('#trash-button');
  assert.equal(await p.text('#removal-title'), 'Delete local data?');
  await p.click('#removal-confirm');
  await p.settle();
  assert.deepEqual(p.requests('desktop.trash')[0].args.request, { action: 'desktop.trash', delete_data: true });
  assert.match(p.requests('desktop.trash')[0].args.onProgress, /^__CHANNEL__:\d+$/);
  assert.equal(await p.text('#removal-confirm'), 'Deleting local data…');
  assert.equal(await p.text('#progress-stage'), 'Waiting for other operations…');
  assert.equal(await p.text('#progress-elapsed'), 'Elapsed 0s. Large folders can take several minutes.');
  const rows = [
    [{ stage: 'waiting', event: 'complete', ms: 3, elapsed_ms: 3 }, 'Waiting for other operations…'],
    [{ stage: 'locks', event: 'start', elapsed_ms: 3 }, 'Checking uninstall locks…'],
    [{ stage: 'unknown', event: 'start', elapsed_ms: 4 }, 'Checking uninstall locks…'],
    [HOSTILE, 'Checking uninstall locks…'],
  ];
  for (const [message, text] of rows) {
    await deliver(message);
    await p.settle();
    assert.equal(await p.text('#progress-stage'), text);
  }
  await p.advance(2100, 300);
  assert.equal(await p.text('#progress-elapsed'), 'Elapsed 2s. Large folders can take several minutes.');
  await p.shot('trash-progress.png');
  finish.reject(new Refusal(WINDOWS_REFUSAL));
  await p.settle();
  assert.equal(await p.text('#removal-error'), WINDOWS_REFUSAL);
  assert.equal(await p.visible('#removal-progress'), false);
  assert.equal(await p.text('#removal-confirm'), 'Delete data and move to Trash');
  assert.equal(await p.page.locator('#removal-confirm').isDisabled(), false);
  // Later messages are ignored.
  await deliver({ stage: 'deletion', event: 'start' });
  assert.equal(await p.visible('#removal-progress'), false);
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(await p.violations(), []);
  await p.page.close();
});

test('removal: uninstall opens the uninstaller; reinstall still finishing, then retried without resuming again', async () => {
  let resumed = 0;
  let snapshot = connectedSnapshot();
  const p = await openPage(browser, server, {
    reply: scripted({
      status: () => snapshot,
      'desktop.capabilities': { removal_supported: true, native_uninstaller: true },
      'desktop.remove': () => new Error('The Windows uninstaller is missing. Reinstall Kestrune, then try again.'),
      'desktop.resume': () => { resumed += 1; return {}; },
    }),
  });
  await p.settle();
  await p.click('#uninstall-button');
  assert.equal(await p.text('#removal-title'), 'Uninstall Kestrune?');
  assert.deepEqual(await p.page.locator('#removal-text p').allTextContents(), [
    'Kestrune will close and open the Windows uninstaller. Follow its steps to remove the app and stop background services.',
    'Local and uploaded data are kept. Restart Codex and Claude Code after uninstalling.',
  ]);
  assert.equal(await p.text('#removal-confirm'), 'Open uninstaller');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'removal-cancel');
  await p.click('#removal-confirm');
  await p.settle();
  assert.equal(await p.text('#removal-error'), 'The Windows uninstaller is missing. Reinstall Kestrune, then try again.');
  await p.click('#removal-cancel');

  snapshot = removed({ state: 'stopping', errors: ['The sensor service did not stop.'] });
  await p.page.evaluate(() => window.dispatchEvent(new CustomEvent('kestrune-window-visibility', { detail: true })));
  await p.settle();
  assert.equal(await p.text('#uninstall-button'), 'Retry uninstall');
  assert.equal(await p.visible('#reinstall-button'), true);
  await p.click('#reinstall-button');
  await p.settle();
  assert.equal(resumed, 1);
  assert.equal(await p.text('#notice'), 'Installation is still finishing. Try again shortly.');
  assert.equal(await p.text('#reinstall-button'), 'Reinstall');
  snapshot = connectedSnapshot();
  await p.click('#reinstall-button');
  await p.settle();
  assert.equal(resumed, 1, 'the second press only reads the status');
  assert.equal(await p.visible('#reinstall-button'), false);
  assert.equal(await p.visible('#status-button'), true);
  await p.page.close();
});

test('simulation panel: hidden unless enabled; start, poll, stop', async () => {
  const off = await openPage(browser, server, { reply: scripted({ status: notEnrolledSnapshot(), 'simulation.status': { enabled: false } }) });
  assert.equal(await off.page.locator('#simulation-button').count(), 0);
  await off.page.close();

  let state = { enabled: true, configured: true, state: 'stopped', destination: HOSTILE, enrolled: 0, records_sent: 0, errors: 0 };
  const p = await openPage(browser, server, {
    reply: scripted({
      status: connectedSnapshot(),
      'simulation.status': () => state,
      'simulation.start': () => (state = { ...state, state: 'running', enrolled: 100, records_sent: 12 }),
      'simulation.stop': () => new Error('Cannot stop the simulation.'),
    }),
  });
  await p.click('#simulation-button');
  await p.settle();
  assert.equal(await p.text('#simulation-destination'), HOSTILE);
  assert.equal(await p.text('#simulation-state'), 'Stopped');
  await p.click('#simulation-action');
  await p.settle();
  assert.equal(await p.text('#simulation-state'), 'Running');
  assert.equal(await p.text('#simulation-counts'), '100/100\u00a0enrolled · 12\u00a0records sent · 0\u00a0errors');
  assert.equal(await p.page.getAttribute('#simulation-button', 'title'), 'Device simulation is running');
  const reads = p.requests('simulation.status').length;
  state = { ...state, records_sent: 1, errors: 1 };
  await p.advance(4100, 500);
  assert.equal(p.requests('simulation.status').length, reads + 2);
  assert.equal(await p.text('#simulation-counts'), '100/100\u00a0enrolled · 1\u00a0record sent · 1\u00a0error');
  // The counts read as every figure of the page does: digits grouped, never negative.
  state = { ...state, records_sent: 1000, errors: -1 };
  await p.advance(2100, 500);
  assert.equal(await p.text('#simulation-counts'), '100/100\u00a0enrolled · 1,000\u00a0records sent · 0\u00a0errors');
  await p.click('#simulation-action');
  await p.settle();
  assert.equal(await p.text('#simulation-error'), 'Cannot stop the simulation.');
  assert.equal(await p.text('#simulation-state'), 'Running');
  await p.page.close();
});
