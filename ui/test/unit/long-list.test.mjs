import { test } from 'node:test';
import assert from 'node:assert/strict';
import { placesOf } from '../../src/long-list.js';

test('repeated identities are told apart by their occurrence, never into one another', () => {
  const rows = [
    [['a', 'b', 'c'], ['a', 'b', 'c']],
    [['x', 'x', 'x'], ['x', 'x\u00001', 'x\u00002']],
    // An identity that reads like a repeat's keeps its own place.
    [['x', 'x', 'x\u00001'], ['x', 'x\u00001', 'x\u00001\u00001']],
    [[], []],
  ];
  for (const [values, ids] of rows) {
    const got = placesOf(values);
    assert.deepEqual(got.ids, ids, JSON.stringify(values));
    assert.deepEqual([...got.places], ids.map((id, i) => [id, i]), JSON.stringify(values));
  }
});
