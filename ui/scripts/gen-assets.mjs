// Turns a folder of built web-interface files into the C++ asset table that the
// desktop program compiles in: one brotli stream per file, the script hash sources
// (SHA-256 over the file after line-end normalisation, the page scripts first) and the
// per-page map of inline-script hashes.
//
//   node gen-assets.mjs <dist folder> <output .cc>
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, statSync, writeFileSync, mkdirSync, renameSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

// CR LF pairs and lone CRs become LF before hashing.
export function normaliseLineEnds(bytes) {
  const text = Buffer.from(bytes).toString('latin1').replace(/\r\n?/g, '\n');
  return Buffer.from(text, 'latin1');
}

export function scriptHashSource(bytes) {
  const digest = createHash('sha256').update(normaliseLineEnds(bytes)).digest('base64');
  return `'sha256-${digest}'`;
}

export function compressAsset(bytes) {
  return brotliCompressSync(bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: 11,
      [constants.BROTLI_PARAM_LGWIN]: 22,
      [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
}

function walk(dir) {
  return readdirSync(dir).sort().flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? walk(full) : [full];
  });
}

// The scripts of one HTML document: `src` of every script element with one, and the
// text of every inline one.
export function pageScripts(html) {
  const external = [];
  const inline = [];
  const re = /<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi;
  for (const m of html.matchAll(re)) {
    const src = /\bsrc\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+))/i.exec(m[1]);
    if (src) external.push(src[1] ?? src[2] ?? src[3]);
    else inline.push(Buffer.from(m[2], 'utf8'));
  }
  return { external, inline };
}

// files: [{ key, bytes }] → the table's parts, before they are written as C++.
export function assetTableParts(files) {
  const byKey = new Map(files.map((f) => [f.key, f]));
  if (byKey.size !== files.length) throw new Error('duplicate asset key');
  const pages = files.filter((f) => f.key.endsWith('.html'));
  const pageScriptKeys = [];
  const pageHashes = pages.map((p) => {
    const { external, inline } = pageScripts(p.bytes.toString('utf8'));
    for (const src of external) {
      const key = new URL(src, 'http://page' + p.key).pathname;
      if (byKey.has(key) && !pageScriptKeys.includes(key)) pageScriptKeys.push(key);
    }
    return { page: p.key, hashes: inline.map(scriptHashSource) };
  });
  const others = files.map((f) => f.key).filter((k) => k.endsWith('.js') && !pageScriptKeys.includes(k));
  const scriptKeys = [...pageScriptKeys, ...others];
  return {
    assets: files.map((f) => ({ key: f.key, bytes: f.bytes, stored: compressAsset(f.bytes) })),
    scriptHashes: scriptKeys.map((k) => scriptHashSource(byKey.get(k).bytes)),
    scriptKeys,
    pageHashes,
  };
}

export function readDist(distDir) {
  return walk(distDir).map((full) => ({
    key: '/' + relative(distDir, full).split(sep).join('/'),
    bytes: readFileSync(full),
  }));
}

const cxxString = (s) => JSON.stringify(s); // keys and hashes are plain ASCII paths

export function assetTableSource(parts) {
  const lines = [
    '// Generated from ui/ by ui/scripts/build.mjs. Do not edit.',
    '#include "app/embedded_assets.h"',
    '',
    'namespace kestrune::app {',
    'namespace {',
    '',
  ];
  parts.assets.forEach((a, i) => {
    lines.push(`// ${a.key}: ${a.bytes.length} bytes, ${a.stored.length} stored`);
    lines.push(`const unsigned char kAsset${i}[] = {`);
    for (let j = 0; j < a.stored.length; j += 20) {
      lines.push('  ' + Array.from(a.stored.subarray(j, j + 20), (b) => b + ',').join(''));
    }
    lines.push('};');
  });
  lines.push('', 'const EmbeddedAsset kAssets[] = {');
  parts.assets.forEach((a, i) => lines.push(`    {${cxxString(a.key)}, kAsset${i}},`));
  lines.push('};', '');
  lines.push(`const std::string_view kScriptHashes[${Math.max(parts.scriptHashes.length, 1)}] = {`);
  for (const h of parts.scriptHashes) lines.push(`    ${cxxString(h)},`);
  lines.push('};', '');
  parts.pageHashes.forEach((p, i) => {
    lines.push(`const std::string_view kPageHashes${i}[${Math.max(p.hashes.length, 1)}] = {`);
    for (const h of p.hashes) lines.push(`    ${cxxString(h)},`);
    lines.push('};');
  });
  lines.push(`const EmbeddedPageHashes kPages[${Math.max(parts.pageHashes.length, 1)}] = {`);
  parts.pageHashes.forEach((p, i) => lines.push(
    `    {${cxxString(p.page)}, std::span<const std::string_view>(kPageHashes${i}, ${p.hashes.length})},`));
  lines.push('};', '');
  lines.push('}  // namespace', '');
  lines.push('const EmbeddedAssetTable& embedded_asset_table() {');
  lines.push('  static const EmbeddedAssetTable table{');
  lines.push(`      std::span<const EmbeddedAsset>(kAssets, ${parts.assets.length}),`);
  lines.push(`      std::span<const std::string_view>(kScriptHashes, ${parts.scriptHashes.length}),`);
  lines.push(`      std::span<const EmbeddedPageHashes>(kPages, ${parts.pageHashes.length}),`);
  lines.push('  };');
  lines.push('  return table;');
  lines.push('}', '', '}  // namespace kestrune::app', '');
  return lines.join('\n');
}

export function generateAssetTable(distDir) {
  return assetTableSource(assetTableParts(readDist(distDir)));
}

// Writes only when the text changed, through a temporary file, so a failed run never
// leaves half a table and an unchanged one does not force a rebuild.
export function writeIfChanged(file, text) {
  mkdirSync(dirname(file), { recursive: true });
  let old = null;
  try { old = readFileSync(file, 'utf8'); } catch { /* first build */ }
  if (old === text) return false;
  const tmp = `${file}.tmp${process.pid}`;
  writeFileSync(tmp, text);
  renameSync(tmp, file);
  return true;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [distDir, outFile] = process.argv.slice(2);
  if (!distDir || !outFile) {
    console.error('usage: node gen-assets.mjs <dist folder> <output .cc>');
    process.exit(2);
  }
  writeIfChanged(outFile, generateAssetTable(distDir));
}
