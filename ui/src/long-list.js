// Lists that may hold thousands of rows (alerts, rejected clients, removal errors, usage
// models): the first rows are drawn at once, the rest a step at a time as the end of what
// is drawn scrolls into view. No list of any length blocks the page or makes it as tall
// as all its rows at once, and every row is reached by scrolling on.
//
// Rows belong to their items, not to their places: a new version of the list keeps the
// row of every item whose row would look the same, builds rows only for the items that
// are new or changed, and leaves the view and the focus on the item they were on. Each
// row tells assistive technology its place in the whole list and the list's full size,
// not only the part that is drawn.

// Drawn at once: more than a screenful of any of these lists.
const FIRST_ROWS = 50;
// Added each time the end of what is drawn comes near.
const STEP_ROWS = 100;
// When one of this many rows at the end of what is drawn shows, the next step is drawn.
const AHEAD = 25;
// A new version that needs more rows built than this (the list changed wholesale) draws
// the list again from its top: building them all would block the page.
const PATCH_LIMIT = 500;

// The nearest ancestor that scrolls the list, else the document's scrolling element.
function scrollerOf(el) {
  for (let p = el.parentElement; p; p = p.parentElement) {
    if (p.scrollHeight > p.clientHeight && /auto|scroll/.test(getComputedStyle(p).overflowY)) return p;
  }
  return document.scrollingElement;
}

// The top of the part of `scroller` that shows, in the window's coordinates.
function viewTop(scroller) {
  return scroller === document.scrollingElement ? 0 : Math.max(0, scroller.getBoundingClientRect().top);
}

// Identities made unique: a repeated identity is told apart by its occurrence.
function unique(list) {
  const seen = new Map();
  return list.map((value) => {
    const n = seen.get(value) ?? 0;
    seen.set(value, n + 1);
    return n === 0 ? value : `${value}\u0000${n}`;
  });
}

// list: the element whose children are the rows (nothing else goes in it); key(item): a
// text that changes whenever the item's row would; id(item): what makes the item the
// same item in the next version (its key when not given); build(item): the item's row.
export function longList(list, { key, id = key, build }) {
  let items = [];
  let ids = [];
  let keys = [];
  let drawn = 0;
  // The drawn rows by their item's identity: { row, key }.
  let rows = new Map();
  const watched = new Set();
  let observer = null;

  function place(row, i) {
    const pos = String(i + 1);
    const size = String(items.length);
    if (row.getAttribute('aria-posinset') !== pos) row.setAttribute('aria-posinset', pos);
    if (row.getAttribute('aria-setsize') !== size) row.setAttribute('aria-setsize', size);
  }

  function append(count) {
    const end = Math.min(items.length, drawn + count);
    if (end <= drawn) return;
    const fragment = document.createDocumentFragment();
    for (let i = drawn; i < end; i++) {
      const row = build(items[i]);
      place(row, i);
      rows.set(ids[i], { row, key: keys[i] });
      fragment.append(row);
    }
    list.append(fragment);
    drawn = end;
  }

  // Watches the last AHEAD rows drawn, while rows are left: one of them shows whenever
  // the list is scrolled anywhere past the row AHEAD rows before its end, also by a jump.
  function arm() {
    observer?.disconnect();
    watched.clear();
    if (drawn >= items.length) return;
    observer ??= new IntersectionObserver((entries) => {
      if (entries.some((e) => watched.has(e.target) && e.isIntersecting)) {
        append(STEP_ROWS);
        arm();
      }
    });
    for (let i = Math.max(0, drawn - AHEAD); i < drawn; i++) {
      watched.add(list.children[i]);
      observer.observe(list.children[i]);
    }
  }

  // The row the view rests on, when the user has scrolled into the list: the first drawn
  // row that shows at the top of the view and stays in the next version (`kept`), with
  // its distance from the top of the view. Rows lie one below the other in their order.
  function anchor(scroller, kept) {
    const rowsNow = list.children;
    if (rowsNow.length === 0) return null;
    const top = viewTop(scroller);
    if (rowsNow[0].getBoundingClientRect().top >= top) return null;
    let lo = 0;
    let hi = rowsNow.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (rowsNow[mid].getBoundingClientRect().bottom > top) hi = mid;
      else lo = mid + 1;
    }
    const bottom = top + scroller.clientHeight;
    for (let i = lo; i < rowsNow.length; i++) {
      const rect = rowsNow[i].getBoundingClientRect();
      if (rect.top >= bottom) break;
      if (kept.has(rowsNow[i])) return { row: rowsNow[i], top: rect.top };
    }
    return null;
  }

  function restart() {
    observer?.disconnect();
    list.replaceChildren();
    rows = new Map();
    drawn = 0;
  }

  return {
    // Shows the items; false when they are those already shown (nothing is redrawn).
    render(next) {
      const nextKeys = next.map(key);
      const nextIds = unique(next.map(id));
      if (nextKeys.length === keys.length && nextKeys.every((k, i) => k === keys[i] && nextIds[i] === ids[i])) return false;
      // Drawn: the items down to the last drawn one that stays (looked for a step beyond
      // what was drawn), so that what the user has reached stays drawn.
      let last = -1;
      for (let i = Math.min(next.length, drawn + STEP_ROWS) - 1; i >= 0 && last < 0; i--) if (rows.has(nextIds[i])) last = i;
      const count = Math.min(next.length, Math.max(FIRST_ROWS, last + 1));
      // The drawn rows that stay as they are, and how many rows must be built.
      const kept = new Map();
      let builds = 0;
      for (let i = 0; i < count; i++) {
        const old = rows.get(nextIds[i]);
        if (old && old.key === nextKeys[i]) kept.set(nextIds[i], old);
        else builds += 1;
      }
      const active = document.activeElement;
      const focused = active !== null && list.contains(active) ? active : null;
      const keptRows = new Set([...kept.values()].map((r) => r.row));
      const scroller = scrollerOf(list);
      const before = builds > PATCH_LIMIT ? null : anchor(scroller, keptRows);

      items = next;
      keys = nextKeys;
      ids = nextIds;
      if (builds > PATCH_LIMIT) {
        restart();
        append(FIRST_ROWS);
        arm();
        return true;
      }
      for (const [k, r] of rows) if (kept.get(k) !== r) r.row.remove();
      rows = new Map();
      // The kept rows are in their old order: walking the new order inserts the new rows
      // between them and moves a kept row only when the items changed their order.
      let cursor = list.firstChild;
      for (let i = 0; i < count; i++) {
        const old = kept.get(ids[i]);
        const row = old ? old.row : build(items[i]);
        rows.set(ids[i], { row, key: keys[i] });
        place(row, i);
        if (row === cursor) cursor = cursor.nextSibling;
        else list.insertBefore(row, cursor);
      }
      drawn = count;
      if (before) {
        const shift = before.row.getBoundingClientRect().top - before.top;
        if (shift !== 0) scroller.scrollTop += shift;
      }
      if (focused !== null && focused.isConnected && document.activeElement !== focused) focused.focus({ preventScroll: true });
      append(FIRST_ROWS - drawn);
      arm();
      return true;
    },
  };
}
