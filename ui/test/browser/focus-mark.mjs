// A focused chart bar's mark against its card, as the page paints them: shared by the
// browser tests and the end-to-end tests of the real window. No imports, so that either
// can load it.

// Runs in the page, with a chart bar focused: whether its mark is an outline, the
// outline's width, and the mark's colour as painted over the card (its outline, else its
// fill) and the card's, each drawn on a canvas and read back as sRGB ([r, g, b]).
export const focusedBarColours = () => {
  const hit = document.activeElement.querySelector('.bar-hit');
  const style = getComputedStyle(hit);
  const card = getComputedStyle(hit.closest('.card')).backgroundColor;
  const outlined = style.stroke !== 'none' && parseFloat(style.strokeWidth) >= 1;
  const paint = (...fills) => {
    const c = document.createElement('canvas');
    c.width = 1;
    c.height = 1;
    const g = c.getContext('2d');
    for (const f of fills) { g.fillStyle = f; g.fillRect(0, 0, 1, 1); }
    return [...g.getImageData(0, 0, 1, 1).data.slice(0, 3)];
  };
  return { outlined, width: parseFloat(style.strokeWidth), mark: paint(card, outlined ? style.stroke : style.fill), card: paint(card) };
};

// WCAG's contrast ratio of two sRGB colours ([r, g, b], 0–255).
const luminance = (rgb) => {
  const [r, g, b] = rgb.map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
export const contrast = (a, b) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};
