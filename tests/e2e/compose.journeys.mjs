// Writing mail in the browser: the compose window, sending to the test SMTP
// server, scheduled mail and the outbox, and the errors a user meets.
import net from 'node:net';
import { join } from 'node:path';
import { doveadm, mailboxStatus, Program, suite } from './harness.mjs';
import { mimeParts, smtpEnv, smtpMessagesFrom } from './lib/smtp.mjs';

const smtp = smtpEnv();

// A user whose mail password the SMTP server also accepts.
const sender = (j, prefix) => j.newUser(prefix, smtp.password);

async function openCompose(j, query = '') {
  await j.page.goto(j.program.url(`/compose${query}`));
  await j.see('#compose-title');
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

    j.page.once('dialog', (d) => {
      j.equal(d.message(), 'Delete this scheduled email? This cannot be undone.', 'confirmation text');
      d.accept();
    });
    await j.page.locator(`[data-scheduled-id="${firstId}"] button[title="Delete"]`).click();
    await j.see('#outbox-count-label', '1 scheduled');
    j.equal(await j.page.locator(`[data-scheduled-id="${firstId}"]`).count(), 0, 'the deleted message is gone');
    await j.see('#outbox-list', 'Second scheduled');
  });
});
