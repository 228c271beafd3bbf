// The page's only way to the desktop program: the shell's invoke bridge, installed by
// the shell as `window.__KESTRUNE__` before the page script runs (see ui/README.md).
// Outside the shell (a plain browser) the bridge is absent and every request fails.

export const OUTSIDE_SHELL = 'Open the Kestrune desktop app to connect to your sensor.';

function bridge() {
  const b = globalThis.__KESTRUNE__;
  return b && b.shell === true && typeof b.invoke === 'function' ? b : null;
}

export const inShell = () => bridge() !== null;

// The text of a failure: an error's message, or the value turned into a string.
export function errorText(e) {
  if (e instanceof Error) return e.message;
  if (e !== null && typeof e === 'object' && typeof e.message === 'string') return e.message;
  return String(e);
}

export async function invoke(command, args = {}) {
  const b = bridge();
  if (!b) throw new Error(OUTSIDE_SHELL);
  try {
    return await b.invoke(command, args);
  } catch (e) {
    throw new Error(errorText(e));
  }
}

// A page channel: the program sends messages to it, in order, while a command runs. It
// travels in the arguments as "__CHANNEL__:<id>", the id given by the shell.
export class Channel {
  constructor(onmessage = () => {}) {
    this.onmessage = onmessage;
    const b = bridge();
    this.id = b && typeof b.transformCallback === 'function'
      ? b.transformCallback((message) => this.onmessage(message), false) : null;
  }

  toJSON() {
    return this.id === null ? null : `__CHANNEL__:${this.id}`;
  }
}

// One request to the sensor (or the program's desktop-only actions): the action and its
// parameters side by side in `request`.
export function sensorRequest(action, params = {}, progress = undefined) {
  const args = { request: { action, ...params } };
  if (progress !== undefined) args.onProgress = progress;
  return invoke('sensor_request', args);
}

export const fitWindow = (height) => invoke('fit_window', { height });
export const menuBarSettings = (enabled) => invoke('menu_bar_settings', enabled === undefined ? {} : { enabled });
export const menuBarHealth = (label, attention) => invoke('menu_bar_health', { label, attention });

// System notifications: the Web Notification permission where the web view has decided
// it, else the shell's notification commands, which show them and report the user's
// action on them.
const webNotifications = () => (typeof Notification === 'function' ? Notification : null);
export async function notificationPermissionGranted() {
  const permission = webNotifications()?.permission ?? 'default';
  if (permission !== 'default') return permission === 'granted';
  return (await invoke('plugin:notification|is_permission_granted')) === true;
}
// → "granted", "denied" or "default".
export async function requestNotificationPermission() {
  const web = webNotifications();
  if (web && typeof web.requestPermission === 'function') return web.requestPermission();
  return invoke('plugin:notification|request_permission');
}
export const notify = (title, body, extra) => invoke('plugin:notification|notify', {
  options: extra === undefined ? { title, body } : { title, body, extra },
});
// `handler` receives {actionId, notification: {id, title, body, extra}}.
export function onNotificationAction(handler) {
  return invoke('plugin:notification|register_listener', { event: 'actionPerformed', handler: new Channel(handler) });
}

// Page events that the program dispatches on `window`.
export const PAGE_EVENTS = Object.freeze({
  visibility: 'kestrune-window-visibility',
  backgroundStatus: 'kestrune-background-status',
  trayAvailability: 'kestrune-tray-availability',
});
