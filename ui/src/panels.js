// The panel contract that the page shell drives: set the status (a snapshot, or an empty
// object after a failed read), set the availability, set visible, refresh. A panel keys
// its data by the connection identity and drops replies that arrive after it changed.
import { isObject } from './agents.js';

export function connectionIdentity(s) {
  if (!isObject(s) || s.enrolled !== true) return '';
  return JSON.stringify([s.connection_mode ?? '', s.server_url ?? '', s.sensor_id ?? '', s.tenant_name ?? '']);
}

// A panel whose screen is not built yet: it keeps its element's visibility and identity.
export function placeholderPanel(el) {
  const panel = {
    identity: '',
    generation: 0,
    available: false,
    visible: false,
    setStatus(snapshot) {
      const identity = connectionIdentity(snapshot);
      if (identity !== panel.identity) {
        panel.identity = identity;
        panel.generation += 1;
      }
    },
    setAvailability(value) { panel.available = value; },
    setVisible(value) {
      panel.visible = value;
      if (el && el.hidden === value) el.hidden = !value;
    },
    refresh() {},
  };
  return panel;
}
