import './styles.css';
import { createPage } from './page.js';

/* global __KESTRUNE_BUILD__ */
const page = createPage(document.getElementById('app'), __KESTRUNE_BUILD__);
page.startAfterFirstFrame(() => import('./deferred.js'));
