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
// and then moved, where it still sticks out, to `margin` px inside the window's edges.

export function placeBox(box, anchor, { side = 'below', align = 'center', gap = 6, margin = 8, flip = true } = {}) {
  const width = window.innerWidth;
  const height = window.innerHeight;
  if (!flip) box.style.maxHeight = `${Math.max(0, height - anchor.bottom - gap - margin)}px`;
  const w = box.offsetWidth;
  const h = box.offsetHeight;
  let left;
  let top;
  if (side === 'beside') {
    left = anchor.left + anchor.width / 2 > width / 2 ? anchor.left - gap - w : anchor.right + gap;
    top = anchor.top + anchor.height / 2 - h / 2;
  } else {
    left = align === 'end' ? anchor.right - w : anchor.left + anchor.width / 2 - w / 2;
    top = anchor.bottom + gap;
    const above = anchor.top - gap - h;
    if (flip && top + h > height - margin && above >= margin) top = above;
    else if (flip && top + h > height - margin && anchor.top > height - anchor.bottom) top = Math.max(margin, above);
  }
  left = Math.max(margin, Math.min(left, width - margin - w));
  if (flip) top = Math.max(margin, Math.min(top, height - margin - h));
  box.style.left = `${Math.round(left)}px`;
  box.style.top = `${Math.round(top)}px`;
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
