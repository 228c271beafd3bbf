import { test } from 'node:test';
import assert from 'node:assert/strict';
import { placesOf } from '../../src/long-list.js';

// Every distinct order of the values.
function orders(values) {
  if (values.length <= 1) return [values];
  const out = [];
  const seen = new Set();
  values.forEach((v, i) => {
    if (seen.has(v)) return;
    seen.add(v);
    for (const rest of orders([...values.slice(0, i), ...values.slice(i + 1)])) out.push([v, ...rest]);
  });
  return out;
}

// Identities that read like a repeat's ("x" and a NUL and a number), repeated and not.
const SETS = [
  ['x\u00001', 'x', 'x'],
  ['x', 'x', 'x\u00001', 'x\u00001', 'x\u00001\u00001'],
  ['a', 'a', 'a', 'a\u00001', 'a\u00002'],
  ['', '', '\u0000', '\u00001', '\u0000'],
  ['a', 'b', 'c'],
];

test('repeated identities stay apart from every other item in every order, each item in its own place', () => {
  const found = [];
  let count = 0;
  for (const set of SETS) {
    for (const values of orders(set)) {
      count += 1;
      const { ids, places } = placesOf(values);
      const what = JSON.stringify(values);
      if (new Set(ids).size !== values.length) found.push(`${what}: ${new Set(ids).size} identities`);
      if (places.size !== values.length || ids.some((id, i) => places.get(id) !== i)) found.push(`${what}: places`);
      // An item's first identity is its own.
      values.forEach((v, i) => {
        if (values.indexOf(v) === i && ids[i] !== v) found.push(`${what}: ${JSON.stringify(v)} not its own`);
      });
    }
  }
  assert.equal(count, 3 + 30 + 20 + 30 + 6);
  assert.deepEqual(found, []);
  assert.deepEqual(placesOf([]).ids, []);
});

test('a repeat keeps its identity from one version to the next, and only the repeats of the version are kept', () => {
  const first = placesOf(['x', 'y', 'x', 'x']);
  const next = placesOf(['x', 'x', 'z', 'x', 'x'], first.repeats);
  assert.equal(next.ids[1], first.ids[2]);
  assert.equal(next.ids[3], first.ids[3]);
  assert.notEqual(next.ids[4], first.ids[3]);
  assert.deepEqual([...next.repeats.keys()], ['x']);
  assert.equal(placesOf(['x', 'y'], next.repeats).repeats, null);
});
