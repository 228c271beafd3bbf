// Turns a folder of built web-interface files into the C++ asset table that the
// desktop program compiles in: one brotli stream per file, the script hash sources
// (SHA-256 over the file after line-end normalisation) and the per-page hash map.
//
//   node gen-assets.mjs <dist folder> <output .cc>
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, statSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

export function scriptHashSource(bytes) {
  const text = Buffer.from(bytes).toString('latin1').replace(/\r\n?/g, '\n');
  const digest = createHash('sha256').update(Buffer.from(text, 'latin1')).digest('base64');
  return `'sha256-${digest}'`;
}

function walk(dir) {
  return readdirSync(dir).sort().flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? walk(full) : [full];
  });
}

export function generateAssetTable(distDir) {
  const files = walk(distDir).map((full) => ({
    key: '/' + relative(distDir, full).split(sep).join('/'),
    bytes: readFileSync(full),
  }));
  const scripts = files.filter((f) => f.key.endsWith('.js'));
  // The page script comes first, then every other script file.
  scripts.sort((a, b) => (a.key.startsWith('/assets/') ? 0 : 1) - (b.key.startsWith('/assets/') ? 0 : 1)
    || a.key.localeCompare(b.key));
  const pages = files.filter((f) => f.key.endsWith('.html'));

  const lines = [
    '// Generated from ui/ by ui/scripts/gen-assets.mjs. Do not edit.',
    '#include "app/embedded_assets.h"',
    '',
    'namespace kestrune::app {',
    'namespace {',
    '',
  ];
  files.forEach((f, i) => {
    const stored = brotliCompressSync(f.bytes, {
      params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_LGWIN]: 22 },
    });
    const hex = [];
    for (const b of stored) hex.push('0x' + b.toString(16).padStart(2, '0'));
    lines.push(`// ${f.key}: ${f.bytes.length} bytes, ${stored.length} stored`);
    lines.push(`const unsigned char kAsset${i}[] = {`);
    for (let j = 0; j < hex.length; j += 16) lines.push('  ' + hex.slice(j, j + 16).join(', ') + ',');
    lines.push('};');
  });
  lines.push('', 'const EmbeddedAsset kAssets[] = {');
  files.forEach((f, i) => lines.push(`  {${JSON.stringify(f.key)}, kAsset${i}},`));
  lines.push('};', '');
  lines.push('const std::string_view kScriptHashes[] = {');
  for (const s of scripts) lines.push(`  ${JSON.stringify(scriptHashSource(s.bytes))},`);
  if (scripts.length === 0) lines.push('  {},');
  lines.push('};', '');
  lines.push('const EmbeddedPageHashes kPageHashes[] = {');
  for (const p of pages) lines.push(`  {${JSON.stringify(p.key)}, {}},`);
  if (pages.length === 0) lines.push('  {},');
  lines.push('};', '');
  lines.push('}  // namespace', '');
  lines.push('const EmbeddedAssetTable& embedded_asset_table() {');
  lines.push('  static const EmbeddedAssetTable table{');
  lines.push('      kAssets,');
  lines.push(`      std::span<const std::string_view>(kScriptHashes, ${scripts.length}),`);
  lines.push(`      std::span<const EmbeddedPageHashes>(kPageHashes, ${pages.length}),`);
  lines.push('  };');
  lines.push('  return table;');
  lines.push('}', '', '}  // namespace kestrune::app', '');
  return lines.join('\n');
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [distDir, outFile] = process.argv.slice(2);
  if (!distDir || !outFile) {
    console.error('usage: node gen-assets.mjs <dist folder> <output .cc>');
    process.exit(2);
  }
  const text = generateAssetTable(distDir);
  mkdirSync(dirname(outFile), { recursive: true });
  let old = null;
  try { old = readFileSync(outFile, 'utf8'); } catch { /* first build */ }
  if (old !== text) writeFileSync(outFile, text);
}
