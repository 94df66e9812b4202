// The settings page in the browser: options kept across a reload, the
// signature set and cleared, a personal API key used on the public calendar
// route and revoked, and the mailto helper archives.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { seedMailbox, smallMailbox, suite } from './harness.mjs';

const settingsPage = async (j) => {
  await j.page.goto(j.program.url('/settings'));
  await j.see('#settings-page h2', 'Settings');
  await j.page.waitForFunction(() => document.readyState === 'complete');
};

const stored = async (j) => (await j.context.request.get(j.program.url('/api/settings'))).json();

// The files of a zip archive as unzip lists them.
function zipFiles(file) {
  const out = execFileSync('unzip', ['-Z1', file], { encoding: 'utf8' });
  return out.split('\n').filter(Boolean);
}

function sqlite(j, sql) {
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', join(j.program.dir, 'quillmar.db'), sql]);
}

suite('settings', (s) => {
  // The helpers lie beside the program, as the build puts them.
  const helpers = join(dirname(process.env.QM_PROGRAM || '.'), 'scripts', 'mailto-helper');
  s.env.QUILLMAR_MAILTO_HELPER_DIR = join(helpers, 'windows');
  s.env.QUILLMAR_MAILTO_HELPER_APP = join(helpers, 'Quillmar Mailto Helper.app');

  s.journey('dark mode, notifications, the signature and the list order are kept after a reload', async (j) => {
    const user = await j.newUser('prefs');
    const mail = smallMailbox(user.email);
    await seedMailbox(j.dovecot, user.email, mail);
    await j.signIn(user);
    await j.program.waitForLog(`[sync] ${user.email}: full sync complete`);

    // A new user starts dark with notifications on.
    await settingsPage(j);
    j.check(await j.page.evaluate(() => document.documentElement.classList.contains('dark')), 'the page starts dark');
    const darkSaved = j.page.waitForResponse((r) => r.url().endsWith('/api/settings') && r.request().method() === 'POST');
    await j.page.click('#dark-mode-switch');
    j.equal((await darkSaved).status(), 200, 'dark mode saved');
    await j.page.reload();
    await j.see('#settings-page h2', 'Settings');
    j.check(!(await j.page.evaluate(() => document.documentElement.classList.contains('dark'))), 'light after the reload');
    j.equal(await j.page.getAttribute('#dark-mode-switch', 'aria-checked'), 'false', 'the switch is drawn off');

    // Notifications off, then on again with the browser's permission.
    j.check(await j.page.isChecked('#setting-notifications'), 'notifications start on');
    let saved = j.page.waitForResponse((r) => r.url().endsWith('/api/settings') && r.request().method() === 'POST');
    await j.page.uncheck('#setting-notifications');
    await saved;
    await j.page.reload();
    await j.see('#settings-page h2', 'Settings');
    j.check(!(await j.page.isChecked('#setting-notifications')), 'notifications stay off after the reload');
    // Headless Chromium never grants the permission (it denies it or leaves
    // it unanswered): turning them on says why and keeps them off.
    await j.page.click('#setting-notifications');
    await j.see('#toast-container', /Click the lock\/site icon in the address bar|Notifications are blocked for this site/);
    j.check(!(await j.page.isChecked('#setting-notifications')), 'the box is unchecked again');
    j.equal((await stored(j)).notifications_enabled, false, 'notifications stay stored off');

    // The signature: bold text from the editor, then nothing.
    await j.page.click('#sig-rich-editor');
    await j.page.keyboard.type('Ada Lovelace');
    await j.page.keyboard.press('Control+A');
    await j.page.click('[data-action="sig-command"][data-command="bold"]');
    await j.see('#sig-preview b, #sig-preview strong', 'Ada Lovelace');
    await j.page.click('#sig-save-btn');
    await j.see('#toast-container', 'Signature saved');
    await j.page.reload();
    await j.see('#sig-rich-editor b, #sig-rich-editor strong', 'Ada Lovelace');
    await j.see('#sig-preview', 'Ada Lovelace');
    j.check(/<(b|strong)>Ada Lovelace<\/(b|strong)>/.test((await stored(j)).signature), 'the signature is stored as HTML');
    await j.screenshot('signature set');

    // Cleared in the HTML source, saved without switching back.
    await j.page.click('#sig-mode-btn');
    await j.see('#sig-mode-btn', 'Rich text');
    await j.page.fill('#sig-html-source', '');
    await j.page.click('#sig-save-btn');
    await j.waitFor(async () => (await stored(j)).signature === '', 'the signature is cleared');
    await j.page.reload();
    await j.see('#settings-page h2', 'Settings');
    j.equal((await j.page.innerText('#sig-rich-editor')).trim(), '', 'the editor is empty after the reload');

    // The list order chosen in the list is the one the next visit shows.
    const inbox = `/mailbox/${encodeURIComponent(user.email)}/inbox`;
    await j.page.goto(j.program.url(inbox));
    await j.see('#sort-order-label', 'Newest');
    saved = j.page.waitForResponse((r) => r.url().endsWith('/api/settings') && r.request().method() === 'POST');
    await j.page.click('#sort-order-btn');
    await saved;
    await j.page.goto(j.program.url(inbox));
    await j.see('#sort-order-label', 'Oldest');
    j.equal(await j.page.getAttribute('meta[name="list-sort"]', 'content'), 'asc', 'the list opens oldest first');
    j.equal((await stored(j)).sort_order, 'asc', 'the order is stored');
  });

  s.journey('an API key is shown once, reads the calendar API and stops at its revocation', async (j) => {
    const user = await j.newUser('apikey');
    await j.signIn(user);
    sqlite(j, `INSERT INTO calendars (email, name, color) VALUES ('${user.email}', 'Work', '#3b82f6');
      INSERT INTO calendar_events (calendar_id, title, start_at, end_at, created_by)
        SELECT id, 'Quarterly planning', '2025-03-10T08:00:00Z', '2025-03-10T09:00:00Z', email FROM calendars WHERE email = '${user.email}';`);

    await settingsPage(j);
    await j.see('#api-key-list', 'No API keys generated.');
    await j.page.fill('#api-key-name', 'Calendar sync');
    await j.page.click('#api-key-generate-btn');
    await j.see('#api-key-modal', 'API Key Created');
    const key = await j.page.inputValue('#api-key-plaintext');
    j.check(/^qml_[0-9a-f]{64}$/.test(key), 'the dialog shows the key');
    j.equal(await j.page.inputValue('#api-endpoint-url'), j.program.url('/api/v1/calendar/events'), 'and the endpoint');
    await j.screenshot('key shown once');
    await j.page.click('[data-action="close-api-key-modal"]');
    const row = await j.see('#api-key-list .api-key-row', 'Calendar sync');
    j.check(row.includes(`${key.slice(0, 12)}...`) && row.includes('Last used Never'), `the row shows the prefix only (${row})`);
    j.check(!(await j.page.content()).includes(key), 'the key is gone from the page');
    await j.page.reload();
    await j.see('#api-key-list .api-key-row', 'Calendar sync');
    j.check(!(await j.page.content()).includes(key), 'and is not shown again');

    // A program outside the browser, without the session cookie.
    const endpoint = j.program.url('/api/v1/calendar/events?start=2025-03-10T09:30:00%2B02:00&end=2025-03-10T10:30:00%2B02:00');
    const ok = await fetch(endpoint, { headers: { Authorization: `Bearer ${key}` } });
    j.equal(ok.status, 200, 'the key reads the calendar');
    const body = await ok.json();
    j.equal(body.events?.map((e) => e.title), ['Quarterly planning'], 'the event of the window (offset applied)');
    j.check((body.calendars || []).some((c) => c.name === 'Work' && c.email === user.email), 'and the calendars');
    const noKey = await fetch(endpoint);
    j.equal(noKey.status, 401, 'no key, no answer');

    await j.page.reload();
    await j.see('#api-key-list .api-key-row', /Last used (?!Never)/);
    await j.page.click('[data-action="revoke-api-key"]');
    await j.see('#confirm-modal-message', 'Revoke this API key?');
    await j.page.click('#confirm-modal-ok');
    await j.see('#api-key-list', 'No API keys generated.');
    const revoked = await fetch(endpoint, { headers: { 'X-API-Key': key } });
    j.equal(revoked.status, 401, 'the revoked key is refused');
    j.equal(await revoked.text(), '{"error":"Invalid or revoked API key"}', 'with the reason');
  });

  s.journey('the mailto helpers download as zip archives of their files', async (j) => {
    const user = await j.newUser('mailto');
    await j.signIn(user);
    await settingsPage(j);
    const dir = mkdtempSync(join(tmpdir(), 'qm-mailto-'));
    try {
      const cases = [
        { button: '#mailto-helper-windows', name: 'Quillmar Mailto Helper (Windows).zip', status: 'run install.bat',
          files: ['README.txt', 'install.bat', 'open-mailto.ps1', 'uninstall.bat'] },
        { button: '#mailto-helper-macos', name: 'Quillmar Mailto Helper (Mac).zip', status: 'move the app to Applications',
          files: ['Quillmar Mailto Helper.app/Contents/Info.plist', 'Quillmar Mailto Helper.app/Contents/MacOS/quillmar-mailto-helper'] },
      ];
      for (const c of cases) {
        const [download] = await Promise.all([j.page.waitForEvent('download'), j.page.click(c.button)]);
        j.equal(download.suggestedFilename(), c.name, 'the archive is named for its system');
        const file = join(dir, c.name);
        await download.saveAs(file);
        j.equal(zipFiles(file), c.files, `${c.name} holds the helper's files`);
        await j.see('#mailto-helper-status', c.status);
      }
      const mac = execFileSync('zipinfo', [join(dir, cases[1].name)], { encoding: 'utf8' });
      j.check(/^-rwxr-xr-x .*quillmar-mailto-helper$/m.test(mac), 'the helper app stays executable');
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
