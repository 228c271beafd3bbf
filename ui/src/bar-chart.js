// A small SVG bar chart: one focusable bar per entry, optionally stacked, and a dashed
// line at a reference value. The drawing stretches to its box's width, so it stays
// readable at any window width; labels live in HTML around it.
const SVG = 'http://www.w3.org/2000/svg';
const HEIGHT = 100;
const GAP = 0.22; // share of a slot left empty between bars

function node(tag, attrs) {
  const el = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

// bars: [{ key, label, parts: [{ value, tone }] }]; values are already checked numbers
// (non-negative, finite); scale: the value at the full height; line: the reference
// value or null. Gives the bar elements in order.
export function drawBars(svg, { bars, scale, line, name }) {
  const width = Math.max(1, bars.length) * 10;
  svg.setAttribute('viewBox', `0 0 ${width} ${HEIGHT}`);
  svg.setAttribute('preserveAspectRatio', 'none');
  svg.setAttribute('role', 'group');
  svg.setAttribute('aria-label', name);
  const children = [];
  const groups = bars.map((bar, i) => {
    const g = node('g', { class: 'bar', tabindex: '0', role: 'img', 'aria-label': bar.label, 'data-key': bar.key });
    const x = i * 10 + (10 * GAP) / 2;
    const w = 10 * (1 - GAP);
    g.append(node('rect', { class: 'bar-hit', x: i * 10, y: 0, width: 10, height: HEIGHT }));
    let y = HEIGHT;
    for (const part of bar.parts) {
      const h = scale > 0 ? Math.min(y, (part.value / scale) * HEIGHT) : 0;
      if (h <= 0) continue;
      y -= h;
      g.append(node('rect', { class: `bar-part tone-${part.tone}`, x, y, width: w, height: h }));
    }
    children.push(g);
    return g;
  });
  if (line !== null && scale > 0) {
    const y = HEIGHT - (line / scale) * HEIGHT;
    children.push(node('line', {
      class: 'average-line', x1: 0, x2: width, y1: y, y2: y, 'vector-effect': 'non-scaling-stroke',
    }));
  }
  svg.replaceChildren(...children);
  return groups;
}
