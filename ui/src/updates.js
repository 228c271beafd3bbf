// The polled update state and the header notice and guidance drawn from it.
import { sensorRequest } from './host.js';
import { isObject } from './agents.js';
import { iso } from './dom.js';

export const BUSY_STATES = ['checking', 'downloading', 'installing', 'restarting'];
const NOTICE = {
  available: 'Update available', checking: 'Checking updates…', downloading: 'Downloading update…',
  installing: 'Installing update…', restarting: 'Restarting after update…', error: 'Update needs attention',
  unavailable: 'In-app updates unavailable',
};
const GiB = 1073741824;
const usableBytes = (v) => Number.isSafeInteger(v) && v >= 0 && v <= GiB;

export const isBusyUpdate = (u) => isObject(u) && BUSY_STATES.includes(u.state);
const deferred = (u) => u.state === 'error' && u.warning_deferred === true;

// The usable byte counts of a download: { downloaded, total, percent } (total and
// percent null without a usable total), or null without a usable downloaded count.
export function progressOf(u) {
  if (!usableBytes(u.downloaded_bytes)) return null;
  const total = usableBytes(u.total_bytes) && u.total_bytes > 0 && u.total_bytes >= u.downloaded_bytes ? u.total_bytes : null;
  return { downloaded: u.downloaded_bytes, total, percent: total === null ? null : Math.floor((u.downloaded_bytes / total) * 100) };
}

// { notice, tooltip, guidance } for an update state (or none).
export function updateNotice(u) {
  if (!isObject(u)) return { notice: '', tooltip: '', guidance: '' };
  let notice = '';
  if (!deferred(u)) {
    if (u.setup === true) notice = u.state === 'error' ? 'App setup needs attention' : 'Setting up automatic updates…';
    else notice = NOTICE[u.state] ?? '';
    const p = u.state === 'downloading' && u.setup !== true ? progressOf(u) : null;
    if (p !== null) {
      notice = p.total !== null ? `Downloading update ${p.percent}%` : `Downloading update ${(p.downloaded / 1048576).toFixed(1)} MiB`;
    }
  }
  // The version and the error come from the update state: isolated in the tooltip (an
  // attribute, so by its marks) and in the guidance.
  const error = typeof u.error === 'string' && u.error !== '' ? iso(u.error) : '';
  const tooltip = notice ? [notice, typeof u.latest === 'string' && u.latest ? `Version ${iso(u.latest)}.` : '', error].filter(Boolean).join(' ') : '';
  let guidance = '';
  if (u.state === 'error' && !deferred(u)) guidance = [error, 'Contact your administrator if the problem continues.'].filter(Boolean).join(' ');
  else if (u.state === 'unavailable') guidance = [error, 'Reopen the app after fixing the installation. Contact your administrator for help.'].filter(Boolean).join(' ');
  return { notice, tooltip, guidance };
}

// Polls `desktop.update.status`: every 15 s while the page is shown, every second while
// an update is busy.
export function createUpdatePoller({ pageHidden, onState }) {
  const poller = {
    state: undefined, // undefined until the first poll answers; null: updates are off
    generation: 0,
    timer: null,
    inFlight: false,
    stop() {
      clearTimeout(poller.timer);
      poller.timer = null;
    },
    schedule(ms) {
      poller.stop();
      if (!pageHidden()) poller.timer = setTimeout(() => poller.poll(), ms);
    },
    async poll() {
      if (pageHidden() || poller.inFlight) return;
      poller.stop();
      const generation = poller.generation;
      poller.inFlight = true;
      try {
        const reply = await sensorRequest('desktop.update.status');
        if (generation === poller.generation) {
          poller.state = isObject(reply) ? reply : null;
          onState(poller.state);
        }
      } catch {
        // a failed poll keeps the last state
      } finally {
        poller.inFlight = false;
      }
      poller.schedule(isBusyUpdate(poller.state) ? 1000 : 15000);
    },
    forget() {
      poller.generation += 1;
      poller.state = undefined;
    },
    // A state that the update dialog reports: polls in flight are dropped, the next
    // one follows after a second.
    adopt(state) {
      poller.generation += 1;
      poller.state = state;
      onState(state);
      poller.schedule(1000);
    },
  };
  return poller;
}
