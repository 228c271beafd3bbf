// A button that turns itself off while its work runs, pressed from the keyboard, keeps the
// focus while it works and after; where it goes out of view, the focus goes to the nearest
// control, never to the body. Every such button of the page outside the modal dialogs
// (those are held to the same in dialog-focus), by Enter and by Space.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Refusal, connectedSnapshot, launchBrowser, openPage, startServer, until } from './harness.mjs';
import { SCOPE, checkItem, click, program } from './fixtures.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

// An answer held until the test releases it.
function held() {
  const release = {};
  const promise = new Promise((resolve, reject) => { Object.assign(release, { resolve, reject }); });
  return { promise, release };
}

const failedStatus = new Refusal('The sensor is not answering.');

// [case, steps that show the control, the control, the request it waits on, its answer,
//  the status answer while the page opens, what has the focus after the work (null: the control)]
const WORKING = [
  ['popover "Refresh usage"', [click('#status-button'), click('#credits-details summary')], 'credits-refresh', 'credits.summary', undefined],
  ['posture "Refresh"', [click('#tab-posture')], 'po-refresh', 'posture.summary', undefined],
  // "This is incorrect" reports once: it stays out of use as "Reported", with the focus.
  ['guardrails review "This is incorrect"', [click('#tab-guardrails'), click('#gr-deny'), click('#gr-review-list button')], 'gr-report', 'guardrails.review',
    { ...checkItem(), scope: SCOPE, label: 'false_positive', note: '', review_version: 1, review_revision: 0 }],
  // The retry row goes once the status is read: the focus goes to the control nearest it.
  ['"Retry status"', [], 'retry-button', 'status', connectedSnapshot(), failedStatus, 'a control'],
];

const where = (p) => p.page.evaluate(() => {
  const a = document.activeElement;
  return a === null || a === document.body ? 'body' : a.id || a.localName;
});

test('a button pressed from the keyboard keeps the focus while it works and after', async () => {
  const found = [];
  for (const [name, open, control, action, answer, firstStatus = undefined, after = null] of WORKING) {
    for (const key of ['Enter', 'Space']) {
      let gate = null;
      let status = firstStatus;
      const base = program(connectedSnapshot());
      const p = await openPage(browser, server, {
        reply: (command, args) => {
          const a = args?.request?.action;
          if (a === 'status' && status !== undefined) return status instanceof Refusal ? Promise.reject(status) : status;
          if (gate !== null && a === action) return gate.promise;
          return base(command, args);
        },
      });
      for (const step of open) await step(p);
      await until(p, () => p.page.locator(`#${control}`).evaluate((b) => b.checkVisibility() && !b.disabled && b.getAttribute('aria-disabled') !== 'true'), `${name} ready`);
      await p.page.focus(`#${control}`);
      if (firstStatus !== undefined) status = undefined;
      gate = held();
      const pending = gate;
      const before = p.requests(action).length;
      await p.page.keyboard.press(key);
      await until(p, () => p.requests(action).length > before, `${name} at work`);
      await p.settle();
      const working = await where(p);
      const out = await p.page.locator(`#${control}`).evaluate((b) => b.disabled || b.getAttribute('aria-disabled') === 'true');
      // A second press while it works does nothing.
      await p.page.keyboard.press(key);
      await p.settle();
      const again = p.requests(action).length - before;
      gate = null;
      pending.release.resolve(answer ?? base('sensor_request', { request: { action } }));
      await p.settle();
      await p.settle();
      const done = await where(p);
      const seen = { working, out, again, done };
      const want = { working: control, out: true, again: 1, done: after === null ? control : done === 'body' ? 'not the body' : done };
      if (JSON.stringify(seen) !== JSON.stringify(want)) found.push({ name, key, seen });
      assert.deepEqual(p.errors, [], name);
      await p.page.close();
    }
  }
  assert.deepEqual(found, []);
});
