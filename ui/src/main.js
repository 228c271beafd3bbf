import './styles.css';
import { createPage } from './page.js';
import { installScreens } from './screens.js';

/* global __KESTRUNE_BUILD__ */
const page = createPage(document.getElementById('app'), __KESTRUNE_BUILD__);
installScreens(page);
page.startAfterFirstFrame();
