// Markup strings in the page's sources are static: innerHTML takes only a literal
// without interpolation (or a constant holding one); other ways of parsing markup are
// not used at all. Outside text goes through textContent.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const SRC = join(dirname(fileURLToPath(import.meta.url)), '../../src');

export function markupProblems(source) {
  const problems = [];
  const forbidden = /\b(?:outerHTML|insertAdjacentHTML|createContextualFragment|DOMParser|document\.write(?:ln)?|srcdoc)\b/g;
  for (const m of source.matchAll(forbidden)) problems.push(`uses ${m[0]}`);
  const constants = new Map();
  for (const m of source.matchAll(/\bconst\s+([A-Z][A-Z0-9_]*)\s*=\s*(`[^`]*`|'[^'\n]*'|"[^"\n]*")\s*;/g)) constants.set(m[1], m[2]);
  for (const m of source.matchAll(/\.innerHTML\s*(\+?=)\s*([^;]+);/g)) {
    const [, op, rhs] = m;
    const value = rhs.trim();
    const literal = /^(`[^`]*`|'[^'\n]*'|"[^"\n]*")$/.test(value) ? value : constants.get(value);
    if (op === '+=' || literal === undefined || literal.includes('${')) problems.push(`innerHTML ${op} ${value}`);
  }
  return problems;
}

test('the scan itself catches interpolated markup', () => {
  const rows = [
    ['el.innerHTML = `<b>${name}</b>`;', 1],
    ['el.innerHTML = "<b>" + name + "</b>";', 1],
    ['el.innerHTML += "<br>";', 1],
    ['el.innerHTML = markup;', 1],
    ['el.insertAdjacentHTML("beforeend", x);', 1],
    ['const T = `<b>${x}</b>`; el.innerHTML = T;', 1],
    ["el.innerHTML = '';", 0],
    ['const LAYOUT = `<main></main>`; el.innerHTML = LAYOUT;', 0],
    ['el.textContent = `<b>${name}</b>`;', 0],
  ];
  for (const [source, n] of rows) assert.equal(markupProblems(source).length, n, source);
});

test('the page sources build markup only from static strings', () => {
  const files = readdirSync(SRC).filter((f) => f.endsWith('.js'));
  assert.ok(files.includes('page.js') && files.includes('layout.js'));
  for (const f of files) assert.deepEqual(markupProblems(readFileSync(join(SRC, f), 'utf8')), [], f);
});
