// Lists that may hold thousands of rows (alerts, rejected clients, removal errors, usage
// models): only the rows near the view are in the document. The rows above and below
// them are stood for by the list's own padding, as tall as those rows are (as measured
// when they were drawn, else as rows are on average), so the list scrolls as if it held
// every row and every row is reached by scrolling, by a jump (End, a drag of the scroll
// bar) as much as a step at a time. No step of the page draws or lays out more than the
// rows of about two views, however long the list.
//
// Rows belong to their items, not to their places: a new version of the list keeps the
// row of every drawn item whose row would look the same, builds rows only for the items
// that are new or changed near the view, and leaves the view and the focus on the item
// they were on. The row that has the focus stays drawn (with its neighbours, so that Tab
// and Shift+Tab go on to the next and the previous item) however far the view moves from
// it. Each row tells assistive technology its place in the whole list and the list's full
// size, not only the part that is drawn.

// Rows drawn at least, also while the list is not laid out (hidden, or not yet shown).
const MIN_ROWS = 30;
// Drawn beyond each edge of the view, in px; a scroll redraws nothing while the view stays
// within half of that.
const MARGIN = 600;
// A row's height before any row of the list was measured.
const GUESS = 40;
// Rounds of drawing and measuring in one step, until the drawn rows cover the view.
const ROUNDS = 4;

const scrolls = (el) => /auto|scroll|hidden|clip/.test(getComputedStyle(el).overflowY);

// The nearest ancestor that scrolls the list, else the document's scrolling element.
function scrollerOf(el) {
  for (let p = el.parentElement; p; p = p.parentElement) {
    if (p.scrollHeight > p.clientHeight && /auto|scroll/.test(getComputedStyle(p).overflowY)) return p;
  }
  return document.scrollingElement;
}

// The part of the window where the list can show: the window, cut by every ancestor that
// clips its content. In the window's coordinates.
function band(el) {
  let top = 0;
  let bottom = window.innerHeight;
  for (let p = el.parentElement; p && p !== document.documentElement && p !== document.body; p = p.parentElement) {
    if (!scrolls(p)) continue;
    const r = p.getBoundingClientRect();
    top = Math.max(top, r.top + p.clientTop);
    bottom = Math.min(bottom, r.top + p.clientTop + p.clientHeight);
  }
  return { top, bottom };
}

// Identities made unique, and each one's place (filled by a loop: a map made from 10,000
// pairs took longer than all the rest of a step). An item keeps its own identity the first
// time it comes; the n-th repeat of an identity stands for the pair (identity, n) by a
// token of its own, an object that no identity an item gives can equal: no two items share
// one, whatever their identities read like and in every order. `before` holds the tokens
// of the last version (the same pair keeps its token, so its row and height stay); the
// tokens of this version are given back, only those.
export function placesOf(values, before = null) {
  const ids = new Array(values.length);
  const places = new Map();
  let repeats = null;
  for (let i = 0; i < values.length; i++) {
    let value = values[i];
    if (places.has(value)) {
      repeats ??= new Map();
      let tokens = repeats.get(value);
      if (tokens === undefined) {
        tokens = [];
        repeats.set(value, tokens);
      }
      const n = tokens.length;
      value = before?.get(value)?.[n] ?? Object.freeze({ of: value, repeat: n + 1 });
      tokens.push(value);
    }
    ids[i] = value;
    places.set(value, i);
  }
  return { ids, places, repeats };
}

// list: the element whose children are the rows (nothing else goes in it; its vertical
// padding is this module's); key(item): a text that changes whenever the item's row
// would; id(item): what makes the item the same item in the next version (its key when
// not given); build(item): the item's row.
export function longList(list, { key, id = key, build }) {
  let items = [];
  let ids = [];
  // The tokens of the repeated identities in `ids` (see placesOf).
  let repeats = null;
  let keys = [];
  // Where each item's row begins, from the list's top: offsets[i] is the height of the
  // rows before item i, offsets[items.length] the height of them all.
  let offsets = new Float64Array(1);
  // The measured height of each item's row, the space to the next row included.
  const heights = new Map();
  let measuredSum = 0;
  // The drawn rows by their item's identity: { row, key, index }, and the drawn indexes
  // in their order (one or two runs of consecutive items).
  let rows = new Map();
  let drawnIndexes = [];
  // The rows drawn apart from the run over the view.
  let apart = new Set();
  let headRow = null;
  let busy = false;
  // Rows were drawn while the list was not laid out: their heights are guesses.
  let unmeasured = false;
  // Added to the top padding: where the rows above the view turned out taller or shorter
  // than guessed while the user scrolled, the padding takes up the difference, not the
  // scroll position (setting that would stop a smooth scroll on its way). At the top of
  // the list it is settled by scrolling.
  let topFix = 0;
  // Added to the bottom padding while the user scrolls: the list keeps its height, so a
  // scroll on its way to a place (End, a fling) is not retargeted by a height that
  // changes under it. Given up when a new version comes or the last row is drawn.
  let bottomFix = 0;

  // This module keeps the view on its item itself. A browser's own scroll anchoring (on
  // the list's scrolling area, picking a node below the list) would move the view by
  // every change of the padding and so undo, or feed, each correction.
  let unanchored = null;
  list.style.position = 'relative';
  function unanchor() {
    if (unanchored === list.parentElement) return;
    unanchored = list.parentElement;
    for (let p = list; p; p = p.parentElement) {
      if (p === list || p === document.documentElement || /auto|scroll/.test(getComputedStyle(p).overflowY)) p.style.overflowAnchor = 'none';
    }
  }

  // The height taken for a row not measured yet: the rows' average, as it was when the
  // list was first measured or last given a new version (so that scrolling, which
  // measures rows as it goes, changes the height of no row it has not reached).
  let estimate = null;
  const average = () => estimate ?? GUESS;
  const settleEstimate = () => { if (heights.size > 0) estimate = measuredSum / heights.size; };

  function setHeight(itemId, h) {
    const old = heights.get(itemId);
    if (old !== undefined) measuredSum -= old;
    heights.set(itemId, h);
    measuredSum += h;
  }

  function computeOffsets() {
    const n = items.length;
    if (offsets.length !== n + 1) offsets = new Float64Array(n + 1);
    const guess = average();
    let y = 0;
    for (let i = 0; i < n; i++) {
      offsets[i] = y;
      y += heights.get(ids[i]) ?? guess;
    }
    offsets[n] = y;
  }

  // The first item whose row ends below y (list coordinates).
  function indexAt(y) {
    let lo = 0;
    let hi = items.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (offsets[mid + 1] > y) hi = mid;
      else lo = mid + 1;
    }
    return Math.min(lo, Math.max(0, items.length - 1));
  }

  function place(row, i) {
    const pos = String(i + 1);
    const size = String(items.length);
    if (row.getAttribute('aria-posinset') !== pos) row.setAttribute('aria-posinset', pos);
    if (row.getAttribute('aria-setsize') !== size) row.setAttribute('aria-setsize', size);
  }

  // The index of the item whose row holds the focus, else -1.
  function focusedIndex() {
    const active = document.activeElement;
    if (active === null || active === list || !list.contains(active)) return -1;
    let row = active;
    while (row.parentElement !== list) row = row.parentElement;
    for (const r of rows.values()) if (r.row === row) return r.index;
    return -1;
  }

  // Whether the list is laid out at all (not hidden, not in a closed dialog).
  const laidOut = () => list.getClientRects().length > 0;

  // The view in list coordinates, or null when the list is not laid out.
  function view() {
    if (!laidOut()) return null;
    const b = band(list);
    const top = list.getBoundingClientRect().top;
    return { top: b.top - top, bottom: b.bottom - top, screenTop: b.top, screenBottom: b.bottom };
  }

  // The indexes to draw: the rows over the view and MARGIN beyond it (or over `around`, an
  // index and the px of the view above and below its top), the focused row with its
  // neighbours, at least MIN_ROWS.
  function wanted(v, around) {
    const n = items.length;
    if (n === 0) return [];
    let start;
    let end;
    if (around) {
      start = indexAt(offsets[around.index] - around.above - MARGIN);
      end = indexAt(offsets[around.index] + around.below + MARGIN) + 1;
    } else if (v === null) {
      start = drawnIndexes.length > 0 ? Math.min(drawnIndexes[0], n - 1) : 0;
      end = start + MIN_ROWS;
    } else {
      start = indexAt(v.top - MARGIN);
      end = indexAt(v.bottom + MARGIN) + 1;
    }
    end = Math.min(n, Math.max(end, start + MIN_ROWS));
    start = Math.max(0, Math.min(start, end - MIN_ROWS));
    const out = [];
    const f = focusedIndex();
    if (f >= 0 && f < start) for (let i = Math.max(0, f - 1); i <= f + 1 && i < start; i++) out.push(i);
    for (let i = start; i < end; i++) out.push(i);
    if (f >= end) for (let i = Math.max(end, f - 1); i <= f + 1 && i < n; i++) out.push(i);
    return out;
  }

  // Draws exactly the items `indexes` (in order), reusing drawn rows that stay as they are.
  function draw(indexes) {
    const next = new Map();
    for (const i of indexes) {
      const old = rows.get(ids[i]);
      if (old && old.key === keys[i]) {
        old.index = i;
        next.set(ids[i], old);
      }
    }
    const active = document.activeElement;
    for (const [k, r] of rows) if (next.get(k) !== r) r.row.remove();
    let cursor = list.firstChild;
    for (const i of indexes) {
      let r = next.get(ids[i]);
      if (!r) {
        r = { row: build(items[i]), key: keys[i], index: i };
        next.set(ids[i], r);
      }
      place(r.row, i);
      if (r.row === cursor) cursor = cursor.nextSibling;
      else list.insertBefore(r.row, cursor);
    }
    rows = next;
    drawnIndexes = indexes;
    if (active !== null && active !== document.activeElement && active.isConnected && list.contains(active)) active.focus({ preventScroll: true });
  }

  // The run of drawn items over the view, as [from, to) in drawnIndexes: the longest
  // (another holds the focused row and its neighbours).
  function mainRun() {
    const n = drawnIndexes.length;
    let run = [0, 0];
    for (let k = 0, from = 0; k < n; k++) {
      if (k + 1 < n && drawnIndexes[k + 1] === drawnIndexes[k] + 1) continue;
      if (k + 1 - from > run[1] - run[0]) run = [from, k + 1];
      from = k + 1;
    }
    return run;
  }

  // Measures the drawn rows, then lays them out where they would be with every row drawn.
  function measure() {
    const n = drawnIndexes.length;
    unmeasured = !laidOut();
    if (n > 0 && !unmeasured) {
      // Rows that were apart and now join the run go back into the flow first.
      layout();
      const [from, to] = mainRun();
      const rects = drawnIndexes.map((i) => rows.get(ids[i]).row.getBoundingClientRect());
      let space = null;
      for (let k = from; k + 1 < to; k++) {
        setHeight(ids[drawnIndexes[k]], rects[k + 1].top - rects[k].top);
        space ??= rects[k + 1].top - rects[k].bottom;
      }
      for (let k = 0; k < n; k++) {
        if (k >= from && k + 1 < to) continue;
        setHeight(ids[drawnIndexes[k]], rects[k].height + Math.max(0, space ?? 0));
      }
      if (estimate === null) settleEstimate();
    }
    computeOffsets();
    layout();
  }

  // The run over the view lies in the list's flow between its top and bottom padding; the
  // rows drawn apart from it (the focused row and its neighbours) are placed over the
  // padding where they belong, out of the flow, in their order in the document.
  function layout() {
    const n = drawnIndexes.length;
    const [from, to] = mainRun();
    const first = n > 0 ? drawnIndexes[from] : 0;
    const last = n > 0 ? drawnIndexes[to - 1] + 1 : 0;
    if (first === 0 || offsets[first] + topFix < 0) topFix = 0;
    if (last >= items.length) bottomFix = 0;
    // Whole px: a change above the view then moves the rows by whole px, which the view's
    // scroll position follows exactly.
    list.style.paddingTop = `${Math.round(offsets[first] + topFix)}px`;
    list.style.paddingBottom = `${Math.max(0, offsets[items.length] - offsets[last] + bottomFix)}px`;
    const next = new Set();
    for (let k = 0; k < n; k++) {
      if (k >= from && k < to) continue;
      const row = rows.get(ids[drawnIndexes[k]]).row;
      Object.assign(row.style, { position: 'absolute', left: '0', right: '0', marginTop: '0', top: `${Math.round(offsets[drawnIndexes[k]])}px` });
      next.add(row);
    }
    for (const row of apart) if (!next.has(row)) Object.assign(row.style, { position: '', left: '', right: '', marginTop: '', top: '' });
    apart = next;
    // The run's first row sits on the top padding as the list's first row would, also
    // after rows drawn apart (a rule for a row after a row would space it).
    const head = n > 0 ? rows.get(ids[first]).row : null;
    if (headRow !== null && headRow !== head && !apart.has(headRow)) headRow.style.marginTop = '';
    if (head !== null) head.style.marginTop = from > 0 ? '0' : '';
    headRow = head;
  }

  // The drawn row that shows first in the view, with its top in the window's coordinates.
  function anchorOf(v, keep = () => true) {
    if (v === null) return null;
    for (const i of drawnIndexes) {
      const r = rows.get(ids[i]);
      const rect = r.row.getBoundingClientRect();
      if (rect.bottom > v.screenTop && rect.top < v.screenBottom && keep(ids[i])) return { itemId: ids[i], top: rect.top, row: r.row };
    }
    return null;
  }

  // The row that has the focus, when it shows in the view and its item stays, as an anchor.
  function focusAnchor(v, keep) {
    const f = focusedIndex();
    if (v === null || f < 0 || !keep(ids[f])) return null;
    const r = rows.get(ids[f]);
    const rect = r.row.getBoundingClientRect();
    return rect.bottom > v.screenTop && rect.top < v.screenBottom ? { itemId: ids[f], top: rect.top, row: r.row } : null;
  }

  // Puts the anchor's row back where it was in the window: by the top padding when
  // `padding` (and while that can), else by scrolling. The anchor is its item's row as
  // drawn now: a new version builds the row of a changed item anew.
  function restore(anchor, padding = false) {
    const row = anchor === null ? null : rows.get(anchor.itemId)?.row ?? null;
    if (row === null || !row.isConnected) return;
    let shift = row.getBoundingClientRect().top - anchor.top;
    if (Math.abs(shift) < 0.5) return;
    if (padding && drawnIndexes.length > 0) {
      topFix -= shift;
      layout();
      shift = row.getBoundingClientRect().top - anchor.top;
      if (Math.abs(shift) < 0.5) return;
    }
    scrollerOf(list).scrollTop += shift;
  }

  function keepHeight(height) {
    const n = drawnIndexes.length;
    if (n === 0 || drawnIndexes[n - 1] + 1 >= items.length) return;
    const change = height - list.getBoundingClientRect().height;
    if (Math.abs(change) < 1 / 64) return;
    const bottom = parseFloat(list.style.paddingBottom) + change;
    if (bottom < 0) return;
    bottomFix += change;
    list.style.paddingBottom = `${bottom}px`;
  }

  // Whether the drawn rows reach MARGIN / 2 beyond both edges of the view (or the ends
  // of the list), in one run.
  const covered = (v) => {
    if (v === null) return drawnIndexes.length > 0;
    const a = indexAt(v.top - MARGIN / 2);
    const b = indexAt(v.bottom + MARGIN / 2);
    const ka = drawnIndexes.indexOf(a);
    return ka >= 0 && drawnIndexes[ka + (b - a)] === b;
  };

  // Whether the focused row's neighbours are drawn (where Tab and Shift+Tab go from it).
  const focusCovered = () => {
    const f = focusedIndex();
    return f < 0 || ((f === 0 || rows.has(ids[f - 1])) && (f === items.length - 1 || rows.has(ids[f + 1])));
  };

  // Brings the drawn rows to the view: the step run on a scroll, a resize, a change of
  // focus and the list's coming into view.
  function update() {
    if (busy || items.length === 0) return;
    unanchor();
    busy = true;
    // A view scrolled down to the end of its scrolling area stays there: the rows drawn at
    // the end (by End, or a drag to the bottom) are measured now, and where they turn out
    // taller or shorter than guessed the area's end moves; the view goes with it, so that
    // one jump shows the last item.
    const scroller = laidOut() ? scrollerOf(list) : null;
    const atEnd = scroller !== null && scroller.scrollTop > 0 && scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1;
    try {
      if (unmeasured && laidOut()) {
        const anchor = anchorOf(view());
        measure();
        restore(anchor, true);
      }
      const height = laidOut() ? list.getBoundingClientRect().height : null;
      for (let round = 0; round < ROUNDS; round++) {
        const v = view();
        if (covered(v) && focusCovered()) break;
        const want = wanted(v);
        if (want.length === drawnIndexes.length && want.every((i, k) => i === drawnIndexes[k])) break;
        const anchor = anchorOf(v, (itemId) => want.some((i) => ids[i] === itemId));
        draw(want);
        measure();
        restore(anchor, true);
        if (v === null) break;
      }
      if (height !== null) keepHeight(height);
      if (atEnd && scroller.scrollTop + scroller.clientHeight < scroller.scrollHeight - 1) scroller.scrollTop = scroller.scrollHeight;
    } finally {
      busy = false;
    }
  }


  document.addEventListener('scroll', (e) => {
    if (e.target === document || (e.target instanceof Node && e.target.contains(list))) update();
  }, { capture: true, passive: true });
  window.addEventListener('resize', () => update());
  list.addEventListener('focusin', () => update());
  // Coming into view (shown, opened, scrolled to): the view is known only then.
  new IntersectionObserver((entries) => { if (entries.some((e) => e.isIntersecting)) update(); }).observe(list);

  // With the view kept on its item: the items drawn before at their new places, each run
  // from its first to its last item that stays, so that only items new or changed
  // between them are built. Null when the items changed their order (a run would
  // spread).
  function redrawn(runs, places) {
    const out = new Set();
    for (const run of runs) {
      const at = run.map((k) => places.get(k)).filter((i) => i !== undefined);
      if (at.length === 0) continue;
      const first = Math.min(...at);
      const last = Math.max(...at);
      if (last - first + 1 > run.length + MIN_ROWS) return null;
      for (let i = first; i <= last; i++) out.add(i);
    }
    return out.size > 0 ? [...out].sort((a, b) => a - b) : null;
  }

  return {
    // Shows the items; false when they are those already shown (nothing is redrawn).
    render(next) {
      const nextKeys = next.map(key);
      const raw = next.map(id);
      const sameKeys = nextKeys.length === keys.length && nextKeys.every((k, i) => k === keys[i]);
      // The same identities as before are unique already.
      if (sameKeys && raw.every((r, i) => r === ids[i])) return false;
      // Each item's place in the new version, by identity.
      const { ids: nextIds, places, repeats: nextRepeats } = placesOf(raw, repeats);
      if (sameKeys && nextIds.every((r, i) => r === ids[i])) return false;
      unanchor();
      const v = view();
      const wasFocused = focusedIndex() >= 0 ? document.activeElement : null;
      // The item the view rests on, when the view is inside the list and it stays: the
      // focused row where it shows, else the first row in the view.
      const stays = (itemId) => places.has(itemId);
      const anchor = v !== null && v.top > 0 ? focusAnchor(v, stays) ?? anchorOf(v, stays) : null;
      const at = anchor === null ? -1 : places.get(anchor.itemId);
      // The runs of drawn items, by identity.
      const runs = [];
      drawnIndexes.forEach((i, k) => {
        if (k === 0 || drawnIndexes[k - 1] !== i - 1) runs.push([]);
        runs.at(-1).push(ids[i]);
      });
      busy = true;
      try {
        items = next;
        keys = nextKeys;
        ids = nextIds;
        repeats = nextRepeats;
        for (const k of [...heights.keys()]) {
          if (!places.has(k)) {
            measuredSum -= heights.get(k);
            heights.delete(k);
          }
        }
        settleEstimate();
        bottomFix = 0;
        computeOffsets();
        // The drawn rows' places in the new version (the focused one's is needed next).
        for (const [k, r] of rows) r.index = places.get(k) ?? -1;
        const around = at >= 0 ? { index: at, above: anchor.top - v.screenTop, below: v.screenBottom - anchor.top } : null;
        draw((around && redrawn(runs, places)) ?? wanted(v, around));
        measure();
        restore(anchor);
        if (wasFocused !== null && wasFocused.isConnected && document.activeElement !== wasFocused) wasFocused.focus({ preventScroll: true });
        if (next.length === 0) {
          list.style.paddingTop = '';
          list.style.paddingBottom = '';
        }
      } finally {
        busy = false;
      }
      update();
      return true;
    },
  };
}
