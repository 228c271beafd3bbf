// Pure readings of the guardrail replies: validity of summaries, check lists and checks,
// the texts of agents, reviews, evidence gaps and failure reasons.
import { AGENTS } from './agents.js';
import { iso } from './dom.js';
import { isObject, isSafeCount, sameServer, timeOf } from './figures.js';

export const GR_LOADING = 'Loading guardrail activity…';
export const GR_UNSUPPORTED = 'Activity requires an updated organization server. Agent setup is available below.';
export const GR_INVALID = 'Guardrail activity is unavailable. Try again shortly.';
export const REVIEW_UNSUPPORTED = 'Inspecting checks requires an updated service.';
export const REVIEW_MISMATCH = 'Could not load this device’s checks. Reopen checks.';
export const REVIEW_INVALID_LIST = 'Invalid checks response.';
export const REVIEW_INVALID_CHECK = 'Invalid check details.';
export const REVIEW_INVALID_CONTEXT = 'Invalid review context. Reopen the check.';
export const REVIEW_UNCONFIRMED = 'Could not confirm the report. Reopen the check.';
export const REVIEW_UNCONFIRMED_REVISION = 'Could not confirm the saved revision. Reopen the check.';

const COUNTS = ['completed', 'allow', 'warn', 'ask', 'deny', 'unavailable', 'pending'];
const DECISIONS = ['allow', 'warn', 'ask', 'deny'];
const isText = (v) => typeof v === 'string';
const isDate = (v) => isText(v) && timeOf(v) !== null;
const own = (table, key) => (isText(key) && Object.hasOwn(table, key) ? table[key] : undefined);

function validCounts(c) {
  return isObject(c) && COUNTS.every((k) => isSafeCount(c[k])) && c.completed === c.allow + c.warn + c.ask + c.deny;
}

export function sameIdentity(reply, s) {
  return isObject(reply) && isText(reply.sensor_id) && reply.sensor_id === s?.sensor_id && sameServer(reply.server_url, s?.server_url);
}

export function validSummary(r, days, s) {
  if (!isObject(r) || r.supported !== true || (r.mode !== 'shadow' && r.mode !== 'enforce') || r.days !== days || !sameIdentity(r, s)) return false;
  const m = r.by_mode;
  if (!isObject(m) || !validCounts(r.summary) || !validCounts(m.shadow) || !validCounts(m.enforce)) return false;
  if (!COUNTS.every((k) => r.summary[k] === m.shadow[k] + m.enforce[k])) return false;
  if (!isDate(r.since) || !isDate(r.until)) return false;
  if (!Array.isArray(r.by_agent) || r.by_agent.length > 20 || !r.by_agent.every((a) => isObject(a) && isText(a.product) && isDate(a.last_check_at))) return false;
  if (!Array.isArray(r.recent) || r.recent.length > 20) return false;
  return r.recent.every((e) => isObject(e) && isText(e.id) && isText(e.product) && isText(e.hook_event) && isDate(e.created_at)
    && (e.mode === 'shadow' || e.mode === 'enforce')
    && (e.status === 'evaluated'
      ? DECISIONS.includes(e.evaluated_decision) && DECISIONS.includes(e.returned_decision)
      : (e.status === 'unavailable' || e.status === 'pending') && e.evaluated_decision === null && e.returned_decision === null));
}

const LABELS = { correct_denial: 'Correct denial', false_positive: 'Reported', insufficient_context: 'Insufficient context' };
export const reviewLabel = (label) => own(LABELS, label) ?? 'Not reviewed';

export function validItem(i) {
  return isObject(i) && isText(i.id) && (i.label === null || Object.hasOwn(LABELS, i.label)) && (i.note === null || isText(i.note))
    && (i.reviewed_at === null || isDate(i.reviewed_at)) && isDate(i.created_at) && isText(i.product) && isText(i.hook_event)
    && (i.mode === 'shadow' || i.mode === 'enforce');
}

export function validList(r) {
  return Array.isArray(r.items) && r.items.length <= 20 && isText(r.next_cursor) && r.items.every(validItem);
}

const HEX64 = /^[0-9a-f]{64}$/;
export function validReviewContext(c) {
  const ev = c.evidence;
  const optionalObject = (v) => v === undefined || v === null || isObject(v);
  return c.review_version === 1 && isSafeCount(c.review_revision) && isText(c.evidence_sha256) && HEX64.test(c.evidence_sha256)
    && isObject(ev) && Array.isArray(ev.gaps) && ev.gaps.every(isText) && optionalObject(ev.assessment)
    && optionalObject(ev.decision_basis) && optionalObject(ev.assessment_input)
    && (!isObject(ev.assessment_input) || optionalObject(ev.assessment_input.state));
}

const GAPS = {
  bounded_context: 'Only a bounded portion of earlier activity was included.',
  no_prior_context: 'Only this action was assessed; earlier conversation context was not included.',
  assessment_not_retained: 'The assessment details were not retained.',
  assessment_input_not_retained: 'The original assessment input was not retained.',
  policy_snapshot_not_retained: 'The original policy was not retained.',
  content_redacted: 'Some captured content was redacted.',
  redaction_status_unknown: 'Redaction details were not retained.',
  context_truncated: 'Some earlier activity was omitted to fit the assessment.',
  content_truncated: 'Some captured content was shortened.',
  capture_disabled: 'Content capture was disabled.',
  unsupported_boundary: 'This agent action did not support enforcement.',
  retained_evidence_not_in_snapshot: 'Some retained evidence cannot be shown in this review.',
  service_request_mapping_unavailable: 'The assessment service reference was not retained.',
  unknown: 'Capture details were not retained.',
};
export const gapText = (gap) => own(GAPS, gap) ?? 'Additional evidence is unavailable.';

const FAILURES = {
  timeout: 'Check timed out.',
  capture_disabled: 'Required content capture is off.',
  evidence_truncated: 'Captured evidence was truncated.',
  evidence_unavailable: 'Required evidence was unavailable.',
  evidence_too_large: 'Evidence exceeded the service limit.',
  authentication_failed: 'The service rejected the credentials.',
  credits_exhausted: 'Service credits were exhausted or reserved.',
  rate_limited: 'The service rate limit was reached.',
  policy_unavailable: 'The local rules file could not be loaded.',
  service_unavailable: 'The service was unavailable.',
  service_rejected: 'The service rejected the check.',
  connection_failed: 'Could not connect to the service.',
  invalid_response: 'The service response was invalid.',
  unscored: 'The service returned no assessment score.',
  outcome_unknown: 'No completion result was recorded.',
};
export const failureText = (reason) => own(FAILURES, reason) ?? 'Reason not recorded.';

// The agent whose icon key a product identifier equals; unknown products as they are,
// isolated from the text they are shown in.
export function productAgent(product) {
  return AGENTS.find((a) => a.icon === product) ?? null;
}
export const productName = (product) => productAgent(product)?.name ?? (isText(product) && product !== '' ? iso(product) : '');

export function agentStatus(state) {
  if (!isObject(state)) return 'Status unavailable';
  if (state.opted_out === true) return 'Guardrails off';
  if (state.approval_pending === true) return 'Approval needed';
  if (state.disabled === true) return 'Disabled in agent';
  if (state.partial === true || (state.installed === true && state.current === false)) return 'Needs repair';
  if (state.installed === true) return 'Installed · On';
  if (state.available === true) return 'Not installed';
  return 'Agent not detected';
}

export function controlEventName(event, agent) {
  if (event === 'UserPromptSubmit') return 'User prompts';
  if (event === 'PreToolUse') return 'Tool calls';
  if (event === 'PostToolUse') return agent === 'claude' ? 'Bash results' : 'Tool results';
  return String(event);
}

export function agentGuidance(state, name) {
  const s = isObject(state) ? state : {};
  if (s.approval_pending === true) return 'Start Hermes chat and approve the Kestrune hook commands. Approval must be given in Hermes.';
  if (s.disabled === true) return `Hooks are disabled in ${name}. Check the agent settings before starting a new session.`;
  if (s.opted_out === true) return 'Guardrails are off for this agent. Enable them to install hooks for new sessions.';
  if (s.available !== true && s.installed !== true) return `Install ${name} on this device to set up guardrails.`;
  return `Changes apply to new ${name} sessions. Installed settings do not confirm hooks are loaded in a running session.`;
}

// Outside JSON as indented text, each string (key or value) isolated within its quotes.
const json2 = (v) => (JSON.stringify(v, null, 2) ?? String(v)).replace(/"(?:[^"\\]|\\.)*"/g, (s) => `"${iso(s.slice(1, -1))}"`);
const path = (obj, keys) => keys.reduce((v, k) => (isObject(v) && Object.hasOwn(v, k) ? v[k] : undefined), obj);
const present = (v) => v !== undefined && v !== null && v !== '';
const shown = (v) => (isText(v) ? v : json2(v));

// The request preview: the first present field of the first action.
export function requestPreview(actions, decision) {
  const empty = decision === 'ask' ? 'Request content was not retained.' : 'Request content was not captured.';
  const first = Array.isArray(actions) ? actions[0] : undefined;
  if (first === undefined) return empty;
  for (const keys of [['command', 'text'], ['text'], ['tool', 'input'], ['tool', 'output'], ['file', 'path'], ['network', 'url'], ['network', 'host']]) {
    const v = path(first, keys);
    if (present(v)) return shown(v);
  }
  return present(first) ? shown(first) : empty;
}

// "Full request": per action, its labelled fields.
export function requestFields(action) {
  const out = [];
  const add = (label, keys) => {
    const v = path(action, keys);
    if (present(v)) out.push([label, shown(v)]);
  };
  add('Command', ['command', 'text']);
  add('Working directory', ['command', 'cwd']);
  add('Exit code', ['command', 'exit_code']);
  const kind = path(action, ['kind']);
  add(kind === 'prompt' ? 'Prompt' : kind === 'response' ? 'Response' : 'Text', ['text']);
  add('Tool', ['tool', 'name']);
  add(path(action, ['tool', 'is_error']) === true ? 'Error' : 'Result', ['tool', 'result']);
  add('Input', ['tool', 'input']);
  add('Output', ['tool', 'output']);
  add('File', ['file', 'path']);
  add('Operation', ['file', 'op']);
  add('URL', ['network', 'url']);
  add('Host', ['network', 'host']);
  if (out.length === 0) out.push(['Request', present(action) ? shown(action) : 'No request content was retained.']);
  if (path(action, ['truncated']) === true) out.push(['Capture note', 'The captured content was shortened.']);
  return out;
}

export const prettyJson = json2;

// A random UUID from the page's random source.
export function randomUuid() {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
