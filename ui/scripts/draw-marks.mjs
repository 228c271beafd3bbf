// Draws the neutral agent marks that ship as PNG images (static/agent-icons/*.png).
// They are our own simple geometric marks, not any maker's logo. Run by hand after a
// change; the images are committed.
//
//   node scripts/draw-marks.mjs
import { deflateSync } from 'node:zlib';
import { writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const SIZE = 128;
const out = join(dirname(fileURLToPath(import.meta.url)), '..', 'static', 'agent-icons');

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
function png(rgba) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(SIZE, 0);
  header.writeUInt32BE(SIZE, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // RGBA
  const raw = Buffer.alloc((SIZE * 4 + 1) * SIZE);
  for (let y = 0; y < SIZE; y++) {
    raw[y * (SIZE * 4 + 1)] = 0;
    rgba.copy(raw, y * (SIZE * 4 + 1) + 1, y * SIZE * 4, (y + 1) * SIZE * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Shapes in a 64-unit square; each is a predicate over a point.
const roundRect = (x0, y0, x1, y1, r) => (x, y) => {
  const dx = Math.max(x0 + r - x, 0, x - (x1 - r));
  const dy = Math.max(y0 + r - y, 0, y - (y1 - r));
  return x >= x0 && x <= x1 && y >= y0 && y <= y1 && dx * dx + dy * dy <= r * r;
};
const rect = (x0, y0, x1, y1) => roundRect(x0, y0, x1, y1, 0);
const disc = (cx, cy, r) => (x, y) => (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
const ring = (cx, cy, r, w) => (x, y) => {
  const d = Math.hypot(x - cx, y - cy);
  return d <= r && d >= r - w;
};
const poly = (pts) => (x, y) => {
  let inside = false;
  for (let i = 0, j = pts.length - 1; i < pts.length; j = i++) {
    const [xi, yi] = pts[i];
    const [xj, yj] = pts[j];
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
};
const any = (...shapes) => (x, y) => shapes.some((s) => s(x, y));
const minus = (a, b) => (x, y) => a(x, y) && !b(x, y);

function draw(layers) {
  const rgba = Buffer.alloc(SIZE * SIZE * 4);
  const n = 4;
  for (let py = 0; py < SIZE; py++) {
    for (let px = 0; px < SIZE; px++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sy = 0; sy < n; sy++) {
        for (let sx = 0; sx < n; sx++) {
          const x = ((px + (sx + 0.5) / n) * 64) / SIZE;
          const y = ((py + (sy + 0.5) / n) * 64) / SIZE;
          let col = null;
          for (const [shape, c] of layers) if (shape(x, y)) col = c;
          if (col) { r += col[0]; g += col[1]; b += col[2]; a += 255; }
        }
      }
      const k = (py * SIZE + px) * 4;
      const count = a / 255;
      if (count > 0) {
        rgba[k] = Math.round(r / count);
        rgba[k + 1] = Math.round(g / count);
        rgba[k + 2] = Math.round(b / count);
      }
      rgba[k + 3] = Math.round(a / (n * n));
    }
  }
  return png(rgba);
}

const tile = roundRect(2, 2, 62, 62, 14);
const white = [255, 255, 255];
const marks = {
  // Shown by the page on its own black rounded tile: a plain white hexagon ring.
  'codex.png': [[minus(poly([[32, 10], [51, 21], [51, 43], [32, 54], [13, 43], [13, 21]]),
    poly([[32, 18], [44, 25], [44, 39], [32, 46], [20, 39], [20, 25]])), white]],
  'claude-code.png': [[tile, [124, 86, 66]], [ring(32, 32, 17, 6), white], [disc(32, 32, 4), white]],
  'aider.png': [[tile, [34, 94, 74]], [rect(16, 20, 48, 26), white], [rect(16, 38, 40, 44), white]],
  'cursor.png': [[tile, [55, 65, 81]], [poly([[20, 16], [46, 32], [20, 48], [26, 32]]), white]],
  'gemini-cli.png': [[tile, [49, 84, 150]], [ring(26, 32, 12, 5), white], [ring(38, 32, 12, 5), white]],
  'github-copilot.png': [[tile, [75, 85, 99]], [rect(17, 18, 23, 46), white], [rect(29, 18, 35, 46), white], [rect(41, 18, 47, 46), white]],
  'hermes.png': [[tile, [120, 90, 40]], [poly([[16, 44], [38, 16], [48, 16], [26, 44]]), white], [rect(16, 44, 48, 49), white]],
  'opencode.png': [[tile, [30, 30, 30]], [any(rect(17, 16, 23, 48), rect(17, 16, 28, 21), rect(17, 43, 28, 48)), white],
    [any(rect(41, 16, 47, 48), rect(36, 16, 47, 21), rect(36, 43, 47, 48)), white]],
};

for (const [name, layers] of Object.entries(marks)) writeFileSync(join(out, name), draw(layers));
