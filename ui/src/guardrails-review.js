// The review of denied and "ask" checks inside the guardrails page: the list of checks,
// one check's request, reason and evidence, and the report of a wrong denial.
import { agentIcon } from '../static/agent-icons/index.js';
import { byId, element, iso, setAttr, setText, show, setDisabled } from './dom.js';
import { isObject, isSafeCount, sameServer, shortDateTime } from './figures.js';
import { errorText } from './host.js';
import {
  REVIEW_INVALID_CHECK, REVIEW_INVALID_CONTEXT, REVIEW_INVALID_LIST, REVIEW_MISMATCH, REVIEW_UNCONFIRMED,
  REVIEW_UNCONFIRMED_REVISION, REVIEW_UNSUPPORTED, gapText, prettyJson, productName, requestFields, requestPreview,
  reviewLabel, validList, validReviewContext,
} from './guardrails-model.js';

const REVIEW_MARKUP = `
<section class="card review" id="gr-review" hidden>
  <div class="card-head">
    <h2 class="card-title" id="gr-review-title" tabindex="-1"></h2>
    <button type="button" class="button small" id="gr-review-close">Close</button>
  </div>
  <p class="review-status" id="gr-review-status" role="status" hidden></p>
  <button type="button" class="button small" id="gr-review-retry" hidden>Retry</button>
  <div id="gr-review-list-view">
    <ul class="review-list" id="gr-review-list"></ul>
    <div class="review-nav">
      <button type="button" class="button small" id="gr-review-latest" hidden>Latest checks</button>
      <button type="button" class="button small" id="gr-review-older" hidden>Older checks</button>
    </div>
  </div>
  <div class="check-view" id="gr-check-view" hidden>
    <button type="button" class="link-button" id="gr-check-back">‹ Back to checks</button>
    <div class="check-title"><span class="agent-icon" id="gr-check-icon"></span><h3 id="gr-check-title"></h3></div>
    <p class="muted" id="gr-check-line"></p>
    <p class="muted" id="gr-check-boundary"></p>
    <p class="check-rule" id="gr-check-rule" hidden></p>
    <h4 class="check-heading" id="gr-check-why"></h4>
    <p class="check-text" id="gr-check-reason"></p>
    <p class="check-text muted" id="gr-check-assessment"></p>
    <dl class="check-facts">
      <div id="gr-check-score-row" hidden><dt>Risk score</dt><dd id="gr-check-score"></dd></div>
      <div id="gr-check-threshold-row" hidden><dt id="gr-check-threshold-label"></dt><dd id="gr-check-threshold"></dd></div>
    </dl>
    <div id="gr-check-prompt" hidden><h4 class="check-heading">User request</h4><p class="check-text" id="gr-check-prompt-text"></p></div>
    <h4 class="check-heading">Request</h4>
    <pre class="check-pre" id="gr-check-preview"></pre>
    <details class="check-more"><summary id="gr-check-full-title">Full request</summary><dl class="check-actions" id="gr-check-actions"></dl></details>
    <details class="check-more"><summary>Raw request</summary><pre class="check-pre" id="gr-check-raw"></pre></details>
    <div id="gr-check-context" hidden>
      <details class="check-more"><summary>Prior request context</summary><pre class="check-pre" id="gr-check-prior"></pre></details>
      <details class="check-more"><summary>Policy and decision</summary><pre class="check-pre" id="gr-check-policy"></pre></details>
      <details class="check-more"><summary>Assessment</summary><pre class="check-pre" id="gr-check-assessment-json"></pre></details>
      <details class="check-more"><summary>Evidence gaps</summary><ul class="check-gaps" id="gr-check-gaps"></ul></details>
    </div>
    <p class="muted" id="gr-check-update" hidden>Update your organization server to review policy and earlier context.</p>
    <p class="check-saved" id="gr-check-saved" hidden></p>
    <div class="review-actions">
      <button type="button" class="button" id="gr-report" title="Send feedback to your organization. Policy is unchanged.">This is incorrect</button>
      <p class="muted" id="gr-share-note">Feedback is shared with your organization and attributed to this device. Policy is unchanged.</p>
    </div>
    <details class="note-editor" id="gr-note-editor" hidden>
      <summary id="gr-note-summary">Add a note</summary>
      <textarea id="gr-note" maxlength="2000" rows="3" placeholder="What looks incorrect?"></textarea>
      <div class="note-buttons">
        <button type="button" class="button small" id="gr-note-save">Save note</button>
        <button type="button" class="button small" id="gr-note-cancel">Cancel</button>
      </div>
    </details>
    <p class="review-status" id="gr-check-feedback" role="status" hidden></p>
  </div>
</section>`;

const modeLabel = (mode, decision) => (mode === 'shadow'
  ? (decision === 'ask' ? 'Would ask' : 'Would deny')
  : (decision === 'ask' ? 'Ask decision' : 'Deny decision'));
const localDateTime = (v) => shortDateTime(v, '');
const isText = (v) => typeof v === 'string';

// Builds the review into `holder`. shell: { request(action, params), available(), randomUuid(),
// openers() (updates the buttons that open the review) }
export function createReview(holder, shell) {
  holder.innerHTML = REVIEW_MARKUP;
  const q = (id) => byId(`gr-${id}`);
  const st = {
    decision: 'deny', summary: null, opener: null, generation: 0, working: false, version: 0, scope: '', items: [],
    cursor: '', next: '', check: null, item: null, pending: null, retry: null,
  };
  const listName = () => (st.decision === 'ask' ? 'ask checks' : 'denied checks');
  const checkOpen = () => !q('check-view').hidden;

  function status(text, retry = null) {
    const el = checkOpen() ? q('check-feedback') : q('review-status');
    const other = checkOpen() ? q('review-status') : q('check-feedback');
    setText(el, text);
    show(el, text !== '');
    show(other, false);
    st.retry = retry;
    show(q('review-retry'), retry !== null);
    controls();
  }

  function controls() {
    const off = st.working || !shell.available();
    for (const id of ['review-retry', 'review-latest', 'review-older', 'check-back', 'report', 'note-save', 'note-cancel']) setDisabled(q(id), off);
    setDisabled(q('note'), off);
    for (const b of q('review-list').querySelectorAll('button')) setDisabled(b, off);
    const reported = st.check?.label === 'false_positive';
    if (reported) setDisabled(q('report'), true);
    shell.openers?.();
  }

  function reset() {
    st.generation += 1;
    Object.assign(st, { summary: null, working: false, version: 0, scope: '', items: [], cursor: '', next: '', check: null, item: null, pending: null, retry: null });
    q('review-list').replaceChildren();
    show(q('check-view'), false);
    show(q('review-list-view'), true);
    show(q('review'), false);
    for (const id of ['review-status', 'check-feedback', 'review-retry']) show(q(id), false);
    if (st.opener) setAttr(st.opener, 'aria-expanded', 'false');
  }

  function open(decision, summary, opener) {
    if (st.opener && st.opener !== opener) setAttr(st.opener, 'aria-expanded', 'false');
    reset();
    st.decision = decision;
    st.summary = summary;
    st.opener = opener;
    setText(q('review-title'), decision === 'ask' ? 'Ask checks' : 'Denied checks');
    setText(q('check-why'), decision === 'ask' ? 'Why Guardrail recommends asking' : 'Why Guardrail recommends denial');
    setText(q('check-threshold-label'), decision === 'ask' ? 'Configured ask threshold' : 'Configured deny threshold');
    show(q('review'), true);
    setAttr(opener, 'aria-expanded', 'true');
    q('review-title').focus();
    load('');
  }

  function close() {
    const opener = st.opener;
    reset();
    opener?.focus();
  }

  function matches(reply) {
    return isObject(reply) && reply.sensor_id === st.summary.sensor_id && sameServer(reply.server_url, st.summary.server_url) && isText(reply.scope);
  }

  async function load(cursor) {
    if (st.working) return;
    st.generation += 1;
    const generation = st.generation;
    st.working = true;
    status(`Loading ${listName()}…`);
    const params = () => ({
      days: st.summary.days, until: st.summary.until, cursor,
      ...(st.decision === 'ask' ? { decision: 'ask' } : {}), ...(st.version === 1 ? { review_version: 1 } : {}),
    });
    let failure = null;
    let reply;
    try {
      reply = await shell.request('guardrails.denials', params());
      if (generation !== st.generation) return;
      if (st.version === 0 && isObject(reply) && reply.review_version === 1) {
        st.version = 1;
        reply = await shell.request('guardrails.denials', params());
        if (generation !== st.generation) return;
      }
      if (isObject(reply) && reply.supported === false) failure = REVIEW_UNSUPPORTED;
      else if (!isObject(reply) || reply.supported !== true || !matches(reply)) failure = REVIEW_MISMATCH;
      else if (!validList(reply)) failure = REVIEW_INVALID_LIST;
    } catch (e) {
      if (generation !== st.generation) return;
      failure = errorText(e);
    }
    st.working = false;
    if (failure !== null) {
      status(failure, () => load(cursor));
      return;
    }
    st.scope = reply.scope;
    st.items = reply.items;
    st.cursor = cursor;
    st.next = reply.next_cursor;
    renderList();
    status(st.items.length === 0 ? `No ${listName()} in this period.` : '');
  }

  function renderList() {
    show(q('check-view'), false);
    show(q('review-list-view'), true);
    q('review-list').replaceChildren(...st.items.map((item) => {
      const li = element('li');
      const b = element('button', { className: 'review-item', attrs: { type: 'button' } });
      const review = st.decision === 'deny' ? ` · ${reviewLabel(item.label)}` : '';
      b.append(element('span', { className: 'review-item-title', text: `${productName(item.product)} · ${modeLabel(item.mode, st.decision)}` }),
        element('span', { className: 'muted', text: `${localDateTime(item.created_at)} · ${iso(item.hook_event)}${review}` }));
      b.addEventListener('click', () => openCheck(item));
      li.append(b);
      return li;
    }));
    show(q('review-older'), st.next !== '');
    show(q('review-latest'), st.cursor !== '');
    controls();
  }

  async function openCheck(item) {
    if (st.working) return;
    st.generation += 1;
    const generation = st.generation;
    st.working = true;
    status('Loading request…');
    let reply;
    let failure = null;
    try {
      reply = await shell.request('guardrails.check', {
        id: item.id, scope: st.scope, ...(st.decision === 'ask' ? { decision: 'ask' } : {}), ...(st.version === 1 ? { review_version: 1 } : {}),
      });
      if (generation !== st.generation) return;
      if (!isObject(reply) || reply.id !== item.id || (reply.scope !== undefined && reply.scope !== st.scope)
        || !Array.isArray(reply.actions) || !isText(reply.reason)) failure = REVIEW_INVALID_CHECK;
      else if (st.version === 1 && !validReviewContext(reply)) failure = REVIEW_INVALID_CONTEXT;
    } catch (e) {
      if (generation !== st.generation) return;
      failure = errorText(e);
    }
    st.working = false;
    if (failure !== null) {
      status(failure, () => openCheck(item));
      return;
    }
    st.item = item;
    st.check = { ...item, ...reply };
    st.pending = null;
    renderCheck();
    status('');
  }

  function renderCheck() {
    const c = st.check;
    const ev = st.version === 1 && isObject(c.evidence) ? c.evidence : null;
    show(q('review-list-view'), false);
    show(q('check-view'), true);
    const icon = q('check-icon');
    const src = agentIcon(c.product);
    if (src) {
      const img = element('img', { attrs: { src, alt: '' } });
      if (c.product === 'codex-cli') img.className = 'codex-mark';
      icon.replaceChildren(img);
    } else icon.replaceChildren();
    setText(q('check-title'), `${productName(c.product)} · ${modeLabel(c.mode, st.decision)}`);
    setText(q('check-line'), `${localDateTime(c.created_at)} · Returned: ${isText(c.returned_decision) ? iso(c.returned_decision) : 'unknown'} · Enforcement unconfirmed`);
    setText(q('check-boundary'), `Mode: ${c.mode === 'shadow' ? 'Monitoring (Shadow)' : 'Enforce'}. Hook: ${iso(c.hook_event)}. Returned decisions do not confirm enforcement.`);
    const basis = ev && isObject(ev.decision_basis) ? ev.decision_basis : {};
    const rule = isObject(basis.matched_rule) ? basis.matched_rule : {};
    const ruleShown = ev !== null && rule.action === st.decision && isText(rule.name) && rule.name !== '';
    setText(q('check-rule'), ruleShown ? rule.name : '');
    show(q('check-rule'), ruleShown);
    setText(q('check-reason'), c.reason.trim() !== '' ? c.reason : 'No decision reason was recorded.');
    const assessment = ev && isObject(ev.assessment) ? ev.assessment : {};
    const scored = assessment.status === 'scored';
    setText(q('check-assessment'), scored && isText(assessment.reason) && assessment.reason.trim() !== ''
      ? assessment.reason : 'No scored assessment explanation was retained.');
    const score = assessment.score;
    const scoreShown = scored && typeof score === 'number' && Number.isFinite(score) && score >= 0 && score <= 100;
    setText(q('check-score'), scoreShown ? `${score} / 100` : '');
    show(q('check-score-row'), scoreShown);
    const risk = isObject(basis.risk_settings) ? basis.risk_settings : {};
    const threshold = st.decision === 'ask' ? risk.ask_threshold : risk.block_threshold;
    const thresholdShown = risk.enabled === true && typeof threshold === 'number' && Number.isFinite(threshold) && threshold >= 0 && threshold <= 100;
    setText(q('check-threshold'), thresholdShown ? String(threshold) : '');
    show(q('check-threshold-row'), thresholdShown);
    const input = ev && isObject(ev.assessment_input) && isObject(ev.assessment_input.state) ? ev.assessment_input.state : null;
    const prompt = input && isObject(input.latest_prompt) ? input.latest_prompt.text : undefined;
    const promptShown = ev !== null && isText(prompt) && prompt !== '';
    setText(q('check-prompt-text'), promptShown ? prompt : '');
    show(q('check-prompt'), promptShown);

    const actions = c.actions;
    setText(q('check-preview'), requestPreview(actions, st.decision));
    setText(q('check-full-title'), actions.length > 1 ? `Full request (${actions.length} actions)` : 'Full request');
    const rows = [];
    if (actions.length === 0) rows.push(['Request', requestPreview(actions, st.decision)]);
    for (const a of actions) rows.push(...requestFields(a));
    q('check-actions').replaceChildren(...rows.map(([label, value]) => {
      const div = element('div');
      div.append(element('dt', { text: label }), element('dd', { text: value }));
      return div;
    }));
    setText(q('check-raw'), prettyJson(actions));
    show(q('check-context'), ev !== null);
    show(q('check-update'), ev === null);
    if (ev !== null) {
      setText(q('check-prior'), input && (input.latest_prompt !== undefined || input.prior_events !== undefined)
        ? prettyJson({ latest_prompt: input.latest_prompt, prior_events: input.prior_events }) : 'The original request context was not retained.');
      setText(q('check-policy'), prettyJson({ policy: ev.decision_basis ?? null, decision: ev.decision ?? null }));
      setText(q('check-assessment-json'), isObject(ev.assessment) ? prettyJson(ev.assessment) : 'No assessment was retained.');
      q('check-gaps').replaceChildren(...ev.gaps.map((g) => element('li', { text: gapText(g) })));
    }
    for (const d of q('check-view').querySelectorAll('details')) d.open = false;
    q('note').value = isText(c.note) ? c.note : '';
    renderReviewState();
  }

  function renderReviewState() {
    const c = st.check;
    const deny = st.decision === 'deny';
    const reported = c.label === 'false_positive';
    show(q('report'), deny);
    setText(q('report'), reported ? 'Reported' : 'This is incorrect');
    show(q('share-note'), deny);
    show(q('note-editor'), deny && reported);
    setText(q('note-summary'), isText(c.note) && c.note !== '' ? 'Edit note' : 'Add a note');
    const other = c.label !== null && c.label !== undefined && !reported;
    setText(q('check-saved'), other ? `Saved review: ${reviewLabel(c.label)}${isText(c.note) && c.note !== '' ? `\n${iso(c.note)}` : ''}` : '');
    show(q('check-saved'), other);
    controls();
  }

  async function report(noteOnly) {
    if (st.working || !shell.available() || st.check === null) return;
    const c = st.check;
    const note = noteOnly ? [...q('note').value].slice(0, 2000).join('') : (isText(c.note) ? c.note : '');
    const content = {
      id: c.id, scope: st.scope, label: 'false_positive', note,
      ...(st.version === 1 ? { review_version: 1, evidence_sha256: c.evidence_sha256, expected_revision: c.review_revision } : {}),
    };
    if (st.pending === null || JSON.stringify(st.pending.content) !== JSON.stringify(content)) {
      st.pending = { content, requestId: st.version === 1 ? shell.randomUuid() : null };
    }
    const params = { ...content, ...(st.pending.requestId ? { request_id: st.pending.requestId } : {}) };
    const generation = st.generation;
    st.working = true;
    status(noteOnly ? 'Saving note…' : 'Reporting…');
    let reply;
    let failure = null;
    try {
      reply = await shell.request('guardrails.review', params);
      if (!isObject(reply) || reply.id !== c.id || (reply.scope !== undefined && reply.scope !== st.scope) || reply.label !== 'false_positive') failure = REVIEW_UNCONFIRMED;
      else if (st.version === 1 && (reply.review_version !== 1 || !isSafeCount(reply.review_revision) || reply.review_revision < 1)) failure = REVIEW_UNCONFIRMED_REVISION;
    } catch (e) {
      failure = errorText(e);
    }
    if (generation !== st.generation) return;
    st.working = false;
    if (failure !== null) {
      status(failure);
      return;
    }
    const merged = { ...c, ...reply };
    st.check = merged;
    const i = st.items.findIndex((it) => it.id === c.id);
    if (i >= 0) st.items[i] = { ...st.items[i], label: merged.label, note: merged.note, reviewed_at: merged.reviewed_at };
    st.pending = null;
    q('note').value = isText(merged.note) ? merged.note : '';
    q('note-editor').open = false;
    renderReviewState();
    status(noteOnly ? 'Note saved.' : 'Report sent.');
  }

  q('review-close').addEventListener('click', close);
  q('review-retry').addEventListener('click', () => st.retry?.());
  q('review-older').addEventListener('click', () => load(st.next));
  q('review-latest').addEventListener('click', () => load(''));
  q('check-back').addEventListener('click', () => {
    st.check = null;
    renderList();
    status(st.items.length === 0 ? `No ${listName()} in this period.` : '');
  });
  q('report').addEventListener('click', () => report(false));
  q('note-save').addEventListener('click', () => report(true));
  q('note-cancel').addEventListener('click', () => {
    q('note').value = isText(st.check?.note) ? st.check.note : '';
    q('note-editor').open = false;
  });

  // The button that opened the review is held while the review's request runs: pressed
  // again, it would start the review over and send the request again.
  const holds = (opener) => st.working && st.opener === opener;

  return { open, reset, controls, holds, get opener() { return st.opener; } };
}
