// Writing mail in the browser: the compose window, sending to the test SMTP
// server, scheduled mail and the outbox, and the errors a user meets.
import net from 'node:net';
import { join } from 'node:path';
import { doveadm, mailboxStatus, Program, seedMailbox, suite } from './harness.mjs';
import { mimeParts, smtpEnv, smtpMessagesFrom } from './lib/smtp.mjs';

const smtp = smtpEnv();

// A user whose mail password the SMTP server also accepts.
const sender = (j, prefix) => j.newUser(prefix, smtp.password);

async function openCompose(j, query = '') {
  await j.page.goto(j.program.url(`/compose${query}`));
  await j.see('#compose-title');
  // The title shows before the page's script has run; keys typed earlier
  // would reach no handler.
  await j.page.waitForFunction(() => document.readyState !== 'loading');
}

async function messagesArrive(j, from, count) {
  let got = [];
  await j.waitFor(() => (got = smtpMessagesFrom(smtp, from)).length >= count, `${count} message(s) from ${from} at the SMTP server`, { timeout: 15000 });
  return got;
}

// The raw messages of the user's Sent folder, as Dovecot holds them.
async function sentFolder(j, email) {
  const out = await doveadm(j.dovecot, ['fetch', '-u', email, 'text', 'mailbox', 'Sent']);
  return out.split(/^text:\n/m).slice(1).map((t) => t.replace(/\f\n?$/, ''));
}

const sentCount = async (j, email) => (await mailboxStatus(j.dovecot, email)).Sent?.messages ?? 0;

const decode = (part) => Buffer.from(part.body.replace(/\s+/g, ''), 'base64');

// A text part's content, whatever its transfer encoding.
function textOf(part) {
  const enc = part.headers['content-transfer-encoding'] || '';
  if (/quoted-printable/i.test(enc)) {
    const bytes = part.body.replace(/=\r\n/g, '').replace(/=([0-9A-F]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16)));
    return Buffer.from(bytes, 'latin1').toString('utf8');
  }
  if (/base64/i.test(enc)) return decode(part).toString('utf8');
  return part.body;
}

const partOfType = (parts, type) => parts.find((p) => (p.headers['content-type'] || '').toLowerCase().startsWith(type));

// A green square, 16 by 16 pixels.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAFklEQVR4nGMQW+xFEmIY1TCqYfhqAAB+RAMQaxPAoAAAAABJRU5ErkJggg==', 'base64');

// One message of the user's inbox as Nora sends it; `files` makes it
// multipart/related (a file with a `cid` is an inline image).
function incoming({ n, to, cc = [], replyTo, subject, date, html, files = [] }) {
  const head = ['From: "Nora Quist" <nora@quist.example>', `To: ${[to].flat().join(', ')}`, `Subject: ${subject}`,
    `Date: ${new Date(date).toUTCString().replace('GMT', '+0000')}`, `Message-ID: <compose-${n}-${date}@e2e.test>`,
    'MIME-Version: 1.0'];
  if (cc.length) head.push(`Cc: ${cc.join(', ')}`);
  if (replyTo) head.push(`Reply-To: ${replyTo}`);
  let body = html;
  if (!files.length) {
    head.push('Content-Type: text/html; charset=utf-8');
  } else {
    const b = `b-${n}`;
    head.push(`Content-Type: multipart/related; boundary="${b}"`);
    body = `--${b}\r\nContent-Type: text/html; charset=utf-8\r\n\r\n${html}\r\n` + files.map((f) =>
      `--${b}\r\nContent-Type: ${f.type}; name="${f.name}"\r\nContent-Transfer-Encoding: base64\r\n` +
      (f.cid ? `Content-ID: <${f.cid}>\r\nContent-Disposition: inline; filename="${f.name}"\r\n`
        : `Content-Disposition: attachment; filename="${f.name}"\r\n`) +
      `\r\n${f.bytes.toString('base64')}\r\n`).join('') + `--${b}--\r\n`;
  }
  return { subject, seen: false, flagged: false, raw: head.join('\r\n') + '\r\n\r\n' + body + '\r\n' };
}

// Seeds the inbox, signs in and waits for the first synchronisation.
async function signedInWithMail(j, user, messages) {
  await seedMailbox(j.dovecot, user.email, { folders: { INBOX: messages } });
  await j.signIn(user);
  await j.waitFor(() => j.program.logLines(`[sync] ${user.email}: full sync complete`).length === 1,
    'the first synchronisation ended', { timeout: 120000 });
}

// Opens the message from the inbox list and presses one of the view's
// buttons; resolves on the compose page it opens.
async function answerFromView(j, user, subject, button) {
  await j.page.goto(j.program.url(`/mailbox/${encodeURIComponent(user.email)}/inbox`));
  await j.page.locator('#message-list [data-message-id]', { hasText: subject }).first().locator('.msg-subject').first().click();
  await j.see('#msg-subject', subject);
  await Promise.all([
    j.page.waitForURL((u) => u.pathname === '/compose'),
    j.page.getByRole('button', { name: button, exact: true }).click(),
  ]);
  await j.see('#compose-title', button);
}

// "July 1, 2025 at 3:30 PM" in the browser's time zone.
async function quotedDate(j, ms) {
  const timeZone = await j.page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone);
  const d = new Date(ms);
  const day = d.toLocaleDateString('en-US', { timeZone, month: 'long', day: 'numeric', year: 'numeric' });
  const time = d.toLocaleTimeString('en-US', { timeZone, hour: 'numeric', minute: '2-digit' });
  return `${day} at ${time}`.replace(/\s+/g, ' ');
}

async function sentCopies(j, email, count) {
  let copies = [];
  await j.waitFor(async () => (copies = await sentFolder(j, email)).length === count, `${count} message(s) in the Sent folder`, { timeout: 15000 });
  return copies;
}

suite('compose', (s) => {
  // Plain port on loopback: the program may authenticate there without TLS.
  s.env = { SMTP_HOST: smtp.host, SMTP_PORT: String(smtp.plainPort), SMTP_TLS: 'false' };

  s.journey('compose opens directly and from the shell, and mailto links fill the fields', async (j) => {
    const user = await sender(j, 'open');
    await j.signIn(user);
    await j.page.keyboard.press('Shift+C');
    await j.page.waitForURL((u) => u.pathname === '/compose');
    await j.see('#compose-title', 'New Message');
    j.equal(await j.page.inputValue('#compose-from'), user.email, 'From is the mailbox');
    j.check(await j.page.isHidden('#cc-row') && await j.page.isHidden('#bcc-row'), 'Cc and Bcc rows start hidden');
    await j.waitFor(async () => (await j.page.evaluate(() => document.activeElement && document.activeElement.id)) === 'compose-to', 'focus in To');

    const mailto = 'MAILTO://ann%40x.test, bob@x.test?cc=cee@x.test&subject=Hello%20there&body=Line%201%0ALine%202&Subject=ignored';
    await openCompose(j, `?mailto=${encodeURIComponent(mailto)}`);
    j.equal(await j.page.inputValue('#compose-to'), 'ann@x.test, bob@x.test', 'To from the address part');
    j.equal(await j.page.inputValue('#compose-cc'), 'cee@x.test', 'Cc from the header');
    j.equal(await j.page.inputValue('#compose-subject'), 'Hello there', 'Subject decoded');
    j.check(await j.page.isVisible('#cc-row') && await j.page.isHidden('#add-cc-btn'), 'the prefilled Cc row shows');
    j.equal(await j.page.locator('#editor').innerText(), 'Line 1\nLine 2', 'body lines');

    // Hostile values stay text.
    let dialogs = 0;
    j.page.on('dialog', (d) => { dialogs++; d.dismiss(); });
    const hostile = 'mailto:x@x.test?subject=%22%3E%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E&body=%3Cscript%3Ealert(2)%3C%2Fscript%3E';
    await openCompose(j, `?mailto=${encodeURIComponent(hostile)}&to=direct@x.test`);
    j.equal(await j.page.inputValue('#compose-to'), 'direct@x.test', 'a direct to wins over mailto');
    j.equal(await j.page.inputValue('#compose-subject'), '"><img src=x onerror=alert(1)>', 'subject kept as text');
    j.equal(await j.page.locator('#editor').innerText(), '<script>alert(2)</script>', 'body kept as text');
    j.equal(await j.page.locator('#editor script, img').count(), 0, 'no element made from the prefill');
    j.equal(dialogs, 0, 'nothing ran');
  });

  s.journey('an HTML message with two files and an inline image reaches the SMTP server, Bcc on the envelope only', async (j) => {
    const user = await sender(j, 'send');
    await j.signIn(user);
    await openCompose(j);
    await j.page.fill('#compose-to', 'Ann Other <ann.other@x.test>, ');
    await j.page.click('#add-bcc-btn');
    await j.page.fill('#compose-bcc', 'quiet@x.test');
    await j.page.fill('#compose-subject', 'Quarterly figures');
    await j.page.click('#editor');
    await j.page.keyboard.type('Figures attached. ');
    await j.page.click('button[title="Bold"]');
    await j.page.keyboard.type('Important');
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
    await j.page.evaluate((b64) => {
      const img = document.createElement('img');
      img.src = 'data:image/png;base64,' + b64;
      img.alt = 'dot';
      document.getElementById('editor').appendChild(img);
    }, png.toString('base64'));
    const csv = Buffer.from('quarter,total\nQ1,100\n');
    const bin = Buffer.alloc(3000, 7);
    await j.page.setInputFiles('#file-input', [
      { name: 'figures.csv', mimeType: 'text/csv', buffer: csv },
      { name: 'blob.bin', mimeType: 'application/octet-stream', buffer: bin },
    ]);
    await j.see('#attachments-list', 'figures.csv (21 B)');
    await j.see('#attachments-list', 'blob.bin (2.9 KB)');
    await j.page.keyboard.press('Control+Enter');
    await j.see('#success-title', 'Sent!');
    await j.screenshot('sent');

    const [m] = await messagesArrive(j, user.email, 1);
    j.equal([...m.rcpts].sort(), ['ann.other@x.test', 'quiet@x.test'], 'envelope recipients');
    const parts = mimeParts(m.raw);
    const top = parts[0].headers;
    j.equal(top.to, 'ann.other@x.test', 'To header');
    j.check(!('bcc' in top) && !m.raw.slice(0, m.raw.indexOf('\r\n\r\n')).includes('quiet@x.test'), 'Bcc not in the headers');
    j.equal(top.subject, 'Quarterly figures', 'subject');
    const html = parts.find((p) => /^text\/html/i.test(p.headers['content-type'] || ''));
    const text = parts.find((p) => /^text\/plain/i.test(p.headers['content-type'] || ''));
    j.check(html && text, 'text and HTML alternatives');
    const htmlBody = /quoted-printable/i.test(html.headers['content-transfer-encoding'] || '')
      ? html.body.replace(/=\r\n/g, '').replace(/=([0-9A-F]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16)))
      : /base64/i.test(html.headers['content-transfer-encoding'] || '') ? decode(html).toString() : html.body;
    j.check(/<b>Important<\/b>/.test(htmlBody), `the bold word in the HTML: ${htmlBody.slice(0, 200)}`);
    const inline = parts.find((p) => p.headers['content-id']);
    j.check(inline && /image\/png/i.test(inline.headers['content-type']) && decode(inline).equals(png), 'the image is an inline part');
    j.check(htmlBody.includes('cid:' + inline.headers['content-id'].replace(/[<>]/g, '')), 'the HTML names the inline part');
    for (const [name, type, bytes] of [['figures.csv', 'text/csv', csv], ['blob.bin', 'application/octet-stream', bin]]) {
      const p = parts.find((x) => (x.headers['content-disposition'] || '').includes(name));
      j.check(p, `${name} attached`);
      j.check(p && (p.headers['content-type'] || '').startsWith(type), `${name} as ${type}`);
      j.check(p && decode(p).equals(bytes), `${name} content`);
    }

    let copies = [];
    await j.waitFor(async () => (copies = await sentFolder(j, user.email)).length === 1, 'the copy in the Sent folder', { timeout: 15000 });
    const copyId = (copies[0].match(/^Message-ID:\s*(\S+)/mi) || [])[1];
    j.check(copyId && copyId === (m.raw.match(/^Message-ID:\s*(\S+)/mi) || [])[1], `the Sent copy is the message sent (${copyId})`);
    j.check(copies[0].includes('figures.csv') && copies[0].includes('quiet@x.test') === false, 'the copy keeps the files, not the Bcc');

    // A double click sends one message.
    await openCompose(j);
    await j.page.fill('#compose-to', 'twice@x.test');
    await j.page.fill('#compose-subject', 'Once');
    await j.page.dblclick('#send-btn');
    await j.see('#success-title', 'Sent!');
    await messagesArrive(j, user.email, 2);
    j.equal(smtpMessagesFrom(smtp, user.email).filter((x) => x.rcpts.includes('twice@x.test')).length, 1, 'one message for a double click');
    await j.page.waitForURL((u) => u.pathname !== '/compose', { timeout: 10000 });
  });

  s.journey('SMTP and address faults give the page a clear error', async (j) => {
    const user = await sender(j, 'faults');
    await j.signIn(user);
    j.allow({ path: '/api/compose', status: 400 });
    j.allow({ path: '/api/compose', status: 500 });

    await openCompose(j);
    await j.page.click('#send-btn');
    await j.see('#compose-error-text', 'To is required');

    await j.page.fill('#compose-to', 'good@x.test, not an address');
    await j.page.click('#send-btn');
    await j.see('#compose-error-text', 'Invalid address: not an address');

    await j.page.fill('#compose-to', 'refused-one@x.test');
    await j.page.click('#send-btn');
    await j.see('#compose-error-text', /^Failed to send: smtp RCPT TO refused-one@x\.test failed: .*550/);
    await j.see('#send-btn', 'Send');
    await j.screenshot('refused-recipient');
    j.equal(smtpMessagesFrom(smtp, user.email).length, 0, 'nothing accepted');
    j.equal(await sentCount(j, user.email), 0, 'no Sent copy');

    // The mail server takes the password, the SMTP server does not.
    const other = await j.newUser('badpw', 'imap-only-password');
    const { page } = await j.newBrowser();
    await j.signIn(other, { page });
    await page.goto(j.program.url('/compose'));
    await page.fill('#compose-to', 'someone@x.test');
    await page.click('#send-btn');
    await page.locator('#compose-error-text').filter({ hasText: /^Failed to send: .*535/ }).waitFor({ timeout: 15000 });
    j.equal(smtpMessagesFrom(smtp, other.email).length, 0, 'nothing sent with a refused password');
    j.equal(await sentCount(j, other.email), 0, 'no Sent copy');
  });

  s.journey('the connection lost in the middle of DATA is an error, not a sent message', async (j) => {
    // A server that takes everything up to DATA and then hangs up.
    const server = net.createServer((sock) => {
      sock.write('220 cut.test ESMTP\r\n');
      let inData = false;
      let buf = '';
      sock.on('data', (chunk) => {
        if (inData) { sock.destroy(); return; }
        buf += chunk.toString();
        let at;
        while ((at = buf.indexOf('\r\n')) >= 0) {
          const line = buf.slice(0, at);
          buf = buf.slice(at + 2);
          const verb = line.slice(0, 4).toUpperCase();
          if (verb === 'EHLO') sock.write('250-cut.test\r\n250 AUTH PLAIN\r\n');
          else if (verb === 'AUTH') sock.write('235 2.7.0 ok\r\n');
          else if (verb === 'DATA') { inData = true; sock.write('354 go ahead\r\n'); }
          else if (verb === 'QUIT') { sock.end('221 bye\r\n'); }
          else sock.write('250 ok\r\n');
        }
      });
      sock.on('error', () => {});
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const program = await Program.start({
      binary: process.env.QM_PROGRAM,
      dovecot: j.dovecot,
      logFile: join(j.suite.out, 'program-cut.log'),
      env: { SMTP_HOST: '127.0.0.1', SMTP_PORT: String(server.address().port), SMTP_TLS: 'false' },
    });
    try {
      j.program = program;
      j.allow({ path: '/api/compose', status: 500 });
      const user = await sender(j, 'cut');
      await j.signIn(user);
      await openCompose(j);
      await j.page.fill('#compose-to', 'anyone@x.test');
      await j.page.fill('#compose-subject', 'Cut off');
      await j.page.click('#send-btn');
      await j.see('#compose-error-text', /^Failed to send: /, { timeout: 20000 });
      j.check(await j.page.isHidden('#success-overlay'), 'no success shown');
      await j.screenshot('cut-off');
      j.equal(await sentCount(j, user.email), 0, 'no Sent copy');
    } finally {
      // Leave the page first: its pending lookups would otherwise reach the stopped program.
      await j.page.goto('about:blank');
      j.program = j.suite.program;
      const { faults } = await program.stop();
      server.close();
      j.equal(faults, [], 'the second program reported no faults');
    }
  });

  s.journey('a message scheduled a few seconds ahead leaves within 15 s and the outbox badge follows', async (j) => {
    const user = await sender(j, 'soon');
    await j.signIn(user);
    const answer = await j.page.evaluate(() => fetch('/api/compose/schedule', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ to: 'later@x.test', subject: 'Sent by the clock', body: 'tick', html: '<p>tick</p>', schedule_at: new Date(Date.now() + 3000).toISOString() }),
    }).then((r) => r.json()));
    j.check(answer.success === true, `scheduled: ${JSON.stringify(answer)}`);
    const scheduledAt = Date.now();
    await j.page.reload();
    await j.see('#outbox-count', '1');
    const [m] = await messagesArrive(j, user.email, 1);
    j.check(Date.now() - scheduledAt < 15000, 'left within 15 s');
    j.equal(m.rcpts, ['later@x.test'], 'recipient');
    await j.waitFor(async () => (await sentCount(j, user.email)) === 1, 'the scheduled message in the Sent folder', { timeout: 15000 });
    await j.page.reload();
    await j.waitFor(() => j.page.isHidden('#outbox-count'), 'the badge goes away');
  });

  s.journey('the outbox lists scheduled mail; reschedule and delete', async (j) => {
    const user = await sender(j, 'outbox');
    await j.signIn(user);
    j.allow({ path: '/api/compose/schedule', status: 400 });

    await openCompose(j);
    await j.page.fill('#compose-to', 'first@x.test');
    await j.page.fill('#compose-subject', 'First scheduled');
    await j.page.setInputFiles('#file-input', [{ name: 'keep.txt', mimeType: 'text/plain', buffer: Buffer.from('x') }]);
    await j.page.click('#schedule-btn');
    await j.page.click('text=In 1 hour');
    await j.see('#compose-error-text', 'Scheduled messages cannot carry attachments');
    await j.page.click('#attachments-list button[title="Remove"]');
    await j.page.click('#schedule-btn');
    await j.page.click('text=In 1 hour');
    await j.see('#success-title', 'Scheduled!');
    await j.see('#success-message', /^Your email will be sent .+\.$/);
    await j.screenshot('scheduled');

    await openCompose(j);
    await j.page.fill('#compose-to', 'second@x.test');
    await j.page.fill('#compose-subject', 'Second scheduled');
    await j.page.click('#schedule-btn');
    const picked = await j.page.inputValue('#schedule-datetime');
    j.check(/^\d{4}-\d\d-\d\dT\d\d:\d\d$/.test(picked), `the picker holds an hour from now: ${picked}`);
    await j.page.fill('#schedule-datetime', '2001-01-01T10:00');
    await j.page.click('#schedule-confirm-btn');
    await j.see('#compose-error-text', 'Schedule time must be in the future');
    const future = new Date(Date.now() + 5 * 3600 * 1000);
    const pad = (n) => String(n).padStart(2, '0');
    await j.page.fill('#schedule-datetime', `${future.getFullYear()}-${pad(future.getMonth() + 1)}-${pad(future.getDate())}T${pad(future.getHours())}:${pad(future.getMinutes())}`);
    await j.page.click('#schedule-confirm-btn');
    await j.see('#success-title', 'Scheduled!');

    await j.page.goto(j.program.url(`/mailbox/${encodeURIComponent(user.email)}/outbox`));
    await j.see('#outbox-count-label', '2 scheduled');
    await j.see('#outbox-list', 'First scheduled');
    await j.see('#outbox-count', '2');
    const cards = j.page.locator('[data-scheduled-id]');
    j.equal(await cards.count(), 2, 'two cards');
    const firstId = await cards.nth(0).getAttribute('data-scheduled-id');
    const before = await j.page.locator(`#send-time-${firstId}`).innerText();

    await cards.nth(0).locator('button[title="Reschedule"]').click();
    await j.see('#reschedule-modal', 'Reschedule Email');
    await j.page.click('#reschedule-modal >> text=+3 hours');
    await j.page.click('#reschedule-modal >> text=Save');
    await j.waitFor(async () => (await j.page.locator(`#send-time-${firstId}`).innerText().catch(() => before)) !== before, 'the send time moves');
    await j.screenshot('rescheduled');

    let nativeDialogs = 0;
    j.page.on('dialog', (d) => { nativeDialogs++; d.dismiss(); });
    const deleteButton = j.page.locator(`[data-scheduled-id="${firstId}"] button[title="Delete"]`);
    // Cancel in the page's own dialog keeps the message.
    await deleteButton.click();
    await j.see('#confirm-modal-message', 'Delete this scheduled email? This cannot be undone.');
    await j.page.click('#confirm-modal-cancel');
    await j.page.locator('#confirm-modal').waitFor({ state: 'hidden' });
    j.equal(await j.page.locator(`[data-scheduled-id="${firstId}"]`).count(), 1, 'a cancelled delete keeps the message');
    await deleteButton.click();
    await j.see('#confirm-modal-message', 'Delete this scheduled email? This cannot be undone.');
    await j.screenshot('delete-confirmation');
    await j.page.click('#confirm-modal-ok');
    await j.see('#outbox-count-label', '1 scheduled');
    j.equal(nativeDialogs, 0, 'no native dialog');
    j.equal(await j.page.locator(`[data-scheduled-id="${firstId}"]`).count(), 0, 'the deleted message is gone');
    await j.see('#outbox-list', 'Second scheduled');
  });

  s.journey('an address sent to once is suggested in To; picking it completes the field', async (j) => {
    const user = await sender(j, 'suggest');
    await j.signIn(user);
    await openCompose(j);
    await j.page.fill('#compose-to', 'Quinn Avery <quinn.avery@x.test>');
    await j.page.fill('#compose-subject', 'Hello Quinn');
    await j.page.click('#send-btn');
    await j.see('#success-title', 'Sent!');
    await messagesArrive(j, user.email, 1);

    await openCompose(j);
    const lookups = [];
    j.page.on('request', (r) => { if (r.url().includes('/api/contacts/autocomplete')) lookups.push(new URL(r.url()).searchParams.get('q')); });
    await j.page.fill('#compose-to', 'first@x.test, ');
    await j.page.focus('#compose-to');
    await j.page.keyboard.press('End');
    await j.page.keyboard.type('a');
    await j.page.keyboard.type('ve');
    const item = j.page.locator('#autocomplete-dropdown .ac-item');
    await j.see('#autocomplete-dropdown', 'Quinn Avery');
    j.equal(await item.count(), 1, 'one suggestion');
    j.equal(await item.innerText(), 'Quinn Avery\nquinn.avery@x.test', 'the name in bold above the address');
    // A slow machine may pause between keys past the page's wait, so a
    // lookup for "av" may come first; never one for a single letter.
    j.equal(lookups.at(-1), 'ave', 'the lookup is for the last fragment, after the typing stopped');
    j.check(lookups.every((q) => q.length >= 2), 'no lookup for a single letter');
    await j.screenshot('suggestion');
    await item.click();
    j.equal(await j.page.inputValue('#compose-to'), 'first@x.test, quinn.avery@x.test, ', 'the fragment became the address');
    await j.waitFor(() => j.page.isHidden('#autocomplete-dropdown'), 'the list closed');

    // The keys move the highlight; Escape closes the list and keeps the text.
    await j.page.keyboard.type('qu');
    await j.see('#autocomplete-dropdown', 'Quinn Avery');
    await j.page.keyboard.press('ArrowDown');
    await j.waitFor(async () => (await item.getAttribute('class')).includes('ac-active'), 'ArrowDown highlights the suggestion');
    await j.page.keyboard.press('Escape');
    await j.waitFor(() => j.page.isHidden('#autocomplete-dropdown'), 'Escape closes the list');
    j.equal(await j.page.inputValue('#compose-to'), 'first@x.test, quinn.avery@x.test, qu', 'the typed fragment stays');
    await j.page.keyboard.press('Backspace');
    await j.page.keyboard.press('Backspace');

    // A fragment nobody matches opens no list.
    const answered = j.page.waitForResponse((r) => r.url().includes('/api/contacts/autocomplete?q=zz'));
    await j.page.keyboard.type('zz');
    j.equal(await (await answered).text(), 'null\n', 'nothing matches "zz"');
    await j.page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
    j.check(await j.page.isHidden('#autocomplete-dropdown'), 'no list without a match');
    j.equal(lookups.slice(1), ['qu', 'zz'], 'one lookup for each fragment');
    await j.page.keyboard.press('Backspace');
    await j.page.keyboard.press('Backspace');

    // An older lookup answering after a newer one changes nothing: the list
    // shows what the last fragment found.
    const lateLookup = /\/api\/contacts\/autocomplete\?q=zz$/;
    let release;
    const held = new Promise((r) => { release = r; });
    await j.page.route(lateLookup, async (route) => { await held; await route.continue(); });
    const asked = j.page.waitForRequest(lateLookup);
    const late = j.page.waitForResponse(lateLookup);
    await j.page.keyboard.type('zz');
    await asked;
    await j.page.keyboard.press('Backspace');
    await j.page.keyboard.press('Backspace');
    await j.page.keyboard.type('qu');
    await j.see('#autocomplete-dropdown', 'Quinn Avery');
    release();
    await late;
    await j.page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
    j.check(await j.page.isVisible('#autocomplete-dropdown'), 'the late answer for "zz" leaves the list for "qu"');
    await j.page.unroute(lateLookup);
    await j.page.keyboard.press('Escape');
    await j.page.keyboard.press('Backspace');
    await j.page.keyboard.press('Backspace');

    await j.page.fill('#compose-subject', 'Both of you');
    await j.page.click('#send-btn');
    await j.see('#success-title', 'Sent!');
    const got = await messagesArrive(j, user.email, 2);
    j.equal([...got[1].rcpts].sort(), ['first@x.test', 'quinn.avery@x.test'], 'the picked address is a recipient');
    const copies = await sentCopies(j, user.email, 2);
    j.check(copies.some((c) => /^Subject: Both of you/m.test(c)), 'the second message is in the Sent folder');
    await j.page.waitForURL((u) => u.pathname !== '/compose', { timeout: 10000 });
  });

  s.journey('reply quotes the message under its "On … wrote:" line; Ctrl+Enter sends it without the signature', async (j) => {
    const user = await sender(j, 'reply');
    const date = Date.UTC(2025, 6, 1, 15, 30);
    await signedInWithMail(j, user, [incoming({ n: 1, to: user.email, subject: 'Garden plans', date,
      html: '<p>Shall we plant <b>tomatoes</b> this year?</p>' })]);
    const saved = await j.page.evaluate(() => fetch('/api/settings', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ signature: '<b>Sent from the shed</b>' }),
    }).then((r) => r.status));
    j.equal(saved, 200, 'a signature is set');

    await answerFromView(j, user, 'Garden plans', 'Reply');
    const line = `On ${await quotedDate(j, date)}, Nora Quist wrote:`;
    await j.see('#editor', line);
    j.equal(await j.page.inputValue('#compose-to'), 'nora@quist.example', 'To is the sender');
    j.equal(await j.page.inputValue('#compose-subject'), 'Re: Garden plans', 'the subject');
    j.equal(await j.page.locator('#editor p', { hasText: 'wrote:' }).innerText(), line, 'the "On … wrote:" line');
    j.equal(await j.page.locator('#editor blockquote').innerText(), 'Shall we plant tomatoes this year?', 'the quoted message');
    j.equal(await j.page.locator('#editor blockquote b').innerText(), 'tomatoes', 'its bold word stays bold');
    j.check(await j.page.isHidden('#signature-preview'), 'no signature under a reply');
    j.check(await j.page.isHidden('#cc-row'), 'no Cc row for a plain reply');
    await j.page.keyboard.type('Yes, tomatoes and beans.');
    j.check((await j.page.locator('#editor').innerText()).startsWith('Yes, tomatoes and beans.'), 'the answer goes above the quote');
    await j.screenshot('reply');
    await j.page.keyboard.press('Control+Enter');
    await j.see('#success-title', 'Sent!');

    const [m] = await messagesArrive(j, user.email, 1);
    j.equal(m.rcpts, ['nora@quist.example'], 'sent to the sender');
    const parts = mimeParts(m.raw);
    j.equal(parts[0].headers.subject, 'Re: Garden plans', 'the subject header');
    const text = textOf(partOfType(parts, 'text/plain'));
    const html = textOf(partOfType(parts, 'text/html'));
    j.check(text.startsWith('Yes, tomatoes and beans.') && text.includes(line), `the text has the answer and the line: ${text.slice(0, 160)}`);
    j.check(/<blockquote>.*tomatoes.*<\/blockquote>/s.test(html), 'the HTML quotes the message');
    j.check(!m.raw.includes('Sent from the shed'), 'no signature sent');
    const [copy] = await sentCopies(j, user.email, 1);
    j.check(/^Subject: Re: Garden plans/m.test(copy), 'the reply is in the Sent folder');
    await j.page.waitForURL((u) => u.pathname !== '/compose', { timeout: 10000 });
  });

  s.journey('at phone width a plain-text reply\'s quote wraps inside the editor', async (j) => {
    const user = await sender(j, 'reply-phone');
    const date = Date.UTC(2025, 6, 2, 9, 0);
    const body = 'The allotment committee meets on Thursday evening at the village hall to talk about the new water butts. ' +
      'Minutes: https://allotments.example/minutes/2025/07/thursday-evening-meeting-about-the-new-water-butts-and-the-shed-roof\r\n';
    const raw = ['From: "Nora Quist" <nora@quist.example>', `To: ${user.email}`, 'Subject: Committee night',
      `Date: ${new Date(date).toUTCString().replace('GMT', '+0000')}`, `Message-ID: <compose-plain-${date}@e2e.test>`,
      'MIME-Version: 1.0', 'Content-Type: text/plain; charset=utf-8'].join('\r\n') + '\r\n\r\n' + body;
    await signedInWithMail(j, user, [{ subject: 'Committee night', seen: false, flagged: false, raw }]);
    await j.page.setViewportSize({ width: 390, height: 844 });
    await answerFromView(j, user, 'Committee night', 'Reply');
    await j.see('#editor blockquote', 'allotment committee');
    const fit = await j.page.evaluate(() => {
      const editor = document.getElementById('editor');
      const quote = editor.querySelector('blockquote pre') || editor.querySelector('blockquote');
      return { page: document.documentElement.scrollWidth, editor: editor.scrollWidth - editor.clientWidth,
        quote: Math.round(quote.getBoundingClientRect().right), quoteScroll: quote.scrollWidth - quote.clientWidth };
    });
    j.check(fit.page <= 390 && fit.editor <= 0 && fit.quote <= 390 && fit.quoteScroll <= 0,
      `the quote stays on the screen (page ${fit.page} px, quote to ${fit.quote} px, editor overflow ${fit.editor}, quote overflow ${fit.quoteScroll})`);
    await j.screenshot('plain-text reply on a phone');
  });

  s.journey('reply to all answers the Reply-To and copies the others, never the user whatever the letter case', async (j) => {
    const user = await sender(j, 'replyall');
    const mixed = user.email.replace(/^(.)(.*)@(.*)$/, (_, a, b, c) => `${a.toUpperCase()}${b}@${c.toUpperCase()}`);
    await signedInWithMail(j, user, [incoming({
      n: 2, subject: 'Re: Planting day', date: Date.UTC(2025, 3, 12, 9, 5),
      replyTo: 'Garden List <garden@quist.example>',
      to: [`"Me" <${user.email.toUpperCase()}>`, 'Ben Hale <ben@x.test>'],
      cc: ['cleo@x.test', mixed, 'nora@quist.example', 'ben@x.test'],
      html: '<p>Saturday at nine?</p>',
    })]);

    await answerFromView(j, user, 'Re: Planting day', 'Reply All');
    await j.see('#editor', 'Nora Quist wrote:');
    j.equal(await j.page.inputValue('#compose-to'), 'garden@quist.example', 'To is the Reply-To');
    j.equal(await j.page.inputValue('#compose-cc'), 'ben@x.test, cleo@x.test', 'Cc: the others, once each, without the user or the sender');
    j.check(await j.page.isVisible('#cc-row') && await j.page.isHidden('#add-cc-btn'), 'the Cc row is open');
    j.equal(await j.page.inputValue('#compose-subject'), 'Re: Re: Planting day', 'always one more "Re: "');
    await j.page.keyboard.type('Nine is fine.');
    await j.screenshot('reply all');
    await j.page.click('#send-btn');
    await j.see('#success-title', 'Sent!');

    const [m] = await messagesArrive(j, user.email, 1);
    j.equal([...m.rcpts].sort(), ['ben@x.test', 'cleo@x.test', 'garden@quist.example'], 'envelope recipients');
    const top = mimeParts(m.raw)[0].headers;
    j.equal(top.to, 'garden@quist.example', 'To header');
    j.equal(top.cc, 'ben@x.test, cleo@x.test', 'Cc header');
    const [copy] = await sentCopies(j, user.email, 1);
    j.check(/^Subject: Re: Re: Planting day/m.test(copy), 'the answer is in the Sent folder');
    await j.page.waitForURL((u) => u.pathname !== '/compose', { timeout: 10000 });
  });

  s.journey('forward of a message whose pictures the view stripped requests none of them, and its ids stay out of the page', async (j) => {
    const user = await sender(j, 'forward-stripped');
    const { port } = new URL(j.program.base);
    await signedInWithMail(j, user, [incoming({
      n: 5, to: user.email, subject: 'Stripped pictures', date: Date.UTC(2025, 4, 21, 9),
      html: `<p id="compose-to">Look</p><img src="http://127.0.0.1:${port}/api/sync/start?quoted=1" alt="own">` +
        '<img src="http://localhost:9/pixel.png?quoted=2" alt="loopback"><div id="attachment-list">list</div>',
    })]);
    const asked = [];
    j.page.on('request', (r) => { if (/quoted=/.test(r.url())) asked.push(r.url()); });
    await answerFromView(j, user, 'Stripped pictures', 'Forward');
    await j.see('#editor', 'Look');
    j.equal(asked, [], 'no picture the view stripped was requested');
    j.equal(await j.page.locator('#editor [id]').count(), 0, 'the quoted mail brings no ids into the page');
    j.equal(await j.page.inputValue('#compose-to'), '', 'the page\'s own fields are its own');
    await j.screenshot('forward stripped');
  });

  s.journey('forward keeps the inline image of the message; a double click on Send sends once', async (j) => {
    const user = await sender(j, 'forward');
    const date = Date.UTC(2025, 4, 20, 18, 45);
    await signedInWithMail(j, user, [incoming({
      n: 3, to: user.email, subject: 'Seedling photo', date,
      html: '<p>Here it is:</p><p><img src="cid:seedling@e2e" alt="seedling" width="48" height="48"></p>',
      files: [{ name: 'seedling.png', type: 'image/png', cid: 'seedling@e2e', bytes: PNG }],
    })]);

    await answerFromView(j, user, 'Seedling photo', 'Forward');
    await j.see('#editor', '---------- Forwarded message ----------');
    j.equal(await j.page.inputValue('#compose-subject'), 'Fwd: Seedling photo', 'the subject');
    j.equal(await j.page.inputValue('#compose-to'), '', 'To is left to the user');
    const header = await j.page.locator('#editor p', { hasText: 'Forwarded message' }).innerText();
    j.equal(header, `---------- Forwarded message ----------\nFrom: Nora Quist <nora@quist.example>\nDate: ${await quotedDate(j, date)}\nSubject: Seedling photo`,
      'the forwarded message\'s facts');
    const img = j.page.locator('#editor blockquote img');
    await j.waitFor(() => img.evaluate((i) => i.complete && i.naturalWidth === 16), 'the image shows in the editor');
    j.check(/^\/api\/attachments\/\d+\?email=[^&]+$/.test(await img.getAttribute('src')), 'the image comes from the attachment route');
    await j.page.fill('#compose-to', 'friend@x.test');
    await j.screenshot('forward');
    await j.page.dblclick('#send-btn');
    await j.see('#success-title', 'Sent!');

    const [copy] = await sentCopies(j, user.email, 1);
    const sent = smtpMessagesFrom(smtp, user.email);
    j.equal(sent.length, 1, 'one message for a double click');
    j.equal(sent[0].rcpts, ['friend@x.test'], 'to the friend');
    const parts = mimeParts(sent[0].raw);
    const inline = parts.find((p) => p.headers['content-id']);
    j.check(inline && /^image\/png/i.test(inline.headers['content-type']) && decode(inline).equals(PNG), 'the image goes along as an inline part');
    const cid = inline.headers['content-id'].replace(/[<>]/g, '');
    j.check(cid.startsWith('quillmar-quote-'), `its content id (${cid})`);
    const html = textOf(partOfType(parts, 'text/html'));
    j.check(html.includes(`src="cid:${cid}"`) && !html.includes('/api/attachments/'), 'the HTML names the part, not this server');
    j.check(copy.includes(cid) && /^Subject: Fwd: Seedling photo/m.test(copy), 'the Sent copy is the forward with its image');
    await j.page.waitForURL((u) => u.pathname !== '/compose', { timeout: 10000 });
  });
});
