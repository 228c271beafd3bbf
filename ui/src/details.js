// Sensor details under the health state: facts, record counters, collection guidance,
// rejected local reports and the dashboard address.
import {
  SETUP_ORDER, TELEMETRY_AGENTS, agentAvailable, displayName, hookCurrent, isObject, ownHookState, telemetry,
} from './agents.js';
import {
  exporterState, hasRemoval, heartbeat, isPersonal, lastSuccess, nonEmpty, parseTime, serviceRunning, statusCached,
} from './snapshot.js';
import { counterText, groupDigits, shortDateMediumTime } from './format.js';
import { iso } from './dom.js';

function telemetryConnected(key, s) {
  if (!TELEMETRY_AGENTS.includes(key)) return false;
  const tel = telemetry(s);
  return tel.enabled !== false && tel[`${key}_opted_out`] !== true
    && (tel[`${key}_current`] === true || tel[`${key}_installed`] === true);
}

function hookConnected(key, state) {
  return isObject(state) && state.opted_out !== true && state.disabled !== true
    && state.approval_pending !== true && hookCurrent(key, state);
}

export function configuredAgents(s) {
  if (s?.disabled === true) return [];
  return SETUP_ORDER.filter((key) => {
    const state = ownHookState(s, key);
    return agentAvailable(key, state, s) && (telemetryConnected(key, s) || hookConnected(key, state));
  }).map(displayName);
}

// view: the health view of the same snapshot ({ tone, transient, ... }).
export function facts(s, view, connected) {
  const cached = statusCached(s);
  const running = s?.running === true;
  let sensor;
  if (cached) sensor = 'Updating';
  else if (s?.disabled === true) sensor = 'Disabled';
  else if (running) sensor = 'Running';
  else if (view.tone === 'loading') sensor = 'Starting';
  else if (serviceRunning(s)) sensor = 'Not responding';
  else sensor = 'Stopped';
  const sensorMark = !cached && s?.disabled !== true && !running && view.tone !== 'loading' ? 'error' : '';

  let server;
  let serverMark = '';
  if (cached || !running) server = 'Not checked';
  else {
    const hb = heartbeat(s);
    const success = lastSuccess(s) !== null;
    if (view.transient) server = connected;
    else if (nonEmpty(hb?.error)) server = 'Unreachable';
    else if (success) server = 'Connected';
    else if (hb !== null) server = 'Connecting';
    else server = 'Unknown';
    if (!view.transient && nonEmpty(hb?.error)) serverMark = 'warning';
    else if (success) serverMark = 'online';
  }

  let agents;
  if (cached || !running) agents = 'Not checked';
  else {
    const names = configuredAgents(s);
    agents = names.length > 0 ? names.join(', ') : 'None';
  }
  return [
    { label: 'Sensor', value: sensor, mark: sensorMark },
    { label: 'Server', value: server, mark: serverMark },
    { label: 'Configured agents', value: agents, mark: '' },
  ];
}

export function counters(s) {
  const tel = telemetry(s);
  const queued = tel.queue_depth ?? exporterState(s).queue_depth;
  const rows = [
    ['Records received', tel.received],
    isPersonal(s) ? ['Processed locally', tel.processed_locally] : ['Records forwarded', tel.forwarded],
    ['Queued exports', queued],
    ['Queued activity', isObject(s?.activity) ? s.activity.queue_depth : undefined],
  ];
  return rows.map(([label, v]) => {
    const value = counterText(v);
    return { label, value, small: value.length > 10 };
  });
}

export function counterNote(s) {
  if (statusCached(s)) return 'Last known counters before the update.';
  if (s?.running === true) return 'Record counters are from the current sensor session.';
  return 'Last known counters before the sensor stopped.';
}

export const countersShown = (s) => s?.enrolled === true && !hasRemoval(s);

const clientList = (s) => {
  const list = telemetry(s).authentication_clients;
  return Array.isArray(list) ? list.filter(isObject) : [];
};

export function rejectionGuidance(s) {
  const tel = telemetry(s);
  const listed = clientList(s).length > 0;
  const parts = [];
  if (listed) {
    parts.push('The listed processes sent reports with invalid local credentials. Their warnings stay visible until those processes exit or reconnect successfully.');
  }
  const unidentified = 'authentication_unidentified' in tel ? tel.authentication_unidentified === true : !listed;
  if (unidentified) {
    parts.push(`${listed ? 'An additional client' : 'The client'} could not be identified. Its warning clears after five minutes without another rejection. Each rejection restarts that timer.`);
  }
  return parts.join(' ');
}

// The guidance line, or '' when it is not shown.
export function collectionGuidance(s, popover) {
  if (!popover || statusCached(s) || s?.disabled === true) return '';
  const tel = telemetry(s);
  if (tel.enabled === false && configuredAgents(s).length === 0) return '';
  if (tel.authentication_failed === true) return rejectionGuidance(s);
  return (s?.running === true ? 'Collecting activity in the background.' : 'Activity collection is stopped.')
    + ' Restart coding-agent sessions after setup or an app update.';
}

export function clientName(processName) {
  if (typeof processName !== 'string') return '';
  const key = processName.toLowerCase().replace(/\.exe$/, '');
  return SETUP_ORDER.includes(key) ? displayName(key) : processName;
}

const pidText = (pid) => (pid === undefined || pid === null ? '' : Number.isSafeInteger(pid) ? String(pid) : iso(pid));

// The rejected-reports section, or null when it is not shown.
export function rejectedReports(s, popover) {
  const tel = telemetry(s);
  if (!popover || statusCached(s) || s?.disabled === true || s?.running !== true || tel.authentication_failed !== true) {
    return null;
  }
  const n = tel.authentication_failures;
  const summary = typeof n === 'number' && Number.isFinite(n)
    ? `${groupDigits(n)} rejected local ${n === 1 ? 'report' : 'reports'} since the sensor started.` : '';
  const last = parseTime(tel.authentication_last_failed_at);
  return {
    summary,
    last: last === null ? '' : `Last rejection: ${shortDateMediumTime(last)}.`,
    clients: clientList(s).map((c) => {
      const started = parseTime(c.started_at);
      return {
        title: `${iso(clientName(c.process_name))} · PID ${pidText(c.pid)}`,
        started: started === null ? 'Start time unavailable' : `Started ${shortDateMediumTime(started)}`,
      };
    }),
  };
}

// The organisation's dashboard address: the server's origin followed by "/", only when
// `server_url` is exactly that.
export function dashboardAddress(s, popover) {
  if (!popover || isPersonal(s) || typeof s?.server_url !== 'string') return null;
  let url;
  try { url = new URL(s.server_url); } catch { return null; }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  const address = `${url.origin}/`;
  return s.server_url === address ? address : null;
}

export function errorBoxText(s, view) {
  if ((view.transient && isPersonal(s)) || statusCached(s) || hasRemoval(s)) return '';
  return view.errorLines.join('\n');
}
