// Lists that may hold thousands of rows (alerts, rejected clients, removal errors, usage
// models): the first rows are drawn at once, the rest a step at a time as the end of what
// is drawn scrolls into view. No list of any length blocks the page or makes it as tall
// as all its rows at once, and every row is reached by scrolling on.

// Drawn at once: more than a screenful of any of these lists.
const FIRST_ROWS = 50;
// Added each time the end of what is drawn comes near.
const STEP_ROWS = 100;
// When one of this many rows at the end of what is drawn shows, the next step is drawn.
const AHEAD = 25;
// A render that changes more of the drawn rows than this draws the list again from its
// top instead of replacing each changed row in place.
const PATCH_LIMIT = 500;

// list: the element whose children are the rows (nothing else goes in it); key(item): a
// text that changes whenever the item's row would; build(item): the item's row.
export function longList(list, { key, build }) {
  let items = [];
  let keys = [];
  let drawn = 0;
  const watched = new Set();
  let observer = null;

  function append(count) {
    const end = Math.min(items.length, drawn + count);
    if (end <= drawn) return;
    const rows = document.createDocumentFragment();
    for (let i = drawn; i < end; i++) rows.append(build(items[i]));
    list.append(rows);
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

  return {
    // Shows the items; false when they are those already shown (nothing is redrawn).
    render(next) {
      const nextKeys = next.map(key);
      if (nextKeys.length === keys.length && nextKeys.every((k, i) => k === keys[i])) return false;
      const keep = Math.min(drawn, nextKeys.length);
      const changed = [];
      for (let i = 0; i < keep && changed.length <= PATCH_LIMIT; i++) if (nextKeys[i] !== keys[i]) changed.push(i);
      items = next;
      keys = nextKeys;
      if (changed.length > PATCH_LIMIT) {
        list.replaceChildren();
        drawn = 0;
      } else {
        for (const i of changed) list.children[i].replaceWith(build(items[i]));
        if (list.children.length > keep) {
          const tail = document.createRange();
          tail.setStartBefore(list.children[keep]);
          tail.setEndAfter(list.lastChild);
          tail.deleteContents();
        }
        drawn = keep;
      }
      append(FIRST_ROWS - drawn);
      arm();
      return true;
    },
  };
}
