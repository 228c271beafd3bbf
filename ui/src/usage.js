// The usage panel ("Your usage"): estimated cost and tokens of the agents' model calls
// over 24 hours or 30 days, with its refresh cycle, cache per period and bar chart.
import { agentIcon } from '../static/agent-icons/index.js';
import { drawBars } from './bar-chart.js';
import { byId, element, setAttr, setText, show, setDisabled, isDisabled } from './dom.js';
import { amount, count, hourLabel, isObject, text, usageDateLabel, usd } from './figures.js';
import { errorText } from './host.js';
import { longList } from './long-list.js';
import { placeBox } from './place.js';
import { scrollsWith } from './keyboard-scroll.js';
import { hasRemoval, statusCached } from './snapshot.js';
import {
  PERIOD_LABELS, USAGE_INVALID, USAGE_LOADING, USAGE_UNAVAILABLE, applicationColor, applicationTitle, averages, costRowTitle, costRows,
  coverageNote, effortName, entryCost, hookEstimate, hookItems, legendOf, modelName, modelsOf, renderKey, sameEntries, tokenLine,
  previousUsage, unpricedNote, usageMessage, validUsage,
} from './usage-model.js';

const MARKUP = `
<div class="panel-head">
  <h1 class="panel-title">Your usage</h1>
  <div class="detected-tools" id="usage-tools">
    <span class="tool-mark tip-host" role="img" tabindex="0" data-tool="codex" aria-label="Codex: Detected on this device"><img src="/agent-icons/codex.png" alt="" class="codex-mark"><span class="tip" role="tooltip">Codex<br>Detected on this device</span></span>
    <span class="tool-mark tip-host" role="img" tabindex="0" data-tool="claude" aria-label="Claude Code: Detected on this device"><img src="/agent-icons/claude-code.png" alt=""><span class="tip" role="tooltip">Claude Code<br>Detected on this device</span></span>
    <span class="tool-mark tip-host" role="img" tabindex="0" data-tool="hermes" aria-label="Hermes Agent: Detected on this device"><img src="/agent-icons/hermes.png" alt=""><span class="tip" role="tooltip">Hermes Agent<br>Detected on this device</span></span>
    <span class="tool-mark tip-host" role="img" tabindex="0" data-tool="workbuddy" aria-label="WorkBuddy: Detected on this device"><img src="/agent-icons/workbuddy.svg" alt=""><span class="tip" role="tooltip">WorkBuddy<br>Detected on this device</span></span>
  </div>
  <div class="segmented" role="group" aria-label="Usage period">
    <button type="button" data-days="1" aria-pressed="false">24 hours</button>
    <button type="button" data-days="30" aria-pressed="true">30 days</button>
  </div>
</div>
<p class="panel-message" id="usage-message" role="status">Loading usage…</p>
<div class="panel-content" id="usage-content" hidden>
  <section class="card trend">
    <div class="trend-figures">
      <div class="figure">
        <span class="figure-label">Total tokens</span>
        <span class="figure-value tip-host" tabindex="0" id="usage-tokens-host"><span id="usage-tokens"></span><span class="tip" role="tooltip" id="usage-tokens-tip"></span></span>
      </div>
      <div class="figure">
        <span class="figure-label">Estimated cost (API equivalent)
          <button type="button" class="info-button tip-host" aria-label="Cost estimate information">i<span class="tip" role="tooltip">Historical cost may be incomplete.</span></button></span>
        <span class="figure-value tip-host" id="usage-cost-host"><span id="usage-cost"></span><span class="tip" role="tooltip" id="usage-cost-tip" hidden></span></span>
      </div>
    </div>
    <div class="chart-head"><h2 class="card-title" id="usage-chart-title"></h2><span class="muted" id="usage-range"></span></div>
    <ul class="legend" id="usage-legend"></ul>
    <div class="chart"><svg id="usage-chart" class="bar-chart"></svg></div>
    <div class="axis" id="usage-axis"></div>
    <dl class="metrics">
      <div><dt id="usage-average-label"></dt><dd id="usage-average"></dd></div>
      <div><dt id="usage-peak-label"></dt><dd id="usage-peak"></dd></div>
      <div><dt id="usage-current-label"></dt><dd id="usage-current"></dd></div>
    </dl>
    <p class="coverage" id="usage-coverage" hidden></p>
  </section>
  <div class="card-pair">
    <section class="card">
      <div class="card-head"><h2 class="card-title">Models</h2><span class="muted">Est. cost</span></div>
      <ul class="cost-rows" id="usage-models"></ul>
    </section>
    <section class="card">
      <div class="card-head"><h2 class="card-title">Reasoning effort</h2><span class="muted">Est. cost</span></div>
      <ul class="cost-rows" id="usage-efforts"></ul>
    </section>
  </div>
  <section class="card" id="usage-hooks" hidden>
    <div class="card-head"><h2 class="card-title">Hook estimates</h2><span class="muted">Partial captured text</span></div>
    <p class="card-note">Approximate tokens and list-price cost for observed text. Excludes hidden and repeated context. Separate from usage above; not billed spend.</p>
    <ul class="hook-rows" id="usage-hook-rows"></ul>
  </section>
</div>
<div class="chart-tooltip" id="usage-tooltip" role="tooltip" tabindex="-1" hidden></div>`;

const TOOLS = [
  { key: 'codex', test: (s) => s.telemetry?.codex_available === true },
  { key: 'claude', test: (s) => s.telemetry?.claude_available === true },
  { key: 'hermes', test: (s) => s.hooks?.hermes?.available === true },
  { key: 'workbuddy', test: (s) => s.telemetry?.workbuddy_available === true },
];
const ANIMATION_MS = 250;

export function usageIdentity(s) {
  if (!isObject(s) || s.enrolled !== true || s.disabled === true || hasRemoval(s)) return '';
  return JSON.stringify([typeof s.server_url === 'string' ? s.server_url : '', typeof s.sensor_id === 'string' ? s.sensor_id : '']);
}

// shell: { request(action, params), pageHidden() }
export function createUsagePanel(el, shell) {
  el.innerHTML = MARKUP;
  const q = (id) => byId(`usage-${id}`);
  const periodButtons = [...el.querySelectorAll('.segmented button')];
  const tooltip = q('tooltip');
  const st = {
    period: 30,
    visible: false,
    identity: '',
    generation: 0,
    cache: {},
    inFlight: null,
    timer: null,
    availability: 'disabled',
    focused: document.hasFocus(),
    renderKey: null,
    // The entries the model and effort rows show.
    shownRows: { models: null, efforts: null },
    shown: null, // { days, timezone, last, value } of the current value on screen
    anim: null,
    bars: [],
    tipBar: null,
    statusCached: false,
  };
  const interval = () => (st.focused ? 1000 : 10_000);
  const other = (p) => (p === 1 ? 30 : 1);
  const hasData = (p) => Boolean(st.cache[p]?.reply);
  const active = () => st.identity !== '' && st.visible && !shell.pageHidden();

  // Current value animation.
  function setCurrent(value) {
    setText(q('current'), usd(value));
  }
  function snap() {
    if (st.anim === null) return;
    cancelAnimationFrame(st.anim.frame);
    setCurrent(st.anim.to);
    st.anim = null;
  }
  function stopAnimation() {
    if (st.anim !== null) cancelAnimationFrame(st.anim.frame);
    st.anim = null;
  }
  function showCurrent(reply, value) {
    const last = reply.series.at(-1);
    const lastDate = isObject(last) ? last.date : null;
    const prev = st.shown;
    st.shown = { days: reply.days, timezone: reply.timezone, last: lastDate, value };
    const reduced = window.matchMedia('(prefers-reduced-motion: reduce)').matches;
    const animate = prev !== null && prev.days === reply.days && prev.timezone === reply.timezone && prev.last === lastDate
      && prev.value !== null && value !== null && value > prev.value && !reduced && st.focused && !shell.pageHidden()
      && !el.hidden && !q('content').hidden && st.availability === 'enabled';
    stopAnimation();
    if (!animate) {
      setCurrent(value);
      return;
    }
    const start = performance.now();
    const from = prev.value;
    const step = (t) => {
      const k = Math.min(1, (t - start) / ANIMATION_MS);
      setCurrent(from + (value - from) * k);
      if (k < 1 && st.anim !== null) st.anim.frame = requestAnimationFrame(step);
      else st.anim = null;
    };
    st.anim = { to: value, frame: requestAnimationFrame(step) };
  }

  // Timers.
  function stopTimer() {
    clearTimeout(st.timer);
    st.timer = null;
  }
  function plan() {
    if (!active() || st.availability !== 'enabled') {
      stopTimer();
      snap();
      return;
    }
    if (st.timer === null && st.inFlight === null) {
      st.timer = setTimeout(() => {
        st.timer = null;
        refresh(false);
      }, interval());
    }
  }

  function updateButtons() {
    for (const b of periodButtons) {
      const days = Number(b.dataset.days);
      setDisabled(b, !(st.availability === 'enabled' || (st.availability === 'cached' && hasData(days))));
      setAttr(b, 'aria-pressed', days === st.period ? 'true' : 'false');
    }
  }

  function message(textValue) {
    setText(q('message'), textValue);
    show(q('message'), textValue !== '');
  }

  function loading() {
    show(q('content'), false);
    message(USAGE_LOADING);
  }

  async function refresh(force = false, period = st.period) {
    if (!active() || st.availability !== 'enabled') return;
    const entry = st.cache[period];
    if (!force && entry && Date.now() - entry.readAt < interval()) {
      plan();
      return;
    }
    if (st.inFlight !== null) {
      const generation = st.generation;
      await st.inFlight.catch(() => {});
      if (generation === st.generation) refresh(false, period);
      return;
    }
    stopTimer();
    st.cache[period] ??= { readAt: 0, reply: null };
    const generation = st.generation;
    const pending = shell.request('usage.summary', { days: period });
    st.inFlight = pending;
    let reply = null;
    let failure = null;
    try {
      reply = await pending;
      if (!validUsage(reply, period)) failure = new Error(USAGE_INVALID);
    } catch (e) {
      failure = e ?? null;
    } finally {
      if (st.inFlight === pending) st.inFlight = null;
    }
    if (generation !== st.generation) return;
    const cacheEntry = st.cache[period];
    if (failure === null) {
      cacheEntry.readAt = Date.now();
      cacheEntry.reply = reply;
      const o = other(period);
      const also = isObject(reply.periods) ? reply.periods[o] : undefined;
      if (validUsage(also, o) && also.until === reply.until) {
        st.cache[o] = { readAt: Date.now(), reply: also };
        if (o === st.period) render(also);
      }
      if (period === st.period) render(reply);
    } else {
      cacheEntry.readAt = Date.now();
      if (period === st.period) {
        stopAnimation();
        st.renderKey = null;
        const cached = hasData(period);
        show(q('content'), cached);
        const why = failure instanceof Error ? failure.message : typeof failure === 'string' ? failure : USAGE_UNAVAILABLE;
        message(cached ? previousUsage(why) : why);
      }
    }
    updateButtons();
    plan();
    if (generation === st.generation && period === st.period && hasData(period)) refresh(false, other(period));
  }

  function selectPeriod(days) {
    if (days === st.period) return;
    stopAnimation();
    st.renderKey = null;
    st.period = days;
    hideTooltip();
    updateButtons();
    const cached = st.cache[days]?.reply;
    if (cached) render(cached);
    else loading();
    refresh(!cached);
  }
  for (const b of periodButtons) b.addEventListener('click', () => { if (!isDisabled(b)) selectPeriod(Number(b.dataset.days)); });

  // Render.
  function render(reply) {
    const key = renderKey(reply);
    // Compared once a render: with thousands of entries each comparison is a step of its own.
    const sameModels = sameEntries(reply.by_model, st.shownRows.models);
    const sameEfforts = sameEntries(reply.by_reasoning_effort, st.shownRows.efforts);
    if (key === st.renderKey && sameModels && sameEfforts) return;
    const focusedDate = document.activeElement?.closest?.('#usage-chart .bar')?.dataset.key ?? null;
    const tipFocused = tooltip.contains(document.activeElement) ? { key: st.tipBar?.dataset.key, scroll: tooltip.scrollTop } : null;
    st.renderKey = key;
    show(q('content'), true);
    const m = usageMessage(reply);
    message(m.hidden ? '' : m.message);

    renderHooks(reply);
    const summary = isObject(reply.summary) ? reply.summary : {};
    const tokens = tokenLine(summary);
    const tokenEl = q('tokens');
    tokenEl.replaceChildren(...tokens.parts.map((part, i) => element('span', { className: i === 0 ? 'token-main' : 'token-part', text: part })));
    setText(q('tokens-tip'), tokens.tooltip);
    setText(q('cost'), usd(summary.cost_usd));
    const unpriced = count(summary.priced_calls) < count(summary.calls);
    setText(q('cost-tip'), unpriced ? 'Excludes calls without a known cost.' : '');
    show(q('cost-tip'), unpriced);
    setAttr(q('cost-host'), 'tabindex', unpriced ? '0' : null);

    const note = coverageNote(reply);
    setText(q('coverage'), note);
    show(q('coverage'), note !== '');

    const labels = PERIOD_LABELS[reply.days];
    setText(q('range'), labels.range);
    setText(q('chart-title'), labels.title);
    setText(q('average-label'), labels.average);
    setText(q('current-label'), labels.current);

    const legend = legendOf(reply.breakdown);
    const { average, peak, scale } = averages(reply);
    q('legend').replaceChildren(
      ...legend.map((g) => {
        const li = element('li');
        li.append(element('span', { className: `swatch tone-${applicationColor(g.key)}` }), element('span', { text: g.name }));
        return li;
      }),
      ...(average !== null && scale > 0 ? [(() => {
        const li = element('li', { className: 'legend-average' });
        li.append(element('span', { className: 'swatch average' }), element('span', { text: 'Average' }));
        return li;
      })()] : []),
    );

    const zone = reply.timezone;
    const series = reply.series.map((e) => (isObject(e) ? e : {}));
    const bars = series.map((e, i) => {
      const cost = entryCost(e);
      const label = usageDateLabel(e.date, zone);
      const note = unpricedNote(e);
      return {
        key: `${i}:${text(e.date)}`,
        label: `${label}: ${usd(cost)} estimated cost.${note ? ` ${note}` : ''}`,
        parts: barParts(e, cost ?? 0, legend),
        entry: e,
        dateLabel: label,
      };
    });
    st.bars = bars;
    const groups = drawBars(q('chart'), { bars, scale, line: average, name: labels.name });
    groups.forEach((g, i) => { g.__bar = bars[i]; });

    // Axis.
    const axis = reply.days === 1
      ? series.map((e, i) => (i % 6 === 0 ? { i, label: hourLabel(e.date, zone) } : null)).filter(Boolean)
      : [{ i: 0, label: bars[0].dateLabel }, { i: series.length - 1, label: bars.at(-1).dateLabel }];
    q('axis').replaceChildren(...axis.map(({ i, label }) => {
      const span = element('span', { text: label });
      span.style.left = `${((i + 0.5) / series.length) * 100}%`;
      if (i === series.length - 1) span.classList.add('axis-end');
      if (i === 0) span.classList.add('axis-start');
      return span;
    }));

    // Metrics.
    setText(q('average'), usd(average));
    setText(q('peak'), usd(peak));
    const peakEntry = peak !== null && peak > 0 ? series.find((e) => amount(e.cost_usd) === peak) : undefined;
    setText(q('peak-label'), peakEntry ? `Peak · ${reply.days === 1 ? hourLabel(peakEntry.date, zone) : usageDateLabel(peakEntry.date, zone)}` : labels.peak);
    showCurrent(reply, entryCost(series.at(-1)));

    // The rows are made again only when their entries changed (10,000 models took most of
    // a refresh every second, for the same rows).
    if (!sameModels) {
      modelRows.render(costRows(reply.by_model, modelName));
      st.shownRows.models = reply.by_model;
    }
    if (!sameEfforts) {
      effortRows.render(costRows(reply.by_reasoning_effort, effortName));
      st.shownRows.efforts = reply.by_reasoning_effort;
    }

    if (st.tipBar !== null) {
      const again = groups.find((g) => g.dataset.key === st.tipBar.dataset.key);
      if (again) openTooltip(again);
      else hideTooltip();
    }
    if (focusedDate !== null) groups.find((g) => g.dataset.key === focusedDate)?.focus();
    if (tipFocused !== null && !tooltip.hidden) {
      tooltip.focus();
      tooltip.scrollTop = tipFocused.scroll;
    }
  }

  function barParts(entry, cost, legend) {
    if (!Array.isArray(entry.breakdown) || entry.breakdown.length === 0) return [{ value: cost, tone: 'total' }];
    const apps = legendOf(entry.breakdown);
    const known = apps.reduce((sum, a) => sum + (a.cost ?? 0), 0);
    const total = amount(entry.cost_usd) ?? 0;
    if (known <= 0 || total <= 0) return [{ value: cost, tone: 'total' }];
    const order = [...legend.map((g) => g.key), ...apps.map((a) => a.key).filter((k) => !legend.some((g) => g.key === k))];
    return order.map((k) => apps.find((a) => a.key === k)).filter(Boolean)
      .map((a) => ({ value: cost * ((a.cost ?? 0) / known), tone: applicationColor(a.key) }));
  }

  // The rows of "Models" and "Reasoning effort", each bar's width its cost over the
  // largest; their texts are made only for the rows drawn. The largest cost is the list's
  // (a property the bars read), so a new largest cost redraws no row.
  const costList = (list) => {
    const rows = longList(list, {
      // The figures (numbers or null) first and the name last: no two rows run together.
      key: (r) => `${r.cost}|${r.calls}|${r.priced_calls}|${r.tokens}|${r.name}`,
      id: (r) => r.name,
      build: (r) => {
        const li = element('li', { className: 'cost-row' });
        li.title = costRowTitle(r);
        const head = element('div', { className: 'cost-row-head' });
        head.append(element('span', { className: 'cost-row-name', text: r.name }), element('span', { className: 'cost-row-value', text: usd(r.cost) }));
        const track = element('div', { className: 'cost-track' });
        const fill = element('div', { className: 'cost-fill' });
        fill.style.setProperty('--cost', String(Math.max(0, r.cost ?? 0)));
        fill.style.width = 'calc(var(--cost) / var(--largest-cost) * 100%)';
        track.append(fill);
        li.append(head, track);
        return li;
      },
    });
    return {
      render(items) {
        let max = 0;
        for (const r of items) if ((r.cost ?? 0) > max) max = r.cost;
        // With no cost above 0 every bar is empty.
        list.style.setProperty('--largest-cost', String(max > 0 ? max : 1));
        return rows.render(items);
      },
    };
  };
  const modelRows = costList(q('models'));
  const effortRows = costList(q('efforts'));

  function renderHooks(reply) {
    const items = hookItems(reply);
    show(q('hooks'), items.length > 0);
    q('hook-rows').replaceChildren(...items.map((item) => {
      const h = hookEstimate(item);
      const li = element('li', { className: 'hook-row' });
      const left = element('div');
      left.append(element('div', { className: 'hook-app', text: h.application }), element('div', { className: 'muted', text: h.model }));
      const right = element('div', { className: 'hook-figures' });
      right.append(element('div', { text: h.tokens }), element('div', { className: 'muted', text: h.cost }));
      li.append(left, right);
      return li;
    }));
  }

  // The bar tooltip.
  function tooltipContent(bar) {
    const e = bar.entry;
    const out = [element('div', { className: 'tip-date', text: bar.dateLabel })];
    const costLine = element('div', { className: 'tip-cost' });
    costLine.append(element('span', { text: 'Estimated cost' }), element('strong', { text: usd(entryCost(e)) }));
    out.push(costLine);
    const apps = legendOf(e.breakdown);
    for (const a of apps) {
      const app = element('div', { className: 'tip-app' });
      const rowsOfApp = (Array.isArray(e.breakdown) ? e.breakdown : []).filter((r) => isObject(r) && text(r.application) === a.key);
      app.title = applicationTitle(a);
      const head = element('div', { className: 'tip-app-head' });
      head.append(element('span', { className: `swatch tone-${applicationColor(a.key)}` }), element('span', { text: a.name }),
        element('span', { className: 'tip-amount', text: usd(a.cost) }));
      app.append(head);
      for (const m of modelsOf(rowsOfApp)) {
        const mr = element('div', { className: 'tip-model' });
        mr.append(element('span', { text: m.name }), element('span', { className: 'tip-amount', text: usd(m.cost) }));
        app.append(mr);
      }
      out.push(app);
    }
    const note = unpricedNote(e);
    if (note) out.push(element('div', { className: 'tip-note', text: note }));
    return out;
  }

  function placeTooltip() {
    if (st.tipBar === null || tooltip.hidden) return;
    placeBox(tooltip, st.tipBar.getBoundingClientRect(), { side: 'beside' });
  }

  function openTooltip(g) {
    if (!g.__bar) return;
    st.tipBar = g;
    tooltip.replaceChildren(...tooltipContent(g.__bar));
    show(tooltip, true);
    placeTooltip();
  }
  function hideTooltip() {
    st.tipBar = null;
    show(tooltip, false);
  }
  const chart = q('chart');
  const barOf = (target) => (target instanceof Element ? target.closest('#usage-chart .bar') : null);
  chart.addEventListener('pointerover', (e) => { const g = barOf(e.target); if (g && g !== st.tipBar) openTooltip(g); });
  chart.addEventListener('focusin', (e) => { const g = barOf(e.target); if (g) openTooltip(g); });
  document.addEventListener('pointermove', (e) => {
    if (st.tipBar === null) return;
    if (barOf(e.target) || tooltip.contains(e.target)) return;
    hideTooltip();
  });
  el.addEventListener('focusout', (e) => {
    if (st.tipBar === null) return;
    const next = e.relatedTarget;
    if (next instanceof Element && (barOf(next) || tooltip.contains(next))) return;
    hideTooltip();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || el.hidden) return;
    hideTooltip();
    el.classList.add('tips-silenced');
  });
  el.addEventListener('pointerover', (e) => { if (e.target instanceof Element && e.target.closest('.tip-host')) el.classList.remove('tips-silenced'); });
  el.addEventListener('focusin', (e) => { if (e.target instanceof Element && e.target.closest('.tip-host')) el.classList.remove('tips-silenced'); });
  window.addEventListener('resize', placeTooltip);
  document.addEventListener('scroll', placeTooltip, true);
  // A tooltip taller than the window scrolls by the keys pressed on its bar.
  scrollsWith(tooltip, (focus) => focus === st.tipBar);

  // Window focus and visibility.
  window.addEventListener('focus', () => {
    st.focused = true;
    stopTimer();
    refresh(false);
    plan();
  });
  window.addEventListener('blur', () => {
    st.focused = false;
    stopTimer();
    snap();
    plan();
  });
  document.addEventListener('visibilitychange', plan);
  window.addEventListener('kestrune-window-visibility', plan);

  function renderTools(s) {
    const cached = statusCached(s);
    let any = false;
    for (const tool of TOOLS) {
      const mark = el.querySelector(`[data-tool="${tool.key}"]`);
      const on = !cached && isObject(s) && tool.test(s);
      show(mark, on);
      any ||= on;
    }
    show(q('tools'), any);
  }

  const panel = {
    setStatus(s) {
      renderTools(s);
      st.statusCached = statusCached(s);
      const identity = usageIdentity(s);
      if (identity !== st.identity) {
        hideTooltip();
        stopAnimation();
        st.renderKey = null;
        st.shown = null;
        st.generation += 1;
        st.cache = {};
        st.inFlight = null;
        st.identity = identity;
        stopTimer();
        loading();
      }
      show(el, st.identity !== '' && st.visible);
      updateButtons();
      plan();
    },
    setAvailability(value) {
      st.availability = value;
      updateButtons();
      plan();
    },
    setVisible(value) {
      const was = st.visible;
      st.visible = value;
      show(el, st.identity !== '' && st.visible);
      if (!value) hideTooltip();
      plan();
      if (value && !was) refresh(false);
    },
    refresh(force) {
      return refresh(force === true);
    },
  };
  return panel;
}
