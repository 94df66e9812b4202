// Mail as its sender attached it: a forwarded message and a bounce list the
// messages inside them as files, each downloads under its own name, and two
// messages that carry the same file under different names keep theirs.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { seedMailbox, suite } from './harness.mjs';

const fixtures = join(process.cwd(), 'tests/fixtures/mime');
const listOf = (email, slug) => `/mailbox/${encodeURIComponent(email)}/${slug}`;
const rows = '#message-list [data-message-id]';

function fixture(file, subject) {
  return { folder: 'INBOX', subject, seen: false, flagged: false, raw: readFileSync(join(fixtures, file)) };
}

async function signedInWith(j, messages, prefix) {
  const user = await j.newUser(prefix);
  await seedMailbox(j.dovecot, user.email, { folders: { INBOX: messages } });
  await j.signIn(user);
  await j.waitFor(() => j.program.logLines(`[sync] ${user.email}: full sync complete`).length === 1,
    'the first synchronisation ended', { timeout: 120000 });
  await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
  return user;
}

async function open(j, subject) {
  await j.page.locator(rows, { hasText: subject }).first().locator('.msg-subject').first().click();
  await j.see('#msg-subject', subject);
}

// Clicks the attachment named `name` and answers the download's name and bytes.
async function download(j, name) {
  const started = j.page.waitForEvent('download');
  await j.page.locator('.msg-attachment', { hasText: name }).click();
  const file = await started;
  return { name: file.suggestedFilename(), bytes: readFileSync(await file.path()).toString('latin1') };
}

async function attachmentNames(j) {
  return j.page.locator('.msg-attachment .truncate').allInnerTexts();
}

suite('fidelity', (s) => {
  s.journey('a forwarded message and a bounce show the messages inside them, and each downloads under its own name', async (j) => {
    await signedInWith(j, [fixture('forwarded.eml', 'Fwd: Quarterly numbers'),
      fixture('bounce.eml', 'Undelivered Mail Returned to Sender')], 'fwd');

    await open(j, 'Fwd: Quarterly numbers');
    await j.see('.mail-body-frame', "Forwarding Carol's numbers below.");
    await j.see('#msg-attachments', 'Quarterly numbers_ Q1_Q2.eml');
    j.equal(JSON.stringify(await attachmentNames(j)), JSON.stringify(['Quarterly numbers_ Q1_Q2.eml']),
      'the forwarded message is the one attachment');
    const forwarded = await download(j, 'Quarterly numbers_ Q1_Q2.eml');
    j.equal(forwarded.name, 'Quarterly numbers_ Q1_Q2.eml', 'the forwarded message downloads under its name');
    j.check(forwarded.bytes.startsWith('From: Carol <carol@example.test>\r\n') &&
      forwarded.bytes.endsWith('Revenue is up.'), 'the download is the forwarded message whole');
    await j.screenshot('forwarded message');

    await j.page.click('#msg-back-link');
    await open(j, 'Undelivered Mail Returned to Sender');
    await j.see('.mail-body-frame', 'Your message could not be delivered to nobody@example.invalid.');
    await j.see('#msg-attachments', 'Lunch on Friday_.eml');
    j.equal(JSON.stringify((await attachmentNames(j)).sort()),
      JSON.stringify(['Lunch on Friday_.eml', 'delivery-status.txt']), 'the report and the original are listed');
    const report = await download(j, 'delivery-status.txt');
    j.equal(report.name, 'delivery-status.txt', 'the delivery report downloads under its name');
    j.check(report.bytes.includes('Status: 5.1.1'), 'the delivery report is in the download');
    const original = await download(j, 'Lunch on Friday_.eml');
    j.equal(original.name, 'Lunch on Friday_.eml', 'the returned message downloads under its name');
    j.check(original.bytes.includes('Subject: Lunch on Friday?') && original.bytes.endsWith('Shall we meet at noon?'),
      'the download is the returned message whole');
    await j.screenshot('bounce');
  });

  s.journey('two messages carrying the same file under two names each show and download their own', async (j) => {
    await signedInWith(j, [fixture('shared-attachment-1.eml', 'agenda for Monday'),
      fixture('shared-attachment-2.eml', 'same file, new name')], 'shared');
    const seen = [];
    for (const [subject, name] of [['agenda for Monday', 'agenda.pdf'], ['same file, new name', 'minutes-draft.pdf']]) {
      await open(j, subject);
      await j.see('#msg-attachments', name);
      j.equal(JSON.stringify(await attachmentNames(j)), JSON.stringify([name]), `${subject}: its own name is listed`);
      const file = await download(j, name);
      j.equal(file.name, name, `${subject}: the download keeps its own name`);
      seen.push(file.bytes);
      await j.screenshot(subject);
      await j.page.click('#msg-back-link');
      await j.see('#message-list', subject);
    }
    j.check(seen[0] === seen[1] && seen[0].startsWith('%PDF-1.4'), 'both downloads are the same file');
  });

  s.journey('a bounce from the null sender and mail from a quoted mailbox show their senders as written', async (j) => {
    await signedInWith(j, [fixture('null-sender.eml', 'Delivery Status Notification (Failure)'),
      fixture('quoted-local-part.eml', 'from a quoted mailbox')], 'sender');
    await j.see('#message-list', 'MAILER-DAEMON');
    const list = await j.page.locator('#message-list').innerText();
    j.check(!list.includes('MISSING_'), 'no placeholder address in the list');
    await open(j, 'Delivery Status Notification (Failure)');
    await j.see('#msg-from-name', 'MAILER-DAEMON');
    await j.page.click('#msg-back-link');
    await open(j, 'from a quoted mailbox');
    await j.see('#message-view', '"john doe"@example.test');
    await j.screenshot('quoted mailbox');
  });
});
