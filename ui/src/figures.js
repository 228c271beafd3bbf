// Numbers, amounts and dates as the usage, credits, guardrails and posture screens show
// them, and the checks that a figure from the sensor passes before it is shown.
import { isObject } from './agents.js';
import { parseTime } from './snapshot.js';
import { groupDigits } from './format.js';

export { isObject };

const EN = 'en-US';
const formats = new Map();
// One formatter per kind and options: building them is the costly part of formatting.
function format(kind, locale, options) {
  const key = `${kind}|${locale}|${JSON.stringify(options)}`;
  if (formats.size > 256) formats.clear();
  if (!formats.has(key)) formats.set(key, kind === 'number' ? new Intl.NumberFormat(locale, options) : new Intl.DateTimeFormat(locale, options));
  return formats.get(key);
}

// A count: a finite, non-negative number, else 0.
export const count = (v) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);
// An amount that may be unknown: a finite, non-negative number, else null.
export const amount = (v) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null);
export const isSafeCount = (v) => Number.isSafeInteger(v) && v >= 0;
export const text = (v) => (typeof v === 'string' ? v : '');

export const grouped = (n) => groupDigits(count(n));
// A figure with at most `digits` fraction digits, its digits grouped ("1,250.5").
export const decimal = (n, digits) => format('number', EN, { maximumFractionDigits: digits }).format(n);

// US dollars in United States English currency format; "N/A" for an unknown amount.
export function usd(v, maxFraction = 2) {
  const a = amount(v);
  if (a === null) return 'N/A';
  return format('number', EN, { style: 'currency', currency: 'USD', minimumFractionDigits: Math.min(2, maxFraction), maximumFractionDigits: maxFraction }).format(a);
}

// Compact: at most `digits` significant digits, the suffix after a space, thousands "k".
export function compact(n, digits = 3) {
  return joinCompact(format('number', EN, { notation: 'compact', maximumSignificantDigits: digits }).formatToParts(count(n)));
}

// Compact with at most `fraction` fraction digits (model and effort rows).
export function compactFraction(n, fraction = 2) {
  return joinCompact(format('number', EN, { notation: 'compact', maximumFractionDigits: fraction }).formatToParts(count(n)));
}

// "1.2 k" from the parts of a compact number: lower-case thousands, a space before the
// suffix (a no-break space: the figure never breaks from its suffix).
function joinCompact(parts) {
  let number = '';
  let suffix = '';
  for (const p of parts) {
    if (p.type === 'compact') suffix = p.value === 'K' ? 'k' : p.value;
    else if (p.type !== 'literal') number += p.value;
  }
  return suffix ? `${number}${NBSP}${suffix}` : number;
}

// A figure as shown with its noun: the singular exactly when the figure reads "1", so
// the noun agrees with what the reader sees ("1 call", "0 calls", "1.5 credits"). The
// two are joined by a no-break space: a figure stays on one line with its unit and noun
// (at twice the text size "1" ended one line and "pending" began the next).
export const NBSP = '\u00a0';
export const counted = (figure, one, many) => `${figure}${NBSP}${figure === '1' ? one : many}`;

// A date from the sensor in milliseconds, or null (ISO texts and Unix seconds).
export const timeOf = (v) => parseTime(v);

const zones = new Map();
const validZone = (zone) => {
  if (typeof zone !== 'string' || zone === '' || zone.length > 64) return undefined;
  if (zones.size > 64) zones.clear();
  if (!zones.has(zone)) {
    try {
      new Intl.DateTimeFormat(EN, { timeZone: zone });
      zones.set(zone, zone);
    } catch {
      zones.set(zone, undefined);
    }
  }
  return zones.get(zone);
};

// "Dec 1, 10:00 AM UTC" for a date-time; "Dec 1" for a plain date (taken at 12:00 local).
export function usageDateLabel(v, zone) {
  if (typeof v !== 'string') return '';
  const plain = /^(\d{4})-(\d{2})-(\d{2})$/.exec(v);
  if (plain) {
    const d = new Date(Number(plain[1]), Number(plain[2]) - 1, Number(plain[3]), 12);
    return Number.isNaN(d.getTime()) ? '' : format('date', EN, { month: 'short', day: 'numeric' }).format(d);
  }
  const t = parseTime(v);
  if (t === null) return '';
  return format('date', EN, {
    month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit', timeZoneName: 'short', timeZone: validZone(zone),
  }).format(new Date(t));
}

// "10 AM" for an hourly axis label.
export function hourLabel(v, zone) {
  const t = typeof v === 'string' ? parseTime(v) : null;
  if (t === null) return '';
  return format('date', EN, { hour: 'numeric', timeZone: validZone(zone) }).format(new Date(t));
}

// Short month, day, hour and two-digit minute in the user's locale; "Not reported" when missing.
export function shortDateTime(v, missing = 'Not reported') {
  const t = parseTime(v);
  if (t === null) return missing;
  return format('date', undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' }).format(new Date(t));
}

// A trailing "/" removed once, for comparing server addresses.
export const trimSlash = (v) => (typeof v === 'string' && v.endsWith('/') ? v.slice(0, -1) : v);
export const sameServer = (a, b) => typeof a === 'string' && typeof b === 'string' && trimSlash(a) === trimSlash(b);
