// Reading mail in the browser: opening a message and stepping through the
// list, HTML mail with its images and attachments, mail that tries to reach
// out of its box, spam with its held-back images, and the contrast repair.
import { seedMailbox, suite } from './harness.mjs';

const listOf = (email, slug) => `/mailbox/${encodeURIComponent(email)}/${slug}`;
const rows = '#message-list [data-message-id]';
// A green square, 16 by 16 pixels.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAFklEQVR4nGMQW+xFEmIY1TCqYfhqAAB+RAMQaxPAoAAAAABJRU5ErkJggg==', 'base64');

function rfc2822(ms) { return new Date(ms).toUTCString().replace('GMT', '+0000'); }

// One message of the fixture; `parts` gives a multipart body.
function mail(to, n, { subject, html, text, from = 'nora@quist.example', fromName = 'Nora Quist', seen = false,
  folder = 'INBOX', attachments = [] }) {
  const date = Date.UTC(2025, 3, 1) + n * 3600_000;
  const head = [`From: "${fromName}" <${from}>`, `To: <${to}>`, `Subject: ${subject}`, `Date: ${rfc2822(date)}`,
    `Message-ID: <reading-${n}@e2e.test>`, 'MIME-Version: 1.0'];
  let body;
  if (!attachments.length) {
    head.push(`Content-Type: ${html ? 'text/html' : 'text/plain'}; charset=utf-8`);
    body = html || text;
  } else {
    const b = `b-${n}`;
    head.push(`Content-Type: multipart/related; boundary="${b}"`);
    const parts = [`--${b}\r\nContent-Type: text/html; charset=utf-8\r\n\r\n${html}\r\n`];
    for (const a of attachments) {
      parts.push(`--${b}\r\nContent-Type: ${a.type}; name="${a.name}"\r\nContent-Transfer-Encoding: base64\r\n` +
        (a.cid ? `Content-ID: <${a.cid}>\r\nContent-Disposition: inline; filename="${a.name}"\r\n`
          : `Content-Disposition: attachment; filename="${a.name}"\r\n`) +
        `\r\n${a.bytes.toString('base64')}\r\n`);
    }
    body = parts.join('') + `--${b}--\r\n`;
  }
  return { folder, subject, seen, flagged: false, date, raw: head.join('\r\n') + '\r\n\r\n' + body + '\r\n' };
}

async function signedInWith(j, build, prefix) {
  const user = await j.newUser(prefix);
  const messages = build(user.email);
  const folders = {};
  for (const m of messages) (folders[m.folder] ||= []).push(m);
  await seedMailbox(j.dovecot, user.email, { folders });
  await j.signIn(user);
  await j.waitFor(() => j.program.logLines(`[sync] ${user.email}: full sync complete`).length === 1,
    'the first synchronisation ended', { timeout: 120000 });
  return { user, messages };
}

async function openFromList(j, subject) {
  await j.page.locator(rows, { hasText: subject }).first().locator('.msg-subject').first().click();
  await j.see('#msg-subject', subject);
}

const plainMessages = (to) => Array.from({ length: 6 }, (_, i) =>
  mail(to, i, { subject: `Plain message ${i}`, text: `Body of plain message ${i}.` }));

suite('reading', (s) => {
  s.journey('opening a message marks it read; j and k step, the headers open, Back returns to the list as it was', async (j) => {
    const { user } = await signedInWith(j, plainMessages, 'open');
    await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
    await j.see('#message-count-label', /^6 messages$/);
    await openFromList(j, 'Plain message 3');
    await j.see('.mail-body-frame', 'Body of plain message 3.');
    j.check(/\/inbox\/\d+$/.test(j.where()), `the address names the message (${j.where()})`);

    await j.page.click('a:has-text("View headers")');
    await j.see('#msg-headers-pre', 'Subject: Plain message 3');
    await j.see('a:has-text("Hide headers")');

    await j.page.keyboard.press('j');
    await j.see('#msg-subject', 'Plain message 4');
    await j.page.keyboard.press('k');
    await j.see('#msg-subject', 'Plain message 3');
    await j.page.keyboard.press('k');
    await j.see('#msg-subject', 'Plain message 2');
    await j.page.click('a:has-text("View headers")');
    await j.see('#msg-headers-pre', 'Subject: Plain message 2');
    await j.screenshot('message with headers');

    await j.page.click('#msg-back-link');
    await j.see('#message-count-label', /^6 messages$/);
    for (const n of [2, 3, 4]) {
      const row = j.page.locator(rows, { hasText: `Plain message ${n}` });
      await j.waitFor(async () => (await row.getAttribute('data-is-read')) === 'true', `message ${n} shows read`);
    }
    const unread = await j.page.locator(`${rows}[data-is-read="false"]`).count();
    j.equal(unread, 3, 'the three unopened messages stay unread');
  });

  s.journey('marking the open message unread leaves it unread in the list and puts its badge back', async (j) => {
    const { user } = await signedInWith(j, plainMessages, 'unread');
    await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
    const badge = () => j.page.locator('.label-node[data-slug="inbox"] a .label-count').innerText().then(Number);
    await j.waitFor(async () => (await badge()) === 6, 'the inbox badge counts six unread');
    await openFromList(j, 'Plain message 2');
    await j.waitFor(async () => (await badge()) === 5, 'opening the message read it');
    await j.page.click('#message-view button[title="Mark read/unread"]');
    // Back in the list, the message stays unread: nothing opened it again.
    await j.see('#message-count-label', /^6 messages$/);
    const row = j.page.locator(rows, { hasText: 'Plain message 2' });
    j.equal(await row.getAttribute('data-is-read'), 'false', 'the row shows unread');
    await j.waitFor(async () => (await badge()) === 6, 'the badge counts it again');
    await j.page.reload();
    await j.see('#message-count-label', /^6 messages$/);
    j.equal(await j.page.locator(rows, { hasText: 'Plain message 2' }).getAttribute('data-is-read'), 'false',
      'and it is stored unread');
    await j.screenshot('marked unread');
  });

  s.journey('a mail body keeps its headings and lists', async (j) => {
    const html = '<h1 id="big">Big news</h1><p>Intro</p><ul id="points"><li>one</li><li>two</li></ul><ol><li>first</li></ol>';
    const { user } = await signedInWith(j, (to) => [mail(to, 1, { subject: 'Structured mail', html })], 'struct');
    await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
    await openFromList(j, 'Structured mail');
    await j.see('.email-body', 'Big news');
    const look = await j.page.evaluate(() => {
      const body = document.querySelector('.email-body');
      const h1 = body.querySelector('h1'), ul = body.querySelector('ul'), ol = body.querySelector('ol');
      const size = (e) => parseFloat(getComputedStyle(e).fontSize);
      return { ratio: size(h1) / size(body.querySelector('p')), bold: Number(getComputedStyle(h1).fontWeight),
        ul: getComputedStyle(ul).listStyleType, ol: getComputedStyle(ol).listStyleType };
    });
    j.check(look.ratio > 1.8 && look.bold >= 700, `the heading is large and bold (${JSON.stringify(look)})`);
    j.equal([look.ul, look.ol], ['disc', 'decimal'], 'the lists keep their markers');
    await j.screenshot('structured mail');
  });

  s.journey('star, archive with e and delete with #', async (j) => {
    const { user } = await signedInWith(j, plainMessages, 'act');
    await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
    await openFromList(j, 'Plain message 5');
    await j.page.click('#msg-star-btn');
    await j.see('#msg-star-btn', '⭐');
    await j.page.keyboard.press('e');
    await j.see('#message-count-label', /^5 messages$/);
    await openFromList(j, 'Plain message 4');
    await j.page.keyboard.press('#');
    await j.see('#message-count-label', /^4 messages$/);
    await j.page.goto(j.program.url(listOf(user.email, 'trash')));
    await j.see(rows, 'Plain message 4');
    await j.page.goto(j.program.url(listOf(user.email, 'all-mail')));
    await j.see(`${rows}:has-text("Plain message 5")`, '⭐');
  });

  s.journey('an HTML newsletter keeps its layout; its inline image shows and its attachment downloads with its name', async (j) => {
    const newsletter = `<table width="640" cellpadding="0" cellspacing="0" style="background:#f3f4f6">
      <tr><td style="padding:16px;font-family:Georgia;font-size:22px;color:#1f2937">Spring newsletter</td>
      <td width="120"><img id="logo" src="cid:logo@e2e" width="64" height="64" alt="logo"></td></tr>
      <tr><td colspan="2" style="padding:16px;color:#374151">${'Garden news and seeds. '.repeat(40)}</td></tr></table>`;
    const { user } = await signedInWith(j, (to) => [mail(to, 1, {
      subject: 'Spring newsletter', html: newsletter,
      attachments: [{ name: 'logo.png', type: 'image/png', cid: 'logo@e2e', bytes: PNG },
        { name: 'Seed list 2025.pdf', type: 'application/pdf', bytes: Buffer.from('%PDF-1.4\n% seed list\n') }],
    })], 'news');
    await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
    await openFromList(j, 'Spring newsletter');
    const table = j.page.locator('.email-body table').first();
    await table.waitFor();
    j.equal(await table.evaluate((t) => Math.round(t.getBoundingClientRect().width)), 640, 'the table keeps its width');
    const img = j.page.locator('.email-body img').first();
    await j.waitFor(() => img.evaluate((i) => i.complete && i.naturalWidth === 16), 'the inline image loaded');
    await j.see('#msg-attachments', 'Seed list 2025.pdf');
    const download = j.page.waitForEvent('download');
    await j.page.click('.msg-attachment');
    j.equal((await download).suggestedFilename(), 'Seed list 2025.pdf', 'the download keeps its name');
    await j.screenshot('newsletter');
  });

  s.journey('hostile mail stays inert inside its box', async (j) => {
    const hostile = `<style>#msg-toolbar{display:none} body{background:red}</style>
      <script>alert('script')</script>
      <div id="msg-back-url" name="main-content" class="fixed inset-0">decoy</div>
      <img src="x" onerror="alert('handler')">
      <form action="/api/mailbox/empty-trash" method="post"><input name="a" value="b"><button id="go">Go</button></form>
      <img src="/api/mailbox/empty-trash">
      <p style="text-indent:-2000px;text-shadow:0 -400px 0 red;margin-top:-300px">pushed out</p>
      <div style="float:left;width:5000px;height:40px;background:#fde68a">wide</div>
      <p>Readable text</p>`;
    // Pictures on this site itself, however its host is written: they would
    // load with the session cookie.
    const { host, port } = new URL(j.program.base);
    const ownPictures = [`http://${host}:${port}/api/sync/start?own=1`, `HTTP://${host.toUpperCase()}:${port}/api/messages/read?own=2`,
      `http://localhost:${port}/api/attachments/1?own=3`, `http://127%2e0%2e0%2e1:${port}/api/messages/read?own=4`,
      `http://\uFF11\uFF12\uFF17.0.0.1:${port}/api/messages/read?own=5`]
      .map((src, i) => `<img src="${src}" alt="own ${i}">`).join('');
    const { user } = await signedInWith(j, (to) => [
      mail(to, 1, { subject: 'In the trash', text: 'old', folder: 'Trash' }),
      mail(to, 2, { subject: 'Hostile mail', html: hostile + ownPictures }),
    ], 'hostile');
    const dialogs = [];
    j.page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
    const own = [];
    j.page.on('request', (r) => { if (/empty-trash|\/x$|own=/.test(r.url())) own.push(r.url()); });
    // By full page first, then by a click on its row, which loads the fragment.
    await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
    const id = await j.page.locator(rows, { hasText: 'Hostile mail' }).first().getAttribute('data-message-id');
    await j.page.goto(j.program.url(`${listOf(user.email, 'inbox')}/${id}`));
    await j.see('.email-body', 'Readable text');
    j.equal(dialogs, [], 'no dialog was raised on the full page');
    j.equal(own, [], 'no request to this site came from the mail on the full page');
    await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
    await openFromList(j, 'Hostile mail');
    await j.see('.email-body', 'Readable text');
    j.equal(dialogs, [], 'no dialog was raised');
    j.equal(own, [], 'no request to this site came from the mail');
    j.equal(await j.page.locator('#msg-toolbar').isVisible(), true, 'the toolbar is shown');
    // What the user sees at each control is the control itself.
    for (const sel of ['#msg-back-link', '#msg-star-btn', '#msg-subject']) {
      const hit = await j.page.locator(sel).evaluate((el) => {
        const r = el.getBoundingClientRect();
        const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return el.contains(at) || at === el;
      });
      j.check(hit, `${sel} is not covered`);
    }
    const frame = await j.page.locator('.mail-body-frame').evaluate((f) => {
      const r = f.getBoundingClientRect();
      return { width: r.width, scroll: f.scrollWidth, page: document.documentElement.scrollWidth, view: innerWidth };
    });
    // A float is held to the width of the box (a wider one would cover the page).
    j.check(frame.scroll <= frame.width + 1, 'wide floating content stays within the box');
    j.check(frame.page <= frame.view, 'the page itself does not scroll sideways');
    j.equal(await j.page.inputValue('#msg-back-url'), `/mailbox/${user.email}/inbox`, 'the back link is the page\'s own');
    await j.screenshot('hostile mail');
    await j.page.click('#msg-back-link');
    await j.see('#message-count-label', /^1 messages$/);
    await j.page.goto(j.program.url(listOf(user.email, 'trash')));
    await j.see(rows, 'In the trash');
  });

  s.journey('remote images wait in Spam until allowed; not spam brings the message back', async (j) => {
    const html = '<p>Cheap seeds</p><img id="remote" src="https://images.remote.example/seed.png" width="16" height="16">';
    const { user } = await signedInWith(j, (to) => [mail(to, 1, { subject: 'Cheap seeds', html, folder: 'Junk' })], 'spam');
    let fetched = 0;
    await j.page.route('https://images.remote.example/**', (route) => { fetched++; route.fulfill({ contentType: 'image/png', body: PNG }); });
    await j.page.goto(j.program.url(listOf(user.email, 'spam')));
    await openFromList(j, 'Cheap seeds');
    await j.see('#spam-banner', /as spam/);
    j.equal(fetched, 0, 'no remote image loaded');
    j.equal(await j.page.locator('.email-body img').getAttribute('data-src'), 'https://images.remote.example/seed.png', 'the image waits');
    await j.screenshot('spam held back');
    await j.page.click('#show-images-btn');
    await j.waitFor(() => fetched === 1, 'the image loaded once allowed');
    await j.page.click('#spam-banner button:has-text("Not Spam")');
    await j.see('#message-count-label', /^0 messages$/);
    await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
    await j.see(rows, 'Cheap seeds');
  });

  for (const scheme of ['light', 'dark']) {
    s.journey(`the contrast repair makes light-on-light and dark-on-dark text readable (${scheme})`, async (j) => {
      const { user } = await signedInWith(j, (to) => [
        mail(to, 1, { subject: 'White text', html: '<p id="t" style="color:#ffffff">White on nothing</p>' }),
        mail(to, 2, { subject: 'Dark text', html: '<p style="color:#333333">Dark grey on nothing</p><p style="color:#7f1d1d">Dark red</p>' }),
      ], `contrast-${scheme}`);
      await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
      await j.page.evaluate((dark) => document.documentElement.classList.toggle('dark', dark), scheme === 'dark');
      for (const subject of ['White text', 'Dark text']) {
        await openFromList(j, subject);
        await j.page.locator('.email-body[data-qm-contrast-applied]').waitFor();
        const ratios = await j.page.$$eval('.email-body p', (ps) => ps.map((p) => {
          const lum = (c) => {
            const [r, g, b] = c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => {
              v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
            });
            return 0.2126 * r + 0.7152 * g + 0.0722 * b;
          };
          const bg = document.documentElement.classList.contains('dark') ? 'rgb(17, 24, 39)' : 'rgb(255, 255, 255)';
          const a = lum(getComputedStyle(p).color), b = lum(bg);
          return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
        }));
        const need = scheme === 'dark' ? 4.5 : 2.0;
        j.check(ratios.every((r) => r >= need), `${subject}: contrast ${ratios.map((r) => r.toFixed(2))} reaches ${need}`);
        await j.screenshot(`${subject} ${scheme}`);
        await j.page.click('#msg-back-link');
        await j.see('#message-count-label', /^2 messages$/);
      }
    });
  }
  s.journey('a label made in the dialog is added to two messages, shows as chips and a view, and goes again', async (j) => {
    const { user } = await signedInWith(j, plainMessages, 'labels');
    await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
    await j.page.click('#label-tree-nav ~ button:has-text("+ Create label")');
    await j.page.fill('#label-name-input', 'Garden');
    await j.page.click('#label-form button[type="submit"]');
    await j.see('.label-node[data-slug="garden"]', 'Garden');

    for (const n of [1, 2]) await j.page.locator(rows, { hasText: `Plain message ${n}` }).locator('.msg-checkbox').check();
    await j.page.click('#label-dropdown-btn');
    await j.page.click('#label-dropdown-list button:has-text("Garden")');
    // The list comes back with the label on both rows, as the user sees it
    // applied; a row opened before that would be covered by the list.
    for (const n of [1, 2]) await j.see(`${rows}:has-text("Plain message ${n}")`, 'Garden');
    await openFromList(j, 'Plain message 1');
    await j.see('#msg-label-chips', 'Garden');
    await j.screenshot('label chips');

    await j.page.click('.label-node[data-slug="garden"] a');
    await j.see('#message-count-label', /^2 messages$/);
    await openFromList(j, 'Plain message 2');
    await j.page.click('button[title="Labels"]');
    await j.page.click('#detail-current-labels button[title="Remove"]');
    await j.waitFor(async () => (await j.page.locator('#msg-label-chips').innerText()).indexOf('Garden') < 0, 'the chip is gone');
    await j.page.click('.label-node[data-slug="garden"] a');
    await j.see('#message-count-label', /^1 messages$/);

    await j.page.click('.label-node[data-slug="garden"] a', { button: 'right' });
    await j.page.click('#label-context-menu button:has-text("Delete label")');
    await j.see('#confirm-modal-message', 'Delete label "Garden"?');
    await j.page.click('#confirm-modal-ok');
    await j.waitFor(async () => (await j.page.locator('.label-node[data-slug="garden"]').count()) === 0, 'the label is gone');
  });

  s.journey('a search is saved and deleted; the trash is emptied', async (j) => {
    const { user } = await signedInWith(j, (to) => [...plainMessages(to),
      mail(to, 9, { subject: 'Old rubbish', text: 'bin', folder: 'Trash' })], 'saved');
    await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
    await j.page.fill('#search-input', 'Plain message 3');
    await j.page.press('#search-input', 'Enter');
    await j.see('#message-count-label', /^1 messages$/);
    j.page.once('dialog', (d) => d.accept('Third one'));
    await j.page.evaluate(() => window.Quillmar.mailbox.saveCurrentSearch());
    // The sidebar lists saved searches when the page is drawn again.
    await j.waitFor(async () => (await j.context.request.get(j.program.url('/api/saved-searches')).then((r) => r.json())) !== null,
      'the search is saved');
    await j.page.reload();
    const saved = j.page.locator('a:has-text("Third one")');
    await saved.waitFor();
    await saved.hover();
    const reloaded = j.page.waitForEvent('load');
    await saved.locator('button[title="Delete saved search"]').click();
    await reloaded;
    await j.waitFor(async () => (await j.page.locator('a:has-text("Third one")').count()) === 0, 'the saved search is gone');

    await j.page.goto(j.program.url(listOf(user.email, 'trash')));
    await j.see(rows, 'Old rubbish');
    await j.page.click('.label-node[data-slug="trash"] a', { button: 'right' });
    await j.page.click('#label-context-menu button:has-text("Empty trash")');
    await j.see('#message-count-label', /^0 messages$/);
    await j.screenshot('empty trash');
  });
});
