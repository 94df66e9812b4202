// The administration console in the browser: the users table, a first
// synchronisation of 5,000 messages followed live and a resync, an export
// built, mailed, downloaded and seeded into a fresh account, an uploaded
// export seeded with its progress, the console at phone width, and a plain
// user refused everywhere.
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { largeMailbox, seedMailbox, smallMailbox, suite } from './harness.mjs';
import { mimeParts, smtpEnv, smtpMessagesFrom } from './lib/smtp.mjs';

const smtp = smtpEnv();

function sqlite(j, sql) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 10000', join(j.program.dir, 'quillmar.db'), sql], { encoding: 'utf8' });
}

// A signed-in administrator on the administration page.
async function adminPage(j, prefix) {
  const admin = await j.newUser(prefix);
  await j.signIn(admin);
  sqlite(j, `UPDATE users SET is_admin = 1 WHERE email = '${admin.email}'`);
  await j.page.goto(j.program.url('/settings/admin'));
  await j.see('h1', 'Site Administration');
  return admin;
}

const userRow = (email) => `#admin-users-body tr[data-user="${email}"]`;

// A user who signed in once, in a browser of their own, their first
// synchronisation done.
async function signedInOnce(j, prefix, mail) {
  // The SMTP server's password: the export notice is sent as the user.
  const user = await j.newUser(prefix, smtp.password);
  if (mail) await seedMailbox(j.dovecot, user.email, mail(user.email));
  const other = await j.newBrowser();
  await j.signIn(user, { page: other.page });
  await j.program.waitForLog(`[sync] ${user.email}: full sync complete`, { timeout: 120000 });
  return user;
}

// The decoded text of every part of a message.
function decodedText(raw) {
  return mimeParts(raw).map((p) => {
    const cte = (p.headers['content-transfer-encoding'] || '').toLowerCase();
    if (cte === 'base64') return Buffer.from(p.body, 'base64').toString('utf8');
    if (cte === 'quoted-printable')
      return p.body.replace(/=\r?\n/g, '').replace(/=([0-9A-F]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16)));
    return p.body;
  }).join('\n');
}

const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

// Requests another client makes from this site's own pages: the origin
// check lets them reach the route, whose own answer is what is checked.
const sameOrigin = (j) => ({ Origin: new URL(j.program.url('/')).origin });

suite('admin', (s) => {
  s.env = { SMTP_HOST: smtp.host, SMTP_PORT: String(smtp.plainPort), SMTP_TLS: 'false' };

  s.journey('users are listed, the own flag is kept, and a 5,000-message first sync is followed live and resynced', async (j) => {
    const admin = await adminPage(j, 'root');
    await j.see(userRow(admin.email), admin.email);
    j.check(await j.page.locator(`${userRow(admin.email)} >> text=admin`).count() === 1, 'the own row carries the admin badge');
    j.check((await j.page.innerText(userRow(admin.email))).includes('●'), 'the own row is selected at start');
    // The administrator's own first sync ran with the sign-in.
    await j.see('#admin-progress-phase', /Complete|Syncing|Discovering folders/);

    // The page does not flip flags; other clients do, and never their own.
    const own = await j.context.request.post(j.program.url(`/api/admin/toggle-admin?email=${encodeURIComponent(` ${admin.email.toUpperCase()} `)}`),
      { headers: sameOrigin(j) });
    j.equal(own.status(), 400, 'the own flag is refused, however written');
    j.equal((await own.json()).error, 'Cannot modify your own admin status', 'with its reason');

    // A big mailbox signs in for the first time while the administrator watches.
    const big = await j.newUser('big');
    await seedMailbox(j.dovecot, big.email, largeMailbox(big.email, 5000));
    const other = await j.newBrowser();
    await j.signIn(big, { page: other.page });
    await j.page.reload();
    await j.page.click(userRow(big.email));
    await j.see('#admin-user-detail h3', big.email);
    // Live: the phase and the count move while the sync runs, no reload.
    await j.see('#admin-progress-phase', /Syncing|Discovering folders/, { timeout: 30000 });
    const seen = new Set();
    await j.waitFor(async () => {
      const text = await j.page.innerText('#admin-progress-count').catch(() => '');
      if (text) seen.add(text);
      return seen.size >= 2 || /Complete/.test(await j.page.innerText('#admin-progress-phase'));
    }, 'the count moves', { timeout: 60000, interval: 200 });
    await j.screenshot('first sync running');
    await j.see('#admin-progress-phase', 'Complete', { timeout: 120000 });
    await j.see('#admin-progress-count', '5,000 / 5,000 (100%)');
    await j.see('#admin-folder-tree', 'INBOX');
    j.check(seen.size >= 2, `the progress was shown as it ran (${[...seen].join(', ')})`);
    j.check((await j.page.innerText('#admin-folder-tree')).includes('4,500'), 'the inbox count in the tree');

    // Resync: the progress starts again and completes.
    const resync = j.page.waitForResponse((r) => r.url().includes('/api/admin/resync'));
    await j.page.click('#admin-resync');
    j.equal((await resync).status(), 200, 'resync started');
    await j.program.waitForLog(`[sync] ${big.email}: full sync complete`, { count: 2, timeout: 120000 });
    await j.page.click(userRow(big.email));
    await j.see('#admin-progress-phase', 'Complete');
    await j.screenshot('resynced');
  });

  s.journey('an export is built, mailed, downloaded intact and seeded into a fresh account', async (j) => {
    const owner = await signedInOnce(j, 'owner', smallMailbox);
    const fresh = await signedInOnce(j, 'fresh');
    await adminPage(j, 'exporter');
    await j.page.click(userRow(owner.email));
    await j.see('#admin-exports-list', 'No exports yet.');
    await j.page.click('#admin-export');
    const link = await j.see('#admin-exports-list .admin-export-download', /Download \(\d+(\.\d)? KB\)/, { timeout: 30000 });
    j.check(/60 msgs/.test(await j.page.innerText('#admin-exports-list')), `the row counts the messages (${link})`);
    await j.screenshot('export ready');

    const status = await (await j.context.request.get(j.program.url(`/api/admin/export-status?email=${encodeURIComponent(owner.email)}`))).json();
    const record = status.exports[0];
    j.equal(record.status, 'completed', 'the record is complete');
    const started = j.page.waitForEvent('download');
    await j.page.click('#admin-exports-list .admin-export-download');
    const file = await started;
    j.check(file.suggestedFilename().endsWith(`-${record.id}.sqlite`), `the file is named by its record (${file.suggestedFilename()})`);
    const path = await file.path();
    j.equal(sha256(path), record.sha256, 'the download is the recorded file, byte for byte');

    // The notice went from the account to itself with a working link.
    await j.program.waitForLog(`[admin] export #${record.id}: notification email sent to ${owner.email}`);
    const notice = smtpMessagesFrom(smtp, owner.email).find((m) => m.raw.includes('Your mailbox download is ready'));
    j.check(!!notice, 'the notice reached the SMTP server');
    j.equal(notice.rcpts, [owner.email], 'from the account to itself');
    const mailed = decodedText(notice.raw).match(/\/download\/([0-9a-f]{48})/);
    j.check(!!mailed, 'the notice carries the link');
    const fetched = await fetch(j.program.url(`/download/${mailed[1]}`));
    j.equal(fetched.status, 200, 'the mailed link downloads without a session');
    j.equal(createHash('sha256').update(Buffer.from(await fetched.arrayBuffer())).digest('hex'), record.sha256, 'the same file');

    // Seed the fresh account from the export.
    await j.page.reload();
    await j.page.selectOption('#seed-source', String(record.id));
    // Marks the options on show, to see the list rebuilt when the seed ends.
    await j.page.evaluate(() => document.querySelectorAll('#seed-source option').forEach((o) => { o.dataset.before = '1'; }));
    await j.page.fill('#seed-target', fresh.email);
    await j.page.click('#seed-go');
    await j.see('#seed-result', 'Seeded 60 messages (0 already present)', { timeout: 30000 });
    // The pick survives the rebuild, so a second account can be seeded from
    // the same export.
    await j.waitFor(async () => (await j.page.locator('#seed-source option[data-before]').count()) === 0, 'the source list is rebuilt');
    j.equal(await j.page.inputValue('#seed-source'), String(record.id), 'the picked export stays picked after the seed');
    await j.page.locator('#seed-result').scrollIntoViewIfNeeded();
    await j.screenshot('seeded from export');
    const count = sqlite(j, `SELECT COUNT(*) FROM messages WHERE email = '${fresh.email}'`).trim();
    j.equal(count, '60', 'the fresh account holds the messages');
  });

  s.journey('an uploaded export is seeded with its progress, and a text file is refused', async (j) => {
    const owner = await signedInOnce(j, 'upowner', (to) => largeMailbox(to, 1200));
    const fresh = await signedInOnce(j, 'upfresh');
    await adminPage(j, 'uploader');
    await j.page.click(userRow(owner.email));
    await j.page.click('#admin-export');
    await j.see('#admin-exports-list .admin-export-download', /Download/, { timeout: 60000 });
    const started = j.page.waitForEvent('download');
    await j.page.click('#admin-exports-list .admin-export-download');
    const exported = await (await started).path();

    await j.page.check('#seed-mode-file');
    j.check(await j.page.isDisabled('#seed-source'), 'the export list is off while uploading');
    await j.page.fill('#seed-target', fresh.email);

    // A text file named like an export is refused with the engine's words.
    j.allow({ path: '/api/admin/seed-upload', status: 400 });
    await j.page.setInputFiles('#seed-file', { name: 'notes.sqlite', mimeType: 'application/octet-stream', buffer: Buffer.from('not a database\n') });
    await j.page.click('#seed-go');
    await j.see('#seed-result', 'not a valid Quillmar export file: file is not a database');

    await j.page.setInputFiles('#seed-file', { name: 'mailbox.SQLITE', mimeType: 'application/octet-stream', buffer: readFileSync(exported) });
    await j.page.click('#seed-go');
    await j.see('#seed-result', /Seeding… [\d,]+ \/ 1,200|Seeded 1,200 messages/, { timeout: 30000 });
    await j.see('#seed-result', 'Seeded 1,200 messages (0 already present)', { timeout: 60000 });
    await j.page.locator('#seed-result').scrollIntoViewIfNeeded();
    await j.screenshot('seeded from upload');
  });

  s.journey('at phone width the console fits the screen with its actions', async (j) => {
    const owner = await signedInOnce(j, 'phone-owner-with-a-long-address', smallMailbox);
    await adminPage(j, 'phone-admin');
    await j.page.click(userRow(owner.email));
    await j.page.click('#admin-export');
    await j.see('#admin-exports-list .admin-export-download', /Download/, { timeout: 30000 });
    await j.page.reload();
    await j.page.click(userRow(owner.email));
    await j.see('#admin-progress-phase', 'Complete');
    await j.page.setViewportSize({ width: 390, height: 844 });
    const past = await j.page.evaluate(() => {
      const over = [];
      for (const el of document.body.querySelectorAll('*')) {
        const box = el.getBoundingClientRect();
        if (box.width > 0 && box.right > 390.5) over.push(`${el.tagName.toLowerCase()}#${el.id} ${Math.round(box.right)}`);
      }
      return { page: document.documentElement.scrollWidth, over: over.slice(0, 5) };
    });
    j.check(past.page <= 390 && past.over.length === 0, `nothing runs past the screen (page ${past.page} px: ${past.over.join(', ')})`);
    // Every user's admin flag and message count stay in view.
    const cells = await j.page.locator('#admin-users-body td:last-child').evaluateAll((tds) => tds.map((td) => td.getBoundingClientRect().right));
    j.check(cells.length >= 2 && cells.every((r) => r <= 390), `the users table shows its last column (${cells.map(Math.round).join(', ')} px)`);
    for (const id of ['admin-resync', 'admin-export', 'seed-source', 'seed-target', 'seed-go']) {
      const box = await j.page.locator(`#${id}`).boundingBox();
      j.check(box && box.x >= 0 && box.x + box.width <= 390, `#${id} is on the screen`);
    }
    await j.screenshot('phone');
    await j.page.locator('#seed-go').scrollIntoViewIfNeeded();
    await j.screenshot('phone, seed form');
  });

  s.journey('a plain user is refused every administration page and route', async (j) => {
    const user = await j.newUser('plain');
    await j.signIn(user);
    await j.page.goto(j.program.url('/settings/admin'));
    await j.page.waitForURL((u) => u.pathname === '/settings');
    j.equal(j.where(), '/settings', 'the page sends a plain user to the settings');
    const routes = [
      ['GET', '/api/admin/sync-progress?email=x@y.z'], ['POST', '/api/admin/resync?email=x@y.z'],
      ['POST', '/api/admin/toggle-admin?email=x@y.z'], ['POST', '/api/admin/export-mailbox?email=x@y.z'],
      ['GET', '/api/admin/export-status'], ['GET', '/api/admin/export-download?backupId=1'],
      ['POST', '/api/admin/seed-upload'], ['POST', '/api/admin/seed-account'], ['GET', '/api/admin/seed-status?email=x@y.z'],
    ];
    for (const [method, path] of routes) {
      const res = await j.context.request.fetch(j.program.url(path), { method, headers: sameOrigin(j) });
      j.equal(res.status(), 403, `${method} ${path} is refused`);
      j.equal((await res.json()).error, 'Admin access required', `${path} says why`);
    }
    await j.screenshot('plain user on the settings');
  });
});
