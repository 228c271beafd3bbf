// Connects the connection, setup, Settings, proxy, removal and simulation screens to
// the page shell through its hooks and panel slots.
import { createAutoSetup } from './autosetup.js';
import { createConnection } from './connect.js';
import { createGoogleSignIn } from './google.js';
import { createProxy } from './proxy.js';
import { createRemoval } from './removal.js';
import { createSettings } from './settings.js';
import { createSimulation } from './simulation.js';
import { createWizard } from './wizard.js';
import { hasRemoval } from './snapshot.js';

export function installScreens(page) {
  const screens = { closeSettingsQuietly: () => screens.settings?.closeQuietly() };
  screens.connection = createConnection(page, screens);
  screens.wizard = createWizard(page, screens);
  screens.google = createGoogleSignIn(page, screens);
  screens.proxy = createProxy(page);
  screens.settings = createSettings(page, screens);
  screens.removal = createRemoval(page, screens);
  screens.autoSetup = createAutoSetup(page, screens);
  screens.simulation = createSimulation(page);

  screens.connection.el['wizard-open'].addEventListener('click', () => screens.wizard.open());
  page.panels.google = screens.google.panel;

  const { hooks } = page;
  hooks.autoSetup = () => screens.autoSetup.step();
  hooks.untickDeleteData = () => screens.removal.untick();
  hooks.resetPreview = () => screens.connection.resetPreview(false);
  hooks.traySettings = (reply) => screens.settings.traySettings(reply);
  hooks.simulation = (reply) => screens.simulation.status(reply);
  hooks.afterRender = (s) => {
    if (s !== null && hasRemoval(s)) screens.wizard.dismiss();
    screens.connection.render();
    screens.proxy.render(s);
    screens.removal.render();
  };
  hooks.availability = () => {
    screens.settings.availability();
    screens.proxy.openerAvailability();
    screens.connection.availability();
    screens.wizard.availability();
    screens.google.availability();
    screens.removal.availability();
    screens.simulation.availability();
  };
  return screens;
}
