// The About dialog: the program's mark, support contact, rights notice and the licence
// notices of what this build ships.
import { inShell } from './host.js';
import { element, holdLink, mountDialogs, setAttr, setIcon, setText, show } from './dom.js';
import { showModal } from './dialogs.js';

export const SUPPORT_ADDRESS = 'support@kestrune.dev';
const MAKER = 'Marrowgate';

/* global __KESTRUNE_NOTICES__ */
// [{ title, text }]: the notices of the software compiled into this build, gathered by
// the page build from the packages themselves.
const NOTICES = typeof __KESTRUNE_NOTICES__ === 'undefined' ? [] : __KESTRUNE_NOTICES__;

const MARKUP = `
<dialog class="about-dialog" id="about-dialog" aria-labelledby="about-title">
  <div class="dialog-head about-head">
    <button type="button" class="icon-button" id="about-close" aria-label="Close About Kestrune"></button>
  </div>
  <div class="about-body">
    <img src="/icon.svg" alt="" width="80" height="80">
    <h2 class="dialog-title about-title" id="about-title" tabindex="-1">Kestrune</h2>
    <div class="about-links">
      <button type="button" class="link-button about-link" id="about-licenses-toggle" aria-expanded="false" aria-controls="about-licenses">Licenses and acknowledgements</button>
      <a class="about-link" id="about-support" href="mailto:support@kestrune.dev">Contact support</a>
    </div>
    <p class="alerts-error" id="about-error" role="alert" hidden></p>
    <p class="about-rights" id="about-rights"></p>
  </div>
  <section class="about-licenses" id="about-licenses" aria-labelledby="about-licenses-title" hidden>
    <h3 class="subheading" id="about-licenses-title" tabindex="-1">Licenses and acknowledgements</h3>
    <p>Kestrune uses open source software. The notices below are included with this app.</p>
    <div class="about-notices" id="about-notices"></div>
  </section>
</dialog>`;

export function rightsNotice(builtAt) {
  const year = Number.isNaN(Date.parse(builtAt)) ? new Date().getUTCFullYear() : new Date(Date.parse(builtAt)).getUTCFullYear();
  return `© ${year} ${MAKER}. All rights reserved.`;
}

export function createAbout({ request, build, aboutButton }) {
  const holder = element('div');
  holder.innerHTML = MARKUP;
  const ui = mountDialogs(holder, ['about-dialog', 'about-close', 'about-title', 'about-licenses-toggle', 'about-support',
    'about-error', 'about-rights', 'about-licenses', 'about-licenses-title', 'about-notices']);
  const dialog = ui['about-dialog'];
  setIcon(ui['about-close'], 'close');
  setText(ui['about-rights'], rightsNotice(build.builtAt));
  setAttr(aboutButton, 'aria-haspopup', 'dialog');
  setAttr(aboutButton, 'aria-expanded', 'false');
  for (const n of NOTICES) {
    const entry = element('details', { className: 'about-notice' });
    entry.append(element('summary', { text: n.title }), element('pre', { className: 'about-notice-text', text: n.text }));
    ui['about-notices'].append(entry);
  }

  function showLicences(visible) {
    show(ui['about-licenses'], visible);
    setAttr(ui['about-licenses-toggle'], 'aria-expanded', visible ? 'true' : 'false');
  }

  aboutButton.addEventListener('click', () => {
    show(ui['about-error'], false);
    showModal(dialog, ui['about-title']);
    setAttr(aboutButton, 'aria-expanded', 'true');
  });
  dialog.addEventListener('close', () => {
    showLicences(false);
    for (const d of ui['about-notices'].children) d.open = false;
    setAttr(aboutButton, 'aria-expanded', 'false');
    aboutButton.focus();
  });
  ui['about-close'].addEventListener('click', () => dialog.close());
  dialog.addEventListener('click', (e) => {
    if (e.target !== dialog) return;
    const r = dialog.getBoundingClientRect();
    if (e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom) dialog.close();
  });
  ui['about-licenses-toggle'].addEventListener('click', () => {
    const visible = ui['about-licenses'].hidden;
    showLicences(visible);
    if (visible) ui['about-licenses-title'].focus();
  });
  ui['about-support'].addEventListener('click', (e) => {
    if (!inShell()) return;
    e.preventDefault();
    if (!holdLink(ui['about-support'])) return;
    request('desktop.support').catch(() => {
      setText(ui['about-error'], `Could not open your email app. Email ${SUPPORT_ADDRESS} for support.`);
      show(ui['about-error'], true);
    }).finally(() => setAttr(ui['about-support'], 'aria-disabled', null));
  });
  return { dialog };
}
