// Markdown notes in the browser: writing with autosave, labels, pasted images,
// versions, sharing with another user, the guide note and hostile Markdown.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Program, suite } from './harness.mjs';

// A green square, 16 by 16 pixels.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAFklEQVR4nGMQW+xFEmIY1TCqYfhqAAB+RAMQaxPAoAAAAABJRU5ErkJggg==', 'base64');

// Another name of the program's host, not a loopback one, as a deployment's
// name is: the browser is told it is 127.0.0.1.
const ALIAS = 'notes.quillmar.test';

async function openNotes(page, program, query = '') {
  await page.goto(program.url(`/notes${query}`));
  await page.waitForFunction(() => document.readyState !== 'loading' && window.Quillmar && window.Quillmar.notes);
}

// Calls a notes route as the signed-in user of `context`; answers the JSON.
async function api(context, program, path, data) {
  const res = data === undefined ? await context.request.get(program.url(path))
    : await context.request.post(program.url(path), { data });
  if (res.status() !== 200) throw new Error(`${path} answered ${res.status()}: ${await res.text()}`);
  return res.json();
}

async function newNote(context, program, title, body) {
  return (await api(context, program, '/api/notes/create', { title, body })).id;
}

// Saves wait for a pause in typing: the status says when one has landed.
async function saved(j, page = j.page) {
  await page.locator('#note-save-status').filter({ hasText: /^Saved$/ }).waitFor({ timeout: 15000 });
}

// Pastes the files into the line being edited as a clipboard would.
async function pasteFiles(page, files) {
  await page.evaluate((list) => {
    const dt = new DataTransfer();
    for (const f of list) dt.items.add(new File([Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0))], f.name, { type: f.type }));
    document.querySelector('#note-body-editor .qm-raw').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, files);
}

suite('notes', (s) => {
  s.journey('a note is created and edited with autosave', async (j) => {
    const user = await j.newUser('notes-edit');
    await j.signIn(user);
    await openNotes(j.page, j.program);
    await j.page.click('button[data-action="new-note"]');
    await j.page.waitForURL(/\/notes\?id=\d+/);
    const id = Number(new URL(j.page.url()).searchParams.get('id'));
    await j.see('#note-title-view', 'Untitled note');

    await j.page.click('#note-title-view');
    await j.page.fill('#note-title-edit', 'Groceries');
    await j.page.keyboard.press('Enter');
    await j.see('#note-title-view', 'Groceries');
    // The body starts as one empty line: a press on it opens it raw.
    await j.page.locator('#note-body-editor .qm-block').first().click();
    await j.page.keyboard.type('- milk');
    await j.page.keyboard.press('Enter');
    await j.page.keyboard.type('eggs');
    await j.page.keyboard.press('Enter');
    await j.page.keyboard.type('bread');
    await saved(j);
    await j.page.keyboard.press('Escape');
    await j.see('#note-body-editor .qm-block li', 'milk');
    j.equal(await j.page.locator('#note-body-editor li').allInnerTexts(), ['milk', 'eggs', 'bread'], 'the list renders once left');

    const stored = await api(j.context, j.program, `/api/notes/get?id=${id}`);
    j.equal([stored.title, stored.body], ['Groceries', '- milk\n- eggs\n- bread'], 'what the server holds');
    j.equal(stored.version_count, 2, 'one version for the first save and one for this editing session');
    await j.see('#note-version-count', '2 versions');
    await j.see(`#note-list [data-id="${id}"]`, 'Groceries');

    // Clicking the second item of the rendered list opens that line.
    await j.page.locator('#note-body-editor li').nth(1).click();
    const raw = j.page.locator('#note-body-editor .qm-raw');
    j.equal(await raw.inputValue(), '- milk\n- eggs\n- bread', 'the whole list opens raw');
    const caretLine = await raw.evaluate((el) => el.value.slice(0, el.selectionStart).split('\n').length - 1);
    j.equal(caretLine, 1, 'the caret is on the clicked item');
  });

  s.journey('edits in the middle of a long note keep every line after them where it belongs', async (j) => {
    const user = await j.newUser('notes-long-edit');
    await j.signIn(user);
    // Paragraphs with a list and a quote every 40 lines: a few hundred blocks.
    const start = [];
    for (let i = 0; i < 300; i++) {
      start.push(`Line ${i} with *emphasis*`);
      if (i % 40 === 39) start.push(`- item ${i} a`, `- item ${i} b`, `> quote ${i} a`, `> quote ${i} b`);
    }
    const id = await newNote(j.context, j.program, 'Long', start.join('\n'));
    await openNotes(j.page, j.program, `?id=${id}`);
    const block = (text) => j.page.locator('#note-body-editor .qm-block', { hasText: text });
    // Each block as drawn: its lines, the lines its items are tagged with, its markup.
    const drawn = () => j.page.evaluate(() => [...document.querySelectorAll('#note-body-editor .qm-block')].map((b) =>
      [b.dataset.start, b.dataset.end, [...b.querySelectorAll('[data-line]')].map((e) => e.dataset.line).join(' '), b.innerHTML]));
    await block('Line 299 with').waitFor({ state: 'attached' });

    // Backspace at the start of a line joins it to the one above.
    await block('Line 50 with').click();
    await j.page.keyboard.press('Home');
    await j.page.keyboard.press('Backspace');
    // Enter at the end of a later line adds lines below it.
    await block('Line 100 with').click();
    await j.page.keyboard.press('End');
    await j.page.keyboard.press('Enter');
    await j.page.keyboard.type('First new line');
    await j.page.keyboard.press('Enter');
    await j.page.keyboard.type('Second new line');
    await j.page.keyboard.press('Escape');
    await saved(j);

    const want = [...start];
    want.splice(want.indexOf('Line 49 with *emphasis*'), 2, 'Line 49 with *emphasis*Line 50 with *emphasis*');
    want.splice(want.indexOf('Line 100 with *emphasis*') + 1, 0, 'First new line', 'Second new line');
    j.equal((await api(j.context, j.program, `/api/notes/get?id=${id}`)).body, want.join('\n'), 'what the server holds');

    // A list item below the edits opens its own line.
    await j.page.locator('#note-body-editor li', { hasText: 'item 199 b' }).click();
    const raw = j.page.locator('#note-body-editor .qm-raw');
    j.equal(await raw.inputValue(), '- item 199 a\n- item 199 b', 'the list below the edits opens raw');
    j.equal(await raw.evaluate((el) => el.value.slice(0, el.selectionStart).split('\n').length - 1), 1, 'on the clicked item');
    await j.page.keyboard.press('Escape');
    await raw.waitFor({ state: 'detached' });
    const edited = await drawn();

    // The body drawn afresh from what was saved is the body the edits left.
    await openNotes(j.page, j.program, `?id=${id}`);
    await block('Line 299 with').waitFor({ state: 'attached' });
    j.equal(edited, await drawn(), 'the edited body is drawn as the saved note is');
    await block('First new line').scrollIntoViewIfNeeded();
    await j.screenshot('long note after edits');
  });

  s.journey('notes are listed by label', async (j) => {
    const user = await j.newUser('notes-label');
    await j.signIn(user);
    const trip = await newNote(j.context, j.program, 'Trip plans', 'Book the ferry');
    await newNote(j.context, j.program, 'Budget', 'Rent and food');
    await openNotes(j.page, j.program, `?id=${trip}`);
    await j.page.click('button[data-action="new-note-label"]');
    await j.page.fill('#note-label-name', 'Travel ideas');
    await j.page.click('#note-label-colors [data-color="#22c55e"]');
    await Promise.all([j.page.waitForEvent('load'), j.page.click('#note-label-form button[type="submit"]')]);
    await j.see('#note-label-nav', 'Travel ideas');

    await j.page.click('button[data-action="toggle-note-label-dropdown"]');
    await Promise.all([j.page.waitForEvent('load'),
      j.page.click('#note-label-options [data-action="toggle-note-label"]')]);
    await j.see('#note-label-chips', 'Travel ideas');
    await j.see(`#note-list [data-id="${trip}"]`, 'Travel ideas');

    await j.page.click('#note-label-nav a:has-text("Travel ideas")');
    await j.page.waitForURL(/label=travel-ideas/);
    await j.see('#note-count', '1 note');
    j.equal(await j.page.locator('#note-list .note-row-title').allInnerTexts(), ['Trip plans'], 'only the labelled note');
    await j.see('#note-label-nav', /Travel ideas\s*1/);
  });

  s.journey('an image pasted into a note is uploaded and shown', async (j) => {
    const user = await j.newUser('notes-image');
    await j.signIn(user);
    const id = await newNote(j.context, j.program, 'Screens', 'Before');
    await openNotes(j.page, j.program, `?id=${id}`);
    await j.page.locator('#note-body-editor .qm-block').first().click();
    await pasteFiles(j.page, [
      { name: 'green.png', type: 'image/png', base64: PNG.toString('base64') },
      { name: 'second [copy].png', type: 'image/png', base64: Buffer.concat([PNG, Buffer.from('x')]).toString('base64') },
    ]);
    await j.waitFor(async () => (await j.page.locator('#note-body-editor .qm-raw').inputValue()).includes('second copy'),
      'both image lines are in the note');
    await saved(j);
    await j.page.keyboard.press('Escape');
    const imgs = j.page.locator('#note-body-editor img');
    await j.waitFor(async () => (await imgs.count()) === 2 &&
      (await imgs.evaluateAll((all) => all.every((i) => i.complete && i.naturalWidth === 16))), 'both images are shown');
    const stored = await api(j.context, j.program, `/api/notes/get?id=${id}`);
    j.check(/^Before\n!\[green\.png\]\(\/api\/notes\/image\/\d+\)\n!\[second copy\.png\]\(\/api\/notes\/image\/\d+\)$/.test(stored.body),
      `the image lines follow the edited line in paste order: ${JSON.stringify(stored.body)}`);
    const url = stored.body.match(/\/api\/notes\/image\/\d+/)[0];
    const res = await j.context.request.get(j.program.url(url));
    j.equal([res.status(), res.headers()['content-type'], res.headers()['x-content-type-options']],
      [200, 'image/png', 'nosniff'], 'the image is served as a PNG that is never sniffed');

    // A script dressed as an image is refused, and the user is told.
    j.allow({ path: '/api/notes/image', status: 400 });
    await j.page.locator('#note-body-editor .qm-block').first().click();
    await pasteFiles(j.page, [{ name: 'evil.svg', type: 'image/svg+xml', base64: Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"/>').toString('base64') }]);
    await j.see('#toast-container', 'Only images can be pasted');
    await j.see('#note-save-status', 'Image upload failed');
  });

  s.journey('versions are listed and one is restored', async (j) => {
    const user = await j.newUser('notes-versions');
    await j.signIn(user);
    const id = await newNote(j.context, j.program, 'Poem', 'First draft');
    for (const body of ['Second draft', 'Third draft']) await api(j.context, j.program, '/api/notes/update', { id, body });
    await openNotes(j.page, j.program, `?id=${id}`);
    await j.see('#note-version-count', '3 versions');
    await j.page.click('#note-version-btn');
    await j.see('#note-version-modal', 'Version History');
    const rows = j.page.locator('#note-version-list .note-version-row');
    j.equal(await rows.count(), 3, 'three versions, newest first');
    await j.see('#note-version-list .note-version-row >> nth=0', 'Third draft');
    await rows.nth(2).click();
    await j.see('#note-version-preview-body', 'First draft');
    await j.see('#note-version-preview-label', 'Preview — ');
    await Promise.all([j.page.waitForEvent('load'), j.page.click('#note-version-restore-btn')]);
    await j.see('#note-body-editor', 'First draft');
    await j.see('#note-version-count', '4 versions');
    await j.page.click('#note-version-btn');
    await j.see('#note-version-list .note-version-row >> nth=0', 'restore');
    await j.screenshot('history after restore');
  });

  s.journey('a note shared read-only and then editable; the other user edits it', async (j) => {
    const owner = await j.newUser('notes-owner');
    const other = await j.newUser('notes-reader');
    await j.signIn(owner);
    const id = await newNote(j.context, j.program, 'Team plan', 'Kick-off on Monday');
    const second = await j.newBrowser();
    await j.signIn(other, { page: second.page });

    await openNotes(j.page, j.program, `?id=${id}`);
    await j.page.click('#note-share-btn');
    await j.see('#note-share-users', 'Not shared with anyone yet.');
    await j.page.fill('#note-share-input', `  ${other.email.toUpperCase()} `);
    await j.page.selectOption('#note-share-perm', 'ro');
    await j.page.click('#note-share-modal form button[type="submit"]');
    await j.see('#note-share-users', other.email);
    await j.page.click('button[data-action="save-note-shares"]');
    await j.see('#toast-container', 'Sharing updated');
    await j.see('#note-share-btn-label', 'Shared');

    await openNotes(second.page, j.program);
    const row = second.page.locator(`#note-list [data-id="${id}"]`);
    await row.locator('text=shared by').waitFor();
    await row.click();
    await second.page.locator('#note-owner-banner-text', { hasText: 'Read-only — shared by' }).waitFor();
    await second.page.locator('#note-save-status', { hasText: 'Read-only' }).waitFor();
    await second.page.locator('#note-body-editor .qm-block').first().click();
    j.equal(await second.page.locator('#note-body-editor .qm-raw').count(), 0, 'a reader cannot open a line');
    j.check(await second.page.locator('#note-share-btn').isHidden() && await second.page.locator('#note-delete-btn').isHidden(),
      'a reader has no share or delete button');

    await j.page.click('#note-share-btn');
    await j.page.selectOption(`#note-share-users select[data-email="${other.email}"]`, 'rw');
    await j.page.click('button[data-action="save-note-shares"]');
    await j.see('#toast-container', 'Sharing updated');

    // The other user opens the note again and may now write in it.
    await openNotes(second.page, j.program, `?id=${id}`);
    await second.page.locator('#note-owner-banner-text', { hasText: 'You can edit this note' }).waitFor();
    await second.page.locator('#note-body-editor .qm-block').first().click();
    await second.page.keyboard.press('End');
    await second.page.keyboard.type(' at ten');
    await saved(j, second.page);

    await openNotes(j.page, j.program, `?id=${id}`);
    await j.see('#note-body-editor', 'Kick-off on Monday at ten');
    await j.see('#note-version-count', '2 versions');
  });

  s.journey('a shared note of deep nesting or a megabyte of lines opens for its reader', async (j) => {
    const owner = await j.newUser('notes-big-owner');
    const reader = await j.newUser('notes-big-reader');
    await j.signIn(owner);
    const deep = await newNote(j.context, j.program, 'Deep',
      ['- '.repeat(2000) + 'bottom of the list', '', '> '.repeat(2000) + 'bottom of the quote',
        '', Array.from({ length: 2000 }, (_, i) => ' '.repeat(2 * i) + `- level ${i}`).slice(0, 600).join('\n')].join('\n'));
    const lines = Array.from({ length: 33000 }, (_, i) => `Line ${i} of a long note with *some* text`);
    const big = await newNote(j.context, j.program, 'Big', lines.join('\n'));
    for (const id of [deep, big]) await api(j.context, j.program, '/api/notes/set-shares', { id, shares: [{ shared_with: reader.email, can_edit: false }] });
    const second = await j.newBrowser();
    await j.signIn(reader, { page: second.page });

    await openNotes(second.page, j.program, `?id=${deep}`);
    await second.page.locator('#note-body-editor', { hasText: 'bottom of the list' }).waitFor();
    await second.page.locator('#note-body-editor', { hasText: 'bottom of the quote' }).waitFor();
    const depth = await second.page.evaluate(() => {
      let most = 0;
      for (const el of document.querySelectorAll('#note-body-editor li, #note-body-editor blockquote')) {
        let d = 0;
        for (let p = el; p && p.id !== 'note-body-editor'; p = p.parentElement) if (/^(UL|OL|BLOCKQUOTE)$/.test(p.tagName)) d++;
        most = Math.max(most, d);
      }
      return most;
    });
    j.check(depth > 0 && depth <= 20, `lists and quotes nest a bounded depth (${depth} levels)`);
    await j.screenshot('deep note', second.page);

    await openNotes(second.page, j.program, `?id=${big}`);
    await second.page.locator('#note-body-editor', { hasText: 'Line 32999 of a long note' }).waitFor({ timeout: 60000 });
    j.equal(await second.page.locator('#note-body-editor .qm-block').count(), lines.length, 'every line is drawn, each its own block');
    await second.page.locator('#note-body-editor .qm-block').nth(5).scrollIntoViewIfNeeded();
    await j.screenshot('big note', second.page);
    // The far end, laid out only when scrolled to, shows its lines too.
    const end = second.page.locator('#note-body-editor .qm-block').last();
    await end.scrollIntoViewIfNeeded();
    const box = await end.boundingBox();
    j.check(box && box.height > 10 && await end.isVisible(), `the last line shows when scrolled to (${JSON.stringify(box)})`);
    await j.screenshot('big note, its end', second.page);

    const tooBig = await j.context.request.post(j.program.url('/api/notes/update'), { data: { id: big, body: 'x'.repeat(3 << 20) } });
    j.equal(tooBig.status(), 413, 'a body over the limit is refused');
    j.equal((await tooBig.json()).error, 'Note too large (max 2 MB of text)', 'with the limit in words');
  });

  s.journey('on a phone the open note takes the screen and its button goes back to the list', async (j) => {
    const user = await j.newUser('notes-phone');
    await j.signIn(user);
    const id = await newNote(j.context, j.program, 'Shopping on the go', 'Apples, pears and a long line of other fruit to buy at the market');
    await j.page.setViewportSize({ width: 390, height: 844 });
    await openNotes(j.page, j.program);
    const row = j.page.locator(`#note-list [data-id="${id}"]`);
    await row.waitFor();
    j.check((await j.page.locator('#note-list').boundingBox()).width > 300, 'the list takes the width');
    await row.click();
    await j.see('#note-title-view', 'Shopping on the go');
    j.check(await j.page.locator('#note-list').isHidden(), 'the list steps aside for the open note');
    const title = await j.page.locator('#note-title-view').boundingBox();
    j.check(title.width > 300, `the note's title has the width (${Math.round(title.width)} px)`);
    const body = await j.page.locator('#note-body-editor').boundingBox();
    j.check(body.width > 300 && body.x + body.width <= 390, `the body fits the screen (${Math.round(body.width)} px)`);
    j.check(await j.page.locator('#note-version-btn').isVisible(), 'the toolbar is on the screen');
    await j.screenshot('phone, open note');
    await j.page.click('#note-back-btn');
    await row.waitFor();
    j.check(await j.page.locator('#note-editor-wrap').isHidden(), 'back shows the list again');
    await j.screenshot('phone, list');
    // A note named by the address opens over the list.
    await openNotes(j.page, j.program, `?id=${id}`);
    await j.see('#note-title-view', 'Shopping on the go');
    j.check(await j.page.locator('#note-list').isHidden(), 'a note the address names opens on its own');
  });

  s.journey('the guide note is there for a new user', async (j) => {
    // The guide is made when the program starts on a database that has a user.
    const dir = mkdtempSync(join(tmpdir(), 'qm-e2e-guide-'));
    const env = { SQLITE_PATH: join(dir, 'quillmar.db') };
    const logFile = join(j.suite.out, 'guide-program.log');
    let program = await Program.start({ binary: process.env.QM_PROGRAM, dovecot: j.dovecot, logFile, env });
    try {
      const first = await j.newUser('notes-first');
      const res = await j.context.request.post(program.url('/api/auth/login'), { data: { email: first.email, password: first.password } });
      j.equal(res.status(), 200, 'the first user signs in');
      await program.stop();
      program = await Program.start({ binary: process.env.QM_PROGRAM, dovecot: j.dovecot, logFile, env });
      await program.waitForLog('[db] Seeded shared Markdown Formatting Guide');

      const fresh = await j.newUser('notes-fresh');
      await j.page.goto(program.url('/login'));
      await j.page.fill('#email', fresh.email);
      await j.page.fill('#password', fresh.password);
      await Promise.all([j.page.waitForURL((u) => u.pathname !== '/login', { timeout: 30000 }), j.page.click('#submit-btn')]);
      await openNotes(j.page, program);
      await j.see('#note-list .note-row >> nth=0', 'Markdown Formatting Guide');
      await j.see('#note-title-view', 'Markdown Formatting Guide');
      await j.see('#note-owner-banner-text', 'Read-only — shared by');
      await j.see('#note-body-editor h2', 'Text styling');
      j.check(await j.page.locator('#note-body-editor table').count() === 1, 'the guide shows its table');
      j.check(await j.page.locator('#note-body-editor code').count() > 3, 'the guide shows code');
      await j.screenshot('guide');
    } finally {
      await j.page.goto('about:blank');
      const { faults } = await program.stop();
      rmSync(dir, { recursive: true, force: true });
      j.check(faults.length === 0, `the second program reported no faults: ${faults.join('\n')}`);
    }
  });

  s.journey('hostile Markdown renders inert', async (j) => {
    const user = await j.newUser('notes-hostile');
    await j.signIn(user);
    const corpus = [
      '<script>window.__pwned = "script"</script>',
      '<img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" onerror="window.__pwned = \'onerror\'">',
      '<a href="javascript:window.__pwned = \'link\'">js link</a>',
      '[md js link](javascript:window.__pwned=1)',
      '[data link](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)',
      '<svg><script>window.__pwned = "svg"</script><circle r="5" onload="window.__pwned=\'svg\'"/></svg>',
      '<iframe srcdoc="<script>parent.__pwned=1</script>"></iframe>',
      '<style>body { display: none }</style>',
      '<div style="position:fixed;inset:0;background:red">cover</div>',
      '<details open ontoggle="window.__pwned = \'toggle\'">x</details>',
      '<form action="/api/notes/delete"><button formaction="javascript:alert(1)">go</button></form>',
      '![img](javascript:window.__pwned=1)',
      '<math><mtext><table><mglyph><style><img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" onerror=alert(1)>',
      '[ok link](https://example.com/page)',
    ].join('\n\n');
    const id = await newNote(j.context, j.program, '<img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" onerror="window.__pwned=\'title\'"> **Hostile**', corpus);
    await api(j.context, j.program, '/api/notes/update', { id, body: `${corpus}\n\nsecond` });
    j.page.on('dialog', (d) => { j.problems.push(`a dialog opened: ${d.message()}`); d.dismiss(); });
    await openNotes(j.page, j.program, `?id=${id}`);
    await j.see('#note-title-view', 'Hostile');
    await j.see('#note-body-editor', 'ok link');

    const inert = async (selector) => j.page.evaluate((sel) => {
      const root = document.querySelector(sel);
      const bad = [];
      root.querySelectorAll('script, svg, math, iframe, style, form, button, object, embed').forEach((e) => bad.push(e.tagName));
      root.querySelectorAll('*').forEach((e) => {
        for (const a of e.attributes) {
          if (/^on/i.test(a.name) || a.name === 'style' || a.name === 'srcdoc') bad.push(`${e.tagName}[${a.name}]`);
          if (/^(href|src|action|formaction)$/i.test(a.name) && /^\s*(javascript|data|vbscript):/i.test(a.value)) bad.push(`${e.tagName}[${a.name}=${a.value}]`);
        }
      });
      return bad;
    }, selector);
    for (const sel of ['#note-title-view', '#note-body-editor', '#note-list']) j.equal(await inert(sel), [], `nothing active in ${sel}`);
    j.equal(await j.page.locator('#note-body-editor a[href="https://example.com/page"]').count(), 1, 'a web link stays');
    j.check(await j.page.locator('body').isVisible(), 'the page is still shown');

    await j.page.click('#note-version-btn');
    await j.page.locator('#note-version-list .note-version-row').nth(1).click();
    await j.see('#note-version-preview-body', 'ok link');
    j.equal(await inert('#note-version-preview-body'), [], 'nothing active in the version preview');
    j.equal(await j.page.evaluate(() => window.__pwned ?? null), null, 'no payload ran');
    await j.screenshot('hostile preview');
  });

  s.journey('a shared note makes the reader request nothing of this program but its images', async (j) => {
    const owner = await j.newUser('notes-host');
    const reader = await j.newUser('notes-guest');
    await j.signInDirect(owner);
    const port = j.program.port;
    const id = await newNote(j.context, j.program, 'Plan', 'draft');
    const up = await j.context.request.post(j.program.url('/api/notes/image'), {
      headers: { Origin: j.program.base },
      multipart: { note_id: String(id), file: { name: 'green.png', mimeType: 'image/png', buffer: PNG } },
    });
    j.equal(up.status(), 200, 'the image is pasted into the note');
    const image = (await up.json()).url;
    // Every spelling of this program's own address; each is marked so that a
    // request for it can be told from the page's own.
    const own = [
      '/api/sync?hostile=root-relative',
      'api/sync?hostile=relative',
      `//${ALIAS}:${port}/api/sync?hostile=protocol-relative`,
      `http://${ALIAS}:${port}/mailbox/${reader.email}/inbox/1?hostile=mark-read`,
      `HTTP://NOTES.Quillmar.TEST:${port}/api/sync?hostile=case`,
      `http://ｎｏｔｅｓ．ｑｕｉｌｌｍａｒ．ｔｅｓｔ:${port}/api/sync?hostile=full-width`,
      `http://%6Eotes.quillmar.test:${port}/api/sync?hostile=percent-encoded`,
      `http://${ALIAS}.:${port}/api/sync?hostile=trailing-dot`,
      `http://${ALIAS}:1/api/sync?hostile=other-port`,
      'http:/api/sync?hostile=no-authority',
      '/api/notes/image/../../sync?hostile=dot-segments',
      '/api/notes/image/%2e%2e/%2e%2e/sync?hostile=encoded-dot-segments',
      `http://127.0.0.1:${port}/api/sync?hostile=loopback`,
      `http://2130706433:${port}/api/sync?hostile=loopback-number`,
      `http://localhost:${port}/api/sync?hostile=localhost`,
    ];
    const remote = 'https://images.elsewhere.test/cat.png';
    const body = [...own.map((u, i) => `![own ${i}](${u})`), `![remote](${remote})`, `![green](${image})`].join('\n\n');
    const title = '![t](/api/sync?hostile=title) Plan';
    await api(j.context, j.program, '/api/notes/update', { id, title, body });
    await api(j.context, j.program, '/api/notes/update', { id, body: `${body}\n\nsecond` });
    await api(j.context, j.program, '/api/notes/set-shares', { id, shares: [{ shared_with: reader.email, can_edit: false }] });

    // The reader opens the note under the other name of the host.
    const second = await j.newBrowser();
    const login = await second.context.request.post(j.program.url('/api/auth/login'),
      { data: { email: reader.email, password: reader.password } });
    j.equal(login.status(), 200, 'the reader signs in');
    const cookies = await second.context.cookies(j.program.base);
    await second.context.addCookies(cookies.map((c) => ({ name: c.name, value: c.value, domain: ALIAS, path: c.path,
      httpOnly: c.httpOnly, secure: c.secure, sameSite: c.sameSite })));
    await second.context.route(`${remote}*`, (r) => r.fulfill({ status: 200, contentType: 'image/png', body: PNG }));
    const asked = [];
    second.page.on('request', (r) => asked.push(r.url()));
    await openNotes(second.page, { url: (path) => `http://${ALIAS}:${port}${path}` }, `?id=${id}`);

    const loaded = (where, src) => second.page.locator(`${where} img[src="${src}"]`)
      .evaluateAll((all) => all.length === 1 && all.every((i) => i.complete && i.naturalWidth === 16));
    const shown = (where) => second.page.locator(`${where} img`).evaluateAll((all) => all.map((i) => i.getAttribute('src')));
    // Images are requested as they are drawn: once the last ones have
    // loaded, every one before them has been asked for.
    await j.waitFor(() => loaded('#note-body-editor', image), 'the pasted image shows to the reader');
    await j.waitFor(() => loaded('#note-body-editor', remote), 'an image of another site shows');
    await second.page.locator('#note-title-view', { hasText: 'Plan' }).waitFor();
    j.equal(await shown('#note-body-editor'), [remote, image], 'only the pasted and the other site\'s images are in the body');
    j.equal(await shown('#note-title-view'), [], 'no image of this program is in the title');

    await second.page.click('#note-version-btn');
    await second.page.locator('#note-version-list .note-version-row').nth(1).click();
    await j.waitFor(() => loaded('#note-version-preview-body', image), 'the version preview shows the pasted image');
    j.equal(await shown('#note-version-preview-body'), [remote, image], 'the preview keeps the same images');
    j.equal(asked.filter((u) => u.includes('hostile')), [], 'the reader asked nothing of this program for the note');
    await j.screenshot('reader', second.page);
  });
}, { browserArgs: [`--host-resolver-rules=MAP ${ALIAS} 127.0.0.1`] });
