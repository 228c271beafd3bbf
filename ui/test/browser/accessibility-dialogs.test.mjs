// axe-core over every dialog of the page (the screens: accessibility-pages.test.mjs).
import { SCREENS, auditScreens, isDialog } from './axe.mjs';

auditScreens('axe finds no violation in any dialog, in the light and the dark scheme', SCREENS.filter(isDialog));
