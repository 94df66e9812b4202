// Delegated mailboxes in the browser: a user shares their mailbox read-only,
// the delegate opens it under the banner and is refused every change, then
// the grant gains edit and send and the delegate sends mail as the owner.
import { doveadm, rawMessage, seedMailbox, suite } from './harness.mjs';
import { mimeParts, smtpEnv, smtpMessagesFrom } from './lib/smtp.mjs';

const smtp = smtpEnv();
const refusal = '{"error":"Your delegation does not allow this"}\n';

// Every route that changes a mailbox or sends from it.
const editRoutes = [
  '/api/messages/star', '/api/messages/archive', '/api/messages/delete', '/api/messages/read',
  '/api/messages/spam', '/api/messages/ham', '/api/messages/bulk/not-spam', '/api/messages/bulk/archive',
  '/api/messages/bulk/delete', '/api/messages/bulk/read', '/api/messages/bulk/add-label',
  '/api/messages/bulk/remove-label', '/api/labels/create', '/api/labels/update', '/api/labels/delete',
  '/api/mailbox/mark-all-read', '/api/mailbox/empty-trash', '/api/mailbox/spam-to-trash', '/api/messages/delete-imap',
];
const sendRoutes = ['/api/compose', '/api/compose/schedule', '/api/compose/scheduled/cancel',
  '/api/compose/scheduled/reschedule', '/api/invites/rsvp'];

// A green square, 16 by 16 pixels.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAFklEQVR4nGMQW+xFEmIY1TCqYfhqAAB+RAMQaxPAoAAAAABJRU5ErkJggg==', 'base64');

// A mail with an inline picture and an attached file.
function withPicture(to, date) {
  const b = 'b-site';
  const part = (head, bytes) => `--${b}\r\n${head}\r\nContent-Transfer-Encoding: base64\r\n\r\n${bytes.toString('base64')}\r\n`;
  return [
    'From: "Nora Quist" <nora@quist.example>', `To: <${to}>`, 'Subject: Site photo',
    `Date: ${date.toUTCString().replace('GMT', '+0000')}`, `Message-ID: <deleg-site-${date.getTime()}@e2e.test>`,
    'MIME-Version: 1.0', `Content-Type: multipart/related; boundary="${b}"`, '',
    `--${b}\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>The site:</p><p><img src="cid:site@e2e" alt="site" width="48" height="48"></p>\r\n` +
    part('Content-Type: image/png; name="site.png"\r\nContent-ID: <site@e2e>\r\nContent-Disposition: inline; filename="site.png"', PNG) +
    part('Content-Type: text/plain; name="notes.txt"\r\nContent-Disposition: attachment; filename="notes.txt"', Buffer.from('site notes\n')) +
    `--${b}--`, '',
  ].join('\r\n');
}

function ownerMailbox(to) {
  const base = Date.now() - 5 * 24 * 3600 * 1000;
  return {
    folders: {
      INBOX: [...['Project kickoff', 'Travel plans', 'Quarterly report'].map((subject, n) => ({
        raw: rawMessage({ from: 'nora@quist.example', fromName: 'Nora Quist', to, subject, date: new Date(base + n * 3600 * 1000), messageId: `deleg-${n}-${base}@e2e.test`, body: subject }),
      })), { raw: withPicture(to, new Date(base - 3600 * 1000)) }],
    },
  };
}

// A same-origin JSON POST from the page, as its scripts send them.
const post = (page, url, body) => page.evaluate(([u, b]) => fetch(u, {
  method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b),
}).then(async (r) => ({ status: r.status, body: await r.text() })), [url, body]);

const badge = (page, list, address, word) =>
  page.locator(`#${list} div`, { hasText: address }).locator(`[data-permission="${word}"]`);

suite('delegates', (s) => {
  s.env = { SMTP_HOST: smtp.host, SMTP_PORT: String(smtp.plainPort), SMTP_TLS: 'false' };

  s.journey('a read-only delegate sees the mailbox under the banner and is refused every change; with edit and send they act and send as the owner', async (j) => {
    const owner = await j.newUser('owner', smtp.password);
    const delegate = await j.newUser('deleg', smtp.password);
    await seedMailbox(j.dovecot, owner.email, ownerMailbox(owner.email));

    // The delegate has signed in once, so the owner can name them.
    const other = await j.newBrowser();
    await j.signIn(delegate, { page: other.page });
    await j.signIn(owner);
    await j.waitFor(() => j.program.logLines(`[sync] ${owner.email}: full sync complete`).length === 1,
      'the owner\'s first synchronisation ended', { timeout: 120000 });

    await j.page.goto(j.program.url('/settings/delegates'));
    await j.see('#main-content h1', 'Delegations');
    await j.see('#delegator-list', 'You haven\'t shared your mailbox with anyone.');
    await j.see('#delegate-list', 'No one has shared their mailbox with you.');

    // Another domain is refused under the form.
    j.allow({ path: '/api/delegates', status: [400, 403] });
    await j.page.fill('#delegate-email-input', 'someone@elsewhere.example');
    await j.page.click('button:has-text("Add delegate")');
    await j.see('#delegate-add-error', 'Delegate not found');

    await j.page.fill('#delegate-email-input', delegate.email);
    j.check(await j.page.isChecked('#perm-read-add'), 'read is checked at first');
    await j.page.click('button:has-text("Add delegate")');
    await j.see('#delegator-list', delegate.email);
    j.check(await j.page.isHidden('#delegate-add-error'), 'no error after adding');
    j.equal(await j.page.inputValue('#delegate-email-input'), '', 'the field is cleared');
    j.check((await badge(j.page, 'delegator-list', delegate.email, 'read').getAttribute('class')).includes('bg-blue-100'), 'Read granted');
    j.check((await badge(j.page, 'delegator-list', delegate.email, 'edit').getAttribute('class')).includes('line-through'), 'Edit not granted');
    await j.screenshot('owner-shared');

    // The delegate opens the shared mailbox from their delegates page.
    await other.page.goto(j.program.url('/settings/delegates'));
    await other.page.locator('#delegate-list', { hasText: owner.email }).waitFor();
    j.equal(await other.page.locator('#delegate-list [data-action="edit-delegation"]').count(), 0, 'no edit control for a received grant');
    const [inbox] = await Promise.all([
      other.context.waitForEvent('page'),
      other.page.click('#delegate-list [data-action="open-delegated"]'),
    ]);
    j.watch(inbox);
    await inbox.waitForURL((u) => u.pathname === `/mailbox/${encodeURIComponent(owner.email)}/inbox` || u.pathname === `/mailbox/${owner.email}/inbox`);
    await inbox.locator('#delegation-banner', { hasText: `Acting on behalf of ${owner.email}` }).waitFor();
    await inbox.locator('#message-list', { hasText: 'Quarterly report' }).waitFor();
    const ids = await inbox.locator('#message-list [data-message-id]').evaluateAll((els) => els.map((e) => Number(e.getAttribute('data-message-id'))));
    j.equal(ids.length, 4, 'the owner\'s inbox is listed');
    await j.screenshot('delegate-read-only', inbox);

    // The owner's mail opens with its inline picture, and its file downloads.
    await inbox.click('#message-list [data-message-id] >> text=Site photo');
    const picture = inbox.locator('.email-body img[alt="site"]');
    await j.waitFor(() => picture.evaluate((i) => i.complete && i.naturalWidth === 16), 'the inline picture shows');
    const file = await inbox.locator('#msg-attachments a.msg-attachment').getAttribute('href');
    const download = await inbox.evaluate((u) => fetch(u).then(async (r) => ({ status: r.status, body: await r.text() })), file);
    j.equal(download, { status: 200, body: 'site notes\n' }, `the attached file downloads (${file})`);
    await j.screenshot('delegate-reads-picture', inbox);
    // Read only: the pages offer no control the grant refuses.
    for (const action of ['reply', 'reply-all', 'forward', 'star', 'archive-message', 'delete-message', 'report-spam', 'toggle-read'])
      j.equal(await inbox.locator(`#message-view [data-action="${action}"]:visible`).count(), 0, `the message offers no ${action}`);
    j.equal(await inbox.locator('[data-action="compose"]:visible').count(), 0, 'no Compose is offered');
    await inbox.goBack();
    await inbox.locator('#message-list', { hasText: 'Quarterly report' }).waitFor();

    // Read only: every changing route is refused while acting for the owner.
    const q = `?email=${encodeURIComponent(owner.email)}`;
    for (const path of [...editRoutes, ...sendRoutes]) {
      j.allow({ path, status: 403 });
      const r = await post(inbox, path + q, { id: ids[0], ids, messageIds: ids, name: 'x', to: 'x@x.test', subject: 'x' });
      j.equal(r.status, 403, `${path} refused`);
      j.equal(r.body, refusal, `${path} says why`);
    }
    j.allow({ path: '/compose', status: 403 });
    const composePage = await inbox.evaluate((u) => fetch(u).then((r) => r.status), `/compose${q}`);
    j.equal(composePage, 403, 'the compose page for the owner is refused');
    j.equal(await inbox.locator('#message-list .msg-checkbox:visible, #message-list .star-btn:visible, [data-action="new-label"]:visible').count(), 0,
      'the list offers no selection, star or new label');
    // Opened all the same (an old link), the page says so inside the shell.
    const opened = await inbox.goto(j.program.url(`/compose${q}`));
    j.equal(opened.status(), 403, 'the compose page answers 403');
    await inbox.locator('#page-notice', { hasText: 'Your delegation does not allow this' }).waitFor();
    await inbox.locator('#delegation-banner', { hasText: `Acting on behalf of ${owner.email}` }).waitFor();
    await j.screenshot('delegate-compose-refused', inbox);
    await inbox.click('#page-notice a');
    await inbox.locator('#message-list', { hasText: 'Quarterly report' }).waitFor();
    // Nothing changed: the owner's inbox still holds all three.
    await inbox.reload();
    await inbox.locator('#message-list', { hasText: 'Quarterly report' }).waitFor();
    j.equal(await inbox.locator('#message-list [data-message-id]').count(), 4, 'the inbox is untouched');

    // A delegate never manages delegations while acting for the owner.
    for (const [method, text] of [['POST', 'create'], ['PUT', 'update'], ['DELETE', 'delete']]) {
      const r = await inbox.evaluate(([u, m]) => fetch(u, { method: m, headers: { 'Content-Type': 'application/json' }, body: '{"delegate_email":"x@x.test"}' })
        .then(async (res) => ({ status: res.status, body: await res.text() })), [`/api/delegates${q}`, method]);
      j.equal(r.status, 403, `${method} /api/delegates refused`);
      j.equal(r.body, `{"error":"Delegates cannot ${text} delegations"}\n`, `${method} says why`);
    }

    // The owner grants edit and send through the edit dialog.
    await j.page.click('#delegator-list [data-action="edit-delegation"]');
    await j.see('#delegate-edit-email-display', delegate.email);
    await j.page.check('#perm-edit-edit');
    await j.page.check('#perm-send-edit');
    await j.screenshot('owner-edit-dialog');
    await j.page.click('#delegate-edit-form button[type="submit"]');
    await j.waitFor(() => j.page.isHidden('#delegate-edit-modal'), 'the dialog closed');
    await j.waitFor(async () => (await badge(j.page, 'delegator-list', delegate.email, 'send').getAttribute('class')).includes('bg-blue-100'), 'Send granted');

    // With send granted, Compose is offered.
    await inbox.reload();
    await inbox.locator('[data-action="compose"]:visible').first().waitFor();

    // Now a star for the owner is taken, and reaches the owner's mailbox on the server.
    const star = await post(inbox, `/api/messages/star${q}&id=${ids[0]}`, {});
    j.equal(star.status, 200, `star with edit: ${star.body}`);
    await j.waitFor(async () => (await doveadm(j.dovecot, ['search', '-u', owner.email, 'mailbox', 'INBOX', 'flagged'])).trim().split('\n').filter(Boolean).length === 1,
      'one flagged message in the owner\'s INBOX on the server', { timeout: 20000 });

    // And mail sent for the owner leaves as the owner.
    await inbox.goto(j.program.url(`/compose${q}`));
    await inbox.locator('#compose-title').waitFor();
    await inbox.waitForFunction(() => document.readyState !== 'loading');
    j.equal(await inbox.inputValue('#compose-from'), owner.email, 'From is the owner');
    await inbox.fill('#compose-to', 'ann.other@x.test');
    await inbox.fill('#compose-subject', 'Sent for the owner');
    await inbox.click('#editor');
    await inbox.keyboard.type('On behalf of the owner.');
    await inbox.click('#send-btn');
    await inbox.locator('#success-title', { hasText: 'Sent!' }).waitFor();
    await j.screenshot('delegate-sent', inbox);
    let sent = [];
    await j.waitFor(() => (sent = smtpMessagesFrom(smtp, owner.email)).length === 1, 'the message at the SMTP server', { timeout: 15000 });
    j.equal(sent[0].rcpts, ['ann.other@x.test'], 'envelope recipients');
    const head = mimeParts(sent[0].raw)[0].headers;
    j.check(head.from.includes(owner.email), `From header names the owner: ${head.from}`);
    j.check(!sent[0].raw.includes(delegate.email), 'the delegate\'s address is nowhere in the message');
    j.equal(smtpMessagesFrom(smtp, delegate.email).length, 0, 'nothing sent as the delegate');
    j.equal(head.subject, 'Sent for the owner', 'subject');

    // Removing the grant asks first, then ends the access.
    await j.page.click('#delegator-list [data-action="remove-delegation"]');
    await j.see('#confirm-modal-message', `Remove delegation for "${delegate.email}"? They will lose access to your mailbox.`);
    await j.page.click('#confirm-modal-ok');
    await j.see('#delegator-list', 'You haven\'t shared your mailbox with anyone.');
  });
});
