// Tables of the pure rules behind the connection and Settings screens: the proxy form's
// checks and summary, the certificate checks, and the automatic setup's texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { iso } from '../../src/dom.js';
import { parseBypass, proxySettings, proxySummary, proxyUrlProblem } from '../../src/proxy-rules.js';
import { certificateProblem, linkOrigin } from '../../src/connect.js';
import { setupIncompleteText, setupOutcome, stepLabel } from '../../src/autosetup.js';

test('proxy URL checks, first problem wins', () => {
  const rows = [
    ['', 'Enter a proxy URL.'],
    ['   ', 'Enter a proxy URL.'],
    ['http://dana:pw@proxy.test:8080', 'Enter the user name and password separately, not in the URL.'],
    ['https://@proxy.test', 'Enter the user name and password separately, not in the URL.'],
    ['proxy.test:8080', 'Use an http:// or https:// proxy URL.'],
    ['not a url', 'Enter a URL such as http://proxy.example.com:8080.'],
    ['ftp://proxy.test', 'Use an http:// or https:// proxy URL.'],
    ['http://proxy.test:8080/proxy', 'Remove the path from the proxy URL.'],
    ['http://proxy.test:8080?x=1', 'Remove the path from the proxy URL.'],
    ['http://proxy.test:8080#top', 'Remove the path from the proxy URL.'],
    ['http://proxy.test:8080/', null],
    [' https://[::1]:3128 ', null],
    ['http://10.0.0.1', null],
  ];
  for (const [url, problem] of rows) assert.equal(proxyUrlProblem(url), problem, url);
});

test('bypass lists: split, lower-cased, deduplicated, checked', () => {
  assert.deepEqual(parseBypass('Build.Local, build.local;10.0.0.1'), { entries: ['build.local', '10.0.0.1'] });
  assert.deepEqual(parseBypass(' *.corp.internal .example.com [fe80::1] ::1 '),
    { entries: ['*.corp.internal', '.example.com', '[fe80::1]', '::1'] });
  assert.deepEqual(parseBypass(''), { entries: [] });
  const refused = [
    ['under_score.example', `“${iso('under_score.example')}” is not a host name, domain, or IP address.`],
    ['-lead.example', `“${iso('-lead.example')}” is not a host name, domain, or IP address.`],
    [`${'a'.repeat(64)}.example`, `“${iso(`${'a'.repeat(64)}.example`)}” is not a host name, domain, or IP address.`],
    ['*.', `“${iso('*.')}” is not a host name, domain, or IP address.`],
    ['<b>x</b>', `“${iso('<b>x</b>')}” is not a host name, domain, or IP address.`],
    [Array.from({ length: 65 }, (_, i) => `h${i}`).join(' '), 'Enter up to 64 bypass entries.'],
  ];
  for (const [text, error] of refused) assert.equal(parseBypass(text).error, error, text);
  assert.deepEqual(parseBypass(Array.from({ length: 64 }, (_, i) => `h${i}`).join(',')).entries.length, 64);
});

test('proxy settings sent: direct, manual, and the password only when typed with a user name', () => {
  const form = { manual: true, url: ' http://p.test:3128 ', bypass: '', credentials: false, username: '', password: '', savedPassword: false, savedUsername: '' };
  const rows = [
    [{ manual: false, url: 'bad' }, { settings: { mode: 'direct' } }],
    [{}, { settings: { mode: 'manual', url: 'http://p.test:3128', bypass: [], username: '' } }],
    [{ credentials: true }, { error: 'Enter the proxy user name.', field: 'username' }],
    [{ credentials: true, username: ' dana ' }, { error: 'Enter the proxy password.', field: 'password' }],
    [{ credentials: true, username: 'dana', savedPassword: true, savedUsername: 'dana' },
      { settings: { mode: 'manual', url: 'http://p.test:3128', bypass: [], username: 'dana' } }],
    [{ credentials: true, username: 'lee', savedPassword: true, savedUsername: 'dana' }, { error: 'Enter the proxy password.', field: 'password' }],
    [{ credentials: true, username: 'dana', password: 'pw' },
      { settings: { mode: 'manual', url: 'http://p.test:3128', bypass: [], username: 'dana', password: 'pw' } }],
    [{ credentials: false, username: 'dana', password: 'pw' }, { settings: { mode: 'manual', url: 'http://p.test:3128', bypass: [], username: '' } }],
    [{ bypass: 'a_b' }, { error: `“${iso('a_b')}” is not a host name, domain, or IP address.`, field: 'bypass' }],
  ];
  for (const [change, expected] of rows) assert.deepEqual(proxySettings({ ...form, ...change }), expected, JSON.stringify(change));
});

test('proxy summary', () => {
  const rows = [
    [{ mode: 'manual', url: 'http://proxy.corp.test:3128/' }, `Through proxy ${iso('proxy.corp.test:3128')}`],
    [{ mode: 'manual', url: 'proxy without scheme' }, `Through proxy ${iso('proxy without scheme')}`],
    [{ mode: 'manual', url: '' }, 'Direct connection'],
    [{ mode: 'invalid', error: 'x' }, 'Proxy setting needs attention'],
    [{ mode: 'default' }, 'Direct connection'],
    [null, 'Direct connection'],
    ['<b>', 'Direct connection'],
  ];
  for (const [status, text] of rows) assert.equal(proxySummary(status), text, JSON.stringify(status));
});

test('certificate checks and link origins', () => {
  const pem = new TextEncoder().encode('-----BEGIN CERTIFICATE-----\n');
  assert.equal(linkOrigin(' https://Org.Example.test:443/enroll?x '), 'https://org.example.test');
  assert.equal(linkOrigin('not a link'), '');
  assert.equal(linkOrigin('mailto:a@b'), '');
  const rows = [
    ['http://org.test', pem, 'Paste an HTTPS enrollment link before choosing its certificate.'],
    ['', pem, 'Paste an HTTPS enrollment link before choosing its certificate.'],
    ['https://org.test', new Uint8Array(0), 'Choose a PEM certificate file of at most 32 KiB.'],
    ['https://org.test', new Uint8Array(32769).fill(65), 'Choose a PEM certificate file of at most 32 KiB.'],
    ['https://org.test', new Uint8Array([65, 200, 65]), 'Choose an ASCII PEM certificate file.'],
    ['https://org.test', new Uint8Array(32768).fill(65), null],
  ];
  for (const [origin, bytes, problem] of rows) assert.equal(certificateProblem(origin, bytes), problem, `${origin} ${bytes.length}`);
});

test('setup replies: failed steps, restart notes and notices', () => {
  const rows = [
    [{ steps: [{ step: 'hooks.install', ok: false, error: 'Access denied.', agents: [] }, { step: 'telemetry.install', ok: true, agents: ['codex'] }] },
      { error: `Installing agent guardrails failed: ${iso('Access denied')}. Codex telemetry connected. Restart these agents to apply changes.`, notice: '', restarted: false }],
    [{ steps: [{ step: 'hooks.install', ok: false, error: 'x', agents: ['codex', 'claude'] }, { step: 'hooks.install', ok: true, agents: ['cursor'] }] },
      { error: `Installing Codex and Claude Code guardrails failed: ${iso('x')}. Cursor guardrails updated. Restart these agents to apply changes.`, notice: '', restarted: false }],
    [{ steps: [{ step: 'service.weird', ok: false }] }, { error: `${iso('service.weird')} failed: unknown error.`, notice: '', restarted: false }],
    [{ steps: [{ step: 'service.start', ok: true }, { step: 'hooks.install', ok: true, agents: ['claude'] }] },
      { error: '', notice: 'Restart Claude Code sessions to apply the new settings.', restarted: true }],
    [{ steps: [{ step: 'telemetry.install', ok: true, agents: ['codex'] }, { step: 'hooks.install', ok: true, agents: ['claude', 'mystery'] }] },
      { error: '', notice: 'Restart coding-agent sessions to apply the new settings.', restarted: false }],
    [{ steps: [], restart_required: true }, { error: '', notice: 'Restart coding-agent sessions to apply the new settings.', restarted: false }],
    [{ steps: 'nope' }, { error: '', notice: '', restarted: false }],
  ];
  for (const [reply, outcome] of rows) assert.deepEqual(setupOutcome(reply), outcome, JSON.stringify(reply));
  assert.equal(stepLabel({ step: 'telemetry.install', agents: ['claude', 'unknown-agent'] }), `Connecting Claude Code and ${iso('unknown-agent')}`);
  assert.equal(stepLabel({ step: 'service.restart' }), 'Restarting the sensor');
});

test('setup incomplete text lists its reasons in order', () => {
  const check = {
    service: true, version: true, settings: true, unreachable: true, agents: ['codex', 'claude'],
    hooks: [{ agent: 'cursor', profile: null }, { agent: 'codex', profile: 'work' }],
  };
  assert.equal(setupIncompleteText({ service_version: '1.7.0' }, check),
    `Setup incomplete: the sensor is not running; the sensor still runs version ${iso('1.7.0')}; the sensor settings have not updated; `
    + `the sensor is not responding; Codex and Claude Code telemetry is disconnected; Cursor and Codex (${iso('work')}) guardrails are not connected. `
    + 'Retry setup or contact your administrator.');
});
