// The guardrails page: the activity summary for 24 hours or 30 days with the latest
// checks, the review of denied and "ask" checks, and the per-agent hook setup.
import { AGENTS, displayName, hookEntries, isObject } from './agents.js';
import { agentIcon } from '../static/agent-icons/index.js';
import { byId, element, iso, setAttr, setText, show, setDisabled, isDisabled } from './dom.js';
import { NBSP, counted, grouped, shortDateTime } from './figures.js';
import { errorText } from './host.js';
import { hasRemoval, isPersonal } from './snapshot.js';
import {
  GR_INVALID, GR_LOADING, GR_UNSUPPORTED, agentGuidance, agentStatus, controlEventName, failureText, productAgent,
  productName, randomUuid, validSummary,
} from './guardrails-model.js';
import { createReview } from './guardrails-review.js';

const MARKUP = `
<div class="panel-head">
  <h1 class="panel-title">Guardrails</h1>
  <div class="segmented" role="group" aria-label="Guardrail period">
    <button type="button" data-days="1" aria-pressed="true">24 hours</button>
    <button type="button" data-days="30" aria-pressed="false">30 days</button>
  </div>
</div>
<section class="card gr-summary">
  <div class="card-head">
    <h2 class="card-title">Guardrail actions</h2>
    <span class="badge" id="gr-mode">Policy unavailable</span>
  </div>
  <p class="muted gr-policy" id="gr-policy">Organization policy</p>
  <p class="panel-message" id="gr-message" role="status">Loading guardrail activity…</p>
  <div id="gr-data" hidden>
    <div class="gr-metrics">
      <div class="gr-metric" title="Checks completed"><span class="gr-metric-label">Checks</span><span class="gr-metric-value" id="gr-checks"></span></div>
      <div class="gr-metric" title="Allow decisions"><span class="gr-metric-label">Allow</span><span class="gr-metric-value" id="gr-allow"></span></div>
      <button type="button" class="gr-metric gr-metric-button" id="gr-deny" title="Review denied checks" aria-expanded="false" aria-controls="gr-review"><span class="gr-metric-label" id="gr-deny-label">Deny</span><span class="gr-metric-value" id="gr-deny-count"></span></button>
      <button type="button" class="gr-metric gr-metric-button" id="gr-ask" title="Inspect ask checks" aria-expanded="false" aria-controls="gr-review"><span class="gr-metric-label" id="gr-ask-label">Ask</span><span class="gr-metric-value" id="gr-ask-count"></span></button>
    </div>
    <p class="muted gr-exceptions" id="gr-exceptions" hidden></p>
  </div>
  <button type="button" class="link-button gr-activity-toggle" id="gr-activity-toggle" aria-expanded="false" aria-controls="gr-activity">View activity</button>
  <div class="gr-activity" id="gr-activity" hidden>
    <p class="card-note">Latest 20 checks in this period. Policy decisions do not confirm delivery or enforcement.</p>
    <ul class="activity-rows" id="gr-activity-rows"></ul>
  </div>
</section>
<div class="gr-review-holder" id="gr-review-holder"></div>
<div class="section-head"><h2 class="card-title">Agent setup</h2><span class="muted" id="gr-agent-count">8 supported agents</span></div>
<div class="agent-setup">
  <ul class="agent-list" id="gr-agents"></ul>
  <section class="card agent-detail" id="gr-agent-detail">
    <div class="agent-detail-head"><h3 class="agent-detail-name" id="gr-agent-name"></h3><span class="badge" id="gr-agent-badge"></span></div>
    <label class="agent-toggle"><input type="checkbox" id="gr-agent-enabled"> Enable guardrails</label>
    <p class="muted" id="gr-agent-last"></p>
    <h4 class="check-heading">Supported checks</h4>
    <div class="tags" id="gr-agent-events"></div>
    <h4 class="check-heading">Configuration file</h4>
    <p class="mono agent-path" id="gr-agent-path"></p>
    <p class="muted" id="gr-agent-guidance"></p>
    <div class="agent-buttons">
      <button type="button" class="button" id="gr-agent-install">Install guardrails</button>
      <button type="button" class="button" id="gr-agent-config">Show configuration</button>
    </div>
    <p class="review-status" id="gr-agent-feedback" role="status" hidden></p>
  </section>
</div>`;

export function guardrailsIdentity(s) {
  if (!isObject(s) || s.enrolled !== true || s.disabled === true || hasRemoval(s)) return '';
  return JSON.stringify([typeof s.server_url === 'string' ? s.server_url : '', typeof s.sensor_id === 'string' ? s.sensor_id : '']);
}

const countsOf = (c) => c;

// shell: { request(action, params), guardedRequest(action, params), pageHidden() }
export function createGuardrailsPanel(el, shell) {
  el.innerHTML = MARKUP;
  const q = (id) => byId(`gr-${id}`);
  const periodButtons = [...el.querySelectorAll('.segmented button')];
  const st = {
    period: 1, identity: '', snapshot: {}, generation: 0, summary: null, visible: false, available: false, inFlight: false,
    timer: null, selected: 'codex', saving: false, configuring: false, rows: new Map(),
  };
  const review = createReview(byId('gr-review-holder'), { request: shell.request, available: () => st.available, randomUuid, openers: () => openerControls() });
  const shown = () => st.visible && st.identity !== '';

  function stopTimer() {
    clearTimeout(st.timer);
    st.timer = null;
  }
  function arm() {
    stopTimer();
    if (shown() && st.available && !shell.pageHidden()) st.timer = setTimeout(() => { st.timer = null; refresh(); }, 15_000);
  }

  function message(text) {
    setText(q('message'), text);
    show(q('message'), text !== '');
  }

  async function refresh() {
    if (st.inFlight || !shown() || !st.available || shell.pageHidden() || st.identity === '') return;
    st.inFlight = true;
    const generation = st.generation;
    const days = st.period;
    let reply;
    let failure = null;
    try {
      reply = await shell.request('guardrails.summary', { days });
      if (isObject(reply) && reply.supported === false) failure = GR_UNSUPPORTED;
      else if (!validSummary(reply, days, st.snapshot)) failure = GR_INVALID;
    } catch (e) {
      failure = errorText(e);
    }
    st.inFlight = false;
    if (generation !== st.generation) {
      refresh();
      return;
    }
    if (failure === null) {
      st.summary = reply;
      message('');
    } else {
      st.summary = null;
      message(failure);
    }
    render();
    arm();
  }

  function setPeriod(days) {
    if (days === st.period) return;
    st.period = days;
    st.generation += 1;
    st.summary = null;
    review.reset();
    message(GR_LOADING);
    render();
    refresh();
  }
  for (const b of periodButtons) b.addEventListener('click', () => { if (!isDisabled(b)) setPeriod(Number(b.dataset.days)); });

  // Summary.
  function render() {
    for (const b of periodButtons) setAttr(b, 'aria-pressed', Number(b.dataset.days) === st.period ? 'true' : 'false');
    const r = st.summary;
    const s = st.snapshot;
    setText(q('mode'), !r ? 'Policy unavailable' : r.mode === 'shadow' ? 'Monitoring (Shadow)' : 'Enforce');
    q('mode').dataset.tone = r ? r.mode : 'none';
    const continues = !r || r.mode === 'shadow';
    setText(q('policy'), isPersonal(s)
      ? [s.connection_mode === 'api_key' ? 'API key' : '', continues ? 'Actions continue' : 'Local rules'].filter(Boolean).join(' · ')
      : continues ? 'Organization policy · Actions continue' : 'Organization policy');
    if (!r) {
      show(q('data'), false);
      show(q('activity'), false);
      setText(q('activity-toggle'), 'View activity');
      setAttr(q('activity-toggle'), 'aria-expanded', 'false');
      renderAgents();
      controls();
      return;
    }
    show(q('data'), true);
    const c = countsOf(r.summary);
    setText(q('checks'), grouped(c.completed));
    setText(q('allow'), grouped(c.allow));
    setText(q('deny-count'), grouped(c.deny));
    setText(q('ask-count'), grouped(c.ask));
    const would = r.by_mode.enforce.completed === 0 && r.by_mode.shadow.completed > 0;
    setText(q('deny-label'), would ? 'Would deny' : 'Deny');
    setText(q('ask-label'), would ? 'Would ask' : 'Ask');
    const exceptions = [
      c.warn ? counted(grouped(c.warn), 'warn decision', 'warn decisions') : '',
      c.unavailable ? `${counted(grouped(c.unavailable), 'check', 'checks')} unavailable` : '',
      c.pending ? `${grouped(c.pending)}${NBSP}pending` : '',
    ].filter(Boolean).join(' · ');
    setText(q('exceptions'), exceptions);
    show(q('exceptions'), exceptions !== '');
    const personal = isPersonal(s);
    const rows = r.recent.map((e) => {
      const li = element('li', { className: 'activity-row' });
      li.append(element('span', { className: 'activity-title', text: `${productName(e.product)} · ${iso(e.status === 'evaluated' ? e.evaluated_decision : e.status)}` }),
        element('span', { className: 'muted', text: `${shortDateTime(e.created_at, '')} · ${e.mode === 'shadow' ? 'Shadow' : 'Enforce'} · ${iso(e.hook_event)}`
          + (typeof e.returned_decision === 'string' ? ` · Response: ${iso(e.returned_decision)}` : '') }));
      if (e.status === 'unavailable' && personal) li.append(element('span', { className: 'activity-reason', text: failureText(e.failure_reason) }));
      return li;
    });
    q('activity-rows').replaceChildren(...(rows.length ? rows : [element('li', { className: 'muted', text: 'No checks reported in this period.' })]));
    renderAgents();
    controls();
  }

  q('activity-toggle').addEventListener('click', () => {
    const open = q('activity').hidden;
    show(q('activity'), open);
    setText(q('activity-toggle'), open ? 'Hide activity' : 'View activity');
    setAttr(q('activity-toggle'), 'aria-expanded', open ? 'true' : 'false');
  });
  q('deny').addEventListener('click', () => { if (st.summary) review.open('deny', st.summary, q('deny')); });
  q('ask').addEventListener('click', () => { if (st.summary) review.open('ask', st.summary, q('ask')); });

  // Agents.
  const entryKey = (e) => `${e.agent}\u0000${e.profile === null ? '' : String(e.identity)}`;
  function entries() {
    const list = hookEntries(st.snapshot).map((e) => ({ ...e, status: agentStatus(e.state) }));
    return [...list.filter((e) => e.status !== 'Agent not detected'), ...list.filter((e) => e.status === 'Agent not detected')];
  }
  function selectedEntry(list) {
    return list.find((e) => entryKey(e) === st.selected) ?? list[0];
  }

  function renderAgents() {
    const list = entries();
    const current = selectedEntry(list);
    st.selected = current ? entryKey(current) : '';
    const seen = new Set();
    const rows = list.map((e) => {
      const key = entryKey(e);
      seen.add(key);
      let row = st.rows.get(key);
      if (!row) {
        row = element('button', { className: 'agent-row', attrs: { type: 'button' } });
        const icon = element('span', { className: 'agent-icon' });
        const agent = AGENTS.find((a) => a.key === e.agent);
        const src = agentIcon(agent.icon);
        if (src) {
          const img = element('img', { attrs: { src, alt: '' } });
          if (agent.key === 'codex') img.className = 'codex-mark';
          icon.append(img);
        }
        const textBox = element('span', { className: 'agent-row-text' });
        // A profile's name gives way (an ellipsis) to the status text, which stays whole.
        const status = element('span', { className: 'agent-row-status muted' });
        status.append(element('span', { className: 'agent-row-profile' }), element('span', { className: 'agent-row-state' }));
        textBox.append(element('span', { className: 'agent-row-name', text: displayName(e.agent) }), status);
        row.append(icon, textBox);
        row.addEventListener('click', () => {
          st.selected = key;
          feedback('');
          renderAgents();
          controls();
        });
        st.rows.set(key, row);
      }
      const profile = row.querySelector('.agent-row-profile');
      setText(profile, e.profile ?? '');
      show(profile, e.profile !== null);
      setText(row.querySelector('.agent-row-state'), e.profile !== null ? ` · ${e.status}` : e.status);
      row.title = e.profile !== null ? String(e.state?.config_path ?? '') : displayName(e.agent);
      setAttr(row, 'aria-pressed', key === st.selected ? 'true' : 'false');
      return row;
    });
    for (const key of [...st.rows.keys()]) if (!seen.has(key)) st.rows.delete(key);
    const ul = q('agents');
    const items = rows.map((row) => (row.parentElement?.tagName === 'LI' ? row.parentElement : (() => { const li = element('li'); li.append(row); return li; })()));
    if (items.some((li, i) => ul.children[i] !== li) || ul.children.length !== items.length) ul.replaceChildren(...items);
    renderDetail(current);
  }

  function renderDetail(e) {
    show(q('agent-detail'), Boolean(e));
    if (!e) return;
    const s = isObject(e.state) ? e.state : {};
    const name = displayName(e.agent);
    setText(q('agent-name'), e.profile !== null ? `${name} · ${iso(e.profile)}` : name);
    const on = e.status === 'Installed · On';
    setText(q('agent-badge'), on ? 'Installed' : e.status);
    q('agent-badge').dataset.tone = on ? 'success' : 'neutral';
    q('agent-enabled').checked = s.installed === true && s.opted_out !== true && s.disabled !== true;
    const agent = AGENTS.find((a) => a.key === e.agent);
    let last = 'Last check unavailable';
    if (st.summary) {
      const match = st.summary.by_agent.find((a) => productAgent(a.product)?.icon === agent.icon);
      last = match
        ? `${e.profile !== null ? 'Last Codex check (all profiles)' : 'Last check'} ${shortDateTime(match.last_check_at, '')}`
        : 'No checks in this period';
    }
    setText(q('agent-last'), last);
    const events = Array.isArray(s.control_events) ? s.control_events : [];
    q('agent-events').replaceChildren(...(events.length
      ? events.map((ev) => {
        const tag = element('span', { className: 'tag', text: controlEventName(ev, e.agent) });
        if (ev === 'PostToolUse') tag.title = 'Requires a compatible agent version and enabled content capture.';
        return tag;
      })
      : [element('span', { className: 'muted', text: 'Capabilities unavailable' })]));
    setText(q('agent-path'), typeof s.config_path === 'string' && s.config_path !== '' ? s.config_path : 'Configuration path unavailable');
    setText(q('agent-install'), s.installed === true || s.partial === true || s.disabled === true ? 'Reinstall guardrails' : 'Install guardrails');
    setText(q('agent-guidance'), agentGuidance(s, name));
  }

  function feedback(text) {
    setText(q('agent-feedback'), text);
    show(q('agent-feedback'), text !== '');
  }

  function usable(e) {
    const s = e?.state;
    return st.available && !st.saving && isObject(s) && (s.available === true || s.installed === true || s.partial === true || s.opted_out === true);
  }

  function controls() {
    const e = selectedEntry(entries());
    const s = isObject(e?.state) ? e.state : {};
    for (const b of periodButtons) setDisabled(b, !st.available);
    setDisabled(q('activity-toggle'), !st.summary);
    openerControls();
    setDisabled(q('agent-install'), !usable(e));
    setDisabled(q('agent-enabled'), !usable(e) || (s.disabled === true && e.agent !== 'codex' && e.agent !== 'antigravity'));
    setDisabled(q('agent-config'), !st.available || st.saving || st.configuring || s.config_exists !== true);
    for (const row of st.rows.values()) setDisabled(row, st.saving);
    review.controls();
  }

  // "Deny" and "Ask": held while the review they opened loads.
  function openerControls() {
    setDisabled(q('ask'), !st.summary || !st.available || review.holds(q('ask')));
    const personal = isPersonal(st.snapshot);
    setDisabled(q('deny'), !st.summary || !st.available || personal || review.holds(q('deny')));
    q('deny').title = personal ? 'Cloud checks are shown in View activity.' : 'Review denied checks';
  }

  const profileParam = (e) => (e.profile !== null && typeof e.state?.config_path === 'string' ? { profile: e.state.config_path } : {});
  async function save(enabled) {
    const e = selectedEntry(entries());
    if (st.saving || !e) return;
    st.saving = true;
    feedback('Saving agent setup…');
    controls();
    try {
      await shell.guardedRequest('guardrails.configure', { agent: e.agent, enabled, ...profileParam(e) });
      feedback('Saved. Start a new agent session to use this setup.');
    } catch (err) {
      feedback(errorText(err));
    }
    st.saving = false;
    renderAgents();
    controls();
  }
  q('agent-enabled').addEventListener('change', () => save(q('agent-enabled').checked));
  q('agent-install').addEventListener('click', () => save(true));
  q('agent-config').addEventListener('click', async () => {
    const e = selectedEntry(entries());
    if (!e || st.saving || st.configuring) return;
    st.configuring = true;
    controls();
    try {
      await shell.request('guardrails.configuration', { agent: e.agent, ...profileParam(e) });
      feedback('Opened the configuration folder.');
    } catch (err) {
      feedback(errorText(err));
    }
    st.configuring = false;
    controls();
  });

  return {
    setStatus(s) {
      st.snapshot = isObject(s) ? s : {};
      const identity = guardrailsIdentity(s);
      if (identity !== st.identity) {
        st.identity = identity;
        st.generation += 1;
        st.summary = null;
        review.reset();
        feedback('');
        message(GR_LOADING);
        stopTimer();
      }
      show(el, shown());
      render();
    },
    setAvailability(value) {
      st.available = value === true;
      controls();
      if (!st.available) stopTimer();
    },
    setVisible(value) {
      const was = st.visible;
      st.visible = value === true;
      show(el, shown());
      if (!st.visible) stopTimer();
      if (st.visible && !was) refresh();
    },
    refresh() {
      return refresh();
    },
  };
}
