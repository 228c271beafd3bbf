// The client of the program's test probe (KESTRUNE_TEST_PROBE): one JSON request line
// out, one JSON document back, which the program ends by closing the connection.
//
// The answer is collected as bytes and decoded once, whole, at its end: a socket hands
// its bytes over in chunks of any size, and a character split between two chunks,
// decoded chunk by chunk, would turn into U+FFFD and change the answer.
import { createConnection } from 'node:net';

// An answer past this size is refused rather than held (the largest the tests read,
// a page's text with 100,000 list rows, is a few MB).
export const ANSWER_LIMIT = 256 * 1024 * 1024;

// Strict: bytes that are not UTF-8 refuse the answer instead of becoming U+FFFD, and a
// byte order mark stays in the text (where JSON.parse refuses it).
const decoder = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

// Reads `stream` to its end and parses what it sent as one JSON document. Never
// rejects: a failure is { ok: false, error } with what went wrong.
export function readAnswer(stream, limit = ANSWER_LIMIT) {
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    let settled = false;
    const settle = (answer) => {
      if (!settled) { settled = true; resolve(answer); }
    };
    stream.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        settle({ ok: false, error: `answer over ${limit} bytes` });
        stream.destroy();
        return;
      }
      chunks.push(chunk);
    });
    stream.on('error', (e) => settle({ ok: false, error: `connection failed: ${e.code ?? e.message}` }));
    stream.on('close', () => {
      let text;
      try {
        text = decoder.decode(Buffer.concat(chunks, size));
      } catch {
        settle({ ok: false, error: 'answer is not UTF-8' });
        return;
      }
      try {
        settle(JSON.parse(text));
      } catch {
        settle({ ok: false, error: 'no answer' });
      }
    });
  });
}

// One request to the probe listening at the Unix socket `socket`.
export function probe(socket, request) {
  const c = createConnection(socket);
  c.on('connect', () => c.write(`${JSON.stringify(request)}\n`));
  return readAnswer(c);
}
