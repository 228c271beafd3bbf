// Scrolling by keyboard. Only #app scrolls here (the document and its body clip), and the
// browser's own keyboard scrolling starts from the focused element: with the focus on the
// body, as when the window opens, PageDown, End, Space and the arrows scrolled nothing.
// Its End also glides to the end the scrolling area had when the key went down, which a
// long list changes on the way as it measures its rows (the first End stopped hundreds of
// px short of the last item). So the page scrolls for these keys itself, at once: the
// nearest area around the focus that can move that way (with the focus on the body: the
// front modal dialog, else the open popover, else #app), and never for a key that the
// focused control uses itself.
//
// With Shift or Ctrl a key scrolls as it does alone (the browser's own Shift+End and
// Ctrl+End scrolled the page from a control of the popover); with Alt or the logo key it
// scrolls nothing (the browser's own Alt+ArrowDown moved the page by a line or a whole
// page). Either holds on every control that leaves the key to the page.
//
// A modal dialog and the open status popover keep their keys: what lies behind them never
// moves (a key that scrolled #app from a control of the popover closed the popover and
// dropped the focus to the body). With the focus outside every scrolling area inside one
// (on a dialog's title, as the alerts inbox opens), the key scrolls its list. A box that
// floats beside the focused control and shows more than fits (a chart bar's tooltip)
// scrolls first, so that the keyboard reaches all of it.

// Keys that a control of this kind uses itself: a text field's caret and typing, a
// list's or a slider's choice, the arrows of a radio group, a button's Space. A control
// of the page's own script (a tab list) stops the default action of every key it uses
// (it runs before this), so that a key it leaves alone scrolls here like on any other
// control: ArrowDown on a tab of the header's row.
const TEXT = 'input:not([type="checkbox"], [type="radio"], [type="button"], [type="submit"], [type="reset"], [type="file"], [type="color"], [type="image"]), textarea, select, [contenteditable]:not([contenteditable="false"])';
const PRESSES = `${TEXT}, input, button, summary, [role="button"], [role="checkbox"], [role="switch"], [role="radio"], [role="tab"], [role="option"], [role="menuitem"]`;
const PAGES = TEXT;
const MOVES = `${TEXT}, input[type="radio"]`;

const LINE = 40;

// The distance a key moves the area by (Infinity: to that end), else null.
function step(e, area) {
  const page = Math.max(area.clientHeight * 0.875, area.clientHeight - LINE, 1);
  switch (e.key) {
    case 'ArrowDown': return LINE;
    case 'ArrowUp': return -LINE;
    case 'PageDown': return page;
    case 'PageUp': return -page;
    case ' ': return e.shiftKey ? -page : page;
    case 'End': return Infinity;
    case 'Home': return -Infinity;
    default: return null;
  }
}

function usedBy(el, key) {
  if (!(el instanceof Element) || el === document.body || el === document.documentElement) return false;
  if (key === ' ') return el.matches(PRESSES);
  if (key === 'PageUp' || key === 'PageDown') return el.matches(PAGES);
  return el.matches(MOVES);
}

const scrolls = (el) => el.scrollHeight > el.clientHeight + 1 && /auto|scroll/.test(getComputedStyle(el).overflowY);
const canMove = (el, by) => (by > 0 ? el.scrollTop + el.clientHeight < el.scrollHeight - 1 : el.scrollTop > 0);

// The boxes floating beside a control (the chart's bar tooltip), each with the test of
// whether it belongs to the focused element: { box, owns(el) }.
const floating = [];
export function scrollsWith(box, owns) {
  floating.push({ box, owns });
}

// The largest scrolling area shown inside `holder` that can move the key's way (a
// dialog's list), else null.
function listIn(holder, e) {
  let best = null;
  for (const el of holder.querySelectorAll('*')) {
    if (!scrolls(el) || !canMove(el, step(e, el)) || el.getClientRects().length === 0) continue;
    if (best === null || el.clientHeight > best.clientHeight) best = el;
  }
  return best;
}

function move(el, by) {
  if (by === Infinity) el.scrollTop = el.scrollHeight;
  else if (by === -Infinity) el.scrollTop = 0;
  else el.scrollTop += by;
}

// popover(): the open popover, else null.
export function keyboardScrolling(app, popover = () => null) {
  // The element to scroll from: the focus, else the front modal dialog, else the open
  // popover, else #app.
  function start() {
    const focus = document.activeElement;
    if (focus !== null && focus !== document.body && focus !== document.documentElement) return focus;
    return [...document.querySelectorAll('dialog[open]')].findLast((d) => d.matches(':modal')) ?? popover() ?? app;
  }

  window.addEventListener('keydown', (e) => {
    if (e.defaultPrevented || e.isComposing) return;
    const from = start();
    if (usedBy(from, e.key)) return;
    if (step(e, app) === null) return;
    // With Alt or the logo key the key scrolls nothing, neither here nor by the browser.
    if (e.altKey || e.metaKey) {
      e.preventDefault();
      return;
    }
    const scroll = (el) => {
      e.preventDefault();
      move(el, step(e, el));
    };
    for (const { box, owns } of floating) {
      if (!box.hidden && owns(from) && scrolls(box) && canMove(box, step(e, box))) return scroll(box);
    }
    const open = popover();
    // Whether the walk passed a scrolling area inside the dialog or popover it reaches.
    let inArea = false;
    for (let el = from; el !== null; el = el.parentElement) {
      const holds = el === open || (el.localName === 'dialog' && el.matches(':modal'));
      if (scrolls(el)) {
        if (canMove(el, step(e, el))) return scroll(el);
        if (!holds) inArea = true;
      }
      if (holds) {
        const list = inArea ? null : listIn(el, e);
        if (list !== null) return scroll(list);
        e.preventDefault();
        return;
      }
    }
  });
}
