// The screens and dialogs that the accessibility tests open, and the axe-core audit.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { Refusal, connectedSnapshot, launchBrowser, notEnrolledSnapshot, openPage, startServer, until } from './harness.mjs';
import { click, clickHidden, program, removed } from './fixtures.mjs';

const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const dialogOpen = (id) => async (p) => until(p, () => p.page.locator(`#${id}`).evaluate((d) => d.open), `the dialog ${id}`);

// [screen, snapshot, steps, extra answers]
export const SCREENS = [
  ['welcome', notEnrolledSnapshot(), []],
  ['data use dialog', notEnrolledSnapshot(), [click('#data-use-open'), dialogOpen('data-use-dialog')]],
  ['API key dialog', notEnrolledSnapshot(), [clickHidden('api-key-open'), dialogOpen('api-key-dialog')]],
  ['organisation form', notEnrolledSnapshot(), [click('#welcome-organisation')]],
  ['local runtime wizard', notEnrolledSnapshot(), [click('#welcome-organisation'), click('#wizard-open')]],
  ['usage', connectedSnapshot(), [(p) => until(p, () => p.page.locator('#usage-chart .bar').count().then((n) => n === 30), 'the chart')]],
  ['usage bar tooltip', connectedSnapshot(), [(p) => until(p, () => p.page.locator('#usage-chart .bar').count().then((n) => n === 30), 'the chart'),
    (p) => p.page.locator('#usage-chart .bar').nth(20).focus()]],
  ['sensor status popover', connectedSnapshot(), [click('#status-button'), click('#sensor-details summary'), click('#credits-details summary')]],
  ['guardrails', connectedSnapshot(), [click('#tab-guardrails')]],
  ['guardrails agent setup', connectedSnapshot({ hooks: {
    codex: { available: true, installed: true, current: true, config_exists: true, config_path: '/home/dana/.codex/config.toml', control_events: ['PreToolUse'] },
    claude: { available: true, installed: true, current: false, config_exists: true, config_path: '~/.claude/settings.json' },
  } }), [click('#tab-guardrails'), click('.agent-row >> nth=0')]],
  ['guardrails review', connectedSnapshot(), [click('#tab-guardrails'), click('#gr-deny'), click('#gr-review-list button')]],
  ['posture overview', connectedSnapshot(), [click('#tab-posture')]],
  ['posture group', connectedSnapshot(), [click('#tab-posture'), click('.po-stat >> nth=1')]],
  ['posture detail dialog', connectedSnapshot(), [click('#tab-posture'), click('.po-stat >> nth=1'), click('.po-row:visible >> nth=0'), dialogOpen('po-dialog')]],
  ['alerts inbox', connectedSnapshot(), [click('#alerts-button'), dialogOpen('alerts-inbox')]],
  ['alert dialog', connectedSnapshot(), [click('#alerts-button'), click('#alerts-rows .alerts-row >> nth=0'), dialogOpen('alert-dialog')]],
  ['Settings dialog', connectedSnapshot(), [click('#settings-button'), dialogOpen('settings-dialog')]],
  ['proxy dialog', connectedSnapshot(), [click('#settings-button'), click('#settings-proxy'), dialogOpen('proxy-dialog')]],
  ['update dialog', connectedSnapshot(), [click('#check-updates-button'), dialogOpen('update-dialog')]],
  ['About dialog', connectedSnapshot(), [click('#about-button'), dialogOpen('about-dialog'), click('#about-licenses-toggle')]],
  ['uninstall confirmation', connectedSnapshot(), [click('#uninstall-button'), dialogOpen('removal-dialog')]],
  ['simulation dialog', connectedSnapshot(), [click('#simulation-button'), dialogOpen('simulation-dialog')]],
  ['status unavailable', null, []],
  ['removal in progress', removed('stopping'), []],
  ['removal complete', removed('complete'), [click('#view-files')]],
];

// The screens that are a dialog (and its page behind it).
export const isDialog = ([name]) => /dialog|inbox|confirmation/.test(name);

// The posture cards keep the names the product gives them ("View {group}"), which do not
// contain their visible text (the group, its total and its attention line): that one rule
// is left out for them, and only for them.
export const ACCEPTED = (v) => v.rule === 'label-content-name-mismatch' && v.postureCard;

export async function audit(p) {
  await p.page.evaluate(AXE);
  await p.page.evaluate(() => {
    window.__axe = null;
    window.axe.run(document, { resultTypes: ['violations'], elementRef: true }).then((result) => {
      window.__axe = {
        passes: result.passes.length,
        violations: result.violations.flatMap((v) => v.nodes.map((n) => ({
          rule: v.id, target: n.target.join(' '), summary: n.failureSummary, postureCard: n.element?.matches('.po-stat') === true,
        }))),
      };
    }, (e) => { window.__axe = { error: String(e) }; });
  });
  // axe waits on timers of its own, which run on the page's fake clock.
  for (;;) {
    const done = await p.page.evaluate(() => window.__axe);
    if (done) {
      assert.equal(done.error, undefined);
      return done;
    }
    await p.page.clock.runFor(10);
  }
}


let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

// Runs axe over the given screens, each in the light and the dark scheme.
export function auditScreens(title, screens) {
  test(title, async (t) => {
    const found = [];
    for (const [name, snapshot, steps, extra] of screens) {
      const reply = program(snapshot, extra);
      const p = await openPage(browser, server, {
        reply: snapshot === null
          ? (command, args) => { if (args?.request?.action === 'status') throw new Refusal('The sensor did not answer.'); return reply(command, args); }
          : reply,
      });
      await p.page.emulateMedia({ reducedMotion: 'reduce' });
      await p.page.evaluate(() => document.fonts.ready);
      for (const step of steps) await step(p);
      await p.settle();
      for (const scheme of ['light', 'dark']) {
        await p.page.emulateMedia({ colorScheme: scheme });
        const { passes, violations } = await audit(p);
        const kept = violations.filter((v) => !ACCEPTED(v));
        const accepted = violations.length - kept.length;
        t.diagnostic(`${name} (${scheme}): ${passes} rules passed, ${kept.length} violations${accepted ? `, ${accepted} accepted (posture cards' names)` : ''}`);
        for (const v of kept) {
          t.diagnostic(`  ${v.rule} at ${v.target}`);
          found.push(`${name} (${scheme}): ${v.rule} at ${v.target}\n${v.summary}`);
        }
      }
      assert.deepEqual(p.errors, [], name);
      await p.page.close();
    }
    assert.deepEqual(found, []);
  });
}
