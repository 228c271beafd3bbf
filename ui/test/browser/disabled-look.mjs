// The look of each kind of control of the page in use, disabled and held, measured in the
// page (a script for page.evaluate, or the real window's probe after "return "): for each
// kind, whether its look disabled, and held, is the same as in use. The browser test and
// the real window's test share it.
export const LOOKS = String.raw`(() => {
  const kindOf = (el) => {
    const cls = [...el.classList].sort().join('.');
    const role = el.getAttribute('role');
    let holder = '';
    if (!cls) for (let p = el.parentElement; p && !holder; p = p.parentElement) holder = [...p.classList].sort().join('.');
    return el.localName + (cls ? '.' + cls : '') + (role ? '[role=' + role + ']' : '') + (el.type && el.localName === 'input' ? '[type=' + el.type + ']' : '') + (holder ? ' in .' + holder : '');
  };
  const PROPS = ['opacity', 'color', 'background-color', 'border-top-color', 'filter'];
  const look = (el) => [el, ...el.querySelectorAll('*')].slice(0, 6).map((e) => {
    const s = getComputedStyle(e);
    return PROPS.map((p) => s.getPropertyValue(p)).join(' ');
  }).join(' | ');
  // Of each kind, one that is on screen where there is one (a web view may leave the look
  // of what it does not draw unresolved).
  const kinds = new Map();
  for (const el of document.querySelectorAll('button, a[href], input:not([type=hidden]), select, textarea')) {
    const k = kindOf(el);
    if (!kinds.has(k) || (kinds.get(k).getClientRects().length === 0 && el.getClientRects().length > 0)) kinds.set(k, el);
  }
  document.activeElement?.blur();
  const out = [];
  for (const [kind, el] of kinds) {
    const was = { disabled: el.disabled, aria: el.getAttribute('aria-disabled') };
    const canDisable = 'disabled' in el;
    if (canDisable) el.disabled = false;
    el.removeAttribute('aria-disabled');
    const inUse = look(el);
    let disabled = null;
    if (canDisable) {
      el.disabled = true;
      disabled = look(el);
      el.disabled = false;
    }
    let held = null;
    if (el.localName === 'button' || el.localName === 'a') {
      el.setAttribute('aria-disabled', 'true');
      held = look(el);
      el.removeAttribute('aria-disabled');
    }
    if (canDisable) el.disabled = was.disabled;
    if (was.aria !== null) el.setAttribute('aria-disabled', was.aria);
    out.push({ kind, shown: el.getClientRects().length > 0, sameDisabled: disabled === inUse, sameHeld: held === inUse });
  }
  return out;
})()`;
