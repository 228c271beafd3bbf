// Placing what floats over the page (the tooltips of marks and figures, the chart's bar
// tooltip, the status popover) next to what it belongs to, and always inside the window:
// at twice the text size the window is 290 px wide, and a tooltip centred under a button
// at the card's right edge ran past the window's edge and was cut. Each such box is
// `position: fixed` (so no scrolling area around it clips it), no wider than the window
// less its margins (its style sheet says so; its text wraps), and placed here:
// - below its anchor (side 'below'), above it instead when it does not fit below and there
//   is more room above (unless `flip` is false, when it is made no taller than the room
//   below); centred on the anchor or aligned to its right edge (align 'end');
// - or beside it (side 'beside'), on the side of the window with more room, centred on it
//   vertically;
// and then moved, where it still sticks out, to `margin` px inside the window's edges (or
// those of the blocks that clip it, see room).

// Whether el is the block that a `position: fixed` box inside it is placed from, instead
// of the window (here: the blocks laid out on their own, `contain: layout`).
function placesFixed(el) {
  const c = getComputedStyle(el);
  return c.transform !== 'none' || c.perspective !== 'none' || c.filter !== 'none' || /layout|paint|strict|content/.test(c.contain)
    || /transform|perspective|filter/.test(c.willChange) || (c.containerType ?? 'normal') !== 'normal';
}

// The part of the window where the box shows: the window, cut by every block around the
// box's containing block that clips its content (their scroll bars left out), when that
// block is not the window.
function room(box) {
  const out = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
  let cb = box.parentElement;
  while (cb !== null && !placesFixed(cb)) cb = cb.parentElement;
  for (let el = cb; el !== null; el = el.parentElement) {
    const c = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    if (c.overflowX !== 'visible') {
      out.left = Math.max(out.left, r.left + el.clientLeft);
      out.right = Math.min(out.right, r.left + el.clientLeft + el.clientWidth);
    }
    if (c.overflowY !== 'visible') {
      out.top = Math.max(out.top, r.top + el.clientTop);
      out.bottom = Math.min(out.bottom, r.top + el.clientTop + el.clientHeight);
    }
  }
  return out;
}

export function placeBox(box, anchor, { side = 'below', align = 'center', gap = 6, margin = 8, flip = true } = {}) {
  const view = room(box);
  if (!flip) box.style.maxHeight = `${Math.max(0, view.bottom - anchor.bottom - gap - margin)}px`;
  const w = box.offsetWidth;
  const h = box.offsetHeight;
  let left;
  let top;
  if (side === 'beside') {
    left = anchor.left + anchor.width / 2 > (view.left + view.right) / 2 ? anchor.left - gap - w : anchor.right + gap;
    top = anchor.top + anchor.height / 2 - h / 2;
  } else {
    left = align === 'end' ? anchor.right - w : anchor.left + anchor.width / 2 - w / 2;
    top = anchor.bottom + gap;
    const above = anchor.top - gap - h;
    if (flip && top + h > view.bottom - margin && (above >= view.top + margin || anchor.top - view.top > view.bottom - anchor.bottom)) top = above;
  }
  left = Math.max(view.left + margin, Math.min(left, view.right - margin - w));
  if (flip) top = Math.max(view.top + margin, Math.min(top, view.bottom - margin - h));
  // A box inside a block laid out on its own is placed from that block, not from the
  // window: measured, and moved by the difference.
  box.style.left = `${Math.round(left)}px`;
  box.style.top = `${Math.round(top)}px`;
  const at = box.getBoundingClientRect();
  if (Math.round(at.left) !== Math.round(left)) box.style.left = `${Math.round(2 * left - at.left)}px`;
  if (Math.round(at.top) !== Math.round(top)) box.style.top = `${Math.round(2 * top - at.top)}px`;
}

// The tooltips of `.tip-host` elements (a `.tip` child shown while the host is hovered or
// has the keyboard focus): each is placed when it is about to show, and again while it
// shows as the page scrolls or the window changes size.
export function placeTips(root = document) {
  const tipOf = (el) => (el instanceof Element ? el.closest('.tip-host')?.querySelector(':scope > .tip') ?? null : null);
  const place = (tip) => { if (tip !== null && !tip.hidden) placeBox(tip, tip.parentElement.getBoundingClientRect()); };
  const again = () => {
    for (const host of root.querySelectorAll('.tip-host:hover, .tip-host:focus-visible')) place(host.querySelector(':scope > .tip'));
  };
  root.addEventListener('pointerover', (e) => place(tipOf(e.target)), true);
  root.addEventListener('focusin', (e) => place(tipOf(e.target)), true);
  document.addEventListener('scroll', again, { capture: true, passive: true });
  window.addEventListener('resize', again);
}
