// Builds the web interface: bundles src/ with esbuild into the page's module script, the
// script of the parts it loads after its first frame, the chunks the two share, and one
// style sheet (with the two variable fonts); writes the page, copies static/ and the
// fonts' licence notice, and turns the result into the C++ asset table.
//
//   node scripts/build.mjs --out <dist folder> [--table <output .cc>]
//       [--version V] [--commit C] [--built-at T] [--edition E]
import * as esbuild from 'esbuild';
import { cpSync, mkdirSync, readFileSync, rmSync, writeFileSync, copyFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assetTableParts, assetTableSource, readDist, writeIfChanged } from './gen-assets.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const modules = join(root, 'node_modules');

const FONTS = {
  geist: { file: '@fontsource-variable/geist/files/geist-latin-wght-normal.woff2', name: 'Geist-Variable.woff2' },
  'geist-mono': { file: '@fontsource-variable/geist-mono/files/geist-mono-latin-wght-normal.woff2', name: 'GeistMono-Variable.woff2' },
};

// The program's build passes its own build information; a bundle built on its own
// names no source it cannot know.
export const DEFAULT_BUILD = {
  version: '2026.11.12+0000000',
  commit: '0'.repeat(40),
  builtAt: new Date().toISOString().replace(/\.\d+Z$/, '+00:00'),
  edition: 'standard',
};

function parseArgs(argv) {
  const names = { '--out': 'out', '--table': 'table', '--version': 'version', '--commit': 'commit', '--built-at': 'builtAt', '--edition': 'edition' };
  const args = { ...DEFAULT_BUILD };
  for (let i = 0; i < argv.length; i += 2) {
    const key = names[argv[i]];
    if (!key || argv[i + 1] === undefined) throw new Error(`unknown or incomplete argument ${argv[i]}`);
    args[key] = argv[i + 1];
  }
  if (!args.out) throw new Error('--out is required');
  return args;
}

// The two Geist licence files differ only in their copyright lines: one notice holds both.
function fontLicence() {
  const geist = readFileSync(join(modules, '@fontsource-variable/geist/LICENSE'), 'utf8').split('\n');
  const mono = readFileSync(join(modules, '@fontsource-variable/geist-mono/LICENSE'), 'utf8').split('\n');
  return [geist[0], mono[0], ...geist.slice(1)].join('\n');
}

// The licence notices of the software this build ships, in the About dialog: the fonts
// from their packages, the libraries compiled into the programs from src/notices/.
export function notices() {
  const read = (f) => readFileSync(join(root, 'src/notices', f), 'utf8');
  return [
    { title: 'Geist fonts', text: fontLicence() },
    { title: 'JSON for Modern C++', text: read('json-for-modern-cpp.txt') },
    { title: 'yaml-cpp', text: read('yaml-cpp.txt') },
  ];
}

export async function buildInterface(args) {
  const out = resolve(args.out);
  const stage = `${out}.fonts`;
  rmSync(out, { recursive: true, force: true });
  rmSync(stage, { recursive: true, force: true });
  mkdirSync(join(out, 'assets'), { recursive: true });
  mkdirSync(stage, { recursive: true });
  for (const font of Object.values(FONTS)) copyFileSync(join(modules, font.file), join(stage, font.name));

  const fonts = {
    name: 'kestrune-fonts',
    setup(build) {
      build.onResolve({ filter: /^kestrune-font:/ }, (a) => {
        const font = FONTS[a.path.slice('kestrune-font:'.length)];
        return font ? { path: join(stage, font.name) } : { errors: [{ text: `unknown font ${a.path}` }] };
      });
    },
  };
  const result = await esbuild.build({
    entryPoints: { index: join(root, 'src/main.js'), deferred: join(root, 'src/deferred.js') },
    bundle: true,
    format: 'esm',
    target: ['chrome109', 'safari16'],
    outdir: join(out, 'assets'),
    entryNames: '[name]-[hash]',
    chunkNames: 'chunk-[hash]',
    splitting: true,
    assetNames: '[name]-[hash]',
    publicPath: '/assets',
    loader: { '.woff2': 'file' },
    minify: true,
    legalComments: 'none',
    charset: 'utf8',
    metafile: true,
    logLevel: 'warning',
    plugins: [fonts],
    define: {
      __KESTRUNE_BUILD__: JSON.stringify({
        version: args.version, commit: args.commit, builtAt: args.builtAt, edition: args.edition,
      }),
      __KESTRUNE_NOTICES__: JSON.stringify(notices()),
    },
  });
  rmSync(stage, { recursive: true, force: true });

  const asKey = (p) => '/' + resolve(p).slice(out.length + 1);
  const outputs = Object.keys(result.metafile.outputs).map(asKey);
  const script = outputs.find((p) => /^\/assets\/index-[^/]+\.js$/.test(p));
  const style = outputs.find((p) => /^\/assets\/index-[^/]+\.css$/.test(p));
  // The sans-serif face sets every text of the first screen and its faces block text until
  // they are there: the page asks for it at once, beside the script and the style sheet,
  // rather than once the script has built the page.
  const font = outputs.find((p) => /^\/assets\/Geist-Variable-[^/]+\.woff2$/.test(p));
  if (!script || !style || !font) throw new Error('the bundle lacks its script, style sheet or font');
  // The chunks the page script imports are asked for beside it, not once it has arrived.
  const [, meta] = Object.entries(result.metafile.outputs).find(([p]) => asKey(p) === script);
  const preloads = meta.imports.filter((i) => i.kind === 'import-statement')
    .map((i) => `<link rel="modulepreload" crossorigin href="${asKey(i.path)}">`).join('\n    ');
  const page = readFileSync(join(root, 'src/index.html'), 'utf8')
    .replace('@@SCRIPT@@', script).replace('@@STYLE@@', style).replace('@@FONT@@', font)
    .replace('@@PRELOADS@@', preloads);
  writeFileSync(join(out, 'index.html'), page);

  cpSync(join(root, 'static'), out, { recursive: true });
  mkdirSync(join(out, 'licenses'), { recursive: true });
  writeFileSync(join(out, 'licenses/Geist-OFL.txt'), fontLicence());
  return { out, script, style };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  try {
    const args = parseArgs(process.argv.slice(2));
    const built = await buildInterface(args);
    if (args.table) writeIfChanged(args.table, assetTableSource(assetTableParts(readDist(built.out))));
  } catch (e) {
    console.error(`build.mjs: ${e.message}`);
    process.exit(1);
  }
}
