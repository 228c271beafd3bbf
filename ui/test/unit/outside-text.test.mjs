import { test } from 'node:test';
import assert from 'node:assert/strict';
import { healthView, errorLines } from '../../src/health.js';
import { rejectedReports } from '../../src/details.js';
import { creditsOwner } from '../../src/credits.js';
import { setupIncompleteText, setupOutcome } from '../../src/autosetup.js';
import { updateNotice } from '../../src/updates.js';
import { dialogView } from '../../src/update-dialog.js';
import { parseBypass, proxySummary } from '../../src/proxy-rules.js';
import { costRowTitle, hookEstimate, previousUsage } from '../../src/usage-model.js';
import { collection, creditDetails, groupSubline, itemFacts, previousPosture } from '../../src/posture-model.js';
import { productName, requestPreview } from '../../src/guardrails-model.js';

// Outside text whose unclosed direction marks (right-to-left override and embedding, a
// left-to-right isolate) would reorder whatever follows it in the same line.
const EVIL = '\u202Eevil\u202Bone\u2066';
// What of it an isolate holds: its own isolate marks are dropped.
const INSIDE = '\u202Eevil\u202Bone';
const FSI = '\u2068';
const PDI = '\u2069';
const BIDI_MARKS = /[\u200E\u200F\u061C\u202A-\u202E\u2066-\u2069]/;

// The text with each isolated part (first strong isolate … its closing mark) written as
// {}, and the parts themselves.
function skeleton(t) {
  let out = '';
  let part = '';
  let depth = 0;
  const parts = [];
  for (const ch of t) {
    if (ch === FSI) {
      if (depth === 0) part = '';
      else part += ch;
      depth += 1;
    } else if (ch === PDI && depth > 0) {
      depth -= 1;
      if (depth === 0) {
        parts.push(part);
        out += '{}';
      } else part += ch;
    } else if (depth > 0) part += ch;
    else out += ch;
  }
  assert.equal(depth, 0, `unclosed isolate in ${JSON.stringify(t)}`);
  return { out, parts };
}

const NOW = Date.parse('2026-12-01T10:00:00Z');
const base = (o = {}) => ({
  enrolled: true, running: true, service: 'running', version: '1.0', service_version: '1.0', connection_mode: 'enrollment',
  tenant_name: '', server_url: 'https://c.example/', sensor_id: 's1',
  heartbeat: { last_success_at: new Date(NOW - 30_000).toISOString() }, telemetry: { enabled: true }, ...o,
});
const description = (s, c = {}) => healthView(s, {
  now: NOW, setupError: '', settingsOpen: false, restartMarker: null, startGrace: null, networkProblem: null, ...c,
}).description;
const check = { service: false, version: true, settings: false, unreachable: false, agents: [], hooks: [{ agent: 'codex', profile: EVIL }] };
const client = { process_name: EVIL, pid: EVIL, started_at: null };

test('outside text inside our own texts is isolated, and what follows it keeps its order', () => {
  const rows = [
    ['error line', () => errorLines(base({ heartbeat: { error: EVIL } }))[0], 'Organization connection: {}'],
    ['connected description', () => description(base({ tenant_name: EVIL })), 'The sensor is running and connected to {}.'],
    ['updating description', () => description(base({ version: EVIL, service_version: '0.9' })), 'Updating the sensor to version {}.'],
    ['version mismatch', () => description(base({ version: `${EVIL}2`, service_version: EVIL, foreground: true, service: 'stopped' })),
      'Kestrune requires sensor {}; the running sensor reports {}. Stop the manually started sensor, then return to this window to run it in the background.'],
    ['profile guardrails', () => description(base({ hooks: { codex: { profiles: [{ name: EVIL, config_path: '/w', available: true, current: true, disabled: true }] } } })),
      'The sensor is running and connected to your organization. Codex ({}) guardrails are disabled in agent settings. Enable hooks there, then return to this window.'],
    ['failed setup step', () => setupOutcome({ steps: [{ step: EVIL, ok: false, error: EVIL }, { step: 'hooks.install', ok: true, agents: [EVIL] }] }).error,
      '{} failed: {}. {} guardrails updated. Restart these agents to apply changes.'],
    ['setup incomplete', () => setupIncompleteText({ service_version: EVIL }, check),
      'Setup incomplete: the sensor still runs version {}; Codex ({}) guardrails are not connected. Retry setup or contact your administrator.'],
    ['rejected client', () => rejectedReports(base({ telemetry: { authentication_failed: true, authentication_clients: [client] } }), true).clients[0].title,
      '{} · PID {}'],
    ['credits owner', () => creditsOwner(base({ tenant_name: EVIL })), '{} · Shared organization credits'],
    ['update tooltip', () => updateNotice({ state: 'error', latest: EVIL, error: EVIL }).tooltip, 'Update needs attention Version {}. {}'],
    ['update guidance', () => updateNotice({ state: 'error', error: EVIL }).guidance, '{} Contact your administrator if the problem continues.'],
    ['update version', () => dialogView({ state: 'available', latest: EVIL }, '1.0').version, 'Version {}'],
    ['proxy summary', () => proxySummary({ mode: 'manual', url: EVIL }), 'Through proxy {}'],
    ['bypass entry', () => parseBypass(EVIL).error, '“{}” is not a host name, domain, or IP address.'],
    ['usage failure', () => previousUsage(EVIL), 'Showing previously loaded usage. {}'],
    ['assumed model', () => hookEstimate({ model: EVIL, model_source: 'configured' }).model, 'Assumed model: {}'],
    ['model tooltip', () => costRowTitle({ name: EVIL, calls: 2, priced_calls: 1, tokens: 10 }), '{}: 2\u00a0calls, 10\u00a0tokens; costs exclude unpriced calls'],
    ['posture failure', () => previousPosture(EVIL), 'Showing previously loaded posture. {}'],
    ['posture account', () => creditDetails({ billing: { status: EVIL, reserved: '1', used: '2', checked_at: null } }).account,
      'Account: {}. Reserved: 1\u00a0credit. Used: 2\u00a0credits. Updated Not reported.'],
    ['posture row', () => groupSubline({ kind: EVIL, version: EVIL, publisher: EVIL }, 'components'), '{} · {} · {}'],
    ['posture source', () => collection({ coverage: { status: 'complete', sources: [{ source: EVIL, status: 'ok', message: EVIL }] }, groups: { apps: {}, components: {}, skills: {} } }, 'apps').sources[0],
      '{}: ok · {}'],
    ['posture list fact', () => itemFacts({ metadata: { tools: [EVIL, EVIL] } })[0][1], '{}, {}'],
    ['check product', () => `${productName(EVIL)} · Enforce`, '{} · Enforce'],
    ['check request', () => requestPreview([{ command: { text: { [EVIL]: EVIL } } }], 'deny'), '{\n  "{}": "{}"\n}'],
  ];
  for (const [name, compose, expected] of rows) {
    const { out, parts } = skeleton(compose());
    assert.equal(out, expected, name);
    assert.doesNotMatch(out, BIDI_MARKS, name);
    assert.ok(parts.length > 0 && parts.every((p) => p.startsWith(INSIDE)), name);
  }
});
