// Formatting of numbers and times for the page's texts.
const dateTime = (options) => new Intl.DateTimeFormat(undefined, options);

export function shortDateMediumTime(ms) {
  return dateTime({ dateStyle: 'short', timeStyle: 'medium' }).format(new Date(ms));
}

export function mediumDateLongTime(ms) {
  return dateTime({ dateStyle: 'medium', timeStyle: 'long' }).format(new Date(ms));
}

export function localDate(ms) {
  return dateTime({ dateStyle: 'medium' }).format(new Date(ms));
}

// The page's one way of writing a figure: digits grouped as in United States English
// ("12,345"), as every text of the page is written, whatever the locale of the program's
// process or of the web view ("12345" under C.UTF-8, "12.345" in German). Every figure
// of the page goes through it (figures.js builds on it).
let grouping = null;
export function groupDigits(n) {
  grouping ??= new Intl.NumberFormat('en-US');
  return grouping.format(n);
}

// A counter value: "N/A" when missing, its digits grouped for a number.
export function counterText(v) {
  if (typeof v === 'number' && Number.isFinite(v)) return groupDigits(v);
  if (typeof v === 'string' && v !== '') return v;
  return 'N/A';
}

// The footer line's tooltip: "Built {build time}, commit {commit}".
export function buildTooltip(builtAt, commit) {
  const t = Date.parse(builtAt);
  const when = Number.isNaN(t) ? builtAt : mediumDateLongTime(t);
  return `Built ${when}, commit ${commit}`;
}
