// The cloud protection card: which state the sensor's report stands for, and the texts.
import { isObject } from './agents.js';
import { hasRemoval, isPersonal, parseTime } from './snapshot.js';
import { localDate } from './format.js';

const MEMBERS = ['checked_at', 'credit_status', 'credits_per_usd', 'guardrail_available', 'guardrail_configured', 'reset_at', 'schema_version', 'state'];
const STATES = ['connecting', 'active', 'exhausted', 'unavailable'];
const CREDIT = ['disabled', 'unconfigured', 'active', 'exhausted', 'unavailable', null];
const UNAVAILABLE = Object.freeze({ state: 'unavailable', checked_at: null, credit_status: null, reset_at: null });

const dateOf = (v) => parseTime(v) ?? NaN;

function valid(cp) {
  if (!isObject(cp)) return false;
  const keys = Object.keys(cp).sort();
  if (keys.length !== MEMBERS.length || keys.some((k, i) => k !== MEMBERS[i])) return false;
  return cp.schema_version === 1 && STATES.includes(cp.state)
    && (cp.checked_at === null || (typeof cp.checked_at === 'number' && Number.isFinite(cp.checked_at) && cp.checked_at >= 0))
    && typeof cp.guardrail_configured === 'boolean' && typeof cp.guardrail_available === 'boolean'
    && CREDIT.includes(cp.credit_status) && cp.credits_per_usd === '100'
    && (cp.reset_at === null || !Number.isNaN(dateOf(cp.reset_at)));
}

const stale = (checkedAt, now) => checkedAt === null || checkedAt * 1000 > now + 30_000 || checkedAt * 1000 < now - 180_000;

// The report as the card may trust it; anything doubtful is "unavailable".
export function resolveCloudProtection(cp, now) {
  if (!valid(cp)) return UNAVAILABLE;
  const old = stale(cp.checked_at, now);
  if (cp.checked_at !== null && old) return UNAVAILABLE;
  if (cp.state === 'active' && (old || !cp.guardrail_available || !cp.guardrail_configured
    || ![null, 'disabled', 'active'].includes(cp.credit_status))) return UNAVAILABLE;
  return cp;
}

// { shown, state, summary, text, warning } for a snapshot; transient: a transient problem
// of a personal connection.
export function cloudCard(s, transient, now) {
  const present = s?.cloud_protection !== undefined && s?.cloud_protection !== null;
  const cp = resolveCloudProtection(s?.cloud_protection, now);
  const shown = present && cp.state !== 'active' && s.enrolled === true && s.disabled !== true && !hasRemoval(s)
    && !(transient && cp.state === 'unavailable' && cp.checked_at !== null
      && cp.credit_status !== 'exhausted' && cp.credit_status !== 'unconfigured');
  const tail = isPersonal(s) ? 'Usage stays on this device. Actions continue.' : 'Local rules and collection remain available.';
  let summary = 'Cloud guardrails inactive';
  let text;
  if (cp.state === 'exhausted') {
    if (cp.credit_status === 'exhausted') text = 'Service credits are exhausted or reserved for pending usage.';
    else {
      text = 'The free cloud protection allowance is exhausted or reserved for pending usage.';
      if (cp.reset_at !== null) text += ` Free protection resets ${localDate(dateOf(cp.reset_at))}.`;
    }
    text += ` ${tail}`;
  } else if (cp.state === 'connecting') {
    summary = 'Connecting cloud protection';
    text = `Connecting to the cloud protection service. ${tail}`;
  } else {
    text = `Cloud protection is unavailable. Kestrune will reconnect automatically. ${tail}`;
  }
  return { shown, state: cp.state, summary, text, warning: cp.state === 'exhausted' || cp.state === 'unavailable' };
}
