import { test } from 'node:test';
import assert from 'node:assert/strict';
import { brotliDecompressSync } from 'node:zlib';
import { createHash } from 'node:crypto';
import { assetTableParts, assetTableSource, scriptHashSource, pageScripts } from '../../scripts/gen-assets.mjs';

const sha = (s) => `'sha256-${createHash('sha256').update(s).digest('base64')}'`;

test('hash sources normalise CR LF and lone CR to LF', () => {
  for (const [bytes, plain] of [
    ['a\r\nb\r\n', 'a\nb\n'],
    ['a\rb', 'a\nb'],
    ['a\r\r\nb', 'a\n\nb'],
    ['a\nb', 'a\nb'],
  ]) assert.equal(scriptHashSource(Buffer.from(bytes, 'latin1')), sha(plain), JSON.stringify(bytes));
  assert.equal(scriptHashSource(Buffer.from('x')).length, 53);
});

test('page scripts: external sources and inline bodies', () => {
  const { external, inline } = pageScripts(
    `<script type="module" crossorigin src="/assets/a.js"></script><script>let x = 1;</script><SCRIPT src='/b.js'></SCRIPT>`);
  assert.deepEqual(external, ['/assets/a.js', '/b.js']);
  assert.deepEqual(inline.map(String), ['let x = 1;']);
});

test('table parts: one stream per file, the page script first, inline hashes per page', () => {
  const files = [
    { key: '/agent-icons/index.js', bytes: Buffer.from('export {};\r\n') },
    { key: '/zz/index-1.js', bytes: Buffer.from('console.log(1);\n') },
    { key: '/other.html', bytes: Buffer.from('<script>a()</script>') },
    { key: '/index.html', bytes: Buffer.from('<script type="module" src="/zz/index-1.js"></script>') },
  ];
  const parts = assetTableParts(files);
  for (const a of parts.assets) assert.deepEqual(brotliDecompressSync(a.stored), a.bytes, a.key);
  assert.deepEqual(parts.scriptKeys, ['/zz/index-1.js', '/agent-icons/index.js']);
  assert.equal(parts.scriptHashes[1], sha('export {};\n'));
  assert.deepEqual(parts.pageHashes, [
    { page: '/other.html', hashes: [sha('a()')] },
    { page: '/index.html', hashes: [] },
  ]);
  const cc = assetTableSource(parts);
  assert.match(cc, /\{"\/index.html", std::span<const std::string_view>\(kPageHashes1, 0\)\}/);
  assert.throws(() => assetTableParts([...files, files[0]]), /duplicate/);
});
