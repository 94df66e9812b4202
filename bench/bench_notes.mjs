// Opening a megabyte note in headless Chromium: from the click on its row in
// the notes list until its last line is painted, on the program's notes page
// with the note's text already in the page (as the list carries it).
//
// Reference: on the same page, loaded the same way, the same text drawn by
// one plain pass of the page's Markdown renderer and sanitiser (marked with
// the page's options, then DOMPurify) into the editor's place. The two sides
// take turns, one fresh page load a round; medians; the run stops unless both
// sides show every line of the note. The last line is `ratio: X`, our time
// over the reference's; the target is a note of this size opening within a
// second.
//
//   node bench/bench_notes.mjs   (QM_PROGRAM: the quillmar binary; QM_CHROMIUM,
//                                 QM_BENCH_ROUNDS, QM_BENCH_LINES optional)
import { execFile } from 'node:child_process';
import { chmodSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';
import { dovecotEnv, Program } from '../tests/e2e/harness.mjs';
import { readEnvFile } from '../tests/e2e/lib/env_file.mjs';
import { BROWSER_ARGS } from '../tests/e2e/lib/journey.mjs';

const run = promisify(execFile);
const source = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const binary = process.env.QM_PROGRAM || join(source, 'build/rel/quillmar');
const browserPath = process.env.QM_CHROMIUM || '/usr/bin/chromium';
const ROUNDS = Number(process.env.QM_BENCH_ROUNDS || 7);
const LINES = Number(process.env.QM_BENCH_LINES || 12500);  // about 1 MB

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Our side: the page's own click on the row, until the last line is painted.
async function ours(page, id, last) {
  return page.evaluate(({ id, last }) => new Promise((done) => {
    const editor = document.getElementById('note-body-editor');
    const row = document.querySelector(`#note-list [data-id="${id}"]`);
    const t0 = performance.now();
    const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => done({
      ms: performance.now() - t0, lines: editor.querySelectorAll('.qm-block').length })));
    const seen = () => editor.textContent.includes(last);
    const watch = new MutationObserver(() => { if (seen()) { watch.disconnect(); painted(); } });
    watch.observe(editor, { childList: true, subtree: true, characterData: true });
    row.click();
    if (seen()) { watch.disconnect(); painted(); }
  }), { id, last });
}

// The reference: one Markdown pass and one sanitising pass over the whole text.
async function reference(page, text, last) {
  return page.evaluate(({ text, last }) => new Promise((done) => {
    const editor = document.getElementById('note-body-editor');
    const t0 = performance.now();
    const parser = new window.marked.Marked({ gfm: true, breaks: true, async: false });
    const box = document.createElement('div');
    box.className = 'qm-block prose prose-sm max-w-none dark:prose-invert';
    box.innerHTML = window.DOMPurify.sanitize(parser.parse(text));
    editor.replaceChildren(box);
    requestAnimationFrame(() => requestAnimationFrame(() => done({
      ms: performance.now() - t0, shown: box.textContent.includes(last) })));
  }), { text, last });
}

async function main() {
  const work = mkdtempSync(join(tmpdir(), 'qm-bench-notes-'));
  chmodSync(work, 0o755);
  const state = join(work, 'state');
  const services = join(source, 'scripts/services');
  const cleanups = [];
  try {
    cleanups.push(() => run(join(services, 'dovecot.sh'), ['stop', join(state, 'dovecot')]));
    await run(join(services, 'dovecot.sh'), ['start', join(state, 'dovecot')]);
    const dv = dovecotEnv(state);
    const facts = readEnvFile(join(state, 'dovecot.env'));
    const email = `bench-notes-${process.pid}@${facts.DOVECOT_FRESH_DOMAIN}`;
    const program = await Program.start({
      binary, dovecot: dv, logFile: join(work, 'program.log'), env: { SQLITE_PATH: join(work, 'quillmar.db') },
    });
    cleanups.push(() => program.stop());
    const browser = await chromium.launch({ executablePath: browserPath, args: BROWSER_ARGS });
    cleanups.push(() => browser.close());
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const signIn = await context.request.post(program.url('/api/auth/login'), { data: { email, password: facts.DOVECOT_FRESH_PASSWORD } });
    if (signIn.status() !== 200) throw new Error(`sign-in answered ${signIn.status()}`);
    await program.waitForLog(`[sync] ${email}: full sync complete`, { timeout: 60000 });

    const lines = Array.from({ length: LINES }, (_, i) => `Line ${i} of a long note with *some* text and a [link](https://example.org/${i})`);
    const text = lines.join('\n');
    const last = `Line ${LINES - 1} of a long note`;
    const create = async (title, body) => {
      const r = await context.request.post(program.url('/api/notes/create'), { data: { title, body } });
      if (r.status() !== 200) throw new Error(`note create answered ${r.status()}: ${await r.text()}`);
      return (await r.json()).id;
    };
    const big = await create('Big', text);
    await create('Small', 'A short note, opened first');  // the newest: the page opens it
    console.log(`note of ${LINES} lines, ${(Buffer.byteLength(text) / 1048576).toFixed(2)} MB`);

    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const load = async () => {
      await page.goto(program.url('/notes'));
      await page.waitForFunction(() => window.Quillmar && window.Quillmar.notes && window.marked && window.DOMPurify &&
        document.querySelector('#note-list [data-id]'));
    };
    const mine = [], theirs = [];
    for (let round = 0; round < ROUNDS; round++) {
      // The sides take turns, and each round swaps which goes first.
      const order = round % 2 ? ['ref', 'ours'] : ['ours', 'ref'];
      for (const side of order) {
        await load();
        if (side === 'ours') {
          const r = await ours(page, big, last);
          if (r.lines !== LINES) throw new Error(`our page drew ${r.lines} of ${LINES} lines`);
          mine.push(r.ms);
        } else {
          const r = await reference(page, text, last);
          if (!r.shown) throw new Error('the reference did not show the last line');
          theirs.push(r.ms);
        }
      }
      console.log(`round ${round + 1}: ours ${mine.at(-1).toFixed(0)} ms, reference ${theirs.at(-1).toFixed(0)} ms`);
    }
    if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
    const a = median(mine), b = median(theirs);
    console.log(`median: ours ${a.toFixed(0)} ms (target: within 1000 ms), reference ${b.toFixed(0)} ms`);
    console.log(`ratio: ${(a / b).toFixed(2)}`);
  } finally {
    for (const c of cleanups.reverse()) await c().catch((e) => console.error(`cleanup: ${e.message}`));
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(`bench_notes: ${e.message}`);
  process.exit(1);
});
