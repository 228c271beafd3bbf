// The network proxy form's own checks (the program checks again), the settings it
// sends, and the one-line summary of a proxy status.
import { isObject } from './agents.js';
import { iso } from './dom.js';

export const EXAMPLE_PROXY_URL = 'http://proxy.example.com:8080';
export const EXAMPLE_BYPASS = 'localhost, *.corp.example.com';
export const MAX_BYPASS_ENTRIES = 64;

export const PROXY_TEXTS = Object.freeze({
  emptyUrl: 'Enter a proxy URL.',
  credentialsInUrl: 'Enter the user name and password separately, not in the URL.',
  notUrl: `Enter a URL such as ${EXAMPLE_PROXY_URL}.`,
  scheme: 'Use an http:// or https:// proxy URL.',
  noHost: 'Enter the proxy host name.',
  path: 'Remove the path from the proxy URL.',
  tooManyBypass: `Enter up to ${MAX_BYPASS_ENTRIES} bypass entries.`,
  userName: 'Enter the proxy user name.',
  password: 'Enter the proxy password.',
});

// The first problem of a proxy URL, or null.
export function proxyUrlProblem(text) {
  const t = text.trim();
  if (t === '') return PROXY_TEXTS.emptyUrl;
  if (/^[A-Za-z][A-Za-z0-9+.-]*:\/\/[^/?#]*@/.test(t)) return PROXY_TEXTS.credentialsInUrl;
  let u;
  try {
    u = new URL(t);
  } catch {
    return PROXY_TEXTS.notUrl;
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return PROXY_TEXTS.scheme;
  if (u.hostname === '') return PROXY_TEXTS.noHost;
  const rest = t.slice(t.indexOf('//') + 2);
  const afterHost = rest.search(/[/?#]/);
  const tail = afterHost < 0 ? '' : rest.slice(afterHost);
  if (tail !== '' && tail !== '/') return PROXY_TEXTS.path;
  return null;
}

const LABEL = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;

function isHostName(entry) {
  const name = entry.startsWith('*.') ? entry.slice(2) : entry.startsWith('.') ? entry.slice(1) : entry;
  return name.length >= 1 && name.length <= 253 && name.split('.').every((l) => LABEL.test(l));
}

function isIPv4(entry) {
  const parts = entry.split('.');
  return parts.length === 4 && parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255);
}

function isIPv6(entry) {
  const inner = entry.startsWith('[') && entry.endsWith(']') ? entry.slice(1, -1) : entry;
  return /^[0-9a-f.:]+$/.test(inner) && inner.includes(':');
}

// The bypass list as entries, or the first problem.
export function parseBypass(text) {
  const entries = [];
  for (const raw of text.split(/[\s,;]+/)) {
    const entry = raw.trim().toLowerCase();
    if (entry !== '' && !entries.includes(entry)) entries.push(entry);
  }
  if (entries.length > MAX_BYPASS_ENTRIES) return { error: PROXY_TEXTS.tooManyBypass };
  const bad = entries.find((e) => !isHostName(e) && !isIPv4(e) && !isIPv6(e));
  if (bad !== undefined) return { error: `“${iso(bad)}” is not a host name, domain, or IP address.` };
  return { entries };
}

// The settings a form sends, or the first problem and the field it belongs to.
// form: { manual, url, bypass, credentials, username, password, savedPassword, savedUsername }
export function proxySettings(form) {
  if (!form.manual) return { settings: { mode: 'direct' } };
  const urlProblem = proxyUrlProblem(form.url);
  if (urlProblem) return { error: urlProblem, field: 'url' };
  const bypass = parseBypass(form.bypass);
  if (bypass.error) return { error: bypass.error, field: 'bypass' };
  const username = form.credentials ? form.username.trim() : '';
  if (form.credentials) {
    if (username === '') return { error: PROXY_TEXTS.userName, field: 'username' };
    const keepsSaved = form.savedPassword && username === form.savedUsername;
    if (form.password === '' && !keepsSaved) return { error: PROXY_TEXTS.password, field: 'password' };
  }
  const settings = { mode: 'manual', url: form.url.trim(), bypass: bypass.entries, username };
  if (username !== '' && form.password !== '') settings.password = form.password;
  return { settings };
}

// "Through proxy {host}", "Proxy setting needs attention" or "Direct connection".
export function proxySummary(status) {
  const p = isObject(status) ? status : {};
  if (p.mode === 'manual' && typeof p.url === 'string' && p.url !== '') {
    let host = p.url;
    try {
      const u = new URL(p.url);
      if (u.host !== '') host = u.host;
    } catch { /* shown whole */ }
    return `Through proxy ${iso(host)}`;
  }
  if (p.mode === 'invalid') return 'Proxy setting needs attention';
  return 'Direct connection';
}
