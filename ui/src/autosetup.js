// The automatic setup that follows status reads until the sensor, its background
// service, agent telemetry and guardrail hooks are in order; and its texts.
import { AGENT_KEYS, displayName, entryName, isObject } from './agents.js';
import { hasRemoval, serviceRunning, setupCheck, statusCached } from './snapshot.js';
import { errorText } from './host.js';
import { iso } from './dom.js';

export const MAX_SETUP_RUNS = 2;
const RESTART_NOTICE_MS = 60_000;

const joinNames = (names) => names.join(' and ');
const unique = (list) => [...new Set(list)];
// The agents of a setup reply: our names, or the sensor's own key isolated.
const agentName = (key) => (AGENT_KEYS.includes(key) ? displayName(key) : iso(key));

// "Setup incomplete: {reasons}. Retry setup or contact your administrator."
export function setupIncompleteText(s, check) {
  const reasons = [];
  if (check.service) reasons.push('the sensor is not running');
  if (check.version) reasons.push(`the sensor still runs version ${iso(s.service_version ?? '')}`);
  if (check.settings) reasons.push('the sensor settings have not updated');
  if (check.unreachable) reasons.push('the sensor is not responding');
  if (check.agents.length > 0) reasons.push(`${joinNames(check.agents.map(displayName))} telemetry is disconnected`);
  if (check.hooks.length > 0) reasons.push(`${joinNames(unique(check.hooks.map(entryName)))} guardrails are not connected`);
  return `Setup incomplete: ${reasons.join('; ')}. Retry setup or contact your administrator.`;
}

const agentList = (step) => (Array.isArray(step.agents) ? step.agents.filter((a) => typeof a === 'string') : []);

export function stepLabel(step) {
  const names = joinNames(agentList(step).map(agentName));
  switch (step.step) {
    case 'service.status': return 'Checking the sensor';
    case 'service.install': return 'Installing the sensor';
    case 'service.start': return 'Starting the sensor';
    case 'service.restart': return 'Restarting the sensor';
    case 'telemetry.install': return names ? `Connecting ${names}` : 'Connecting coding agents';
    case 'hooks.install': return names ? `Installing ${names} guardrails` : 'Installing agent guardrails';
    default: return step.step === undefined || step.step === null ? '' : iso(step.step);
  }
}

// What a setup reply means for the page: the setup error (empty when every step
// succeeded), the restart notice, and whether the service was (re)started.
export function setupOutcome(reply) {
  const steps = isObject(reply) && Array.isArray(reply.steps) ? reply.steps.filter(isObject) : [];
  const ok = (step, name) => step.step === name && step.ok === true;
  const restarted = steps.some((x) => ['service.install', 'service.start', 'service.restart'].some((n) => ok(x, n)));
  const telemetryAgents = unique(steps.filter((x) => ok(x, 'telemetry.install')).flatMap(agentList));
  const hookAgents = unique(steps.filter((x) => ok(x, 'hooks.install')).flatMap(agentList));
  const failed = steps.filter((x) => x.ok !== true);
  let error = '';
  if (failed.length > 0) {
    error = failed.map((x) => {
      const text = typeof x.error === 'string' && x.error !== '' ? iso(x.error.replace(/\.$/, '')) : 'unknown error';
      return `${stepLabel(x)} failed: ${text}.`;
    }).join(' ');
    const parts = [];
    if (telemetryAgents.length > 0) parts.push(`${joinNames(telemetryAgents.map(agentName))} telemetry connected`);
    if (hookAgents.length > 0) parts.push(`${joinNames(hookAgents.map(agentName))} guardrails updated`);
    if (parts.length > 0) error += ` ${parts.join('; ')}. Restart these agents to apply changes.`;
  }
  let notice = '';
  const collected = unique([...telemetryAgents, ...hookAgents]);
  if (failed.length === 0 && (isObject(reply) && reply.restart_required === true || collected.length > 0)) {
    notice = `Restart ${collected.length === 1 ? agentName(collected[0]) : 'coding-agent'} sessions to apply the new settings.`;
  }
  return { error, notice, restarted };
}

export function createAutoSetup(page, screens) {
  const { st } = page;
  const ctx = () => ({
    now: Date.now(), setupError: st.setupError, settingsOpen: st.settingsOpen,
    restartMarker: st.restartMarker, startGrace: st.startGrace, networkProblem: st.networkProblem,
  });

  async function run() {
    if (st.busy) return;
    st.busy = true;
    st.setupRunning = true;
    page.updateAvailability();
    page.notice('Setting up this device…', 'pending');
    try {
      const reply = await page.request('setup');
      if (!isObject(reply)) throw new Error('The sensor operation failed.');
      const outcome = setupOutcome(reply);
      if (outcome.restarted) st.restartMarker = Date.now();
      if (outcome.error) st.setupError = outcome.error;
      if (outcome.notice) page.notice(outcome.notice, 'success', RESTART_NOTICE_MS);
      else page.notice('');
      const next = { ...reply };
      delete next.desktop_update;
      if (st.snapshot !== null && st.snapshot.desktop_update !== undefined) next.desktop_update = st.snapshot.desktop_update;
      page.renderSnapshot(next);
    } catch (e) {
      st.setupError = iso(errorText(e));
      if (st.snapshot !== null) {
        page.notice('');
        page.renderSnapshot(st.snapshot);
      } else page.notice(st.setupError, 'error');
    } finally {
      st.busy = false;
      st.setupRunning = false;
      page.updateAvailability();
    }
  }

  // One step after a successful status read while the page is shown.
  function step() {
    const s = st.snapshot;
    if (s === null || s.enrolled !== true || st.busy || st.settingsOpen || screens.wizard.isOpen()
      || screens.removal.dialogOpen() || hasRemoval(s) || statusCached(s)) return;
    const check = setupCheck(s, ctx());
    if (!check.found) {
      if (serviceRunning(s) && s.running !== true) return;
      st.setupAttempts = 0;
      if (st.setupError) {
        st.setupError = '';
        page.notice('');
        page.renderSnapshot(s);
      }
      return;
    }
    if (st.setupError) return;
    if (st.setupAttempts >= MAX_SETUP_RUNS) {
      st.setupError = setupIncompleteText(s, check);
      page.renderSnapshot(s);
      return;
    }
    st.setupAttempts += 1;
    run();
  }

  return { step, run };
}
