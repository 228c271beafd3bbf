// The probe client reads each answer whole: a character split between two reads of the
// socket stays that character, bytes that are not UTF-8 refuse the answer, and an answer
// that does not come, is not JSON or is too large is a failure, never a hang.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { createConnection, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { probe, readAnswer } from './probe.mjs';

const dir = mkdtempSync(join(tmpdir(), 'kestrune-probe-'));
after(() => rmSync(dir, { recursive: true, force: true }));
let sockets = 0;

// A listener on a fresh Unix socket that hands each connection to `serve`.
async function listen(serve) {
  const path = join(dir, `s${sockets++}.sock`);
  const server = createServer(serve);
  await new Promise((resolve) => { server.listen(path, resolve); });
  return { path, close: () => new Promise((resolve) => { server.close(resolve); }) };
}

test('a character split between two reads of the socket is read as that character', async () => {
  for (const ch of ['é', '…', '😀']) {
    const bytes = Buffer.from(JSON.stringify({ ok: true, value: `a${ch}b` }));
    const at = bytes.indexOf(Buffer.from(ch));
    for (let split = at + 1; split < at + Buffer.byteLength(ch); split++) {
      let writer;
      const server = await listen((s) => { writer = s; s.write(bytes.subarray(0, split)); });
      const client = createConnection(server.path);
      const answer = readAnswer(client);
      // The rest is sent only once the client has read the first part on its own.
      client.once('data', (first) => {
        assert.equal(first.length, split);
        writer.end(bytes.subarray(split));
      });
      assert.deepEqual(await answer, { ok: true, value: `a${ch}b` }, `${ch} split after byte ${split - at}`);
      await server.close();
    }
  }
});

test('a request goes out as one line and a large answer comes back whole', async () => {
  // About 600,000 characters of one-, two-, three- and four-byte characters, written
  // in slices whose ends fall inside characters.
  const value = 'aé…😀'.repeat(150_000);
  const server = await listen((s) => {
    let line = '';
    s.setEncoding('utf8');
    s.on('data', (d) => {
      line += d;
      if (!line.endsWith('\n')) return;
      const body = Buffer.from(JSON.stringify({ ok: true, request: JSON.parse(line), value }));
      for (let i = 0; i < body.length; i += 4093) s.write(body.subarray(i, i + 4093));
      s.end();
    });
  });
  const request = { op: 'eval', window: 'main', script: 'return "ü"' };
  const answer = await probe(server.path, request);
  assert.deepEqual(answer.request, request);
  assert.equal(answer.value.length, value.length);
  assert.ok(answer.value === value, 'the answer differs from what was sent');
  await server.close();
});

test('an answer that is not UTF-8 JSON, missing or too large is a failure', async () => {
  const rows = [
    // [what the server sends, the limit, the failure]
    [Buffer.concat([Buffer.from('{"ok":true,"value":"a'), Buffer.from([0xff]), Buffer.from('b"}')]), undefined, 'answer is not UTF-8'],
    [Buffer.concat([Buffer.from('{"ok":true,"value":"a'), Buffer.from([0xe2, 0x80]), Buffer.from('"}')]), undefined, 'answer is not UTF-8'],
    [Buffer.from('\u{feff}{"ok":true}'), undefined, 'no answer'],
    [Buffer.from('{"ok":true}\u0000'), undefined, 'no answer'],
    [Buffer.from('{"ok":tr'), undefined, 'no answer'],
    [Buffer.alloc(0), undefined, 'no answer'],
    [Buffer.from(JSON.stringify({ ok: true, value: 'x'.repeat(10_000) })), 4096, 'answer over 4096 bytes'],
  ];
  for (const [sent, limit, error] of rows) {
    const server = await listen((s) => { s.end(sent); });
    assert.deepEqual(await readAnswer(createConnection(server.path), limit), { ok: false, error }, sent.subarray(0, 40).toString('latin1'));
    await server.close();
  }
  // An answer that never ends is cut off at the limit while the server still writes.
  const endless = await listen((s) => {
    const more = () => { while (!s.destroyed && s.write(Buffer.alloc(65536, 0x20))); if (!s.destroyed) s.once('drain', more); };
    s.on('error', () => {});
    more();
  });
  assert.deepEqual(await readAnswer(createConnection(endless.path), 1 << 20), { ok: false, error: `answer over ${1 << 20} bytes` });
  await endless.close();
  assert.match((await probe(join(dir, 'nobody.sock'), { op: 'eval' })).error, /^connection failed: ENOENT$/);
});
