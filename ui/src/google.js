// The Google sign-in block in the health card, for personal connections: starts the
// sign-in in the browser, polls every 5 s until it is approved or expires, and connects.
import { errorText } from './host.js';
import { isObject } from './agents.js';
import { hasRemoval } from './snapshot.js';
import { byId, element, setText, show, setDisabled } from './dom.js';

export const GOOGLE_POLL_MS = 5000;
export const WEB_CONSOLE = 'https://console.kestrune.dev';

export const GOOGLE_TEXTS = Object.freeze({
  opening: 'Opening Google sign-in in your browser…',
  finish: 'Finish Google sign-in and confirm this device in your browser.',
  expired: 'Sign-in expired. Start again from this app.',
  startFailed: 'Could not start Google sign-in. Try again.',
  verifyFailed: 'Could not verify Google sign-in. Try again.',
  connecting: 'Connecting your Google account…',
  notConnected: 'Could not connect your Google account. Select Sign in with Google to retry.',
  paused: 'Sign-in paused. Select Sign in with Google to resume.',
  browser: `Could not open your browser. Open ${WEB_CONSOLE} to view your account.`,
});

const BLOCK = `
<button type="button" class="button primary" id="google-start">Sign in with Google to get 200 credits each week</button>
<button type="button" class="button" id="google-console" hidden>Open console</button>
<p class="google-message" id="google-message" role="status" hidden></p>
<button type="button" class="text-link" id="google-cancel" hidden>Cancel sign-in</button>`;

const email = (s) => (isObject(s?.google_account) && typeof s.google_account.email === 'string' ? s.google_account.email : '');

// Whether the block is shown for a snapshot.
export function googleBlockShown(s) {
  if (!isObject(s) || s.enrolled !== true || s.disabled === true || hasRemoval(s)) return false;
  return s.connection_mode === 'free' || (s.connection_mode === 'api_key' && isObject(s.google_account));
}

export function createGoogleSignIn(page, screens) {
  const { st, ui } = page;
  const root = ui['google-signin'];
  root.innerHTML = BLOCK;
  ui['health-head'].after(root);
  const el = {};
  for (const id of ['google-start', 'google-console', 'google-message', 'google-cancel']) el[id] = byId(id);

  const g = { identity: '', running: false, generation: 0, timer: null, available: false, shown: false, connected: false, opening: false };

  function message(text) {
    setText(el['google-message'], text);
    show(el['google-message'], text !== '');
    page.fit();
  }

  function stop() {
    clearTimeout(g.timer);
    g.timer = null;
    g.running = false;
    g.generation += 1;
    show(el['google-cancel'], false);
    availability();
  }

  function fail(generation, e, fallback) {
    if (generation !== g.generation) return;
    stop();
    const text = e === null ? '' : errorText(e);
    message(text || fallback);
  }

  // Starts a sign-in; false when it cannot start now.
  function start() {
    if (!g.available || g.running || g.identity === '') return false;
    g.running = true;
    g.generation += 1;
    const generation = g.generation;
    show(el['google-cancel'], true);
    message(GOOGLE_TEXTS.opening);
    availability();
    page.request('google.start').then((reply) => {
      if (generation !== g.generation) return;
      if (isObject(reply) && reply.status === 'expired') {
        stop();
        message(GOOGLE_TEXTS.expired);
        return;
      }
      message(GOOGLE_TEXTS.finish);
      schedule(generation);
    }, (e) => fail(generation, e, GOOGLE_TEXTS.startFailed));
    return true;
  }

  function schedule(generation) {
    clearTimeout(g.timer);
    g.timer = setTimeout(() => poll(generation), GOOGLE_POLL_MS);
  }

  async function poll(generation) {
    g.timer = null;
    if (generation !== g.generation || !g.running) return;
    if (!g.available) {
      schedule(generation);
      return;
    }
    let reply;
    try {
      reply = await page.request('google.poll');
    } catch (e) {
      fail(generation, e, GOOGLE_TEXTS.verifyFailed);
      return;
    }
    if (generation !== g.generation) return;
    const status = isObject(reply) ? reply.status : undefined;
    if (status === 'pending') schedule(generation);
    else if (status === 'expired') {
      stop();
      message(GOOGLE_TEXTS.expired);
    } else if (status === 'approved') {
      show(el['google-cancel'], false);
      message(GOOGLE_TEXTS.connecting);
      await screens.connection.connect('google.connect');
      if (generation !== g.generation) return;
      const connected = email(st.snapshot) !== '' || isObject(st.snapshot?.google_account);
      stop();
      message(connected ? '' : GOOGLE_TEXTS.notConnected);
    } else fail(generation, null, GOOGLE_TEXTS.verifyFailed);
  }

  el['google-start'].addEventListener('click', () => start());
  el['google-cancel'].addEventListener('click', () => {
    stop();
    message(GOOGLE_TEXTS.paused);
  });
  // Held while the browser is asked to open: a second press would open it twice.
  el['google-console'].addEventListener('click', async () => {
    if (g.opening) return;
    g.opening = true;
    availability();
    try {
      await page.request('desktop.dashboard', { server_url: WEB_CONSOLE });
    } catch {
      message(GOOGLE_TEXTS.browser);
    }
    g.opening = false;
    availability();
  });

  function availability() {
    setDisabled(el['google-start'], !g.available || g.running);
    setDisabled(el['google-console'], !g.available || g.opening);
    setDisabled(el['google-cancel'], !g.available);
  }

  // The panel contract: the page passes every snapshot and the availability.
  const panel = {
    setStatus(s) {
      g.shown = googleBlockShown(s);
      const identity = g.shown
        ? JSON.stringify([s.connection_mode, s.sensor_id ?? null, s.server_url ?? null, email(s)]) : '';
      if (identity !== g.identity) {
        g.identity = identity;
        if (g.running) stop();
        message('');
      }
      g.connected = g.shown && isObject(s.google_account);
      show(root, g.shown);
      show(el['google-start'], !g.connected);
      show(el['google-console'], g.connected);
    },
    setAvailability(value) {
      g.available = value === true;
      availability();
    },
    setVisible() {},
    refresh() {},
  };

  return { panel, start, stop, availability, state: g };
}
