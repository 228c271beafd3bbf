// Connecting: the welcome screen, the API key dialog, the organisation form with its
// preview and certificate, the Google sign-in block, the local runtime wizard and the
// automatic setup, on the scripted bridge with the fake clock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Refusal, START, connectedSnapshot, launchBrowser, notEnrolledSnapshot, openPage, startServer } from './harness.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const LINK = 'https://org.example.test/enroll/abc';

// A bridge answering by action: a value, a function of the parameters, or an Error
// (refused with its text). State lives in `world`; `status` follows world.enrolled.
function scripted(world, answers = {}) {
  let generation = 0;
  return (command, args) => {
    if (command === 'menu_bar_settings') return { supported: false };
    if (command !== 'sensor_request') return null;
    const { action, ...params } = args.request;
    if (action === 'enrollment.preview.invalidate' && !(action in answers)) return { generation: ++generation };
    if (action === 'status' && !(action in answers)) return world.snapshot();
    const a = answers[action];
    const v = typeof a === 'function' ? a(params) : a;
    if (v instanceof Error) throw new Refusal(v.message);
    return v ?? null;
  };
}

const freeSnapshot = (extra = {}) => connectedSnapshot({ connection_mode: 'free', tenant_name: null, ...extra });

async function welcomePage(answers, world = { snapshot: notEnrolledSnapshot }) {
  return openPage(browser, server, { reply: scripted(world, answers) });
}

test('welcome: free connect completes, a rate limit offers the API key, and the key connects', async () => {
  let enrolled = false;
  // Connected, with a guardrail hook still to install: automatic setup would run.
  const pendingHooks = freeSnapshot({ hooks: { codex: { available: true, current: false } } });
  const world = { snapshot: () => (enrolled ? pendingHooks : notEnrolledSnapshot()) };
  let free = 0;
  const p = await welcomePage({
    'free.connect': () => (++free === 1 ? new Error('Free setup is rate limited. Try again in 10 minutes.') : {}),
    'api-key.connect': ({ api_key }) => (api_key === 'good-key' ? (enrolled = true, { service_error: 'Cloud guardrails are starting.' })
      : new Error('The API key was not accepted.')),
  }, world);
  assert.equal(await p.visible('#setup-choices'), true);
  assert.equal(await p.visible('#api-key-open'), false);
  assert.equal(await p.page.locator('#health-card').evaluate((el) => el.classList.contains('frameless')), true);
  await p.shot('welcome.png');

  await p.click('#welcome-free');
  await p.settle();
  assert.equal(await p.text('#notice'), 'Free setup is rate limited. Try again in 10 minutes.');
  assert.equal(await p.visible('#api-key-open'), true);

  await p.click('#api-key-open');
  assert.equal(await p.text('#api-key-form > p:not([id])'),
    'Enter a Marrowgate API key to use cloud guardrails. Usage stays on this device, and checks run in Shadow mode.');
  assert.equal(await p.page.locator('#api-key-connect').isDisabled(), true);
  await p.page.fill('#api-key-field', '  wrong  ');
  await p.click('#api-key-connect');
  await p.settle();
  assert.deepEqual(p.requests('api-key.connect').at(-1).args.request, { action: 'api-key.connect', api_key: 'wrong' });
  assert.equal(await p.text('#api-key-error'), 'The API key was not accepted.');
  assert.equal(await p.page.inputValue('#api-key-field'), '');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'api-key-field');

  await p.page.fill('#api-key-field', 'good-key');
  await p.page.keyboard.press('Enter');
  await p.settle();
  assert.equal(await p.page.locator('#api-key-dialog').evaluate((d) => d.open), false);
  assert.equal(await p.visible('#setup-choices'), false);
  assert.equal(await p.visible('#status-button'), true);
  // The reply's service error stops automatic setup and shows.
  assert.equal(p.requests('setup').length, 0);
  await p.click('#status-button');
  assert.equal(await p.text('#health-title'), 'Setup needs attention');
  assert.equal(await p.text('#health-description'), 'Cloud guardrails are starting.');
  assert.deepEqual(await p.violations(), []);
  await p.page.close();
});

test('organisation preview: edits within 300 ms send one preview; a newer link drops an older reply', async () => {
  const previews = [];
  const p = await welcomePage({
    'enrollment.preview': (params) => new Promise((resolve) => previews.push({ params, resolve })),
    'enrollment.connect': () => ({}),
  });
  await p.click('#welcome-organisation');
  assert.equal(await p.visible('#connect-card'), true);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'enroll-link');
  await p.page.fill('#enroll-link', 'https://org.example.test/x');
  await p.advance(100, 50);
  await p.page.fill('#enroll-link', `  ${LINK}  `);
  assert.equal(await p.text('#enroll-feedback'), 'Checking enrollment link…');
  await p.advance(300, 50);
  assert.equal(previews.length, 1);
  const invalidations = p.requests('enrollment.preview.invalidate').length;
  // The preview carries the program's generation of the last reset.
  assert.deepEqual(previews[0].params, { link: LINK, generation: invalidations });

  // A newer edit while the first preview is in flight: its reply is dropped.
  await p.page.fill('#enroll-link', `${LINK}2`);
  previews[0].resolve({ tenant: { id: 'old', name: 'Old Org' }, server_url: 'https://old.test', expires_at: START / 1000 });
  await p.advance(300, 50);
  assert.equal(previews.length, 2);
  assert.equal(await p.visible('#preview-box'), false);
  assert.equal(await p.page.locator('#enroll-connect').isDisabled(), true);
  previews[1].resolve({ tenant: { id: 'ten_1', name: HOSTILE }, server_url: HOSTILE, expires_at: '2026-12-08T10:00:00Z' });
  await p.settle();
  assert.equal(await p.text('#preview-organisation'), HOSTILE);
  assert.equal(await p.text('#preview-server'), HOSTILE);
  assert.match(await p.text('#enroll-feedback'), /^Expires .+\.$/);
  assert.equal(await p.page.locator('#enroll-connect').isDisabled(), false);
  await p.shot('organisation-preview.png');

  await p.click('#enroll-connect');
  await p.settle();
  assert.deepEqual(p.requests('enrollment.connect')[0].args.request, { action: 'enrollment.connect', link: `${LINK}2`, tenant_id: 'ten_1' });
  assert.equal(await p.page.inputValue('#enroll-link'), '');
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('img[src=x]').length), 0);
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  await p.page.close();
});

test('organisation preview: failures and malformed replies show in the feedback line; Back clears the form', async () => {
  const rows = [
    [new Error('This enrollment link has expired.'), 'This enrollment link has expired.'],
    [{ tenant: HOSTILE }, 'The sensor operation failed.'],
    [[1, 2], 'The sensor operation failed.'],
  ];
  let answer;
  const p = await welcomePage({ 'enrollment.preview': () => answer });
  await p.click('#welcome-organisation');
  for (const [reply, text] of rows) {
    answer = reply;
    await p.page.fill('#enroll-link', `${LINK}?n=${rows.indexOf(reply)}`);
    await p.advance(350, 50);
    assert.equal(await p.text('#enroll-feedback'), text);
    assert.equal(await p.page.locator('#enroll-feedback').evaluate((el) => el.classList.contains('error')), true);
    assert.equal(await p.page.locator('#enroll-connect').isDisabled(), true);
  }
  await p.click('#connect-back');
  await p.settle();
  assert.equal(await p.visible('#connect-card'), false);
  assert.equal(await p.visible('#setup-choices'), true);
  assert.equal(await p.page.inputValue('#enroll-link'), '');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'welcome-organisation');
  await p.page.close();
});

test('organisation certificate: origin, size and ASCII checks; another origin drops it', async () => {
  const p = await welcomePage({
    'enrollment.preview': () => ({ tenant: { id: 't', name: 'Org' }, server_url: 'https://org.example.test', expires_at: null }),
  });
  await p.click('#welcome-organisation');
  await p.click('#certificate-options summary');
  const pem = '-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n';
  const choose = async (name, content) => {
    await p.page.setInputFiles('#certificate-file', { name, mimeType: 'application/x-pem-file', buffer: Buffer.from(content) });
    await p.settle();
  };
  const rows = [
    ['http://org.example.test/enroll', 'ca.pem', pem, 'Paste an HTTPS enrollment link before choosing its certificate.'],
    [LINK, 'big.pem', 'A'.repeat(32769), 'Choose a PEM certificate file of at most 32 KiB.'],
    [LINK, 'utf.pem', `${pem}é`, 'Choose an ASCII PEM certificate file.'],
    [LINK, 'empty.pem', '', 'Choose a PEM certificate file of at most 32 KiB.'],
  ];
  for (const [link, name, content, text] of rows) {
    await p.page.fill('#enroll-link', link);
    await p.advance(350, 50);
    await choose(name, content);
    assert.equal(await p.text('#certificate-feedback'), text, name);
    assert.equal(await p.text('#enroll-feedback'), 'Choose a valid certificate or edit the enrollment link to try again.');
    assert.equal(await p.page.locator('#certificate-file').evaluate((el) => el.files.length), 0);
    assert.equal(await p.visible('#certificate-remove'), false);
  }
  await p.page.fill('#enroll-link', LINK);
  await p.advance(350, 50);
  await choose('org-ca.pem', pem);
  assert.equal(await p.text('#certificate-feedback'), 'org-ca.pem selected for https://org.example.test.');
  await p.advance(350, 50);
  assert.equal(p.requests('enrollment.preview').at(-1).args.request.ca_certificate, pem);
  // Same origin keeps it; another origin drops it.
  await p.page.fill('#enroll-link', `${LINK}/other`);
  await p.advance(350, 50);
  assert.equal(p.requests('enrollment.preview').at(-1).args.request.ca_certificate, pem);
  await p.page.fill('#enroll-link', 'https://elsewhere.example.test/enroll');
  await p.advance(350, 50);
  assert.equal(p.requests('enrollment.preview').at(-1).args.request.ca_certificate, undefined);
  assert.equal(await p.text('#certificate-feedback'), 'Paste your link first. PEM files only, up to 32 KiB.');
  assert.deepEqual(await p.violations(), []);
  await p.page.close();
});

test('Google sign-in: pending, then approved or expired; refusals shown verbatim', async () => {
  const rows = [
    { poll: ['pending', 'approved'], message: '', connects: 1 },
    { poll: ['pending', 'expired'], message: 'Sign-in expired. Start again from this app.', connects: 0 },
    { poll: [new Error('The sign-in request was not found.')], message: 'The sign-in request was not found.', connects: 0 },
    { poll: ['weird'], message: 'Could not verify Google sign-in. Try again.', connects: 0 },
  ];
  for (const row of rows) {
    let account = null;
    const world = { snapshot: () => freeSnapshot(account ? { google_account: { email: account } } : {}) };
    let n = 0;
    const p = await openPage(browser, server, {
      reply: scripted(world, {
        'google.start': { status: 'pending' },
        'google.poll': () => {
          const r = row.poll[Math.min(n++, row.poll.length - 1)];
          return r instanceof Error ? r : { status: r };
        },
        'google.connect': () => { account = HOSTILE; return {}; },
      }),
    });
    await p.click('#status-button');
    assert.equal(await p.visible('#google-signin'), true);
    await p.click('#google-start');
    await p.settle();
    assert.equal(await p.text('#google-message'), 'Finish Google sign-in and confirm this device in your browser.');
    assert.equal(await p.visible('#google-cancel'), true);
    assert.equal(await p.page.locator('#google-start').isDisabled(), true);
    await p.advance(4900, 700);
    assert.equal(p.requests('google.poll').length, 0, 'first poll after 5 s');
    await p.advance(200, 100);
    if (row.poll.length > 1) {
      assert.equal(p.requests('google.poll').length, 1);
      await p.advance(5000, 250);
    }
    assert.equal(p.requests('google.poll').length, row.poll.length);
    await p.settle();
    assert.equal(p.requests('google.connect').length, row.connects);
    if (!(await p.visible('#health-card'))) await p.click('#status-button');
    assert.equal(await p.text('#google-message'), row.message);
    assert.equal(await p.visible('#google-cancel'), false);
    assert.equal(await p.visible('#google-console'), row.connects === 1);
    // The flow is over: no further polls.
    await p.advance(10_000, 1000);
    assert.equal(p.requests('google.poll').length, row.poll.length);
    await p.page.close();
  }
});

test('Google sign-in: cancel pauses, and a late reply of the stopped flow is dropped', async () => {
  let release;
  const p = await openPage(browser, server, {
    reply: scripted({ snapshot: () => freeSnapshot() }, {
      'google.start': () => new Promise((r) => { release = r; }),
    }),
  });
  await p.click('#status-button');
  await p.click('#google-start');
  assert.equal(await p.text('#google-message'), 'Opening Google sign-in in your browser…');
  await p.click('#google-cancel');
  assert.equal(await p.text('#google-message'), 'Sign-in paused. Select Sign in with Google to resume.');
  release({ status: 'pending' });
  await p.advance(6000, 500);
  assert.equal(await p.text('#google-message'), 'Sign-in paused. Select Sign in with Google to resume.');
  assert.equal(p.requests('google.poll').length, 0);
  await p.page.close();
});

test('welcome Google button: free setup, then sign-in in the popover', async () => {
  let enrolled = false;
  const p = await welcomePage({
    'free.connect': () => { enrolled = true; return {}; },
    'google.start': { status: 'expired' },
  }, { snapshot: () => (enrolled ? freeSnapshot() : notEnrolledSnapshot()) });
  await p.click('#welcome-google');
  await p.settle();
  assert.equal(p.requests('google.start').length, 1);
  assert.equal(await p.visible('#health-card'), true);
  assert.equal(await p.text('#google-message'), 'Sign-in expired. Start again from this app.');
  await p.page.close();
});

const RUNTIME = { docker_ready: true, docker_action: null, existing: false, managed: true, connected: false, message: 'Docker is ready.' };

test('local runtime wizard: Docker ready runs the whole setup; an existing runtime asks for its password', async () => {
  const rows = [
    { first: RUNTIME, steps: ['local-runtime.prepare', 'local-runtime.start', 'local-runtime.connect', 'setup'], password: null },
    { first: { ...RUNTIME, existing: true, managed: false }, steps: ['local-runtime.connect', 'setup'], password: 's3cret <b>' },
  ];
  for (const row of rows) {
    let checks = 0;
    const p = await welcomePage({
      'local-runtime.check': () => (++checks === 1 ? row.first : { ...row.first, connected: true }),
      'local-runtime.prepare': {}, 'local-runtime.start': {}, 'local-runtime.connect': {},
      setup: { steps: [{ step: 'hooks.install', ok: true, agents: ['codex'] }] },
      'local-runtime.credentials': { email: HOSTILE, password: 'pw' },
    });
    await p.click('#welcome-organisation');
    await p.click('#wizard-open');
    await p.settle();
    const order = () => p.calls.filter((c) => c.command === 'sensor_request' && c.args.request.action.match(/^(local-runtime|setup$)/))
      .map((c) => c.args.request.action);
    if (row.password !== null) {
      assert.equal(await p.text('#wizard-title'), 'Local runtime found');
      assert.equal(await p.visible('#wizard-password'), true);
      assert.equal(await p.text('#wizard-start'), 'Connect this device');
      assert.equal(await p.page.locator('#wizard-start').isDisabled(), true);
      assert.equal(await p.page.getAttribute('#wizard-password', 'type'), 'password');
      await p.shot('wizard-existing.png');
      await p.page.fill('#wizard-password', row.password);
      await p.click('#wizard-start');
      await p.settle();
    }
    assert.deepEqual(order(), ['local-runtime.check', ...row.steps, 'local-runtime.check']);
    const connect = p.requests('local-runtime.connect')[0].args.request;
    assert.deepEqual(connect, { action: 'local-runtime.connect', password: row.password ?? '' });
    assert.equal(await p.text('#wizard-title'), 'Your local runtime is connected');
    assert.equal(await p.visible('#wizard-credentials'), row.password === null);
    if (row.password === null) {
      await p.click('#wizard-credentials');
      await p.settle();
      assert.equal(await p.text('#wizard-signin'), `${HOSTILE}\npw`);
      assert.equal(await p.text('#wizard-credentials'), 'Hide dashboard sign-in');
      await p.shot('wizard-connected.png');
    }
    assert.equal(await p.page.inputValue('#wizard-password'), '');
    await p.click('#wizard-done');
    await p.settle();
    assert.equal(await p.visible('#wizard'), false);
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('img[src=x]').length), 0);
    await p.page.close();
  }
});

test('local runtime wizard: Docker to install, step failures and the busy refusal', async () => {
  const rows = [
    // [first check, docker-setup reply, prepare reply, message, start button]
    [{ ...RUNTIME, docker_ready: false, docker_action: 'install' }, { ...RUNTIME, docker_ready: false, docker_action: 'install' }, {},
      'Docker is not ready yet. Finish its setup and retry.', 'Retry setup'],
    [RUNTIME, null, new Error('Cannot pull the runtime images.'), 'Cannot pull the runtime images.', 'Retry setup'],
    [{ ...RUNTIME, docker_ready: false, docker_action: null, message: HOSTILE }, null, {}, HOSTILE, null],
  ];
  for (const [first, docker, prepare, message, start] of rows) {
    const p = await welcomePage({
      'local-runtime.check': first,
      'local-runtime.docker-setup': docker,
      'local-runtime.prepare': prepare,
    });
    await p.click('#welcome-organisation');
    await p.click('#wizard-open');
    await p.settle();
    assert.equal(await p.text('#wizard-message'), message);
    assert.equal(await p.visible('#wizard-start'), start !== null);
    if (start !== null) assert.equal(await p.text('#wizard-start'), start);
    assert.equal(await p.visible('#wizard-check'), !first.docker_ready && first.docker_action === null);
    assert.equal(await p.page.locator('#settings-button').isDisabled(), true);
    if (first.docker_action === 'install') {
      assert.equal(await p.text('#wizard-docker-state'), 'Not installed');
      assert.equal(p.requests('local-runtime.docker-setup').length, 1);
    }
    await p.page.close();
  }
});

test('automatic setup: failed steps name their agents, two runs at most, then setup incomplete', async () => {
  const pending = freeSnapshot({ hooks: { codex: { available: true, current: true }, claude: { available: true, current: false } } });
  const rows = [
    [{ ...pending, steps: [{ step: 'hooks.install', ok: false, error: 'Permission denied.', agents: [] },
      { step: 'telemetry.install', ok: true, agents: ['codex'] }] },
    'Installing agent guardrails failed: Permission denied. Codex telemetry connected. Restart these agents to apply changes.'],
    [{ ...pending, steps: [{ step: 'hooks.install', ok: false, error: HOSTILE, agents: ['claude', 'cursor'] }] },
      `Installing Claude Code and Cursor guardrails failed: ${HOSTILE}.`],
    [new Error('The sensor service could not start.'), 'The sensor service could not start.'],
  ];
  for (const [reply, error] of rows) {
    const p = await openPage(browser, server, {
      reply: scripted({ snapshot: () => pending }, { setup: () => reply }),
    });
    await p.settle();
    assert.equal(p.requests('setup').length, 1);
    await p.click('#status-button');
    assert.equal(await p.text('#health-title'), 'Setup needs attention');
    assert.equal(await p.text('#health-description'), error);
    await p.page.close();
  }
  // Setup that reports success but leaves the finding: two runs, then the incomplete text.
  const p = await openPage(browser, server, {
    reply: scripted({ snapshot: () => pending }, { setup: () => ({ ...pending, steps: [{ step: 'hooks.install', ok: true, agents: ['claude'] }] }) }),
  });
  await p.settle();
  assert.equal(await p.text('#notice'), 'Restart Claude Code sessions to apply the new settings.');
  await p.advance(31_000, 1000);
  assert.equal(p.requests('setup').length, 2);
  await p.click('#status-button');
  assert.equal(await p.text('#health-description'),
    'Setup incomplete: Claude Code guardrails are not connected. Retry setup or contact your administrator.');
  await p.advance(31_000, 1000);
  assert.equal(p.requests('setup').length, 2, 'no third run');
  await p.click('#retry-button');
  await p.settle();
  assert.equal(p.requests('setup').length, 3);
  await p.page.close();
});
