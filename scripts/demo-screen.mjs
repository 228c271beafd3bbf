// Which screen a picture of the demo window shows, told by its text (read with tesseract).
//
// judge(png, state) -> {ok, reason}: whether the picture shows the screen of the demo
// state ("connected", "new-device" or "removed"), filled with the demo sensor's answers.
// `node demo-screen.mjs STATE FILE.png...` judges saved pictures.
import { spawnSync } from 'node:child_process';
import { rmSync } from 'node:fs';

// Texts each screen shows once its data is drawn, and texts it must not show (another
// screen, or a screen still waiting for its data).
export const screens = {
  // The header's page tabs and status button appear only for a connected device; the
  // usage panel's totals once the usage helper has answered.
  connected: {
    shows: ['Usage', 'Guardrails', 'Posture', 'Connected', 'Total tokens'],
    hides: ['Welcome to Kestrune', 'Checking sensor', 'Loading usage', 'Status unavailable'],
  },
  'new-device': {
    shows: ['Welcome to Kestrune', 'Continue without signing in'],
    hides: ['Checking sensor', 'Status unavailable'],
  },
  removed: {
    shows: ['Background services stopped', 'Reinstall'],
    hides: ['Welcome to Kestrune', 'Checking sensor', 'Status unavailable'],
  },
};

// The picture's text, read from the picture enlarged in grey: first from a local
// threshold of it (which also reads the page dimmed behind a dialog), then, when that
// does not show the screen, also from the grey picture itself; lines joined by a blank.
const passes = [['-colorspace', 'Gray', '-lat', '25x25-5%'], ['-colorspace', 'Gray']];

function readPass(png, pass, i) {
  const prepared = `${png}.ocr${i}.png`;
  let text = '';
  const converted = spawnSync('convert', [png, '-resize', '200%', ...pass, prepared]);
  if (converted.status === 0) {
    // One thread: tesseract's own threads only slow it down on a busy machine.
    const r = spawnSync('tesseract', [prepared, '-', '--psm', '11'], {
      env: { ...process.env, OMP_THREAD_LIMIT: '1' }, maxBuffer: 16 << 20,
    });
    if (r.status === 0) text = r.stdout.toString();
  }
  rmSync(prepared, { force: true });
  return text.replace(/\s+/g, ' ').trim();
}

function verdictOf(text, state) {
  const screen = screens[state];
  const missing = screen.shows.filter((t) => !text.includes(t));
  const present = screen.hides.filter((t) => text.includes(t));
  if (missing.length === 0 && present.length === 0) return { ok: true, reason: `it shows ${screen.shows.map((t) => `"${t}"`).join(', ')}` };
  const parts = [];
  if (missing.length) parts.push(`without ${missing.map((t) => `"${t}"`).join(', ')}`);
  if (present.length) parts.push(`with ${present.map((t) => `"${t}"`).join(', ')}`);
  return { ok: false, reason: `${parts.join(' and ')}; its text: ${text.slice(0, 400) || '(none)'}` };
}

export function judge(png, state) {
  let text = '';
  let verdict;
  for (const [i, pass] of passes.entries()) {
    text = `${text} ${readPass(png, pass, i)}`.trim();
    verdict = verdictOf(text, state);
    if (verdict.ok) break;
  }
  return verdict;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [state, ...files] = process.argv.slice(2);
  let all = true;
  for (const file of files) {
    const verdict = judge(file, state);
    all &&= verdict.ok;
    console.log(`${file}: ${verdict.ok ? 'shows' : 'does not show'} the ${state} screen: ${verdict.reason}`);
  }
  process.exit(all ? 0 : 1);
}
