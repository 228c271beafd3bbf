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

// A counter value: "N/A" when missing, digits grouped by the locale for a number.
export function counterText(v) {
  if (typeof v === 'number' && Number.isFinite(v)) return v.toLocaleString();
  if (typeof v === 'string' && v !== '') return v;
  return 'N/A';
}

// The footer line's tooltip: "Built {build time}, commit {commit}".
export function buildTooltip(builtAt, commit) {
  const t = Date.parse(builtAt);
  const when = Number.isNaN(t) ? builtAt : mediumDateLongTime(t);
  return `Built ${when}, commit ${commit}`;
}
