// axe-core over every screen of the page (the dialogs: accessibility-dialogs.test.mjs).
import { SCREENS, auditScreens, isDialog } from './axe.mjs';

auditScreens('axe finds no violation on any screen, in the light and the dark scheme', SCREENS.filter((s) => !isDialog(s)));
