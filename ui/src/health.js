// The health view of a status snapshot: error lines, network problems, the fifteen
// ordered health states with their overrides, the status label and the tray label.
import { TELEMETRY_AGENTS, displayName, entryName, hookEntries, agentAvailable, telemetry, isObject } from './agents.js';
import { iso } from './dom.js';
import {
  exporterState, hasRemoval, heartbeat, isPersonal, lastSuccess, needsRestart, nonEmpty, popoverMode,
  runsInForeground, setupCheck, statusCached, versionDiffers,
} from './snapshot.js';

export const MANUAL_HINT = 'Stop the manually started sensor, then return to this window to run it in the background.';
const OLD_SETTINGS = 'The manually started sensor is using old settings. ';

const NETWORK_ERROR = /^(?:\[(?:Errno|WinError) -?\d+\] )?(?:connection (?:refused|reset|aborted)|(?:network|host) is (?:unreachable|down)|no route to host|temporary failure in name resolution|name or service not known|nodename nor servname provided|(?:the )?(?:(?:read|write|connect) )?operation timed out|timed out|all connection attempts failed|server disconnected)|^Server error '50[234]\b/i;

export function isNetworkError(text, personal) {
  if (typeof text !== 'string') return false;
  return NETWORK_ERROR.test(text) || (personal && text === 'Intelligence service unavailable');
}

function errorSources(s) {
  const tel = telemetry(s);
  const live = exporterState(s);
  const upload = [tel.last_error, live.last_error, live.last_send_error].find(nonEmpty) ?? '';
  return [
    [isPersonal(s) ? 'Cloud service connection' : 'Organization connection', heartbeat(s)?.error],
    ['Activity upload', isObject(s?.activity) ? s.activity.last_error : undefined],
    ['Telemetry upload', upload],
  ].filter(([, text]) => nonEmpty(text));
}

export const errorTexts = (s) => errorSources(s).map(([, text]) => text);

// Sources with the same text share one line: "{labels}: {text}", the text isolated.
export function errorLines(s) {
  const lines = [];
  for (const [label, text] of errorSources(s)) {
    const line = lines.find((l) => l.text === text);
    if (line) line.labels.push(label);
    else lines.push({ labels: [label], text });
  }
  return lines.map((l) => `${l.labels.join(', ')}: ${iso(l.text)}`);
}

// The record of an ongoing network problem, started, kept or dropped by this snapshot.
export function nextNetworkProblem(record, s, now) {
  if (statusCached(s)) return record;
  const personal = isPersonal(s);
  if (!errorTexts(s).some((t) => isNetworkError(t, personal))) return null;
  const same = record && record.sensorId === s.sensor_id && record.serverUrl === s.server_url
    && record.mode === s.connection_mode;
  if (same) return record;
  const success = lastSuccess(s);
  const since = !personal && success !== null && success <= now ? success : now;
  return { sensorId: s.sensor_id, serverUrl: s.server_url, mode: s.connection_mode, since };
}

export function transientProblem(s, record, now) {
  const personal = isPersonal(s);
  const errors = errorTexts(s);
  const success = lastSuccess(s);
  const within = (t, limitSeconds) => t !== null && now - t >= 0 && now - t <= limitSeconds * 1000;
  return s?.running === true && s.disabled !== true && errors.length > 0
    && errors.every((t) => isNetworkError(t, personal))
    && within(success, personal ? 180 : 900)
    && record !== null && record !== undefined && within(record.since, personal ? 15 : 900);
}

export function connectionLost(s, transient) {
  const personal = isPersonal(s);
  return s?.running === true && !transient
    && (nonEmpty(heartbeat(s)?.error) || errorTexts(s).some((t) => isNetworkError(t, personal)));
}

export function timeSince(ms) {
  if (ms < 60_000) return 'just now';
  const n = Math.floor(ms / 60_000);
  return `${n} ${n === 1 ? 'min' : 'mins'} ago`;
}

export function connectedLabel(s, transient, now) {
  const success = lastSuccess(s);
  if (transient && !isPersonal(s) && success !== null) return `Connected (${timeSince(now - success)})`;
  return 'Connected';
}

const hasGoogleAccount = (s) => isObject(s?.google_account);

function state14Description(s, transient, now) {
  const success = lastSuccess(s);
  let text;
  if (transient && success !== null) text = `Last connected ${timeSince(now - success)}. Retrying automatically.`;
  else if (success !== null && isPersonal(s)) {
    if (hasGoogleAccount(s)) text = 'Connected to your Google account. Usage stays on this device.';
    else if (s.connection_mode === 'api_key') text = 'Connected with your API key. Usage stays on this device.';
    else text = 'Connected to the free service. Usage stays on this device.';
  } else if (success !== null) {
    const org = typeof s.tenant_name === 'string' ? s.tenant_name.trim() : '';
    text = `The sensor is running and connected to ${org ? iso(org) : 'your organization'}.`;
  } else text = 'The sensor is running on this device.';
  const tel = telemetry(s);
  const optedOut = TELEMETRY_AGENTS.filter((a) => tel[`${a}_opted_out`] === true).map(displayName);
  if (optedOut.length > 0) text += ` ${optedOut.join(' and ')} telemetry is disconnected.`;
  return text;
}

function tableState(s, ctx, check) {
  const running = s?.running === true;
  const tel = telemetry(s);
  if (hasRemoval(s)) {
    return s.desktop_removal?.state === 'complete'
      ? [1, 'Background services stopped.', 'Restart Codex and Claude Code to finish removal.', 'online']
      : [1, 'Removal needs attention', 'Fix the issues below and retry removal. Setup and updates are paused.', 'error'];
  }
  if (statusCached(s)) return [2, 'Updating sensor', 'Showing status from before the update.', 'loading'];
  if (s?.enrolled !== true) return [3, 'Welcome to Kestrune', 'Choose how to get started on this device.', 'idle'];
  if (ctx.setupError) {
    let text = ctx.setupError;
    if (needsRestart(s)) text += ` ${OLD_SETTINGS}${MANUAL_HINT}`;
    else if (runsInForeground(s)) text += ` ${MANUAL_HINT}`;
    return [4, 'Setup needs attention', text, 'error'];
  }
  if (ctx.settingsOpen && check.found) return [5, 'Setup paused', 'Connect or close Settings to resume setup.', 'warning'];
  if (check.found) {
    const text = check.version ? `Updating the sensor to version ${iso(s.version)}.`
      : check.settings || check.unreachable ? 'Restarting the sensor.'
        : 'Starting the sensor and connecting your coding agents.';
    return [6, 'Setting up this device…', text, 'loading'];
  }
  if (running && versionDiffers(s)) {
    const reported = nonEmpty(s.service_version) ? iso(s.service_version) : 'an unknown version';
    return [7, 'Sensor version mismatch', `Kestrune requires sensor ${iso(s.version)}; the running sensor reports ${reported}. `
      + (s.foreground === true ? MANUAL_HINT : 'Retry setup to finish replacing the background sensor.'), 'warning'];
  }
  if (s.disabled === true) {
    return [8, 'Sensor disabled by your organization', 'Activity collection is off. Contact your administrator to enable it.', 'idle'];
  }
  if (needsRestart(s)) return [9, 'Sensor needs a restart', OLD_SETTINGS + MANUAL_HINT, 'warning'];
  if (runsInForeground(s)) return [10, 'Sensor is running manually', MANUAL_HINT, 'warning'];
  const hb = heartbeat(s);
  if (running && hb !== null && (hb.last_success_at === undefined || hb.last_success_at === null)) {
    let title = 'Waiting for your organization';
    if (isPersonal(s)) {
      title = hasGoogleAccount(s) ? 'Connecting your Google account'
        : s.connection_mode === 'api_key' ? 'Connecting with your API key' : 'Connecting to the free service';
    }
    return [11, title, 'The sensor is making its first connection.', 'loading'];
  }
  if (running && tel.enabled === false) {
    return [12, 'Telemetry is disabled', 'Agent telemetry is disabled in sensor settings. Guardrails can still collect activity.', 'warning'];
  }
  if (running && tel.authentication_failed === true) {
    const clients = Array.isArray(tel.authentication_clients) && tel.authentication_clients.length > 0;
    return clients
      ? [13, 'Agent sessions need a restart', 'Save your work, then fully quit and reopen the affected agents listed below. Starting a new chat may keep the same agent process. Saved usage remains available.', 'warning']
      : [13, 'Usage collection needs attention', 'Some local reports were rejected. Restart running coding-agent sessions to reload their connection settings. Saved usage remains available.', 'warning'];
  }
  if (running) {
    return [14, lastSuccess(s) !== null ? 'Sensor connected' : 'Sensor is running', state14Description(s, ctx.transient, ctx.now), 'online'];
  }
  return [15, 'Sensor is starting', 'Waiting for the sensor to respond.', 'loading'];
}

// ctx: { now, setupError, settingsOpen, restartMarker, startGrace, networkProblem } with
// the setup error's outside parts already marked (see iso in dom.js) and the
// network-problem record already advanced for this snapshot.
export function healthView(s, ctx) {
  const check = setupCheck(s, ctx);
  const transient = transientProblem(s, ctx.networkProblem, ctx.now);
  const lost = connectionLost(s, transient);
  const lines = errorLines(s);
  let [state, title, description, tone] = tableState(s, { ...ctx, transient }, check);
  const tel = telemetry(s);
  const quiet = !ctx.setupError && !check.found && !statusCached(s) && !hasRemoval(s);

  if (lines.length > 0 && !transient && s?.enrolled === true && quiet) {
    tone = 'warning';
    const explained = s.disabled === true || versionDiffers(s) || runsInForeground(s) || needsRestart(s)
      || tel.enabled === false || tel.authentication_failed === true;
    if (!explained) {
      if (lost) {
        title = 'Server connection lost';
        description = isPersonal(s) ? 'Usage stays on this device. Cloud guardrails are unavailable; actions continue.'
          : 'The sensor is running. Uploads are waiting for a connection.';
      } else {
        title = 'Sensor needs attention';
        description = 'The sensor reported an error. See the details below.';
      }
    }
  }
  if (s?.running === true && s.disabled !== true && quiet) {
    const available = hookEntries(s).filter((e) => isObject(e.state) && agentAvailable(e.agent, e.state, s));
    const optedOut = available.filter((e) => e.state.opted_out === true).map(entryName);
    if (optedOut.length > 0) {
      description += ` ${optedOut.join(' and ')} guardrails are disconnected.`;
      tone = 'warning';
    }
    const hermes = isObject(s.hooks) && isObject(s.hooks.hermes) ? s.hooks.hermes : {};
    if (hermes.approval_pending === true && hermes.opted_out !== true) {
      description += ' Hermes Agent guardrails need approval. Start Hermes chat and approve the Kestrune hooks.';
      tone = 'warning';
    }
    const disabled = available.filter((e) => e.state.disabled === true).map(entryName);
    if (disabled.length > 0) {
      description += ` ${disabled.join(' and ')} guardrails are disabled in agent settings. Enable hooks there, then return to this window.`;
      tone = 'warning';
    }
  }
  const label = statusLabel(s, tone, lost, transient, ctx.now);
  return { state, title, description, tone, label, transient, lost, errorLines: lines, check };
}

export function statusLabel(s, tone, lost, transient, now) {
  let label;
  if (tone === 'online') label = lastSuccess(s) !== null ? connectedLabel(s, transient, now) : 'Running';
  else if (tone === 'error') label = s?.running === true ? 'Setup failed' : 'Offline';
  else if (tone === 'loading') label = statusCached(s) ? 'Updating' : 'Connecting';
  else label = s?.disabled === true ? 'Disabled' : 'Attention';
  if (tone === 'warning' && lost && s?.disabled !== true) label = 'Connection lost';
  return label;
}

// What the tray item shows: { label, attention }.
export function trayStatus({ statusFailed, busyFailure, popover, label, title, tone }) {
  let text;
  if (statusFailed && !busyFailure) text = 'Status unavailable';
  else if (popover) text = label === 'Running' ? 'Sensor running' : label;
  else text = title || label;
  return { label: text, attention: tone === 'warning' || tone === 'error' };
}

export { popoverMode };
