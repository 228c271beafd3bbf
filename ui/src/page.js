// The page shell: layout, request wrapper and busy flag, the status cycle with its
// timers, the health render, popover, tabs, notice, page events and window fitting.
import {
  Channel, OUTSIDE_SHELL, PAGE_EVENTS, errorText, fitWindow, inShell, menuBarHealth, menuBarSettings,
  notificationPermissionGranted, notify, sensorRequest,
} from './host.js';
import { isObject } from './agents.js';
import {
  BUSY_TEXT, firstConnectionPending, hasRemoval, isPersonal, isSilent, popoverMode, serviceRunning, statusCached,
} from './snapshot.js';
import { connectedLabel, healthView, nextNetworkProblem, trayStatus } from './health.js';
import {
  collectionGuidance, counterNote, counters, countersShown, dashboardAddress, errorBoxText, facts, rejectedReports,
} from './details.js';
import { cloudCard } from './cloud.js';
import { buildTooltip } from './format.js';
import { buildLayout } from './layout.js';
import { placeholderPanel } from './panels.js';
import { createUpdatePoller, updateNotice } from './updates.js';
import { byId, element, holdLink, iso, setAttr, setIcon, setText, show, TONE_ICONS, setDisabled } from './dom.js';
import { keyboardScrolling } from './keyboard-scroll.js';
import { isTab, keepPageFocus, tabStops } from './dialogs.js';
import { longList } from './long-list.js';
import { placeBox, placeTips } from './place.js';

export const START_GRACE_MS = 120_000;
const TRAY_CHECKING = 'Checking sensor…';

export function createPage(app, build) {
  buildLayout(app);
  placeTips();
  const ui = {};
  for (const id of [
    'main', 'header', 'page-tabs', 'status-button', 'status-dot', 'status-label', 'update-notice', 'update-guidance',
    'cloud-card', 'cloud-summary', 'cloud-text', 'notice', 'health-card', 'health-head', 'health-dot', 'health-title',
    'health-description', 'health-close', 'rejected-reports', 'rejected-summary', 'rejected-last', 'rejected-clients',
    'dashboard-error', 'collection-guidance', 'error-box', 'sensor-details', 'counters', 'counter-note', 'dashboard-row',
    'dashboard-link', 'retry-row', 'retry-button', 'removal-details', 'credits-panel', 'google-signin', 'setup-choices',
    'connect-card', 'settings-button', 'uninstall-button', 'check-updates-button', 'about-button', 'build-line',
    'fact-sensor', 'fact-server', 'fact-agents', 'facts',
  ]) ui[id] = byId(id);
  ui.main.setAttribute('data-desktop-edition', build.edition);
  setText(ui['build-line'], `Ver. ${build.version}`);
  // The tooltip's date loads the locale's date patterns, slow the first time in a page:
  // it is written when the line is first pointed at.
  ui['build-line'].addEventListener('pointerenter', () => {
    ui['build-line'].title = buildTooltip(build.builtAt, build.commit);
  }, { once: true });
  setIcon(ui['health-close'], 'close');

  // Page-wide state.
  const st = {
    snapshot: null,
    busy: false,
    setupRunning: false,
    statusInFlight: false,
    statusFailed: false,
    busyFailure: false,
    setupError: '', // our text with its outside parts marked (iso in dom.js)
    setupAttempts: 0,
    settingsOpen: false,
    organisationForm: false,
    popoverOpen: false,
    pageVisible: true,
    restartMarker: null,
    startGrace: null,
    networkProblem: null,
    view: null,
    popover: false,
    removalSupported: false,
    nativeUninstaller: false,
    trayEnabled: false,
    traySupported: false,
    tray: { label: TRAY_CHECKING, attention: false },
    lastFitHeight: 0,
    sizeObserverStarted: false,
    hadRemoval: false,
    wizardOpen: false,
    dashboardGeneration: 0,
    cloudLast: null,
    cloudChanges: 0,
    started: false,
  };
  let statusTimer = null;
  let noticeTimer = null;

  const pageHidden = () => !st.pageVisible || document.hidden;
  const ctx = () => ({
    now: Date.now(), setupError: st.setupError, settingsOpen: st.settingsOpen,
    restartMarker: st.restartMarker, startGrace: st.startGrace, networkProblem: st.networkProblem,
  });
  const silent = () => st.snapshot !== null && isSilent(st.snapshot, ctx());

  // Panels (their screens plug in here) and the update poller. The panels, the update and
  // About dialogs and the screens are built once the first frame is on screen (see
  // startAfterFirstFrame); until then the panel slots only keep their visibility.
  const panels = {
    usage: placeholderPanel(byId('panel-usage')),
    guardrails: placeholderPanel(byId('panel-guardrails')),
    posture: placeholderPanel(byId('panel-posture')),
    credits: placeholderPanel(ui['credits-panel']),
    google: placeholderPanel(null),
    alerts: placeholderPanel(null),
  };
  ui['health-head'].after(ui['credits-panel']);
  const hooks = {
    autoSetup: () => {},
    alertsPreferredHeight: () => panels.alerts.preferredHeight?.() ?? 0,
    resetUpdateDialog: () => {},
    untickDeleteData: () => {},
    // The connection, Settings and removal screens plug in here (see screens.js).
    afterRender: () => {},
    availability: () => {},
    resetPreview: () => request('enrollment.preview.invalidate').catch(() => {}),
    traySettings: () => {},
    simulation: () => {},
  };
  const updates = createUpdatePoller({ pageHidden, onState: () => { renderUpdateNotice(); startSizeObserver(); } });
  let updateDialog = null;

  // The footer's buttons are on screen before their handlers are there: the last one
  // pressed meanwhile is pressed again once they are and the page has started (a button
  // the start disables stays unpressed).
  const footerButtons = [ui['settings-button'], ui['check-updates-button'], ui['about-button']];
  let pressedEarly = null;
  const pressEarly = (e) => { pressedEarly = e.currentTarget; };
  for (const b of footerButtons) b.addEventListener('click', pressEarly);

  // Builds what the first frame does not show from `parts` (deferred.js) and plugs the
  // screens in.
  function completePage(parts) {
    const shell = { request: (a, p) => request(a, p), pageHidden };
    const built = {
      usage: parts.createUsagePanel(byId('panel-usage'), shell),
      guardrails: parts.createGuardrailsPanel(byId('panel-guardrails'), { ...shell, guardedRequest: (a, p) => guardedRequest(a, p) }),
      posture: parts.createPosturePanel(byId('panel-posture'), { ...shell, fit: () => fit() }),
      credits: parts.createCreditsPanel(ui['credits-panel'], shell),
      alerts: parts.createAlerts({ request: sensorRequest, pageHidden, fit: () => fit() }),
    };
    for (const [key, panel] of Object.entries(built)) {
      if (panels[key].visible) panel.setVisible(true);
      panels[key] = panel;
    }
    updateDialog = parts.createUpdateDialog({
      request: sensorRequest, pageVersion: build.version, footerButton: ui['check-updates-button'],
      pageBusy: () => st.busy, onReport: (state) => updates.adopt(state),
    });
    hooks.resetUpdateDialog = () => updateDialog.reset();
    parts.createAbout({ request: sensorRequest, build, aboutButton: ui['about-button'] });
    parts.installScreens(api);
    for (const b of footerButtons) b.removeEventListener('click', pressEarly);
    // The tray setting: read once inside the shell.
    if (inShell()) {
      menuBarSettings().then((reply) => {
        if (!isObject(reply)) return;
        st.trayEnabled = reply.enabled === true;
        hooks.traySettings(reply);
        if (reply.supported === true) {
          st.traySupported = true;
          menuBarHealth(st.tray.label, st.tray.attention).catch(() => {});
        }
      }).catch(() => {});
    }
  }

  // Notice: one line with a tone; a new one replaces the old and cancels its timer.
  function notice(text, tone = 'success', timeout = 0) {
    clearTimeout(noticeTimer);
    setText(ui.notice, text);
    setAttr(ui.notice, 'data-tone', tone);
    show(ui.notice, text !== '');
    if (text && timeout > 0) noticeTimer = setTimeout(() => notice(''), timeout);
  }

  function renderUpdateNotice() {
    const u = st.snapshot && hasRemoval(st.snapshot) ? null
      : updates.state !== undefined ? updates.state : st.snapshot?.desktop_update;
    const n = updateNotice(u);
    setText(ui['update-notice'], n.notice);
    ui['update-notice'].title = n.tooltip;
    setAttr(ui['update-notice'], 'aria-label', n.tooltip || null);
    show(ui['update-notice'], n.notice !== '');
    setText(ui['update-guidance'], n.guidance);
    show(ui['update-guidance'], n.guidance !== '');
    updateDialog?.receive(u);
  }

  // Availability, recomputed after every state change.
  function updateAvailability() {
    const shell = inShell();
    const enabled = shell && !st.busy;
    const keep = new Set([ui['status-button'], ui['health-close'], ui['about-button']]);
    for (const b of ui.main.querySelectorAll('button')) {
      if (keep.has(b) || b === ui['retry-button'] || b === ui['settings-button']) continue;
      setDisabled(b, !enabled);
    }
    updateDialog?.renderFooter();
    setDisabled(ui['settings-button'], st.busy || !shell || st.wizardOpen);
    setDisabled(ui['retry-button'], st.statusInFlight || !enabled);
    setAttr(ui['retry-button'], 'aria-busy', st.statusInFlight ? 'true' : null);
    const s = st.snapshot;
    const cached = s !== null && statusCached(s);
    const quiet = silent();
    panels.usage.setAvailability(!shell || (st.busy && !st.setupRunning) ? 'disabled'
      : st.busy || quiet || cached ? 'cached' : 'enabled');
    const open = shell && !st.busy && !quiet && !cached;
    panels.credits.setAvailability(open);
    panels.guardrails.setAvailability(open);
    panels.posture.setAvailability(open);
    panels.google.setAvailability(shell && !st.busy && !cached);
    show(ui['uninstall-button'], st.removalSupported);
    hooks.availability();
  }

  // Requests.
  const request = (action, params = {}, progress = undefined) => sensorRequest(action, params, progress);

  async function guardedRequest(action, params = {}) {
    if (st.busy) throw new Error(BUSY_TEXT);
    st.busy = true;
    updateAvailability();
    let reply;
    try {
      reply = await request(action, params);
      renderSnapshot(isObject(reply) ? reply : {});
    } finally {
      st.busy = false;
      updateAvailability();
    }
    readStatus(false);
    return reply;
  }

  // Status timer: 15 s hidden, 3 s after a busy failure, 1 s while a change is expected.
  function statusPeriod() {
    if (pageHidden()) return 15_000;
    if (st.busyFailure) return 3_000;
    const s = st.snapshot;
    if (s !== null && (isSilent(s, ctx()) || firstConnectionPending(s, ctx()))) return 1_000;
    return 15_000;
  }

  function armStatusTimer() {
    clearTimeout(statusTimer);
    statusTimer = setTimeout(() => {
      statusTimer = null;
      if (pageHidden() || st.busy || st.statusInFlight) armStatusTimer();
      else readStatus(false);
    }, statusPeriod());
  }

  async function readStatus(userInitiated) {
    if (st.statusInFlight || st.busy) return;
    clearTimeout(statusTimer);
    statusTimer = null;
    st.statusInFlight = true;
    updateAvailability();
    let snapshot = null;
    let failure = null;
    try {
      const reply = await request('status');
      if (isObject(reply)) snapshot = reply;
      else failure = 'The sensor operation failed.';
    } catch (e) {
      failure = errorText(e);
    }
    if (failure === null) {
      st.busyFailure = false;
      if (st.statusFailed) {
        st.statusFailed = false;
        notice('');
      }
      if (!statusCached(snapshot)) {
        if (snapshot.running === true) st.startGrace = null;
        st.restartMarker = snapshot.enrolled === true && serviceRunning(snapshot) && snapshot.running !== true
          ? (st.restartMarker ?? Date.now()) : null;
      }
      renderSnapshot(snapshot);
    } else {
      renderFailure(failure, userInitiated);
    }
    st.statusInFlight = false;
    updateAvailability();
    startSizeObserver();
    if (failure === null && !pageHidden()) {
      hooks.autoSetup();
      const s = st.snapshot;
      if (s !== null && !statusCached(s) && !isSilent(s, ctx())) {
        panels.usage.refresh(userInitiated);
        panels.credits.refresh(false);
        panels.guardrails.refresh(false);
        panels.posture.refresh(false);
      }
    }
    armStatusTimer();
  }

  function sendTray(view) {
    st.tray = trayStatus(view);
    if (st.traySupported) menuBarHealth(st.tray.label, st.tray.attention).catch(() => {});
  }

  function setTone(tone, label, title, description) {
    setAttr(ui['health-card'], 'data-tone', tone);
    setAttr(ui['status-button'], 'data-tone', tone);
    setIcon(ui['health-dot'], TONE_ICONS[tone] ?? 'dot');
    setIcon(ui['status-dot'], TONE_ICONS[tone] ?? 'dot');
    setText(ui['status-label'], label);
    setAttr(ui['status-button'], 'aria-label', `Sensor status: ${label}`);
    setText(ui['health-title'], title);
    setText(ui['health-description'], description);
    show(ui['health-description'], tone !== 'busy' && description !== '');
  }

  function setCardMode(popover) {
    st.popover = popover;
    ui['health-card'].classList.toggle('popover', popover);
    setAttr(ui['health-card'], 'role', popover ? 'dialog' : null);
    show(ui['status-button'], popover);
    show(ui['health-close'], popover);
    if (!popover && st.popoverOpen) closePopover(false);
    show(ui['health-card'], !popover || st.popoverOpen);
  }

  function renderFacts(list) {
    const els = [ui['fact-sensor'], ui['fact-server'], ui['fact-agents']];
    list.forEach((f, i) => {
      setText(els[i], f.value);
      setAttr(els[i], 'data-mark', f.mark || null);
    });
  }

  function renderCounters(list) {
    list.forEach((c, i) => {
      setText(byId(`counter-label-${i}`), c.label);
      const el = byId(`counter-${i}`);
      setText(el, c.value);
      el.classList.toggle('small', c.small);
    });
  }

  function renderRejected(section) {
    show(ui['rejected-reports'], section !== null);
    if (section === null) return;
    setText(ui['rejected-summary'], section.summary);
    show(ui['rejected-summary'], section.summary !== '');
    setText(ui['rejected-last'], section.last);
    show(ui['rejected-last'], section.last !== '');
    clients.render(section.clients);
  }
  const clients = longList(ui['rejected-clients'], {
    key: (c) => `${c.title}\n${c.started}`,
    build: (c) => {
      const li = element('li');
      li.append(element('span', { className: 'client-name', text: c.title }), element('span', { className: 'client-started', text: c.started }));
      return li;
    },
  });

  function placeDashboard(s) {
    const address = s ? dashboardAddress(s, popoverMode(s)) : null;
    const current = ui['dashboard-link'].getAttribute('href');
    if ((address ?? '#') !== current) {
      st.dashboardGeneration += 1;
      show(ui['dashboard-error'], false);
    }
    ui['dashboard-link'].setAttribute('href', address ?? '#');
    const credits = ui['credits-panel'];
    const target = credits.hidden ? ui['health-card'] : credits;
    if (ui['dashboard-row'].parentElement !== target) {
      const owner = byId('credits-owner');
      if (target === credits && owner) owner.after(ui['dashboard-row']);
      else target.append(ui['dashboard-row']);
    }
    show(ui['dashboard-row'], address !== null);
  }

  function renderCloud(s, transientPersonal) {
    const card = cloudCard(s ?? {}, transientPersonal, Date.now());
    show(ui['cloud-card'], card.shown);
    if (!card.shown) {
      st.cloudLast = null;
      return;
    }
    setText(ui['cloud-summary'], card.summary);
    setText(ui['cloud-text'], card.text);
    ui['cloud-card'].classList.toggle('warning', card.warning);
    const triple = JSON.stringify([s.server_url ?? null, s.sensor_id ?? null, card.state]);
    if (triple === st.cloudLast) return;
    st.cloudLast = triple;
    ui['cloud-card'].open = true;
    st.cloudChanges += 1;
    const change = st.cloudChanges;
    if (inShell() && (card.state === 'exhausted' || card.state === 'unavailable')) {
      notificationPermissionGranted()
        .then((granted) => (granted && change === st.cloudChanges ? notify('Kestrune cloud guardrails inactive', card.text) : null))
        .catch(() => {});
    }
  }

  // After a completed removal the page has no header and no "Check updates".
  function removalCompleteLayout(on) {
    show(ui.header, !on);
    show(ui['check-updates-button'], !on);
  }

  // The render entry and the health render of one snapshot.
  function renderSnapshot(s) {
    const removal = hasRemoval(s);
    if (removal !== st.hadRemoval) {
      st.hadRemoval = removal;
      hooks.untickDeleteData();
      updates.forget();
      hooks.resetUpdateDialog();
    }
    st.snapshot = s;
    panels.credits.setStatus(s);
    panels.google.setStatus(s);
    placeDashboard(s);
    if (st.wizardOpen) {
      updateAvailability();
      hooks.afterRender(s);
      return;
    }
    const now = Date.now();
    st.networkProblem = nextNetworkProblem(st.networkProblem, s, now);
    const view = healthView(s, ctx());
    st.view = view;
    const popover = popoverMode(s);
    const cached = statusCached(s);

    sendTray({ statusFailed: false, busyFailure: false, popover, label: view.label, title: view.title, tone: view.tone });
    setCardMode(popover);
    setTone(view.tone, view.label, view.title, view.description);
    const compact = popover && view.tone === 'online' && view.label === 'Connected'
      && s.telemetry?.codex_opted_out !== true && s.telemetry?.claude_opted_out !== true;
    show(ui['health-dot'], !compact);
    show(ui['health-title'], !compact);
    st.compact = compact;
    if (compact) show(ui['health-description'], false);
    setAttr(ui['health-card'], 'aria-labelledby', compact ? 'credits-heading' : 'health-title');

    // Sensor details.
    renderFacts(facts(s, view, connectedLabel(s, view.transient, now)));
    show(ui.facts, popover);
    renderCounters(counters(s));
    show(ui.counters, countersShown(s));
    setText(ui['counter-note'], counterNote(s));
    show(ui['counter-note'], countersShown(s));
    show(ui['sensor-details'], popover || countersShown(s));
    const guidance = compact ? '' : collectionGuidance(s, popover);
    setText(ui['collection-guidance'], guidance);
    show(ui['collection-guidance'], guidance !== '');
    renderRejected(rejectedReports(s, popover));
    const errors = errorBoxText(s, view);
    setText(ui['error-box'], errors);
    show(ui['error-box'], errors !== '');

    // Retry row.
    const retry = (st.setupError !== '' || view.tone === 'warning') && !cached && !st.settingsOpen && !hasRemoval(s);
    show(ui['retry-row'], retry);
    setText(ui['retry-button'], st.setupError ? 'Retry setup' : 'Check again');

    renderCloud(s, view.transient && isPersonal(s));
    for (const p of [panels.usage, panels.guardrails, panels.posture, panels.alerts]) p.setStatus(s);
    const tabs = s.enrolled === true && s.disabled !== true && !hasRemoval(s);
    show(ui['page-tabs'], tabs);
    selectTab(st.tab ?? 'usage', false);
    show(ui['setup-choices'], s.enrolled !== true && !hasRemoval(s) && !st.settingsOpen && !st.organisationForm);
    removalCompleteLayout(s.desktop_removal?.state === 'complete');
    renderUpdateNotice();
    updateAvailability();
    hooks.afterRender(s);
  }

  function renderFailure(text, userInitiated) {
    st.busyFailure = text === BUSY_TEXT;
    st.statusFailed = true;
    st.snapshot = null;
    for (const p of Object.values(panels)) p.setStatus({});
    renderCloud({}, false);
    placeDashboard(null);
    show(ui['setup-choices'], false);
    show(ui['page-tabs'], false);
    removalCompleteLayout(false);
    selectTab(st.tab ?? 'usage', false);
    renderUpdateNotice();
    for (let i = 0; i < 4; i++) setText(byId(`counter-${i}`), 'N/A');
    renderFacts([{ value: 'Unknown' }, { value: 'Unknown' }, { value: 'Unknown' }]);
    const details = st.popover && !st.busyFailure;
    show(ui.facts, details);
    show(ui.counters, details);
    show(ui['sensor-details'], details);
    show(ui['collection-guidance'], false);
    show(ui['rejected-reports'], false);
    show(ui['counter-note'], false);
    show(ui['retry-row'], true);
    show(ui['health-dot'], true);
    show(ui['health-title'], true);
    setAttr(ui['health-card'], 'aria-labelledby', 'health-title');
    if (st.busyFailure) {
      setTone('busy', 'Updating', 'Kestrune is updating.', '');
      show(ui['error-box'], false);
      setText(ui['retry-button'], 'Check again');
      notice('');
    } else {
      setTone('error', 'Offline', 'Status unavailable', 'Could not reach the local sensor.');
      setText(ui['error-box'], text);
      show(ui['error-box'], true);
      setText(ui['retry-button'], 'Retry status');
      if (userInitiated && !st.popover) notice(text, 'error');
    }
    show(ui['health-card'], !st.popover || st.popoverOpen);
    const title = st.busyFailure ? 'Kestrune is updating.' : 'Status unavailable';
    sendTray({ statusFailed: true, busyFailure: st.busyFailure, popover: st.popover, label: st.busyFailure ? 'Updating' : 'Offline', title, tone: st.busyFailure ? 'busy' : 'error' });
    st.compact = false;
    hooks.afterRender(null);
  }

  // Tabs.
  const tabButtons = [...ui['page-tabs'].querySelectorAll('[role="tab"]')];
  function selectTab(name, focus) {
    st.tab = name;
    for (const b of tabButtons) {
      const selected = b.dataset.panel === name;
      setAttr(b, 'aria-selected', selected ? 'true' : 'false');
      setAttr(b, 'tabindex', selected ? null : '-1');
      if (selected && focus) b.focus();
    }
    const tabsShown = !ui['page-tabs'].hidden;
    for (const key of ['usage', 'guardrails', 'posture']) panels[key].setVisible(tabsShown && key === name && !pageHidden());
  }
  for (const b of tabButtons) b.addEventListener('click', () => selectTab(b.dataset.panel, false));
  ui['page-tabs'].addEventListener('keydown', (e) => {
    const i = tabButtons.findIndex((b) => b.dataset.panel === st.tab);
    let next = null;
    if (e.key === 'ArrowRight') next = (i + 1) % tabButtons.length;
    else if (e.key === 'ArrowLeft') next = (i - 1 + tabButtons.length) % tabButtons.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = tabButtons.length - 1;
    if (next === null) return;
    e.preventDefault();
    selectTab(tabButtons[next].dataset.panel, true);
  });

  // Popover.
  // 8 px below the status button, aligned to its right edge, 12 px inside the window.
  function placePopover() {
    placeBox(ui['health-card'], ui['status-button'].getBoundingClientRect(), { align: 'end', gap: 8, margin: 12, flip: false });
  }
  function openPopover(moveFocus = true) {
    st.popoverOpen = true;
    setAttr(ui['status-button'], 'aria-expanded', 'true');
    show(ui['health-card'], true);
    placePopover();
    panels.credits.setVisible(true);
    if (moveFocus) ui['health-close'].focus();
    fit();
  }
  function closePopover(moveFocus) {
    if (!st.popoverOpen) return;
    st.popoverOpen = false;
    setAttr(ui['status-button'], 'aria-expanded', 'false');
    ui['health-card'].style.top = '';
    ui['health-card'].style.left = '';
    ui['health-card'].style.maxHeight = '';
    panels.credits.setVisible(false);
    if (st.popover) show(ui['health-card'], false);
    if (moveFocus) ui['status-button'].focus();
    fit();
  }
  ui['status-button'].addEventListener('click', () => (st.popoverOpen ? closePopover(true) : openPopover()));
  ui['health-close'].addEventListener('click', () => closePopover(true));
  const outside = (target) => !ui['health-card'].contains(target) && !ui['status-button'].contains(target);
  keyboardScrolling(app, () => (st.popoverOpen ? ui['health-card'] : null));
  keepPageFocus();
  document.addEventListener('pointerdown', (e) => { if (st.popoverOpen && outside(e.target)) closePopover(false); }, true);
  document.addEventListener('focusin', (e) => { if (st.popoverOpen && outside(e.target)) closePopover(false); });
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && st.popoverOpen) { e.preventDefault(); closePopover(true); } });
  app.addEventListener('scroll', () => { if (st.popoverOpen) closePopover(false); });
  // Tab and Shift+Tab with the popover open: in the keyboard's order the popover stands
  // right after its status button (in the document it stands after the panels), so Tab
  // on the button enters it, Shift+Tab on its first control goes back to the button, and
  // Tab on its last control goes on to the control after the button, which closes it.
  // (The browser's own order took the focus from the popover to the footer or the last
  // chart bar and scrolled the page there.)
  document.addEventListener('keydown', (e) => {
    if (!st.popoverOpen || e.defaultPrevented || !isTab(e) || e.altKey || e.ctrlKey || e.metaKey || e.isComposing) return;
    if (document.querySelector('dialog[open]:modal') !== null) return;
    const card = ui['health-card'];
    const button = ui['status-button'];
    const from = document.activeElement;
    if (from !== button && !card.contains(from)) return;
    const stops = tabStops(card);
    let next;
    if (from === button) {
      if (e.shiftKey) return;
      next = stops[0] ?? afterStatusButton();
    } else if (e.shiftKey) {
      next = stops.findLast((el) => from.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_PRECEDING) ?? button;
    } else {
      next = stops.find((el) => from.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) ?? afterStatusButton();
    }
    e.preventDefault();
    if (next !== null) next.focus();
  }, true);
  // The first control after the status button in the keyboard's order, outside the popover.
  function afterStatusButton() {
    const button = ui['status-button'];
    return tabStops(document.body).find((el) => !ui['health-card'].contains(el)
      && (button.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) && !button.contains(el)) ?? null;
  }
  window.addEventListener('resize', () => { if (st.popoverOpen) placePopover(); });

  // Window fitting.
  function neededHeight() {
    let h = ui.main.getBoundingClientRect().height;
    if (st.popoverOpen) {
      const card = ui['health-card'];
      h = Math.max(h, card.getBoundingClientRect().top + card.scrollHeight + 14);
    }
    h = Math.max(h, hooks.alertsPreferredHeight());
    for (const d of document.querySelectorAll('dialog[open]')) {
      const cs = getComputedStyle(d);
      let dh = d.scrollHeight + parseFloat(cs.borderTopWidth) + parseFloat(cs.borderBottomWidth);
      const max = parseFloat(cs.maxHeight);
      if (Number.isFinite(max)) dh += window.innerHeight - max;
      h = Math.max(h, dh);
    }
    return Math.ceil(h);
  }
  function fit() {
    if (pageHidden() || !inShell()) return;
    const h = neededHeight();
    if (h === st.lastFitHeight) return;
    st.lastFitHeight = h;
    fitWindow(h).catch(() => { st.lastFitHeight = 0; });
  }
  let resizeObserver = null;
  function startSizeObserver() {
    if (st.sizeObserverStarted) return;
    st.sizeObserverStarted = true;
    resizeObserver = new ResizeObserver(() => fit());
    const watch = (el) => { if (el) { resizeObserver.observe(el); for (const c of el.children) resizeObserver.observe(c); } };
    watch(ui.main);
    watch(ui['health-card']);
    watch(ui['connect-card']);
    for (const d of document.querySelectorAll('dialog')) watch(d);
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) if (n instanceof HTMLDialogElement) watch(n);
    }).observe(document.body, { childList: true });
    fit();
  }

  // Retry, dashboard link, page events.
  ui['retry-button'].addEventListener('click', () => {
    if (!st.statusFailed) {
      st.setupError = '';
      st.setupAttempts = 0;
    }
    notice('');
    readStatus(true);
  });
  ui['dashboard-link'].addEventListener('click', (e) => {
    if (!inShell()) return;
    e.preventDefault();
    if (!holdLink(ui['dashboard-link'])) return;
    const address = ui['dashboard-link'].getAttribute('href');
    const generation = st.dashboardGeneration;
    // The error of a failed open stays until an open succeeds or the link changes.
    request('desktop.dashboard', { server_url: address }).then(() => {
      if (generation === st.dashboardGeneration) show(ui['dashboard-error'], false);
    }, () => {
      if (generation !== st.dashboardGeneration) return;
      setText(ui['dashboard-error'], `Could not open your browser. Open ${iso(address)} to view the dashboard.`);
      show(ui['dashboard-error'], true);
    }).finally(() => setAttr(ui['dashboard-link'], 'aria-disabled', null));
  });

  function onShownAgain() {
    if (!st.started) return;
    if (pageHidden()) {
      updates.stop();
      return;
    }
    if (st.sizeObserverStarted) fit();
    readStatus(false);
    updates.poll();
  }
  window.addEventListener(PAGE_EVENTS.visibility, (e) => {
    st.pageVisible = e.detail === true;
    selectTab(st.tab ?? 'usage', false);
    if (!st.started) return;
    if (st.pageVisible) {
      readStatus(false);
      updates.poll();
      fit();
    } else updates.stop();
  });
  window.addEventListener(PAGE_EVENTS.backgroundStatus, () => {
    if (st.trayEnabled && pageHidden()) readStatus(false);
  });
  window.addEventListener('focus', onShownAgain);
  document.addEventListener('visibilitychange', onShownAgain);

  function start() {
    st.started = true;
    hooks.resetPreview();
    readStatus(true);
    updates.poll();
    request('desktop.capabilities').then((reply) => {
      st.removalSupported = isObject(reply) && reply.removal_supported === true;
      st.nativeUninstaller = isObject(reply) && reply.native_uninstaller === true;
      updateAvailability();
      if (st.snapshot !== null) fit();
    }).catch(() => {});
    request('simulation.status').then((reply) => hooks.simulation(reply)).catch(() => {});
    updateAvailability();
  }

  // The first frame goes out before the page builds what it does not show and before it
  // asks the sensor anything: the panels, dialogs and screens are most of the page's
  // script, the requests of the start run sensor processes, and their answers render the
  // whole page again, work that would otherwise hold that frame back. `load` gives the
  // rest of the page (deferred.js); it is loaded and built, and the page started, once the
  // first frame is on screen (the window being shown or focused before that asks for
  // nothing either). A hidden page draws no frames and starts at once, also when hidden
  // before its frame.
  function startAfterFirstFrame(load) {
    let due = false;
    const once = () => {
      if (due) return;
      due = true;
      document.removeEventListener('visibilitychange', onHidden);
      window.removeEventListener(PAGE_EVENTS.visibility, onHidden);
      // Should the rest fail to load, the page still reads and shows the sensor's state.
      load().then((parts) => {
        completePage(parts);
        start();
        pressedEarly?.click();
      }, (e) => {
        console.error(`The page could not load all its parts: ${e}`);
        start();
      });
    };
    const onHidden = () => { if (pageHidden()) once(); };
    document.addEventListener('visibilitychange', onHidden);
    window.addEventListener(PAGE_EVENTS.visibility, onHidden);
    if (pageHidden()) {
      once();
      return;
    }
    // A frame's callbacks run before it is drawn: the first frame is on screen when the
    // second one's callbacks run, and a message posted from there arrives after them.
    const after = new MessageChannel();
    after.port1.onmessage = once;
    requestAnimationFrame(() => requestAnimationFrame(() => after.port2.postMessage(null)));
  }

  const api = {
    st, ui, panels, hooks, startAfterFirstFrame, readStatus, guardedRequest, request, notice, fit, renderSnapshot, Channel, OUTSIDE_SHELL,
    updateAvailability, setTone, openPopover, closePopover,
  };
  return api;
}
