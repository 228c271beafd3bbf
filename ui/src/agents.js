// The coding agents the page knows, in the order that decides every list, join and
// default; their hook entries and availability.
import { agentIcon } from '../static/agent-icons/index.js';
import { iso } from './dom.js';

export const AGENTS = Object.freeze([
  { key: 'codex', name: 'Codex', icon: 'codex-cli', telemetry: true },
  { key: 'claude', name: 'Claude Code', icon: 'claude-code', telemetry: true },
  { key: 'hermes', name: 'Hermes Agent', icon: 'hermes-agent', telemetry: false },
  { key: 'copilot', name: 'GitHub Copilot', icon: 'github-copilot', telemetry: false },
  { key: 'cursor', name: 'Cursor', icon: 'cursor', telemetry: false },
  { key: 'antigravity', name: 'Antigravity', icon: 'antigravity', telemetry: false },
  { key: 'opencode', name: 'OpenCode', icon: 'opencode', telemetry: false },
  { key: 'workbuddy', name: 'WorkBuddy', icon: 'workbuddy', telemetry: false },
]);

export const AGENT_KEYS = AGENTS.map((a) => a.key);
export const TELEMETRY_AGENTS = ['codex', 'claude'];
// The telemetry agents first: the order of the setup check and the configured agents.
export const SETUP_ORDER = ['codex', 'claude', 'copilot', 'cursor', 'antigravity', 'opencode', 'hermes', 'workbuddy'];

const byKey = new Map(AGENTS.map((a) => [a.key, a]));

export function displayName(key) {
  return byKey.get(key)?.name ?? key;
}

export function agentImage(key) {
  const agent = byKey.get(key);
  return agent ? agentIcon(agent.icon) : agentIcon(key);
}

export const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function hookState(snapshot, key) {
  const hooks = isObject(snapshot?.hooks) ? snapshot.hooks : {};
  return isObject(hooks[key]) ? hooks[key] : undefined;
}

// One entry per agent (page order), or per Codex profile when Codex lists profiles.
export function hookEntries(snapshot, order = AGENT_KEYS) {
  const entries = [];
  for (const key of order) {
    const state = hookState(snapshot, key);
    const profiles = key === 'codex' && Array.isArray(state?.profiles) ? state.profiles.filter(isObject) : [];
    if (profiles.length > 0) {
      for (const p of profiles) {
        entries.push({ agent: key, identity: p.config_path, profile: typeof p.name === 'string' ? p.name : '', state: p });
      }
    } else {
      entries.push({ agent: key, identity: key, profile: null, state });
    }
  }
  return entries;
}

export function entryName(entry) {
  return entry.profile === null ? displayName(entry.agent) : `${displayName(entry.agent)} (${iso(entry.profile)})`;
}

export function telemetry(snapshot) {
  return isObject(snapshot?.telemetry) ? snapshot.telemetry : {};
}

// Available: the hook state says so, or, without an `available` member, a telemetry
// agent whose telemetry reports it available.
export function agentAvailable(key, state, snapshot) {
  if (isObject(state) && 'available' in state) return state.available === true;
  return TELEMETRY_AGENTS.includes(key) && telemetry(snapshot)[`${key}_available`] === true;
}

export function hookCurrent(key, state) {
  if (!isObject(state)) return false;
  if ('current' in state) return state.current === true;
  return state.installed === true && (key !== 'codex' || state.trusted === true);
}

export function ownHookState(snapshot, key) {
  return hookState(snapshot, key);
}
