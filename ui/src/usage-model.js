// Pure readings of a usage summary: validity, names, the legend, averages and the texts
// of the usage panel. Every figure passes count() or amount() before it is used.
import { NBSP, amount, compact, compactFraction, count, counted, decimal, grouped, isObject, isSafeCount, text, timeOf, usageDateLabel, usd } from './figures.js';
import { iso } from './dom.js';

export const USAGE_INVALID = 'Usage data stored on this device is unavailable. Try again later.';
export const USAGE_UNAVAILABLE = 'Usage is unavailable. Try again later.';
export const USAGE_LOADING = 'Loading usage…';
export const USAGE_PREVIOUS = 'Showing previously loaded usage. ';
// A failure shown over the previously loaded usage: the failure's text is isolated.
export const previousUsage = (why) => `${USAGE_PREVIOUS}${iso(why)}`;

// The guardrail model's internal code name, shown as "Guardrail" in model names.
export const GUARDRAIL_MODEL_CODE = 'kestrel-sentinel';

const APPLICATIONS = {
  codex: { name: 'Codex', color: 'codex' },
  claude_code: { name: 'Claude Code', color: 'claude' },
  gemini: { name: 'Gemini CLI', color: 'gemini' },
  cowork: { name: 'Claude Cowork', color: 'cowork' },
  copilot: { name: 'GitHub Copilot' },
  cursor: { name: 'Cursor' },
  hermes: { name: 'Hermes Agent' },
  opencode: { name: 'OpenCode' },
  workbuddy: { name: 'WorkBuddy' },
  unknown: { name: 'Unattributed' },
};
export const applicationName = (key) => (Object.hasOwn(APPLICATIONS, key) ? APPLICATIONS[key].name : 'Unknown');
export const applicationColor = (key) => (Object.hasOwn(APPLICATIONS, key) ? APPLICATIONS[key].color ?? 'other' : 'other');

const EFFORTS = {
  none: 'None', minimal: 'Minimal', low: 'Low', medium: 'Medium', high: 'High', xhigh: 'Extra high', max: 'Max', ultra: 'Ultra', auto: 'Auto',
};
export const effortName = (key) => (Object.hasOwn(EFFORTS, key) ? EFFORTS[key] : 'Unknown');

const CODE_NAME = new RegExp(GUARDRAIL_MODEL_CODE.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'), 'gi');
export const modelName = (name) => text(name).replace(CODE_NAME, 'Guardrail');

export const SERIES_LENGTH = { 1: 25, 30: 30 };

export function validUsage(reply, days) {
  return isObject(reply) && reply.days === days && (days !== 1 || reply.granularity === 'hour')
    && Array.isArray(reply.series) && reply.series.length === SERIES_LENGTH[days]
    && isObject(reply.summary) && Array.isArray(reply.by_model) && Array.isArray(reply.by_reasoning_effort);
}

const row = (v) => (isObject(v) ? v : {});

// The cost of a series entry: 0 without calls, else its cost (which may be unknown).
export function entryCost(entry) {
  const e = row(entry);
  return count(e.calls) === 0 ? 0 : amount(e.cost_usd);
}

export function unpricedNote(r) {
  const e = row(r);
  const n = Math.max(0, count(e.calls) - count(e.priced_calls));
  return n === 0 ? '' : `${counted(grouped(n), 'unpriced call', 'unpriced calls')} excluded.`;
}

// Known costs first, then by cost descending, then by name.
export function byCost(a, b) {
  if ((a.cost === null) !== (b.cost === null)) return a.cost === null ? 1 : -1;
  if (a.cost !== null && a.cost !== b.cost) return b.cost - a.cost;
  return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
}

// Rows grouped by a key: sums of tokens, calls and priced calls; the cost the sum of the
// known costs, unknown when every cost is.
export function groupRows(rows, keyOf, nameOf) {
  const groups = new Map();
  for (const raw of Array.isArray(rows) ? rows : []) {
    const r = row(raw);
    const key = keyOf(r);
    const g = groups.get(key) ?? { key, name: nameOf(key), tokens: 0, calls: 0, priced_calls: 0, cost: null };
    g.tokens += count(r.tokens);
    g.calls += count(r.calls);
    g.priced_calls += count(r.priced_calls);
    const c = amount(r.cost_usd);
    if (c !== null) g.cost = (g.cost ?? 0) + c;
    groups.set(key, g);
  }
  return [...groups.values()].sort(byCost);
}

export const legendOf = (breakdown) => groupRows(breakdown, (r) => text(r.application), applicationName);
export const modelsOf = (rows) => groupRows(rows, (r) => text(r.model), modelName);

// "{calls} call(s), {tokens} token(s)" of a tooltip, the tokens as shown.
const callsAndTokens = (calls, tokens) => `${counted(grouped(calls), 'call', 'calls')}, ${counted(tokens, 'token', 'tokens')}`;

// A cost row's tooltip; an attribute, so the name is isolated by its marks.
export function costRowTitle(r) {
  return `${iso(r.name)}: ${callsAndTokens(r.calls, compactFraction(r.tokens))}${r.priced_calls < r.calls ? '; costs exclude unpriced calls' : ''}`;
}

// The tooltip of an application's row in a bar's tooltip (a legend entry).
export function applicationTitle(a) {
  const note = unpricedNote({ calls: a.calls, priced_calls: a.priced_calls });
  return `${a.name}: ${callsAndTokens(a.calls, grouped(a.tokens))}${note ? `. ${note}` : ''}`;
}

// One row per entry of by_model / by_reasoning_effort, sorted as the legend.
export function costRows(rows, nameOf) {
  const list = (Array.isArray(rows) ? rows : []).map((raw) => {
    const r = row(raw);
    return { name: nameOf(text(r.name)), tokens: count(r.tokens), calls: count(r.calls), priced_calls: count(r.priced_calls), cost: amount(r.cost_usd) };
  });
  return list.sort(byCost);
}

// Average per hour (1 day) or per day from the first day with calls; peak entry cost.
export function averages(reply) {
  const days = reply.days;
  const series = reply.series.map(row);
  const total = amount(row(reply.summary).cost_usd);
  let average = null;
  if (total !== null) {
    if (days === 1) average = total / 24;
    else {
      const first = series.findIndex((e) => count(e.calls) > 0);
      average = total / (first < 0 ? series.length : series.length - first);
    }
  }
  const peak = total === null ? null : Math.max(0, ...series.map((e) => entryCost(e) ?? 0));
  return { average, peak, scale: Math.max(peak ?? 0, average ?? 0) };
}

// The token line: input, cache rate and output when the three parts add up, else the total.
export function tokenLine(summary) {
  const s = row(summary);
  const cached = s.cached_input_tokens;
  const uncached = s.uncached_input_tokens;
  const output = s.output_tokens;
  const tokens = count(s.tokens);
  if ([cached, uncached, output].every(isSafeCount) && cached + uncached + output === s.tokens) {
    const input = cached + uncached;
    const rate = input === 0 ? 'N/A' : `${decimal((cached / input) * 100, 1)}%`;
    return {
      parts: [`${compact(input)}${NBSP}in`, `(${rate}${NBSP}cached)`, `/${NBSP}${compact(output)}${NBSP}out`],
      tooltip: `${counted(grouped(input), 'input token', 'input tokens')} (${grouped(cached)}${NBSP}cached), ${counted(grouped(output), 'output token', 'output tokens')}. Cache rate is cached input divided by total input.`,
    };
  }
  return { parts: [compact(tokens)], tooltip: `${counted(grouped(tokens), 'total token', 'total tokens')}. Input/output breakdown is incomplete for this period.` };
}

export function usageMessage(reply) {
  const s = row(reply.summary);
  const pending = count(reply.pending_exports);
  const hidden = count(s.calls) > 0 && pending === 0;
  let message;
  if (pending > 0) message = 'Recent usage is still processing.';
  else if (hookItems(reply).length > 0) message = 'No reported usage for this period. Partial hook estimates are shown below.';
  else if (reply.source === 'local') message = 'No usage stored for this period. Use a connected coding agent to get started. Earlier uploads are not stored here.';
  else if (reply.history_incomplete === true) message = 'No usage available. Older activity may be missing for this device.';
  else message = 'No usage yet for this period. Use a connected coding agent to get started.';
  return { hidden, message };
}

export const hookItems = (reply) => {
  const items = isObject(reply.hook_estimates) && Array.isArray(reply.hook_estimates.items) ? reply.hook_estimates.items : [];
  return items.map(row);
};

export function hookEstimate(item) {
  const application = item.application === 'github-copilot' ? 'GitHub Copilot' : 'Cursor';
  const model = item.model === 'unknown' ? 'Model unknown'
    : item.model_source === 'configured' ? `Assumed model: ${iso(modelName(item.model))}` : modelName(item.model);
  const tokens = `~${compact(item.estimated_input_tokens)}${NBSP}in / ~${compact(item.estimated_output_tokens)}${NBSP}out`;
  const cost = amount(item.estimated_cost_usd);
  let costText = 'Cost unknown';
  if (cost !== null) {
    const priced = count(item.priced_observations);
    const seen = count(item.observations);
    costText = `~${usd(cost, 6)}`
      + (priced < seen ? ` (${grouped(priced)}/${grouped(seen)} priced)` : '');
  }
  return { application, model, tokens, cost: costText };
}

export function coverageNote(reply) {
  const parts = [];
  const note = unpricedNote(reply.summary);
  if (note) parts.push(note);
  if ((Array.isArray(reply.breakdown) ? reply.breakdown : []).some((r) => row(r).application === 'unknown')) {
    parts.push('Unattributed usage has no recorded app identity. Older sensor versions did not retain it.');
  }
  const h = reply.history_recovery;
  if (isObject(h)) {
    if (count(h.recovered_calls) > 0) parts.push(`History recovery: ${counted(grouped(h.recovered_calls), 'additional call', 'additional calls')} in the last 30${NBSP}days.`);
    const scan = timeOf(h.last_scan_at);
    if (scan !== null) parts.push(`Last checked ${usageDateLabel(new Date(scan).toISOString(), reply.timezone)}.`);
    if (count(h.inaccessible_sources) > 0 || count(h.inaccessible_files) > 0) parts.push('Some history sources could not be read.');
    if (count(h.blocked_files) > 0) parts.push('Some history could not be matched safely to existing usage.');
    if (count(h.invalid_records) > 0 || count(h.unsupported_records) > 0) parts.push('Some history records could not be recovered.');
    if (count(h.unreconciled_records) > 0) parts.push('Some older history could not be updated.');
    if (count(h.pending_files) > 0) parts.push('Waiting for history files to finish writing.');
  }
  return parts.join(' ');
}

// What a render shows, but for the rows of "Models" and "Reasoning effort": those lists
// may hold thousands of entries and are compared on their own (sameEntries), without a
// text made of them on every refresh.
export function renderKey(reply) {
  return JSON.stringify([reply.days, reply.timezone, reply.summary, reply.series,
    reply.breakdown, reply.pending_exports, reply.history_incomplete, reply.source, hookItems(reply), reply.history_recovery]);
}

// Whether two lists of entries are the same, value for value (key order aside). False
// whenever in doubt: it only spares redrawing what did not change.
export function sameEntries(a, b) {
  if (a === b) return true;
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i];
    const y = b[i];
    if (x === y) continue;
    if (!isObject(x) || !isObject(y)) return false;
    const keys = Object.keys(x);
    if (keys.length !== Object.keys(y).length) return false;
    for (const k of keys) {
      const u = x[k];
      const v = y[k];
      if (u === v) continue;
      if (u === null || v === null || typeof u !== 'object' || typeof v !== 'object' || !Object.hasOwn(y, k)) return false;
      if (JSON.stringify(u) !== JSON.stringify(v)) return false;
    }
  }
  return true;
}

export const PERIOD_LABELS = {
  1: { range: 'Last 24 hours', title: 'Hourly estimated cost', name: 'Hourly estimated cost in USD', average: 'Hourly average', peak: 'Peak hour', current: 'This hour' },
  30: { range: 'Last 30 days', title: 'Daily estimated cost', name: 'Daily estimated cost in USD', average: 'Daily average', peak: 'Peak day', current: 'Today' },
};
