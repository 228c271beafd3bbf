// What the page builds once its first frame is on screen: the tab and credits panels,
// the alerts, the update and About dialogs and the screens. The page loads this as a
// script of its own then, so that the first frame waits for none of it.
export { createUsagePanel } from './usage.js';
export { createGuardrailsPanel } from './guardrails.js';
export { createPosturePanel } from './posture.js';
export { createCreditsPanel } from './credits.js';
export { createAlerts } from './alerts.js';
export { createUpdateDialog } from './update-dialog.js';
export { createAbout } from './about.js';
export { installScreens } from './screens.js';
