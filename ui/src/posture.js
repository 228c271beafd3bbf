// The posture page: the device's inventory of AI apps, supply-chain components and AI
// skills, the items needing attention, findings and facts, collection sources, and the
// automatic-check switch for inventories kept on this device.
import { agentIcon } from '../static/agent-icons/index.js';
import { byId, element, setAttr, setText, show, setDisabled } from './dom.js';
import { showModal } from './dialogs.js';
import { counted, grouped, isObject } from './figures.js';
import { hasRemoval } from './snapshot.js';
import {
  GROUPS, assessmentSettings, assessmentText, attentionLine, attentionSubline, badge, checkState, collection, creditDetails,
  filterItems, groupOf, groupSubline, itemFacts, pageCount, postureVerdict, previousPosture, resultText, approvalText,
} from './posture-model.js';

const MARKUP = `
<div class="panel-head">
  <h1 class="panel-title" id="po-title">AI posture</h1>
  <button type="button" class="button small po-refresh" id="po-refresh">Refresh</button>
</div>
<div class="tabs po-tabs" id="po-tabs" role="tablist" aria-label="Posture pages">
  <button type="button" role="tab" data-page="overview" aria-selected="true">Overview</button>
  <button type="button" role="tab" data-page="apps" aria-selected="false" tabindex="-1">AI Apps</button>
  <button type="button" role="tab" data-page="components" aria-selected="false" tabindex="-1">Supply Chain</button>
  <button type="button" role="tab" data-page="skills" aria-selected="false" tabindex="-1">AI Skills</button>
</div>
<p class="panel-message" id="po-message" role="status">Loading posture…</p>
<div class="panel-content" id="po-content" hidden>
  <div class="po-overview" id="po-overview">
    <div class="po-stats">
      <button type="button" class="po-stat" data-group="apps" aria-label="View AI Apps"><span class="po-stat-label">AI Apps</span><span class="po-stat-total"></span><span class="po-stat-attention"></span></button>
      <button type="button" class="po-stat" data-group="components" aria-label="View Supply Chain"><span class="po-stat-label">Supply Chain</span><span class="po-stat-total"></span><span class="po-stat-attention"></span></button>
      <button type="button" class="po-stat" data-group="skills" aria-label="View AI Skills"><span class="po-stat-label">AI Skills</span><span class="po-stat-total"></span><span class="po-stat-attention"></span></button>
    </div>
    <section class="card po-checks" id="po-checks" hidden>
      <div class="card-head"><h2 class="card-title">Automatic checks</h2><span class="badge" id="po-check-state"></span></div>
      <p class="card-note">Sends package identifiers and skill content to Marrowgate and uses credits. One billed request per skill; AI review is partial.</p>
      <dl class="po-figures">
        <div><dt>Account available</dt><dd id="po-account-available"></dd></div>
        <div><dt>Posture charged on this device</dt><dd id="po-charged"></dd></div>
      </dl>
      <button type="button" class="button small" id="po-check-button">Enable automatic checks</button>
      <p class="review-status" id="po-check-message" role="status" hidden></p>
      <details class="check-more" id="po-credit-details">
        <summary>Credit details</summary>
        <p class="po-note" id="po-credit-account"></p>
        <p class="po-note" id="po-credit-posture"></p>
        <p class="po-note">Posture totals cover retained checks for this connection on this device. Unconfirmed charges are excluded. Pausing stops new checks; admitted checks may finish.</p>
      </details>
    </section>
    <section class="card">
      <div class="card-head"><h2 class="card-title">Needs attention</h2><span class="badge" id="po-attention-count"></span></div>
      <ul class="po-rows" id="po-attention"></ul>
      <p class="muted po-note" id="po-attention-note" hidden></p>
    </section>
  </div>
  <section class="card po-inventory" id="po-inventory" hidden>
    <div class="po-filters">
      <input type="search" class="po-search" id="po-search" autocomplete="off" spellcheck="false">
      <label class="po-filter"><input type="checkbox" id="po-filter"> Needs attention</label>
    </div>
    <div class="po-columns"><span id="po-col-name"></span><span id="po-col-state"></span></div>
    <ul class="po-rows" id="po-rows"></ul>
    <p class="muted po-note" id="po-empty" hidden></p>
    <div class="po-footer">
      <span class="muted" id="po-count"></span>
      <button type="button" class="button small" id="po-prev" aria-label="Previous page">‹</button>
      <span id="po-page"></span>
      <button type="button" class="button small" id="po-next" aria-label="Next page">›</button>
    </div>
  </section>
  <details class="card po-collection" id="po-collection">
    <summary id="po-collection-title"></summary>
    <p class="po-note" id="po-collection-note"></p>
    <ul class="po-sources" id="po-sources"></ul>
  </details>
</div>
<dialog class="po-dialog" id="po-dialog" aria-labelledby="po-dialog-title">
  <div class="po-dialog-head">
    <h2 class="po-dialog-title" id="po-dialog-title"></h2>
    <button type="button" class="icon-button" id="po-dialog-close" aria-label="Close asset details">✕</button>
  </div>
  <div class="po-dialog-body" id="po-dialog-body"></div>
  <div class="po-dialog-foot"><span class="muted">Reported data · This device</span><button type="button" class="button small" id="po-dialog-done">Done</button></div>
</dialog>`;

export const POSTURE_LOADING = 'Loading posture…';
const MISMATCH = 'Posture response does not match this device.';
const INVALID = 'Posture data is unavailable. Try refreshing shortly.';
const UNAVAILABLE = 'Posture is unavailable. Try refreshing shortly.';
const UNCONFIRMED = 'Could not confirm the saved setting. Refresh before trying again.';
const NOT_SAVED = 'Could not save the setting. Refresh and try again.';
const SYMBOLS = { app: '▣', component: '⬡', skill: '✦' };

export function postureIdentity(s) {
  if (!isObject(s) || s.enrolled !== true || s.disabled === true || hasRemoval(s)) return '';
  const t = (v) => (typeof v === 'string' ? v : '');
  return JSON.stringify([t(s.connection_mode), t(s.server_url), t(s.sensor_id)]);
}

// shell: { request(action, params), pageHidden(), fit() }
export function createPosturePanel(el, shell) {
  el.innerHTML = MARKUP;
  const q = (id) => byId(`po-${id}`);
  const tabs = [...q('tabs').querySelectorAll('[role="tab"]')];
  const stats = [...el.querySelectorAll('.po-stat')];
  const dialog = q('dialog');
  const st = {
    page: 'overview', pageNumber: 1, identity: '', snapshot: {}, generation: 0, lastRead: null, reply: null, visible: false,
    available: false, inFlight: false, saving: false, timer: null, opener: null, settings: null,
  };
  const shown = () => st.visible && st.identity !== '';
  const allowed = () => shown() && st.available && st.identity !== '' && !shell.pageHidden();

  function message(text) {
    setText(q('message'), text);
    show(q('message'), text !== '');
  }
  function checkMessage(text) {
    setText(q('check-message'), text);
    show(q('check-message'), text !== '');
  }
  function stopTimer() {
    clearTimeout(st.timer);
    st.timer = null;
  }

  async function refresh(force) {
    if (!allowed() || st.inFlight || st.saving) return;
    if (!force && st.lastRead !== null && Date.now() - st.lastRead < 30_000) return;
    st.inFlight = true;
    controls();
    const generation = st.generation;
    let failure = null;
    try {
      const reply = await shell.request('posture.summary');
      if (generation !== st.generation) {
        st.inFlight = false;
        refresh(true);
        return;
      }
      const verdict = postureVerdict(reply, st.snapshot);
      if (verdict === 'identity') failure = MISMATCH;
      else if (verdict === 'unsupported') {
        st.reply = null;
        show(q('content'), false);
        closeDialog();
        message(reply.reason === 'connection_mode'
          ? 'Update Kestrune to view local posture for this connection.'
          : 'Posture inventory is unavailable on this server. Ask your administrator to update it.');
      } else if (verdict === 'invalid') failure = INVALID;
      else {
        if (st.reply && st.reply.scope !== reply.scope) {
          checkMessage('');
          q('credit-details').open = false;
        }
        st.reply = reply;
        st.settings = assessmentSettings(reply);
        message('');
        render();
      }
    } catch {
      if (generation !== st.generation) {
        st.inFlight = false;
        refresh(true);
        return;
      }
      failure = UNAVAILABLE;
    }
    st.inFlight = false;
    if (failure !== null) message(st.reply ? previousPosture(failure) : failure);
    st.lastRead = Date.now();
    controls();
    stopTimer();
    if (allowed()) st.timer = setTimeout(() => { st.timer = null; refresh(false); }, 30_000);
  }

  // Render.
  function render() {
    const r = st.reply;
    show(q('content'), r !== null);
    if (r === null) return;
    const group = groupOf(st.page);
    setText(q('title'), group ? group.label : 'AI posture');
    for (const t of tabs) {
      const on = t.dataset.page === st.page;
      setAttr(t, 'aria-selected', on ? 'true' : 'false');
      setAttr(t, 'tabindex', on ? null : '-1');
    }
    show(q('overview'), group === undefined);
    show(q('inventory'), group !== undefined);
    renderChecks(r);
    if (group === undefined) renderOverview(r);
    else renderGroup(r, group);
    renderCollection(r);
    controls();
  }

  function renderChecks(r) {
    const localSource = r.source === 'local';
    show(q('checks'), localSource);
    if (!localSource) return;
    const s = st.settings;
    setText(q('check-state'), checkState(s));
    setText(q('check-button'), st.saving ? 'Saving…' : s?.enabled ? 'Pause checks' : 'Enable automatic checks');
    setText(q('account-available'), s?.billing ? counted(s.billing.available, 'credit', 'credits') : 'Unavailable');
    setText(q('charged'), s?.usage ? counted(s.usage.credits_charged, 'credit', 'credits') : 'Unavailable');
    const d = creditDetails(s);
    setText(q('credit-account'), d.account);
    setText(q('credit-posture'), d.posture);
  }

  function itemIcon(item, group) {
    const span = element('span', { className: 'agent-icon po-icon' });
    const src = typeof item.product === 'string' ? agentIcon(item.product) : undefined;
    if (src) span.append(element('img', { attrs: { src, alt: '' }, className: item.product === 'codex-cli' || item.product === 'codex' ? 'codex-mark' : undefined }));
    else span.append(element('span', { className: 'po-symbol', text: SYMBOLS[group.symbol], attrs: { 'aria-hidden': 'true' } }));
    return span;
  }

  function row(item, group, subline) {
    const li = element('li');
    const b = element('button', { className: 'po-row', attrs: { type: 'button', 'data-id': item.id, 'data-group': group.key } });
    const textBox = element('span', { className: 'po-row-text' });
    textBox.append(element('span', { className: 'po-row-name', text: item.name }));
    if (subline) textBox.append(element('span', { className: 'po-row-sub muted', text: subline }));
    const tag = element('span', { className: 'badge', text: badge(item, group.key, st.reply) });
    if (item.attention) tag.dataset.tone = 'warning';
    b.append(itemIcon(item, group), textBox, tag);
    b.addEventListener('click', () => openDialog(item, group));
    li.append(b);
    return li;
  }

  function renderOverview(r) {
    const anyTruncated = GROUPS.some((g) => r.groups[g.key].truncated);
    for (const card of stats) {
      const g = r.groups[card.dataset.group];
      setText(card.querySelector('.po-stat-total'), grouped(g.total));
      setText(card.querySelector('.po-stat-attention'), attentionLine({ ...g }));
      card.classList.toggle('has-attention', g.items.some((i) => i.attention));
    }
    const attention = GROUPS.flatMap((g) => r.groups[g.key].items.filter((i) => i.attention).map((item) => ({ item, group: g })));
    setText(q('attention-count'), `${grouped(attention.length)}${anyTruncated ? ' loaded' : ''}`);
    q('attention').replaceChildren(...attention.slice(0, 3).map(({ item, group }) => row(item, group, attentionSubline(item, r))));
    const note = attention.length === 0 ? 'No attention items in loaded records.' : attention.length > 3 ? 'Open a category for more.' : '';
    setText(q('attention-note'), note);
    show(q('attention-note'), note !== '');
  }

  function renderGroup(r, group) {
    const g = { ...r.groups[group.key], key: group.key };
    q('search').placeholder = `Search ${group.noun}`;
    const items = filterItems(g.items, q('search').value, q('filter').checked);
    const pages = pageCount(items.length);
    st.pageNumber = Math.min(st.pageNumber, pages);
    setText(q('col-name'), group.column);
    setText(q('col-state'), r.source === 'local' || group.key === 'components' ? 'Assessment' : 'Organization review');
    const slice = items.slice((st.pageNumber - 1) * 6, st.pageNumber * 6);
    q('rows').replaceChildren(...slice.map((item) => row(item, group, groupSubline(item, group.key))));
    const empty = items.length === 0
      ? (g.items.length > 0 ? 'No matching assets. Clear the search or attention filter.' : 'No assets have been reported in this category.') : '';
    setText(q('empty'), empty);
    show(q('empty'), empty !== '');
    setText(q('count'), resultText(items.length, st.pageNumber, g));
    setText(q('page'), `${st.pageNumber} / ${pages}`);
    st.pages = pages;
  }

  function renderCollection(r) {
    const c = collection(r, st.page);
    setText(q('collection-title'), c.title);
    setText(q('collection-note'), c.note);
    q('sources').replaceChildren(...(c.sources.length ? c.sources : ['No collection source details were reported.']).map((t) => element('li', { text: t })));
  }

  function controls() {
    const off = !st.available;
    setDisabled(q('refresh'), off || st.inFlight || st.saving);
    setDisabled(q('check-button'), off || st.inFlight || st.saving || st.settings === null);
    for (const t of tabs) setDisabled(t, off);
    for (const c of stats) setDisabled(c, off);
    setDisabled(q('search'), off);
    setDisabled(q('filter'), off);
    for (const b of el.querySelectorAll('.po-row')) setDisabled(b, off);
    setDisabled(q('prev'), off || st.pageNumber <= 1);
    setDisabled(q('next'), off || st.pageNumber >= (st.pages ?? 1));
  }

  // Navigation.
  function selectPage(page, focus = false) {
    st.page = page;
    st.pageNumber = 1;
    q('search').value = '';
    q('filter').checked = false;
    render();
    if (focus) tabs.find((t) => t.dataset.page === page)?.focus();
  }
  for (const t of tabs) t.addEventListener('click', () => selectPage(t.dataset.page));
  q('tabs').addEventListener('keydown', (e) => {
    const i = tabs.findIndex((t) => t.dataset.page === st.page);
    const next = { ArrowRight: (i + 1) % tabs.length, ArrowLeft: (i - 1 + tabs.length) % tabs.length, Home: 0, End: tabs.length - 1 }[e.key];
    if (next === undefined) return;
    e.preventDefault();
    selectPage(tabs[next].dataset.page, true);
  });
  for (const c of stats) c.addEventListener('click', () => selectPage(c.dataset.group));
  q('search').addEventListener('input', () => { st.pageNumber = 1; render(); });
  q('filter').addEventListener('change', () => { st.pageNumber = 1; render(); });
  q('prev').addEventListener('click', () => { st.pageNumber = Math.max(1, st.pageNumber - 1); render(); });
  q('next').addEventListener('click', () => { st.pageNumber += 1; render(); });
  q('refresh').addEventListener('click', () => refresh(true));

  // Detail dialog.
  function openDialog(item, group) {
    const r = st.reply;
    const localSource = r.source === 'local';
    st.opener = { id: item.id, group: group.key };
    setText(q('dialog-title'), item.name);
    const body = [];
    const line = element('div', { className: 'po-dialog-line' });
    const tag = element('span', { className: 'badge', text: badge(item, group.key, r) });
    if (item.attention) tag.dataset.tone = 'warning';
    line.append(tag, element('span', { className: 'muted', text: `Assessment: ${assessmentText(item.assessment_status)}`
      + (group.key === 'components' && !localSource ? ` · Organization review: ${approvalText(item.approval_status)}` : '') }));
    body.push(line, element('h3', { className: 'check-heading', text: 'Reported findings' }));
    if (item.findings.length) {
      const ul = element('ul', { className: 'po-findings' });
      for (const f of item.findings) {
        const li = element('li');
        li.append(element('strong', { text: f.title }), element('p', { text: f.detail }));
        ul.append(li);
      }
      body.push(ul);
    } else {
      body.push(element('p', { className: 'muted', text: item.assessment_status === 'complete'
        ? 'No findings were included in the completed assessment.' : 'No completed finding details are available.' }));
    }
    if (item.findings_truncated) {
      body.push(element('p', { className: 'muted', text: localSource ? 'Additional findings are not shown in this view.' : 'Additional findings are available in the dashboard.' }));
    }
    if (item.attention) {
      body.push(element('h3', { className: 'check-heading', text: 'Suggested next step' }), element('p', { text: localSource
        ? 'Review the reported findings and source details before using this asset.'
        : 'Review the reported findings and source with your administrator in the dashboard. This view does not change approval or agent configuration.' }));
    }
    const facts = element('dl', { className: 'po-facts' });
    for (const [label, value] of itemFacts(item)) {
      const div = element('div');
      div.append(element('dt', { text: label }), element('dd', { text: value }));
      facts.append(div);
    }
    body.push(facts);
    q('dialog-body').replaceChildren(...body);
    showModal(dialog, q('dialog-close'));
    shell.fit?.();
  }
  function closeDialog() {
    if (!dialog.open) return;
    dialog.close();
  }
  dialog.addEventListener('close', () => {
    const o = st.opener;
    st.opener = null;
    shell.fit?.();
    if (!o || !shown()) return;
    const active = document.activeElement;
    if (active && active !== document.body && !dialog.contains(active)) return;
    el.querySelector(`.po-row[data-group="${o.group}"][data-id="${CSS.escape(o.id)}"]`)?.focus();
  });
  q('dialog-close').addEventListener('click', () => closeDialog());
  q('dialog-done').addEventListener('click', () => closeDialog());

  // Automatic check switch.
  q('check-button').addEventListener('click', async () => {
    const r = st.reply;
    const s = st.settings;
    if (!r || s === null || r.source !== 'local' || !allowed() || st.inFlight || st.saving) return;
    const automatic = !s.enabled;
    const { scope } = r;
    const generation = st.generation;
    st.saving = true;
    checkMessage('');
    render();
    let failure = null;
    let reply;
    try {
      reply = await shell.request('posture.configure', { automatic, scope });
      if (!isObject(reply) || reply.scope !== scope || reply.enabled !== automatic) failure = UNCONFIRMED;
    } catch {
      failure = NOT_SAVED;
    }
    st.saving = false;
    if (generation !== st.generation || st.reply?.scope !== scope) {
      render();
      return;
    }
    if (failure === null) {
      st.settings = { ...s, enabled: automatic, state: automatic ? 'waiting' : 'disabled' };
      checkMessage(automatic ? 'Automatic checks enabled.' : 'Paused. Admitted checks may finish.');
    } else checkMessage(failure);
    render();
    refresh(true);
  });

  return {
    setStatus(s) {
      st.snapshot = isObject(s) ? s : {};
      const identity = postureIdentity(s);
      if (identity !== st.identity) {
        st.identity = identity;
        st.generation += 1;
        st.lastRead = null;
        st.reply = null;
        st.settings = null;
        closeDialog();
        show(q('content'), false);
        checkMessage('');
        q('credit-details').open = false;
        q('collection').open = false;
        st.page = 'overview';
        st.pageNumber = 1;
        setText(q('title'), 'AI posture');
        message(POSTURE_LOADING);
        stopTimer();
      }
      show(el, shown());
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
      if (!st.visible) {
        stopTimer();
        closeDialog();
      }
      if (st.visible && !was) refresh(false);
    },
    refresh(force) {
      return refresh(force === true);
    },
  };
}
