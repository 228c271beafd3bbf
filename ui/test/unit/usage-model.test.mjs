import { test } from 'node:test';
import assert from 'node:assert/strict';
import { iso } from '../../src/dom.js';
import {
  GUARDRAIL_MODEL_CODE, applicationName, applicationTitle, averages, costRowTitle, coverageNote, effortName, hookEstimate, legendOf, modelName, tokenLine,
  sameEntries, unpricedNote, usageMessage, validUsage,
} from '../../src/usage-model.js';
import { compact, usd } from '../../src/figures.js';

const series = (n, calls = () => 1, cost = () => 1) => Array.from({ length: n }, (_, i) => ({ date: '2026-12-01', calls: calls(i), priced_calls: calls(i), tokens: 1, cost_usd: cost(i) }));
const reply = (days, n, extra = {}) => ({ days, granularity: days === 1 ? 'hour' : 'day', series: series(n), summary: {}, by_model: [], by_reasoning_effort: [], ...extra });

test('a reply is valid only for its own period and shape', () => {
  const rows = [
    [reply(1, 25), 1, true],
    [reply(1, 24), 1, false],
    [reply(1, 25, { granularity: 'day' }), 1, false],
    [reply(30, 30), 30, true],
    [reply(30, 30), 1, false],
    [reply(30, 29), 30, false],
    [reply(30, 30, { summary: null }), 30, false],
    [reply(30, 30, { by_model: {} }), 30, false],
    [reply(30, 30, { by_reasoning_effort: 'x' }), 30, false],
    [{ ...reply(30, 30), days: '30' }, 30, false],
    [null, 30, false],
    [[], 1, false],
  ];
  for (const [r, days, valid] of rows) assert.equal(validUsage(r, days), valid, JSON.stringify(r)?.slice(0, 80));
});

test('averages: per hour, per day from the first day with calls, peak and scale', () => {
  const thirty = { days: 30, series: series(30, (i) => (i < 20 ? 0 : 2), (i) => (i < 20 ? 0 : i === 25 ? 7 : 1)), summary: { cost_usd: 50 } };
  assert.deepEqual(averages(thirty), { average: 5, peak: 7, scale: 7 });
  const none = { days: 30, series: series(30, () => 0, () => 0), summary: { cost_usd: 0 } };
  assert.deepEqual(averages(none), { average: 0, peak: 0, scale: 0 });
  const day = { days: 1, series: series(25), summary: { cost_usd: 48 } };
  assert.deepEqual(averages(day), { average: 2, peak: 1, scale: 2 });
  const unknown = { days: 1, series: series(25), summary: { cost_usd: null } };
  assert.deepEqual(averages(unknown), { average: null, peak: null, scale: 0 });
  // Hostile figures count as unknown or zero, never as a number.
  const hostile = { days: 1, series: [...series(24), { calls: 'many', cost_usd: -5 }], summary: { cost_usd: 'lots' } };
  assert.deepEqual(averages(hostile), { average: null, peak: null, scale: 0 });
});

test('token line: the parts only when they add up', () => {
  assert.deepEqual(tokenLine({ cached_input_tokens: 600, uncached_input_tokens: 400, output_tokens: 250, tokens: 1250 }).parts,
    ['1\u00a0k\u00a0in', '(60%\u00a0cached)', '/\u00a0250\u00a0out']);
  assert.deepEqual(tokenLine({ cached_input_tokens: 600, uncached_input_tokens: 400, output_tokens: 250, tokens: 1300 }).parts, ['1.3\u00a0k']);
  assert.equal(tokenLine({ cached_input_tokens: 600, uncached_input_tokens: 400, output_tokens: 250, tokens: 1300 }).tooltip,
    '1,300\u00a0total tokens. Input/output breakdown is incomplete for this period.');
  assert.deepEqual(tokenLine({ cached_input_tokens: 0, uncached_input_tokens: 0, output_tokens: 5, tokens: 5 }).parts, ['0\u00a0in', '(N/A\u00a0cached)', '/\u00a05\u00a0out']);
  assert.deepEqual(tokenLine({ cached_input_tokens: 1, uncached_input_tokens: 2, output_tokens: 0, tokens: 3 }).parts, ['3\u00a0in', '(33.3%\u00a0cached)', '/\u00a00\u00a0out']);
  assert.deepEqual(tokenLine({ cached_input_tokens: -1, uncached_input_tokens: 2, output_tokens: 2, tokens: 3 }).parts, ['3']);
  assert.equal(tokenLine({ cached_input_tokens: 1234567, uncached_input_tokens: 0, output_tokens: 1, tokens: 1234568 }).tooltip,
    '1,234,567\u00a0input tokens (1,234,567\u00a0cached), 1\u00a0output token. Cache rate is cached input divided by total input.');
});

test('numbers, names and notes', () => {
  const rows = [
    [compact(999), '999'], [compact(1000), '1\u00a0k'], [compact(12_345), '12.3\u00a0k'], [compact(2_500_000), '2.5\u00a0M'], [compact(-3), '0'],
    [usd(1234.5), '$1,234.50'], [usd(null), 'N/A'], [usd(Number.NaN), 'N/A'],
    [unpricedNote({ calls: 3, priced_calls: 2 }), '1\u00a0unpriced call excluded.'],
    [unpricedNote({ calls: 1500, priced_calls: 0 }), '1,500\u00a0unpriced calls excluded.'],
    [unpricedNote({ calls: 2, priced_calls: 2 }), ''],
    [applicationName('claude_code'), 'Claude Code'], [applicationName('unknown'), 'Unattributed'],
    [applicationName('__proto__'), 'Unknown'], [applicationName('toString'), 'Unknown'],
    [effortName('xhigh'), 'Extra high'], [effortName('constructor'), 'Unknown'],
    [modelName(`${GUARDRAIL_MODEL_CODE.toUpperCase()}-2 and ${GUARDRAIL_MODEL_CODE}`), 'Guardrail-2 and Guardrail'],
    [modelName(42), ''],
  ];
  for (const [got, want] of rows) assert.equal(got, want);
});

test('tooltips and notes count one call or token in the singular, any other number in the plural', () => {
  const rows = [
    [costRowTitle({ name: 'gpt-5', calls: 1, priced_calls: 1, tokens: 1 }), `${iso('gpt-5')}: 1\u00a0call, 1\u00a0token`],
    [costRowTitle({ name: 'gpt-5', calls: 1, priced_calls: 0, tokens: 2500 }), `${iso('gpt-5')}: 1\u00a0call, 2.5\u00a0k\u00a0tokens; costs exclude unpriced calls`],
    [costRowTitle({ name: 'gpt-5', calls: 0, priced_calls: 0, tokens: 0 }), `${iso('gpt-5')}: 0\u00a0calls, 0\u00a0tokens`],
    [costRowTitle({ name: 'gpt-5', calls: 1234, priced_calls: 1234, tokens: 10 }), `${iso('gpt-5')}: 1,234\u00a0calls, 10\u00a0tokens`],
    [costRowTitle({ name: 'gpt-5', calls: 2, priced_calls: 2, tokens: 1000 }), `${iso('gpt-5')}: 2\u00a0calls, 1\u00a0k\u00a0tokens`],
    [costRowTitle({ name: 'gpt-5', calls: 2, priced_calls: 2, tokens: 1.5 }), `${iso('gpt-5')}: 2\u00a0calls, 1.5\u00a0tokens`],
    [costRowTitle({ name: 'gpt-5', calls: 'x', priced_calls: 0, tokens: 1 }), `${iso('gpt-5')}: 0\u00a0calls, 1\u00a0token`],
    [applicationTitle({ name: 'Codex', calls: 1, priced_calls: 1, tokens: 5000 }), 'Codex: 1\u00a0call, 5,000\u00a0tokens'],
    [applicationTitle({ name: 'Codex', calls: 1, priced_calls: 0, tokens: 5 }), 'Codex: 1\u00a0call, 5\u00a0tokens. 1\u00a0unpriced call excluded.'],
    [applicationTitle({ name: 'Codex', calls: 2, priced_calls: 2, tokens: 1 }), 'Codex: 2\u00a0calls, 1\u00a0token'],
    [tokenLine({ cached_input_tokens: 0, uncached_input_tokens: 1, output_tokens: 1, tokens: 2 }).tooltip,
      '1\u00a0input token (0\u00a0cached), 1\u00a0output token. Cache rate is cached input divided by total input.'],
    [tokenLine({ cached_input_tokens: 0, uncached_input_tokens: 1, output_tokens: 1, tokens: 3 }).tooltip,
      '3\u00a0total tokens. Input/output breakdown is incomplete for this period.'],
    [tokenLine({ tokens: 1 }).tooltip, '1\u00a0total token. Input/output breakdown is incomplete for this period.'],
    [coverageNote({ summary: {}, history_recovery: { recovered_calls: 1 } }), 'History recovery: 1\u00a0additional call in the last 30\u00a0days.'],
    [coverageNote({ summary: {}, history_recovery: { recovered_calls: 2 } }), 'History recovery: 2\u00a0additional calls in the last 30\u00a0days.'],
  ];
  for (const [got, want] of rows) assert.equal(got, want);
});

test('legend groups applications and sorts known costs first', () => {
  const legend = legendOf([
    { application: 'cursor', calls: 1, cost_usd: null },
    { application: 'codex', calls: 2, cost_usd: 1 },
    { application: 'claude_code', calls: 1, cost_usd: 3 },
    { application: 'codex', calls: 2, cost_usd: 2.5 },
    'junk',
  ]);
  assert.deepEqual(legend.map((g) => [g.name, g.cost, g.calls]), [['Codex', 3.5, 4], ['Claude Code', 3, 1], ['Cursor', null, 1], ['Unknown', null, 0]]);
});

test('message line, hook estimates and coverage', () => {
  const base = { summary: { calls: 0 }, pending_exports: 0 };
  const rows = [
    [{ ...base, summary: { calls: 3 } }, true, 'No usage yet for this period. Use a connected coding agent to get started.'],
    [{ ...base, summary: { calls: 3 }, pending_exports: 2 }, false, 'Recent usage is still processing.'],
    [{ ...base, hook_estimates: { items: [{}] } }, false, 'No reported usage for this period. Partial hook estimates are shown below.'],
    [{ ...base, source: 'local' }, false, 'No usage stored for this period. Use a connected coding agent to get started. Earlier uploads are not stored here.'],
    [{ ...base, history_incomplete: true }, false, 'No usage available. Older activity may be missing for this device.'],
    [base, false, 'No usage yet for this period. Use a connected coding agent to get started.'],
  ];
  for (const [r, hidden, message] of rows) assert.deepEqual(usageMessage(r), { hidden, message });

  assert.deepEqual(hookEstimate({ application: 'github-copilot', model: 'gpt-5', model_source: 'configured', estimated_input_tokens: 12_340,
    estimated_output_tokens: 800, estimated_cost_usd: 0.0123456, observations: 5, priced_observations: 3 }),
  { application: 'GitHub Copilot', model: `Assumed model: ${iso('gpt-5')}`, tokens: '~12.3\u00a0k\u00a0in / ~800\u00a0out', cost: '~$0.012346 (3/5 priced)' });
  assert.deepEqual(hookEstimate({ application: 'cursor', model: 'unknown', estimated_cost_usd: null }),
    { application: 'Cursor', model: 'Model unknown', tokens: '~0\u00a0in / ~0\u00a0out', cost: 'Cost unknown' });

  assert.equal(coverageNote({ summary: { calls: 2, priced_calls: 1 }, breakdown: [{ application: 'unknown' }],
    history_recovery: { recovered_calls: 12, inaccessible_files: 1, blocked_files: 1, invalid_records: 2, unreconciled_records: 1, pending_files: 1 } }),
  '1\u00a0unpriced call excluded. Unattributed usage has no recorded app identity. Older sensor versions did not retain it. '
    + 'History recovery: 12\u00a0additional calls in the last 30\u00a0days. Some history sources could not be read. '
    + 'Some history could not be matched safely to existing usage. Some history records could not be recovered. '
    + 'Some older history could not be updated. Waiting for history files to finish writing.');
  assert.equal(coverageNote({ summary: {} }), '');
});

test('model and effort entries count as the same only when every value is', () => {
  const row = { name: 'gpt-5', calls: 2, priced_calls: 2, tokens: 1000, cost_usd: 0.5 };
  const rows = [
    // [a, b, same]
    [[row], [{ ...row }], true],
    [[row], [{ cost_usd: 0.5, tokens: 1000, priced_calls: 2, calls: 2, name: 'gpt-5' }], true],
    [[{ ...row, extra: { a: [1, null] } }], [{ ...row, extra: { a: [1, null] } }], true],
    [[], [], true],
    [[row], [{ ...row, cost_usd: 0.51 }], false],
    [[row], [{ ...row, cost_usd: null }], false],
    [[{ ...row, cost_usd: null }], [{ ...row, cost_usd: undefined }], false],
    [[row], [{ ...row, extra: 1 }], false],
    [[{ ...row, a: 1 }], [{ ...row, b: 1 }], false],
    [[{ ...row, extra: { a: 1 } }], [{ ...row, extra: { a: 2 } }], false],
    [[row], [row, row], false],
    [[row, { ...row, name: 'o3' }], [{ ...row, name: 'o3' }, row], false],
    [[row], null, false],
    [null, null, true],
    [[1, 'x'], [1, 'x'], true],
    [[[1]], [[1]], false],
  ];
  for (const [a, b, same] of rows) assert.equal(sameEntries(a, b), same, JSON.stringify([a, b]));
});
