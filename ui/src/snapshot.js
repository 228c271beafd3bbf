// Pure readings of a status snapshot: the sensor's and its background service's state,
// and the setup check.
import { SETUP_ORDER, TELEMETRY_AGENTS, agentAvailable, hookCurrent, hookEntries, isObject, telemetry } from './agents.js';

export const BUSY_TEXT = 'A desktop update or sensor operation is in progress. Try again shortly.';
export const STARTING_MARKER_MS = 15_000;

export function serviceStatus(s) {
  const v = s?.service;
  if (typeof v === 'string') return v;
  if (isObject(v)) {
    if (typeof v.status === 'string') return v.status;
    if (v.running === true) return 'running';
    if (v.installed === true) return 'stopped';
    return 'not installed';
  }
  return 'unknown';
}

export const serviceRunning = (s) => /^(?:running|active)$/i.test(serviceStatus(s));
export const versionDiffers = (s) => typeof s?.version === 'string' && s.version !== '' && s.service_version !== s.version;
export const runsInForeground = (s) => s?.foreground === true && s?.running === true;
export const needsRestart = (s) => s?.settings_stale === true && runsInForeground(s);
export const statusCached = (s) => isObject(s?.desktop_update) && s.desktop_update.status_cached === true;
export const hasRemoval = (s) => s?.desktop_removal !== undefined && s?.desktop_removal !== null;
export const isPersonal = (s) => s?.connection_mode === 'free' || s?.connection_mode === 'api_key';
export const popoverMode = (s) => s?.enrolled === true && !hasRemoval(s);
export const heartbeat = (s) => (isObject(s?.heartbeat) ? s.heartbeat : null);
export const exporterState = (s) => (isObject(s?.live) ? s.live : isObject(s?.status) ? s.status : {});

export const nonEmpty = (v) => typeof v === 'string' && v !== '';

const ISO_TIME = /^\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:Z|[+-]\d{2}:?\d{2})?)?$/i;

// A time from the sensor: Unix seconds (or milliseconds) as a number or digits, or an
// ISO 8601 date text (browsers' Date.parse alone accepts almost anything). Gives
// milliseconds, or null when it does not parse.
export function parseTime(v) {
  if (typeof v === 'number' && Number.isFinite(v) && v >= 0) return v < 1e12 ? v * 1000 : v;
  if (typeof v === 'string') {
    const text = v.trim();
    if (/^\d+(?:\.\d+)?$/.test(text)) return parseTime(Number(text));
    if (!ISO_TIME.test(text)) return null;
    const t = Date.parse(text);
    return Number.isNaN(t) ? null : t;
  }
  return null;
}

export const lastSuccess = (s) => parseTime(heartbeat(s)?.last_success_at);

// ctx: { now, setupError, restartMarker, startGrace } from the page state.
export function isSilent(s, ctx) {
  return s?.enrolled === true && serviceRunning(s) && s.running !== true && !hasRemoval(s)
    && !statusCached(s) && !ctx.setupError;
}

export function firstConnectionPending(s, ctx) {
  const hb = heartbeat(s);
  return s?.enrolled === true && s.running === true && hb !== null
    && (hb.last_success_at === undefined || hb.last_success_at === null) && !nonEmpty(hb.error)
    && s.disabled !== true && !hasRemoval(s) && !statusCached(s) && !ctx.setupError;
}

export function isStarting(s, ctx) {
  if (!serviceRunning(s) || s?.running === true) return false;
  const graceLeft = ctx.startGrace !== null && ctx.startGrace !== undefined && ctx.now < ctx.startGrace;
  const noMarker = ctx.restartMarker === null || ctx.restartMarker === undefined;
  return graceLeft || noMarker || ctx.now - ctx.restartMarker < STARTING_MARKER_MS;
}

export function setupCheck(s, ctx) {
  const running = s?.running === true;
  const svc = serviceRunning(s);
  const starting = isStarting(s, ctx);
  const check = {
    starting,
    service: !svc && !runsInForeground(s),
    version: svc && running && versionDiffers(s),
    settings: svc && s?.settings_stale === true,
    unreachable: svc && !running && !starting,
    agents: [],
    hooks: [],
  };
  const tel = telemetry(s);
  if (!(tel.enabled === false || s?.disabled === true || needsRestart(s) || starting)) {
    check.agents = TELEMETRY_AGENTS.filter((a) => {
      const current = `${a}_current` in tel ? tel[`${a}_current`] : tel[`${a}_installed`];
      return tel[`${a}_available`] === true && tel[`${a}_opted_out`] !== true && current !== true;
    });
  }
  if (!(s?.disabled === true || starting)) {
    check.hooks = hookEntries(s, SETUP_ORDER).filter((e) => isObject(e.state)
      && agentAvailable(e.agent, e.state, s) && e.state.opted_out !== true && e.state.disabled !== true
      && e.state.approval_pending !== true && !hookCurrent(e.agent, e.state));
  }
  check.found = check.service || check.version || check.settings || check.unreachable
    || check.agents.length > 0 || check.hooks.length > 0;
  return check;
}
