import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { Channel, OUTSIDE_SHELL, errorText, inShell, notify, sensorRequest } from '../../src/host.js';

afterEach(() => { delete globalThis.__KESTRUNE__; });

test('outside the shell every request fails at once with the desktop-app text', async () => {
  for (const bridge of [undefined, {}, { shell: true }, { shell: 'yes', invoke: async () => 1 }, { inShell: true, invoke: async () => 1 }]) {
    globalThis.__KESTRUNE__ = bridge;
    assert.equal(inShell(), false);
    await assert.rejects(sensorRequest('status'), { message: OUTSIDE_SHELL });
  }
});

test('requests spread their parameters beside the action; failures keep the program text', async () => {
  const calls = [];
  globalThis.__KESTRUNE__ = {
    shell: true,
    invoke: async (command, args) => {
      calls.push([command, JSON.parse(JSON.stringify(args))]);
      if (args.request?.action === 'desktop.trash') throw 'plain text refusal';
      if (args.request?.action === 'setup') throw new Error('The sensor operation failed.');
      return { ok: 1 };
    },
    transformCallback: () => 7,
  };
  assert.deepEqual(await sensorRequest('usage.summary', { days: 7 }), { ok: 1 });
  await assert.rejects(sensorRequest('setup'), { message: 'The sensor operation failed.' });
  await assert.rejects(sensorRequest('desktop.trash', { delete_data: true }, new Channel()), { message: 'plain text refusal' });
  await notify('T', 'B');
  assert.deepEqual(calls, [
    ['sensor_request', { request: { action: 'usage.summary', days: 7 } }],
    ['sensor_request', { request: { action: 'setup' } }],
    ['sensor_request', { request: { action: 'desktop.trash', delete_data: true }, onProgress: '__CHANNEL__:7' }],
    ['plugin:notification|notify', { options: { title: 'T', body: 'B' } }],
  ]);
});

test('error texts', () => {
  for (const [e, text] of [[new Error('x'), 'x'], [{ message: 'y' }, 'y'], ['z', 'z'], [42, '42'], [null, 'null']]) assert.equal(errorText(e), text);
});
