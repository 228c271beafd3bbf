// The credits panel in the health popover: the connection's service credits, with every
// figure of the reply checked before it is shown.
import { byId, iso, setAttr, setText, show, setDisabled } from './dom.js';
import { NBSP, compactFraction, counted, decimal, isObject, sameServer, timeOf } from './figures.js';
import { hasRemoval, isPersonal } from './snapshot.js';

export const CREDITS_LOADING = 'Loading credit usage…';
export const CREDITS_INVALID = 'Usage unavailable. Try refreshing shortly.';
export const CREDITS_STALE = 'Usage unavailable. Refresh to check your current balance.';
export const CREDITS_DISABLED = 'Credits are not enabled for this connection yet.';
const SEPARATE = 'Coding-agent tokens and costs are separate.';
const MAX_MILLIONTHS = 9007199254740991n;
const MINUTE = 60_000;
const MAX_AGE = 180_000;
const MAX_AHEAD = 30_000;

// A credit amount: a decimal text with 1 to 10 integer digits (no leading zero unless
// the value is 0) and at most 6 fraction digits, as whole millionths; null otherwise.
export function parseCredits(v) {
  if (typeof v !== 'string') return null;
  const m = /^(0|[1-9][0-9]{0,9})(?:\.([0-9]{1,6}))?$/.exec(v);
  if (!m) return null;
  const millionths = BigInt(m[1]) * 1_000_000n + BigInt((m[2] ?? '').padEnd(6, '0'));
  return millionths > MAX_MILLIONTHS ? null : Number(millionths);
}

const email = (s) => (isObject(s?.google_account) && typeof s.google_account.email === 'string' ? s.google_account.email : '');

export function creditsHeading(s, reply) {
  const plan = reply?.plan;
  const policy = reply?.policy;
  if (isPersonal(s)) {
    if (policy === 'anonymous_trial') return 'Starter credits';
    if (policy === 'google_weekly') return '200 free credits each week';
    if (email(s)) return 'Personal account';
    if (plan === 'free' || (!reply && s.connection_mode === 'free')) return 'Free plan';
    return 'Personal · Paid';
  }
  return `Enterprise${plan === 'free' ? ' · Free' : plan === 'paid' ? ' · Paid' : ''}`;
}

export function creditsOwner(s) {
  if (email(s)) return email(s);
  if (isPersonal(s)) return '';
  const tenant = typeof s.tenant_name === 'string' ? s.tenant_name.trim() : '';
  return tenant ? `${iso(tenant)} · Shared organization credits` : 'Shared organization credits';
}

const hours = (n) => counted(String(n), 'hour', 'hours');
export function resetsIn(ms) {
  const total = Math.floor(ms / 3600_000);
  if (total < 1) return `less than ${hours(1)}`;
  const d = Math.floor(total / 24);
  const h = total % 24;
  return [d ? counted(String(d), 'day', 'days') : '', h ? hours(h) : ''].filter(Boolean).join(', ');
}

const utcMonthStart = (t, offset = 0) => {
  const d = new Date(t);
  return Date.UTC(d.getUTCFullYear(), d.getUTCMonth() + offset, 1);
};

// Steps 3 to 7 of reading a reply: { error } for any broken rule, { disabled } when the
// connection has no credits, else the checked figures.
export function checkCredits(reply, s, now) {
  const fail = (why) => ({ error: why });
  if (!isObject(reply)) return fail('shape');
  if (typeof reply.sensor_id !== 'string' || reply.sensor_id !== s.sensor_id || !sameServer(reply.server_url, s.server_url)) return fail('Connection changed');
  const { plan } = reply;
  const policy = reply.policy ?? undefined;
  if (plan !== 'free' && plan !== 'paid') return fail('plan');
  if (s.connection_mode === 'free' && plan !== 'free') return fail('plan');
  if (s.connection_mode === 'api_key' && plan !== 'paid' && !(email(s) && policy === 'google_weekly')) return fail('plan');
  if (policy !== undefined && !((policy === 'anonymous_trial' || policy === 'google_weekly') && plan === 'free')) return fail('policy');
  const u = reply.usage;
  if (u === null || (isObject(u) && u.status === 'disabled')) return { disabled: true, plan, policy };
  if (!isObject(u) || (u.status !== 'active' && u.status !== 'exhausted')) return fail('status');
  const checked = timeOf(u.checked_at);
  if (typeof u.checked_at !== 'string' || checked === null || checked > now + MAX_AHEAD || checked < now - MAX_AGE) return fail('time');
  const used = parseCredits(u.used);
  const available = parseCredits(u.available);
  if (used === null || available === null) return fail('amount');
  const starts = typeof u.starts_at === 'string' ? timeOf(u.starts_at) : null;
  let end;
  let allowance = null;
  let resets = null;
  if (plan === 'free') {
    allowance = parseCredits(u.allowance);
    const reserved = parseCredits(u.reserved);
    if (allowance === null || reserved === null) return fail('amount');
    if (starts === null || starts > checked) return fail('start');
    if (policy === 'anonymous_trial') {
      if (u.resets_at !== null) return fail('reset');
      end = Infinity;
    } else {
      resets = typeof u.resets_at === 'string' ? timeOf(u.resets_at) : null;
      if (resets === null || !(checked < resets) || !(allowance > 0)) return fail('reset');
      end = resets;
    }
    if (allowance !== used + reserved + available) return fail('sum');
    if ((u.status === 'exhausted') !== (available === 0)) return fail('status');
  } else {
    if (starts === null || starts !== utcMonthStart(checked)) return fail('start');
    end = utcMonthStart(checked, 1);
  }
  if (now >= end) return fail('ended');
  return { plan, policy, trial: policy === 'anonymous_trial', used, available, allowance, resets, checked, end };
}

const MARKUP = `
<h2 class="credits-heading" id="credits-heading">Credits</h2>
<p class="credits-owner" id="credits-owner" hidden></p>
<p class="credits-message" id="credits-message" role="status">Loading credit usage…</p>
<div class="credits-data" id="credits-data" hidden>
  <div class="credits-total" id="credits-total"><span class="credits-used" id="credits-used"></span><span class="credits-suffix" id="credits-suffix"></span></div>
  <progress class="credits-bar" id="credits-bar" aria-label="Free credits used" max="1" value="0"></progress>
  <p class="credits-reset" id="credits-reset"></p>
</div>
<details class="credits-details" id="credits-details">
  <summary>Credit details</summary>
  <p id="credits-reset-time" hidden></p>
  <p id="credits-month" hidden></p>
  <p id="credits-updated" hidden></p>
  <p id="credits-note">Coding-agent tokens and costs are separate.</p>
  <button type="button" class="button" id="credits-refresh">Refresh usage</button>
</details>`;

const credit = (m, digits = 6) => decimal(m / 1e6, digits);
const paidFigure = (m) => (m >= 1e12 ? compactFraction(m / 1e6, 2) : credit(m, 2));

export function identityOfCredits(s) {
  if (!isObject(s) || s.enrolled !== true || s.disabled === true || hasRemoval(s)) return '';
  const text = (v) => (typeof v === 'string' ? v : '');
  return JSON.stringify([text(s.connection_mode), text(s.server_url), text(s.sensor_id), email(s)]);
}

// shell: { request(action, params), pageHidden() }
export function createCreditsPanel(el, shell) {
  el.innerHTML = MARKUP;
  const q = (id) => byId(`credits-${id}`);
  const st = {
    identity: '', snapshot: {}, generation: 0, lastRequest: null, inFlight: false, visible: false, available: false,
    timer: null, staleTimer: null, reply: null,
  };
  const mayRun = () => st.identity !== '' && st.visible && st.available && !shell.pageHidden();

  function heading() {
    setText(q('heading'), creditsHeading(st.snapshot, st.reply));
    const owner = creditsOwner(st.snapshot);
    setText(q('owner'), owner);
    show(q('owner'), owner !== '');
  }

  function message(text) {
    clearTimeout(st.staleTimer);
    st.staleTimer = null;
    setText(q('message'), text);
    show(q('message'), true);
    show(q('data'), false);
    for (const id of ['reset-time', 'month', 'updated']) show(q(id), false);
  }

  function failed(text) {
    message(text);
    q('details').open = true;
  }

  function showData(v, now) {
    show(q('message'), false);
    show(q('data'), true);
    const total = q('total');
    if (v.plan === 'free') {
      setText(q('used'), credit(v.used));
      setText(q('suffix'), ` of ${counted(credit(v.allowance), 'credit', 'credits')} used`);
      total.removeAttribute('title');
      setAttr(total, 'aria-label', `${credit(v.used)} of ${counted(credit(v.allowance), 'credit', 'credits')} used`);
      const bar = q('bar');
      bar.max = v.allowance > 0 ? v.allowance / 1e6 : 1;
      bar.value = v.used / 1e6;
      show(bar, true);
      setText(q('reset'), v.trial ? 'One-time starter credits. These do not renew.' : `Resets in ${resetsIn(v.resets - now)}`);
      show(q('reset'), true);
      const at = v.trial ? '' : `Resets ${new Intl.DateTimeFormat(undefined, {
        month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit', timeZone: 'UTC', timeZoneName: 'short',
      }).format(new Date(v.resets))}.`;
      setText(q('reset-time'), at);
      show(q('reset-time'), at !== '');
      show(q('month'), false);
      setText(q('note'), `${v.trial ? 'Starter credits do not renew. ' : 'Unused credits expire at the reset. '}${SEPARATE}`);
    } else {
      setText(q('used'), `${paidFigure(v.used)}/${paidFigure(v.available)}`);
      setText(q('suffix'), `${NBSP}credits used/available`);
      const tip = `${counted(credit(v.used), 'credit', 'credits')} used this month (UTC); ${counted(credit(v.available), 'credit', 'credits')} available`;
      total.title = tip;
      setAttr(total, 'aria-label', tip);
      show(q('bar'), false);
      show(q('reset'), false);
      show(q('reset-time'), false);
      setText(q('month'), `Used this month (UTC): ${counted(credit(v.used), 'settled credit', 'settled credits')}.`);
      show(q('month'), true);
      setText(q('note'), SEPARATE);
    }
    setText(q('updated'), `Last updated ${new Date(now).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit', second: '2-digit' })}.`);
    show(q('updated'), true);
    clearTimeout(st.staleTimer);
    const wait = Math.max(0, Math.min(MAX_AGE - (now - v.checked), v.end - now));
    st.staleTimer = setTimeout(() => {
      st.staleTimer = null;
      failed(CREDITS_STALE);
    }, wait);
  }

  function controls() {
    setDisabled(q('refresh'), st.inFlight || !st.available);
  }

  function arm() {
    clearTimeout(st.timer);
    st.timer = null;
    if (mayRun()) st.timer = setTimeout(() => { st.timer = null; refresh(false); }, MINUTE);
  }

  async function refresh(force) {
    if (!mayRun() || st.inFlight) return;
    if (!force && st.lastRequest !== null && Date.now() - st.lastRequest < MINUTE) return;
    st.lastRequest = Date.now();
    st.inFlight = true;
    controls();
    const generation = st.generation;
    let reply;
    let failure = false;
    try {
      reply = await shell.request('credits.summary');
    } catch {
      failure = true;
    }
    st.inFlight = false;
    if (generation === st.generation) {
      const now = Date.now();
      const checked = failure ? { error: 'request' } : checkCredits(reply, st.snapshot, now);
      if (checked.error) failed(CREDITS_INVALID);
      else {
        st.reply = { plan: checked.plan, policy: checked.policy };
        heading();
        if (checked.disabled) message(CREDITS_DISABLED);
        else showData(checked, now);
      }
    }
    controls();
    arm();
    if (generation !== st.generation && mayRun()) refresh(false);
  }

  q('refresh').addEventListener('click', () => refresh(true));

  return {
    setStatus(s) {
      st.snapshot = isObject(s) ? s : {};
      const identity = identityOfCredits(s);
      if (identity !== st.identity) {
        st.identity = identity;
        st.generation += 1;
        st.lastRequest = null;
        st.reply = null;
        q('details').open = false;
        message(CREDITS_LOADING);
        show(el, identity !== '');
        heading();
        refresh(false);
      } else heading();
    },
    setAvailability(value) {
      const was = st.available;
      st.available = value === true;
      controls();
      if (st.available && !was) refresh(false);
    },
    setVisible(value) {
      const was = st.visible;
      st.visible = value === true;
      if (!st.visible) {
        clearTimeout(st.timer);
        st.timer = null;
      }
      if (st.visible && !was) refresh(true);
    },
    refresh(force) {
      return refresh(force === true);
    },
  };
}
