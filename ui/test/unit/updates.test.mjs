import { test } from 'node:test';
import assert from 'node:assert/strict';
import { iso } from '../../src/dom.js';
import { updateNotice } from '../../src/updates.js';
import { dialogView, readUpdateState } from '../../src/update-dialog.js';

const MiB = 1048576;
const PAGE = '2026.11.12+6ec31af';

test('header notice and guidance by update state', () => {
  const rows = [
    [null, '', ''],
    [{ state: 'idle' }, '', ''],
    [{ state: 'updated', latest: '2' }, '', ''],
    [{ state: 'available', latest: '2026.12.1' }, 'Update available', ''],
    [{ state: 'checking' }, 'Checking updates…', ''],
    [{ state: 'downloading', downloaded_bytes: 50 * MiB, total_bytes: 100 * MiB }, 'Downloading update 50%', ''],
    [{ state: 'downloading', downloaded_bytes: 50 * MiB, total_bytes: 40 * MiB }, 'Downloading update 50.0 MiB', ''],
    [{ state: 'downloading', downloaded_bytes: 1073741825, total_bytes: 2147483648 }, 'Downloading update…', ''],
    [{ state: 'downloading', downloaded_bytes: 1.5, total_bytes: 100 }, 'Downloading update…', ''],
    [{ state: 'installing' }, 'Installing update…', ''],
    [{ state: 'restarting' }, 'Restarting after update…', ''],
    [{ state: 'error', error: 'Disk full.' }, 'Update needs attention', `${iso('Disk full.')} Contact your administrator if the problem continues.`],
    [{ state: 'error', error: 'Offline.', warning_deferred: true }, '', ''],
    [{ state: 'unavailable', error: 'No updates here.' }, 'In-app updates unavailable',
      `${iso('No updates here.')} Reopen the app after fixing the installation. Contact your administrator for help.`],
    [{ state: 'error', setup: true, error: 'x' }, 'App setup needs attention', `${iso('x')} Contact your administrator if the problem continues.`],
    [{ state: 'installing', setup: true }, 'Setting up automatic updates…', ''],
  ];
  for (const [u, notice, guidance] of rows) {
    const n = updateNotice(u);
    assert.equal(n.notice, notice, JSON.stringify(u));
    assert.equal(n.guidance, guidance, JSON.stringify(u));
  }
  assert.equal(updateNotice({ state: 'available', latest: '2026.12.1', error: 'e' }).tooltip, `Update available Version ${iso('2026.12.1')}. ${iso('e')}`);
});

test('update dialog texts, symbol and progress by state', () => {
  const rows = [
    [{ state: 'idle', latest: PAGE }, ["You're up to date", "You're using the latest available version of Kestrune.", 'Last checked just now', `Version ${PAGE}`, 'check', false]],
    [{ state: 'available', latest: '2026.12.1' }, ['Update available', 'A newer version of Kestrune is ready.', 'The app will restart to finish updating.', `Version ${iso('2026.12.1')}`, 'download', false]],
    [{ state: 'checking', latest: '9' }, ['Checking for updates...', 'Looking for the latest version of Kestrune.', '', `Version ${PAGE}`, 'spinner', false]],
    [{ state: 'downloading', latest: '2026.12.1' }, ['Downloading update...', '', 'Kestrune will restart when ready.', `Version ${iso('2026.12.1')}`, 'download', true]],
    [{ state: 'installing', latest: '' }, ['Installing update...', 'Kestrune will restart automatically.', 'This should only take a moment.', `Version ${PAGE}`, 'spinner', true]],
    [{ state: 'restarting', latest: '3' }, ['Restarting Kestrune...', 'Finishing the app update.', 'This should only take a moment.', `Version ${iso('3')}`, 'spinner', true]],
    [{ state: 'updated', latest: '3' }, ['Kestrune is up to date', 'The update was installed successfully.', "You're ready to continue.", `Version ${iso('3')}`, 'check', false]],
    [{ state: 'error', latest: '3', error: 'Disk full.' }, ['Could not update Kestrune', 'Disk full.', '', `Version ${iso('3')}`, 'warning', false]],
    [{ state: 'error', latest: '3', error: null }, ['Could not update Kestrune', 'The update could not finish. Please try again.', '', `Version ${iso('3')}`, 'warning', false]],
    [{ state: 'error', error: 'x', warning_deferred: true }, ['Check delayed', 'The update server is temporarily unavailable. You can try again later.', '', `Version ${PAGE}`, 'download', false]],
    [{ state: 'unavailable', latest: '', error: 'This build does not support in-app updates. Install a Kestrune release with update support.' },
      ['In-app updates unavailable', 'This build does not support in-app updates. Install a Kestrune release with update support.', '', `Version ${PAGE}`, 'warning', false]],
    [{ state: 'unavailable', error: 7 }, ['In-app updates unavailable', 'In-app updates are not supported by this build.', '', `Version ${PAGE}`, 'warning', false]],
    [{ state: 'installing', setup: true }, ['Setting up Kestrune...', 'Verifying and installing this app with automatic updates. Kestrune will reopen when setup finishes.',
      'This should only take a moment.', `Version ${PAGE}`, 'spinner', true]],
    [{ state: 'error', setup: true, error: 'No.' }, ['Could not finish app setup', 'No.', '', `Version ${PAGE}`, 'warning', false]],
  ];
  for (const [g, [title, message, detail, version, symbol, progress]] of rows) {
    const v = dialogView(g, PAGE);
    assert.deepEqual([v.title, v.message, v.detail, v.version, v.symbol, v.progress], [title, message, detail, version, symbol, progress], JSON.stringify(g));
  }
  const progress = [
    [{ downloaded_bytes: 50 * MiB, total_bytes: 100 * MiB }, 50, '50.0 MiB of 100.0 MiB'],
    [{ downloaded_bytes: 50 * MiB, total_bytes: 40 * MiB }, null, '50.0 MiB'],
    [{ downloaded_bytes: 50 * MiB, total_bytes: 0 }, null, '50.0 MiB'],
    [{ downloaded_bytes: 2 * MiB - 1, total_bytes: 3 * MiB }, 66, '2.0 MiB of 3.0 MiB'],
    [{ downloaded_bytes: 1073741825 }, null, ''],
    [{ downloaded_bytes: '5' }, null, ''],
  ];
  for (const [bytes, percent, size] of progress) {
    const v = dialogView({ state: 'downloading', latest: '2', ...bytes }, PAGE);
    assert.deepEqual([v.percent, v.size], [percent, size], JSON.stringify(bytes));
  }
  assert.deepEqual(dialogView({ state: 'installing', downloaded_bytes: MiB, total_bytes: MiB }, PAGE).size, '');
});

test('a malformed reply becomes an error without a text of its own', () => {
  for (const reply of [null, 'idle', [], { state: 'sleeping' }, { state: 7 }]) {
    assert.deepEqual(readUpdateState(reply, '2'), { state: 'error', latest: '2', error: null }, JSON.stringify(reply));
  }
  const ok = { state: 'available', latest: '3' };
  assert.equal(readUpdateState(ok, '2'), ok);
});
