// Pure readings of the posture inventory: validity, automatic-check settings, filtering,
// and the texts of rows, badges, counts, collection details and item facts.
import { counted, grouped, isObject, isSafeCount, sameServer, shortDateTime, timeOf } from './figures.js';
import { iso } from './dom.js';

export const GROUPS = [
  { key: 'apps', label: 'AI Apps', noun: 'apps', column: 'Application', symbol: 'app' },
  { key: 'components', label: 'Supply Chain', noun: 'components', column: 'Component', symbol: 'component' },
  { key: 'skills', label: 'AI Skills', noun: 'skills', column: 'Skill', symbol: 'skill' },
];
export const groupOf = (key) => GROUPS.find((g) => g.key === key);

// A failure shown over the previously loaded posture: the failure's text is isolated.
export const previousPosture = (why) => `Showing previously loaded posture. ${iso(why)}`;

const APPROVAL = { approved: 'Approved', unapproved: 'Unapproved', monitoring: 'Monitoring', unavailable: 'Review unavailable' };
const ASSESSMENT = {
  complete: 'Complete', partial: 'Partial', pending: 'Pending', failed: 'Failed', stale: 'Stale', unsupported: 'Not assessed', disabled: 'Disabled',
};
export const approvalText = (s) => APPROVAL[s];
export const assessmentText = (s) => ASSESSMENT[s];

const isText = (v) => typeof v === 'string';
const textOrNull = (v) => v === null || isText(v);
const dateOrNull = (v) => v === null || (isText(v) && timeOf(v) !== null);

export function identityMatches(r, s) {
  return isObject(r) && isText(r.sensor_id) && r.sensor_id === s?.sensor_id && sameServer(r.server_url, s?.server_url)
    && isText(r.scope) && r.scope !== '';
}

function validItem(i) {
  return isObject(i) && isText(i.id) && isText(i.name) && isText(i.kind)
    && ['source', 'path', 'version', 'publisher', 'scope', 'root_status', 'product'].every((k) => textOrNull(i[k]))
    && dateOrNull(i.last_seen_at) && typeof i.attention === 'boolean'
    && Object.hasOwn(APPROVAL, i.approval_status) && Object.hasOwn(ASSESSMENT, i.assessment_status)
    && isObject(i.metadata) && Array.isArray(i.findings) && i.findings.length <= 10
    && i.findings.every((f) => isObject(f) && isText(f.title) && isText(f.detail)) && typeof i.findings_truncated === 'boolean';
}

function validGroup(g) {
  if (!isObject(g) || !Array.isArray(g.items) || g.items.length > 200 || !Number.isSafeInteger(g.total) || g.total < g.items.length) return false;
  if (typeof g.truncated !== 'boolean' || (!g.truncated && g.total !== g.items.length)) return false;
  if (!g.items.every(validItem)) return false;
  return new Set(g.items.map((i) => i.id)).size === g.items.length;
}

// 'identity' (another device), 'unsupported', 'invalid' or 'valid'.
export function postureVerdict(r, s) {
  if (!identityMatches(r, s)) return 'identity';
  if (r.supported === false) return 'unsupported';
  if (r.supported !== true || r.schema_version !== 1 || !dateOrNull(r.collected_at) || (r.source !== undefined && r.source !== 'local')) return 'invalid';
  if (!isObject(r.groups) || !isObject(r.coverage)) return 'invalid';
  const c = r.coverage;
  if (!['complete', 'partial', 'unavailable'].includes(c.status) || !Array.isArray(c.sources) || c.sources.length > 100) return 'invalid';
  if (!c.sources.every((x) => isObject(x) && isText(x.source) && isText(x.message) && ['ok', 'partial', 'error', 'unavailable'].includes(x.status) && dateOrNull(x.collected_at))) return 'invalid';
  return GROUPS.every((g) => validGroup(r.groups[g.key])) ? 'valid' : 'invalid';
}

export const isCreditText = (v) => isText(v) && v.length <= 40 && /^(?:0|[1-9][0-9]*)(?:\.[0-9]{1,6})?$/.test(v);

// The automatic-check settings, or null; billing and usage only when whole.
export function assessmentSettings(r) {
  const a = r.assessments;
  if (!isObject(a) || typeof a.enabled !== 'boolean' || !isText(a.state)) return null;
  const b = a.billing;
  const billing = isObject(b) && isText(b.status) && isCreditText(b.available) && isCreditText(b.reserved) && isCreditText(b.used)
    && dateOrNull(b.resets_at) && isText(b.checked_at) && timeOf(b.checked_at) !== null ? b : null;
  const u = a.usage;
  const usage = isObject(u) && isCreditText(u.credits_charged) && isCreditText(u.credits_reserved) && isSafeCount(u.unknown_attempts) ? u : null;
  return { enabled: a.enabled, state: a.state, billing, usage };
}

const STATES = {
  running: 'Checking', idle: 'Watching for changes', waiting: 'Waiting for the worker', exhausted: 'Out of credits',
  unavailable: 'Checks unavailable', suspended: 'Account restricted', disabled: 'Paused',
};
export function checkState(settings) {
  if (settings === null) return 'Settings unavailable';
  if (!settings.enabled) return 'Paused';
  return Object.hasOwn(STATES, settings.state) ? STATES[settings.state] : 'Checks unavailable';
}

export function creditDetails(settings) {
  const b = settings?.billing;
  const u = settings?.usage;
  const account = b
    ? `Account: ${iso(b.status)}. Reserved: ${counted(b.reserved, 'credit', 'credits')}. Used: ${counted(b.used, 'credit', 'credits')}. Updated ${shortDateTime(b.checked_at)}.`
      + (b.resets_at ? ` Resets ${shortDateTime(b.resets_at)}.` : '')
    : 'Account credit details unavailable.';
  const posture = u
    ? `Posture reserved: ${counted(u.credits_reserved, 'credit', 'credits')}. Unconfirmed checks: ${u.unknown_attempts}. Their results or charges are uncertain; held checks do not retry automatically.`
    : 'Posture receipt totals unavailable.';
  return { account, posture };
}

const local = (r) => r.source === 'local';
const needs = (n) => (n === 1 ? 'needs' : 'need');

export function attentionLine(group) {
  const n = group.items.filter((i) => i.attention).length;
  return `${grouped(n)}${group.truncated ? ' loaded' : ''} ${needs(n)} attention`;
}

// The badge of an item: findings for a local source or components, else approval.
export function badge(item, groupKey, r) {
  if (local(r) || groupKey === 'components') {
    const n = item.findings.length;
    if (n > 0 || item.findings_truncated) {
      return `${n}${item.findings_truncated ? '+' : ''} ${n === 1 && !item.findings_truncated ? 'finding' : 'findings'}`;
    }
    return assessmentText(item.assessment_status);
  }
  return approvalText(item.approval_status);
}

export function attentionSubline(item, r) {
  if (item.findings.length > 0) return item.findings[0].title;
  if (item.approval_status === 'unapproved' && !local(r)) return 'Awaiting review';
  return '';
}

export function groupSubline(item, groupKey) {
  return [groupKey === 'components' ? item.kind : '', item.version ?? '', item.publisher ?? item.source ?? ''].filter(Boolean).map(iso).join(' · ');
}

export function filterItems(items, search, attentionOnly) {
  const needle = search.trim().toLowerCase();
  return items.filter((i) => (!attentionOnly || i.attention)
    && (needle === '' || [i.name, i.kind, i.source, i.publisher, i.path].some((v) => isText(v) && v.toLowerCase().includes(needle))));
}

export function pageCount(n) {
  return Math.max(1, Math.ceil(n / 6));
}

export function resultText(count, page, group) {
  const range = count === 0 ? '0' : `${grouped((page - 1) * 6 + 1)}–${grouped(Math.min(count, page * 6))} of ${grouped(count)}`;
  return `${range}${group.truncated ? ' loaded' : ''} ${groupOf(group.key).noun}`;
}

export function collection(r, page) {
  const c = r.coverage;
  const title = c.status === 'complete' ? 'Collection complete' : c.status === 'partial' ? 'Collection incomplete' : 'Collection unavailable';
  const truncated = GROUPS.filter((g) => r.groups[g.key].truncated);
  const lines = [];
  if (truncated.length) lines.push(truncated.map((g) => `${g.label}: ${r.groups[g.key].items.length} of ${r.groups[g.key].total} loaded`).join(' · '));
  if (r.collected_at) lines.push(`Oldest source update: ${shortDateTime(r.collected_at)}`);
  let note = lines.join('; ');
  if (truncated.length) note += '. Search and attention counts cover loaded records only.';
  else if (note) note += '.';
  const tail = local(r)
    ? 'Inventory is collected on this device. When enabled, automatic checks send selected data for assessment. Collection alone does not assess security.'
    : page === 'components' ? 'Assessment status is separate from organization approval.' : 'Organization approval is separate from security assessment.';
  const sources = c.sources.map((x) => `${iso(x.source)}: ${x.status}${x.collected_at ? ` · ${shortDateTime(x.collected_at)}` : ''}${x.message ? ` · ${iso(x.message)}` : ''}`);
  return { title, note: [note, tail].filter(Boolean).join(' '), sources };
}

const META = [
  ['description', 'Description'], ['license', 'License'], ['repository_url', 'Repository'], ['source_url', 'Source URL'],
  ['revision', 'Revision'], ['content_sha256', 'Content hash'], ['tools', 'Tools'], ['assessment_scope', 'Review scope'],
  ['assessment_coverage', 'Review coverage'],
];
export function itemFacts(item) {
  const facts = [];
  const add = (label, v) => { if (isText(v) && v !== '') facts.push([label, v]); };
  add('Kind', item.kind);
  add('Source', item.source);
  add('Publisher', item.publisher);
  add('Version', item.version);
  add('Scope', item.scope);
  add('Location', item.path);
  add('Root status', item.root_status);
  if (item.last_seen_at) add('Last detected', shortDateTime(item.last_seen_at));
  for (const [key, label] of META) {
    const v = Object.hasOwn(item.metadata, key) ? item.metadata[key] : undefined;
    if (isText(v)) add(label, v);
    else if (Array.isArray(v) && v.length && v.every(isText)) add(label, v.map(iso).join(', '));
  }
  const prepared = item.metadata.assessment_prepared_at;
  if (typeof prepared === 'number' && Number.isFinite(prepared) && prepared >= 0) add('Prepared', shortDateTime(prepared));
  return facts;
}
