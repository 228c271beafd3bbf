// A control that turns itself off while its work runs, used from the keyboard, keeps the
// focus while it works and after; where it goes out of view, the focus goes to the nearest
// control, never to the body. Every such button of the page outside the modal dialogs
// (those are held to the same in dialog-focus), by Enter and by Space, and the "Enable
// guardrails" box, ticked by Space.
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
//  the status answer while the page opens, what has the focus after the work (null: the
//  control), the keys that use it]
const WORKING = [
  ['popover "Refresh usage"', [click('#status-button'), click('#credits-details summary')], 'credits-refresh', 'credits.summary', undefined],
  ['posture "Refresh"', [click('#tab-posture')], 'po-refresh', 'posture.summary', undefined],
  // "This is incorrect" reports once: it stays out of use as "Reported", with the focus.
  ['guardrails review "This is incorrect"', [click('#tab-guardrails'), click('#gr-deny'), click('#gr-review-list button')], 'gr-report', 'guardrails.review',
    { ...checkItem(), scope: SCOPE, label: 'false_positive', note: '', review_version: 1, review_revision: 0 }],
  // The retry row goes once the status is read: the focus goes to the control nearest it.
  ['"Retry status"', [], 'retry-button', 'status', connectedSnapshot(), failedStatus, 'a control'],
  // The box is out of use while its change is saved (the page is busy meanwhile).
  ['guardrails "Enable guardrails"', [click('#tab-guardrails')], 'gr-agent-enabled', 'guardrails.configure', connectedSnapshot(), undefined, null, ['Space']],
];

const where = (p) => p.page.evaluate(() => {
  const a = document.activeElement;
  return a === null || a === document.body ? 'body' : a.id || a.localName;
});

test('a button pressed from the keyboard keeps the focus while it works and after', async () => {
  const found = [];
  for (const [name, open, control, action, answer, firstStatus = undefined, after = null, keys = ['Enter', 'Space']] of WORKING) {
    for (const key of keys) {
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
      const wasTicked = await p.page.locator(`#${control}`).evaluate((b) => b.checked === true);
      await p.page.keyboard.press(key);
      await until(p, () => p.requests(action).length > before, `${name} at work`);
      await p.settle();
      const working = await where(p);
      const out = await p.page.locator(`#${control}`).evaluate((b) => b.disabled || b.getAttribute('aria-disabled') === 'true');
      // A second press while it works does nothing.
      await p.page.keyboard.press(key);
      await p.settle();
      const again = p.requests(action).length - before;
      // A box keeps the tick its first press gave it while that is saved.
      const ticked = await p.page.locator(`#${control}`).evaluate((b) => (b.type === 'checkbox' ? b.checked : null));
      gate = null;
      pending.release.resolve(answer ?? base('sensor_request', { request: { action } }));
      await p.settle();
      await p.settle();
      const done = await where(p);
      const seen = { working, out, again, done, ticked };
      const want = { working: control, out: true, again: 1, done: after === null ? control : done === 'body' ? 'not the body' : done, ticked: ticked === null ? null : !wasTicked };
      if (JSON.stringify(seen) !== JSON.stringify(want)) found.push({ name, key, seen });
      assert.deepEqual(p.errors, [], name);
      await p.page.close();
    }
  }
  assert.deepEqual(found, []);
});

// The keeper moves only a focus that was in what went. A press on "Retry status" and then
// on an empty part of the page puts the focus down on the body; when the retry row goes
// with the status read, the focus stays there.
test('a focus put down on the page stays there when the control it left goes', async () => {
  let gate = null;
  let status = failedStatus;
  const base = program(connectedSnapshot());
  const p = await openPage(browser, server, {
    reply: (command, args) => {
      const a = args?.request?.action;
      if (a === 'status' && gate !== null) return gate.promise;
      if (a === 'status' && status !== undefined) return Promise.reject(status);
      return base(command, args);
    },
  });
  await until(p, () => p.page.locator('#retry-button').evaluate((b) => b.checkVisibility() && !b.disabled), 'the retry button');
  status = undefined;
  gate = held();
  const pending = gate;
  const before = p.requests('status').length;
  await p.click(p.page.locator('#retry-button'));
  await until(p, () => p.requests('status').length > before, 'the status read');
  const pressed = await where(p);
  const box = await p.page.locator('#health-title').boundingBox();
  await p.page.mouse.click(box.x + 2, box.y + box.height / 2);
  await p.settle();
  const putDown = await where(p);
  gate = null;
  pending.release.resolve(connectedSnapshot());
  await until(p, () => p.page.locator('#retry-row').evaluate((r) => !r.checkVisibility()), 'the retry row to go');
  await p.settle();
  assert.deepEqual({ pressed, putDown, after: await where(p) }, { pressed: 'retry-button', putDown: 'body', after: 'body' });
  assert.deepEqual(p.errors, []);
  await p.page.close();
});
