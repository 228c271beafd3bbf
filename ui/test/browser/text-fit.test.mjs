// Texts fit the window: long outside texts wrap (or give way) inside the 580-px window
// while our own words stay in sight, and at twice the text scale (the window then shows
// 290 CSS px) the page reflows with no text cut.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Refusal, START, connectedSnapshot, launchBrowser, notEnrolledSnapshot, openPage, startServer, until } from './harness.mjs';
import {
  SCOPE, SENSOR, SERVER, checkItem, checkReply, denialsReply, guardrailsSummary, postureItem, postureReply, usageReply,
} from './fixtures.mjs';

let server;
let browser;
// Measured in the full browser: the headless shell lays one of these texts out differently.
before(async () => { server = await startServer(); browser = await launchBrowser({ full: true }); });
after(async () => { await browser?.close(); await server?.close(); });

// A 300-character token without a break opportunity (a URL with a long path, say).
const LONG = `https://downloads.example.test/${'a1b2c3d4e5'.repeat(27)}`;
const ago = (s) => new Date(START - s * 1000).toISOString();

// What reaches past the window's sides, and what scrolls sideways, in the page and in the
// open dialogs: element boxes and the runs of text in them. A box counts as far as an
// element of ours clips it on purpose (an ellipsis, a scrolling box); the page's own edge
// clips only what would otherwise stick out, so it does not count.
const misfits = (p) => p.page.evaluate(() => {
  const out = [];
  const width = document.documentElement.clientWidth;
  const edge = new Set([document.documentElement, document.body, document.getElementById('app'), document.getElementById('main')]);
  const name = (el) => {
    const parts = [];
    for (let a = el; a && parts.length < 3 && !edge.has(a); a = a.parentElement) parts.unshift(a.id ? `#${a.id}` : a.tagName.toLowerCase());
    return parts.join(' > ');
  };
  const check = (el, box, what) => {
    let { left, right } = box;
    for (let a = el; a && !edge.has(a); a = a.parentElement) {
      if (a === el && what === 'box') continue;
      if (getComputedStyle(a).overflowX === 'visible') continue;
      const c = a.getBoundingClientRect();
      left = Math.max(left, c.left);
      right = Math.min(right, c.right);
    }
    if (right > left && (left < -0.5 || right > width + 0.5)) out.push(`${what} of ${name(el)} at ${Math.round(left)}–${Math.round(right)} px`);
  };
  const roots = [document.getElementById('main'), ...document.querySelectorAll('dialog[open]')];
  for (const root of roots) {
    for (const el of [root, ...root.querySelectorAll('*')]) {
      if (el.getClientRects().length === 0) continue;
      check(el, el.getBoundingClientRect(), 'box');
      const cs = getComputedStyle(el);
      if (['auto', 'scroll'].includes(cs.overflowX) && el.scrollWidth > el.clientWidth) {
        out.push(`${name(el)} scrolls sideways by ${el.scrollWidth - el.clientWidth} px`);
      }
      for (const t of el.childNodes) {
        if (t.nodeType !== Node.TEXT_NODE || t.textContent.trim() === '') continue;
        const range = document.createRange();
        range.selectNodeContents(t);
        check(el, range.getBoundingClientRect(), 'text');
      }
    }
  }
  return [...new Set(out)];
});

// Whether a word of ours inside an element is wholly in sight: no ancestor clips it.
const inSight = (p, selector, word) => p.page.locator(selector).evaluate((root, word) => {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    const at = t.textContent.indexOf(word);
    if (at < 0) continue;
    const range = document.createRange();
    range.setStart(t, at);
    range.setEnd(t, at + word.length);
    const r = range.getBoundingClientRect();
    for (let a = t.parentElement; a; a = a.parentElement) {
      if (getComputedStyle(a).overflowX === 'visible') continue;
      const c = a.getBoundingClientRect();
      if (r.left < c.left - 0.5 || r.right > c.right + 0.5) return false;
    }
    return r.width > 0 && r.left >= 0 && r.right <= document.documentElement.clientWidth;
  }
  return false;
}, word);

const alertItem = {
  id: '00000000-0000-4000-8000-000000000001', title: LONG, message: LONG, installed_version: LONG, required_version: LONG,
  command: LONG, sender_name: LONG, created_at: ago(600), expires_at: new Date(START + 86_400_000).toISOString(),
  received_at: null, acknowledged_at: null,
};

// A connected sensor whose every outside text is the long token.
function longSnapshot(extra = {}) {
  return connectedSnapshot({
    tenant_name: LONG,
    heartbeat: { last_success_at: ago(20), error: LONG },
    activity: { last_error: LONG, queue_depth: 0 },
    telemetry: {
      ...connectedSnapshot().telemetry, authentication_failed: true, authentication_failures: 1,
      authentication_clients: [{ process_name: LONG, pid: 4242, started_at: ago(900) }],
    },
    hooks: {
      codex: { profiles: [{ name: LONG, config_path: `/home/dana/.codex/${LONG}/config.toml`, available: true, installed: true, opted_out: true }] },
      claude: { available: true, installed: true, current: true, config_path: LONG },
    },
    ...extra,
  });
}

function program(status, { alerts = false } = {}) {
  return (command, args) => {
    const r = args?.request;
    if (command === 'plugin:notification|is_permission_granted') return true;
    if (command === 'menu_bar_settings') return { supported: true, enabled: false, label: LONG, available: true };
    switch (r?.action) {
      case 'status':
        if (status instanceof Refusal) throw status;
        return status;
      case 'desktop.capabilities': return { removal_supported: true };
      case 'simulation.status': return { enabled: true, configured: true, destination: LONG, state: 'stopped' };
      case 'enrollment.preview.invalidate': return { generation: 1 };
      case 'enrollment.preview': return { tenant: { id: 'tenant-1', name: LONG }, server_url: LONG };
      case 'desktop.update.status':
      case 'desktop.update.check': return { state: 'error', error: LONG };
      case 'alerts.list': return { supported: true, server_url: SERVER, sensor_id: SENSOR, scope: SCOPE, items: alerts ? [alertItem] : [] };
      case 'guardrails.summary':
        return guardrailsSummary(r.days, {
          by_agent: [{ product: LONG, last_check_at: ago(60) }],
          recent: [{ id: 'r1', product: LONG, hook_event: LONG, created_at: ago(60), mode: 'enforce', status: 'evaluated', evaluated_decision: 'deny', returned_decision: 'deny' }],
        });
      case 'guardrails.denials': return denialsReply({ items: [checkItem({ product: LONG, hook_event: LONG })] });
      case 'guardrails.check': {
        const c = checkReply({ product: LONG, hook_event: LONG, reason: LONG, actions: [{ kind: 'tool', command: { text: LONG, cwd: LONG }, tool: { name: LONG } }] });
        c.evidence.decision_basis.matched_rule.name = LONG;
        return c;
      }
      case 'posture.summary':
        return postureReply({
          apps: [postureItem('a1', { name: LONG, path: LONG, publisher: LONG, version: LONG, attention: true, findings: [{ title: LONG, detail: LONG }] })],
          extra: { coverage: { status: 'partial', sources: [{ source: LONG, message: LONG, status: 'error', collected_at: null }] } },
        });
      case 'usage.summary': {
        const u = usageReply(r.days);
        u.by_model[0].name = LONG;
        u.hook_estimates = { items: [{ application: 'github-copilot', model: LONG, model_source: 'configured', estimated_input_tokens: 1200,
          estimated_output_tokens: 300, estimated_cost_usd: 0.01, observations: 2, priced_observations: 2 }] };
        return u;
      }
      default: return null;
    }
  };
}

const escape = (p) => p.page.keyboard.press('Escape');
const click = (selector) => (p) => p.click(p.page.locator(selector).first());

// Each place that shows an outside text: the program's replies (a fresh page), how to bring the place on
// screen, and the element that then holds the long token.
const PLACES = [
  ['update guidance', program(longSnapshot(), { alerts: true }), async (p) => until(p, () => p.visible('#update-guidance'), 'the update guidance'), '#update-guidance'],
  ['usage models', null, async () => {}, '#usage-models'],
  ['hook estimates', null, async () => {}, '#usage-hook-rows'],
  ['alert dialog', null, async (p) => until(p, () => p.page.locator('#alert-dialog').evaluate((d) => d.open), 'the new alert'), '#alert-sender'],
  ['alerts inbox', null, async (p) => { await p.click('#alert-close'); await p.click('#alerts-button'); }, '#alerts-rows'],
  ['status popover', null, async (p) => {
    await p.click('#alerts-inbox-close');
    await p.click('#status-button');
    await p.click(p.page.locator('#sensor-details summary'));
  }, '#error-box'],
  ['rejected sessions', null, async () => {}, '#rejected-clients'],
  ['guardrails agents', null, async (p) => {
    await escape(p);
    await p.click('#tab-guardrails');
    await until(p, async () => !(await p.page.locator('#gr-activity-toggle').isDisabled()), 'the guardrails summary');
    await p.click('#gr-activity-toggle');
  }, '#gr-agents'],
  ['guardrails agent detail', null, async () => {}, '#gr-agent-path'],
  ['guardrails activity', null, async () => {}, '#gr-activity-rows'],
  ['review list', null, async (p) => {
    await p.click('#gr-deny');
    await until(p, () => p.visible('#gr-review-list button'), 'the denied checks');
  }, '#gr-review-list'],
  ['check view', null, async (p) => {
    await click('#gr-review-list button')(p);
    await until(p, () => p.visible('#gr-check-view'), 'the check');
    for (const summary of await p.page.locator('#gr-check-view summary:visible').all()) await p.click(summary);
  }, '#gr-check-view'],
  ['posture rows', null, async (p) => {
    await p.click('#tab-posture');
    await until(p, () => p.visible('#po-attention .po-row'), 'the posture overview');
  }, '#po-attention'],
  ['posture sources', null, click('#po-collection summary'), '#po-sources'],
  ['posture detail', null, click('#po-attention .po-row'), '#po-dialog-body'],
  ['update dialog', null, async (p) => {
    await escape(p);
    await p.click('#check-updates-button');
    await until(p, () => p.visible('#update-message'), 'the update dialog');
  }, '#update-message'],
  ['Settings', null, async (p) => { await escape(p); await p.click('#settings-button'); }, '#tray-setting'],
  ['simulation', null, async (p) => { await escape(p); await p.click('#simulation-button'); }, '#simulation-destination'],
  ['notice', program(new Refusal(LONG)), click('#retry-button'), '#notice'],
  ['enrollment preview', program(notEnrolledSnapshot()), async (p) => {
    await p.click('#welcome-organisation');
    await p.page.fill('#enroll-link', 'https://org.example.test/enroll/abc');
    await p.advance(400, 50);
    await until(p, () => p.visible('#preview-box'), 'the preview');
  }, '#preview-box'],
  ['proxy row', program(connectedSnapshot({ network_proxy: { mode: 'manual', url: `http://${'proxy'.repeat(60)}.test:8080` } })), click('#status-button'), '#proxy-row'],
  ['removal details', program(connectedSnapshot({ desktop_removal: { state: 'failed', errors: [LONG], retained_data: LONG } })), click('#view-files'), '#removal-details'],
];

test('long outside texts wrap inside the 580-px window in every place that shows them', async () => {
  const failures = [];
  let p = null;
  for (const [place, reply, open, where] of PLACES) {
    if (reply !== null) {
      await p?.page.close();
      p = await openPage(browser, server, { reply });
    }
    await open(p);
    await p.settle();
    assert.equal(await p.visible(where), true, place);
    assert.ok((await p.text(where)).length >= 300, `${place} holds the long text`);
    for (const m of await misfits(p)) if (!failures.some((f) => f.endsWith(`: ${m}`))) failures.push(`${place}: ${m}`);
    if (place === 'guardrails agents') {
      // The outside part gives way; our own status word stays whole and in sight.
      const row = '#gr-agents li:first-child .agent-row';
      assert.equal(await p.text(row), `Codex${LONG} · Guardrails off`);
      if (!(await inSight(p, row, 'Guardrails off'))) failures.push(`${place}: the status word is out of sight`);
    }
  }
  assert.deepEqual(failures, []);
  await p.page.close();
});

// Text that is not wholly shown: clipped by its own box, reaching past the window's
// sides, a word broken across lines (a column too narrow for it), or the label
// of a control spilling out of the control's box (over what lies around it). A popover
// reaching past the window's bottom edge. Tooltips that are not shown do not count.
const cuts = (p) => p.page.evaluate(() => {
  const out = [];
  const width = document.documentElement.clientWidth;
  const name = (el) => el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}${[...el.classList].map((c) => `.${c}`).join('')}`;
  const card = document.getElementById('health-card');
  if (card.classList.contains('popover') && card.getClientRects().length > 0) {
    const r = card.getBoundingClientRect();
    if (r.top < -0.5 || r.bottom > window.innerHeight + 0.5) out.push(`the status popover at ${Math.round(r.top)}–${Math.round(r.bottom)} px of ${window.innerHeight}`);
  }
  for (const el of document.querySelectorAll('#main, #main *, dialog[open], dialog[open] *')) {
    if (el.getClientRects().length === 0 || getComputedStyle(el).visibility === 'hidden') continue;
    if (el.matches('button, [role="tab"]')) {
      const box = el.getBoundingClientRect();
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let t = walker.nextNode(); t; t = walker.nextNode()) {
        if (t.textContent.trim() === '' || !t.parentElement.checkVisibility({ visibilityProperty: true })) continue;
        const range = document.createRange();
        range.selectNodeContents(t);
        const spill = [...range.getClientRects()].some((q) => q.width > 0 && (q.top < box.top - 0.5 || q.bottom > box.bottom + 0.5));
        if (spill) out.push(`${name(el)} "${el.textContent.trim().slice(0, 40)}" spills out of its ${Math.round(box.height)}-px box`);
      }
    }
    if (getComputedStyle(el).overflowX !== 'visible' && el.scrollWidth > el.clientWidth + 1 && el.textContent.trim() !== '') {
      out.push(`${name(el)} "${el.textContent.trim().slice(0, 40)}" is cut (${el.clientWidth} of ${el.scrollWidth} px shown)`);
    }
    const r = el.getBoundingClientRect();
    if (r.left < -0.5 || r.right > width + 0.5) out.push(`${name(el)} at ${Math.round(r.left)}–${Math.round(r.right)} px`);
    // (Paths, commands and licence texts in code and pre blocks break where they must.)
    if (el.closest('code, pre') !== null) continue;
    for (const t of el.childNodes) {
      if (t.nodeType !== Node.TEXT_NODE) continue;
      for (const m of t.textContent.matchAll(/\S+/g)) {
        const range = document.createRange();
        range.setStart(t, m.index);
        range.setEnd(t, m.index + m[0].length);
        const lines = new Set([...range.getClientRects()].filter((q) => q.width > 0).map((q) => Math.round(q.top)));
        if (lines.size > 1) out.push(`${name(el)} breaks "${m[0]}" over ${lines.size} lines`);
      }
    }
  }
  return [...new Set(out)];
});

// The views of the page, each after the one before.
const VIEWS = [
  ['usage', async (p) => until(p, () => p.page.locator('#usage-chart .bar').count().then((n) => n > 0), 'the usage chart')],
  ['guardrails', async (p) => {
    await p.click('#tab-guardrails');
    await until(p, () => p.visible('#gr-agent-detail'), 'the agent detail');
  }],
  ['posture', async (p) => {
    await p.click('#tab-posture');
    await until(p, () => p.visible('#po-attention .po-row'), 'the posture overview');
  }],
  ['posture skills', click('#po-tabs [data-page="skills"]')],
  ['status popover', async (p) => { await p.click('#status-button'); await p.click(p.page.locator('#sensor-details summary')); }],
  ['Settings', async (p) => { await escape(p); await p.click('#settings-button'); }],
  ['About', async (p) => { await escape(p); await p.click('#about-button'); }],
];

// Fresh pages for views that the connected page does not show, each after the one before.
const removal = (extra) => connectedSnapshot({
  desktop_removal: { state: 'complete', errors: [], retained_data: '/home/dana/.local/share/kestrune-sensor', data_deletion_started: false, data_deleted: false, ...extra },
});
const OTHER_VIEWS = [
  ['welcome', notEnrolledSnapshot(), async () => {}],
  ['organisation form', null, click('#welcome-organisation')],
  ['removal with data deletion', removal(), async (p) => { await p.click('#delete-data'); await p.click('#view-files'); }],
  ['data deletion confirmation', null, click('#trash-button')],
  ['proxy dialog', connectedSnapshot(), async (p) => { await p.click('#settings-button'); await p.click('#settings-proxy'); }],
  ['About with its licences', null, async (p) => { await escape(p); await escape(p); await p.click('#about-button'); await p.click('#about-licenses-toggle'); }],
];

test('at twice the text scale the page reflows with no text cut', async () => {
  const status = connectedSnapshot({ hooks: { codex: { available: true, installed: true, current: true, control_events: ['UserPromptSubmit', 'PreToolUse', 'PostToolUse'] } } });
  const answer = (snapshot) => (command, args) => {
    const r = args?.request;
    if (command === 'menu_bar_settings') return { supported: true, enabled: false, label: 'Show in system tray', available: true };
    switch (r?.action) {
      case 'status': return snapshot;
      case 'desktop.capabilities': return { removal_supported: true };
      case 'proxy.status': return { mode: 'manual', url: 'http://proxy.example.test:8080', bypass: [], username: '', password_saved: false };
      case 'usage.summary': return usageReply(r.days);
      case 'guardrails.summary': return guardrailsSummary(r.days);
      case 'posture.summary': return postureReply({ apps: [postureItem('a1', { name: 'Codex CLI', attention: true })], skills: [postureItem('s1', { name: 'pdf-reader' })] });
      default: return null;
    }
  };
  // The 580-by-420-px window at a text scale of 2.
  const open = async (snapshot) => {
    const page = await openPage(browser, server, { reply: answer(snapshot) });
    await page.page.setViewportSize({ width: 290, height: 210 });
    return page;
  };
  const failures = [];
  const note = async (p, view) => {
    await p.settle();
    for (const c of await cuts(p)) if (!failures.some((f) => f.endsWith(`: ${c}`))) failures.push(`${view}: ${c}`);
  };
  let p = await open(status);
  for (const [view, step] of VIEWS) {
    await step(p);
    await note(p, view);
  }
  for (const [view, snapshot, step] of OTHER_VIEWS) {
    if (snapshot !== null) {
      await p.page.close();
      p = await open(snapshot);
    }
    await step(p);
    await note(p, view);
  }
  assert.deepEqual(failures, []);
  await p.page.close();
});

// The figures that a line break parts from what belongs to them: a number (with its
// sign, currency or percent) and the word after it (its unit or noun, "M" then "in"), in
// one text, laid out on two lines. Dates and lists (a figure ending in a comma or a
// period) are left alone, and so is outside text.
const splitFigures = (p) => p.page.evaluate(() => {
  const out = [];
  const FIGURE = /^[~$(/]*\d[\d.,:]*[%+]?$/;
  const roots = [document.getElementById('main'), ...document.querySelectorAll('dialog[open]')];
  for (const root of roots) {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      const el = t.parentElement;
      if (el.closest('bdi, code, pre') !== null || !el.checkVisibility()) continue;
      const words = [...t.textContent.matchAll(/[^ \t\n]+/g)];
      const line = (m) => {
        const range = document.createRange();
        range.setStart(t, m.index);
        range.setEnd(t, m.index + m[0].length);
        const r = [...range.getClientRects()].find((q) => q.width > 0);
        return r ? Math.round(r.top) : null;
      };
      let inFigure = false;
      for (let k = 0; k + 1 < words.length; k++) {
        const w = words[k][0];
        inFigure = FIGURE.test(w) || (inFigure && /^[kMB]$/.test(w));
        if (!inFigure || !/^[A-Za-z(]/.test(words[k + 1][0])) continue;
        const a = line(words[k]);
        const b = line(words[k + 1]);
        if (a !== null && b !== null && a !== b) out.push(`"${w}" / "${words[k + 1][0]}" in "${t.textContent.trim().slice(0, 60)}"`);
      }
    }
  }
  return out;
});

test('at twice the text scale a figure stays on one line with its unit and noun', async () => {
  const status = connectedSnapshot();
  const big = usageReply(30);
  Object.assign(big.summary, { tokens: 15_220_000, cached_input_tokens: 8_308_000, uncached_input_tokens: 5_092_000, output_tokens: 1_820_000 });
  const answer = (command, args) => {
    const r = args?.request;
    if (command === 'menu_bar_settings') return { supported: true, enabled: false, label: 'Show in system tray', available: true };
    switch (r?.action) {
      case 'status': return status;
      case 'desktop.capabilities': return { removal_supported: true };
      case 'usage.summary': return r.days === 30 ? big : usageReply(r.days);
      case 'guardrails.summary': {
        const g = guardrailsSummary(r.days);
        return { ...g, summary: { ...g.summary, warn: 12, unavailable: 3, pending: 1 } };
      }
      case 'posture.summary': return postureReply({ apps: [postureItem('a1', { name: 'Codex CLI', attention: true })] });
      case 'simulation.status': return { enabled: true, configured: true, state: 'running', destination: 'https://sim.example.test', enrolled: 100, records_sent: 1000, errors: 1 };
      default: return null;
    }
  };
  const p = await openPage(browser, server, { reply: answer });
  await p.page.setViewportSize({ width: 290, height: 210 });
  const found = [];
  const note = async (view) => {
    await p.settle();
    for (const s of await splitFigures(p)) found.push(`${view}: ${s}`);
  };
  for (const [view, step] of [
    ...VIEWS.slice(0, 2),
    ['status popover', async () => { await p.click('#status-button'); await p.click(p.page.locator('#sensor-details summary')); }],
    ['simulation', async () => { await escape(p); await p.click('#simulation-button'); }],
  ]) {
    await step(p);
    await note(view);
  }
  assert.deepEqual(found, []);
  await p.page.close();
});
