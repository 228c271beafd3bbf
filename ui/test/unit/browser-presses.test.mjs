// The browser tests press controls through the harness (p.click, p.check, p.setChecked),
// which reaches a control below the fold of a dialog with the wheel first: Playwright's own
// press scrolls to it by script, which the page undoes at the next frame, so such a press
// lands only when the machine is quick enough. A press that bypasses the harness is refused
// here, where it fails every time instead of now and then.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const DIR = join(import.meta.dirname, '..', 'browser');
const ACTIONS = 'click|dblclick|tap|check|uncheck|setChecked';
// On the page (page.click(…)) or on a locator (locator(…).click(), .first().click(), …).
const DIRECT = new RegExp(`\\.page\\.(${ACTIONS})\\(|(\\blocator\\([^;]*\\)|\\.(first|last|nth)\\([^)]*\\))\\.(${ACTIONS})\\(`);

test('browser tests press controls only through the harness', () => {
  const found = [];
  for (const name of readdirSync(DIR).filter((n) => n.endsWith('.mjs') && n !== 'harness.mjs')) {
    readFileSync(join(DIR, name), 'utf8').split('\n').forEach((line, i) => {
      if (DIRECT.test(line)) found.push(`${name}:${i + 1}: ${line.trim()}`);
    });
  }
  assert.deepEqual(found, []);
});

test('the check tells a direct press from one through the harness', () => {
  const cases = [
    ["await p.page.click('#settings-proxy');", true],
    ["await p.page.locator('#sensor-details summary').click();", true],
    ["await p.page.locator('.alerts-row').nth(1).click();", true],
    ['const click = (s) => (p) => p.page.locator(s).first().click();', true],
    ["await p.page.setChecked('#proxy-credentials', true);", true],
    ["await p.click('#settings-proxy');", false],
    ["await p.click(p.page.locator('.alerts-row').nth(1));", false],
    ["await p.page.evaluate((i) => document.getElementById(i).click(), id);", false],
    ['await p.page.mouse.click(20, 300);', false],
  ];
  for (const [line, direct] of cases) assert.equal(DIRECT.test(line), direct, line);
});
