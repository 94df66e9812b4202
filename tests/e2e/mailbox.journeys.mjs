// Working through a mailbox in the browser: the lists of the inbox, the
// labels and All Mail, sorting and paging, the keyboard, search, the counts
// of a large first synchronisation, and new mail arriving in an open inbox
// through the page's event stream.
import { largeMailbox, lmtpDeliver, mailboxStatus, rawMessage, seedMailbox, smallMailbox, suite } from './harness.mjs';
import { watchLiveChannel } from './lib/live_channel.mjs';

const listOf = (email, slug) => `/mailbox/${encodeURIComponent(email)}/${slug}`;
const rows = '#message-list [data-message-id]';

// A signed-in user whose mailbox is mirrored: the fixture in Dovecot, the
// first synchronisation ended.
async function signedInWith(j, fixture, prefix) {
  const user = await j.newUser(prefix);
  const mail = fixture(user.email);
  await seedMailbox(j.dovecot, user.email, mail);
  await j.signIn(user);
  await j.waitFor(() => j.program.logLines(`[sync] ${user.email}: full sync complete`).length === 1,
    'the first synchronisation ended', { timeout: 120000 });
  return { user, mail };
}

// The list's total, exactly: "500 messages" must not be read from "4500 messages".
const shownCount = (j, n) => j.see('#message-count-label', new RegExp(`^${n} messages$`));
const rowCount = (j) => j.page.locator(rows).count();
const subjectOf = (j, n) => j.page.locator(`${rows} >> nth=${n} >> .msg-subject`).innerText();
const newestFirst = (list) => [...list].sort((a, b) => b.date - a.date);

// Every request the page makes, in the order the browser sent them, split
// into the swaps of the content area. A swap ends when every request it sent
// has ended (the event stream aside), so each request falls into the swap
// that made it.
async function watchSwaps(j) {
  const cdp = await j.context.newCDPSession(j.page);
  const sent = [];
  const open = new Set();
  cdp.on('Network.requestWillBeSent', (e) => {
    if (e.redirectResponse) return;
    if (e.type !== 'EventSource') open.add(e.requestId);
    sent.push({ id: e.requestId, url: e.request.url });
  });
  const done = (e) => open.delete(e.requestId);
  cdp.on('Network.loadingFinished', done);
  cdp.on('Network.loadingFailed', done);
  await cdp.send('Network.enable');
  const swaps = [];
  return {
    async swap(what, act, painted) {
      const from = sent.length;
      await act();
      await painted();
      await j.waitFor(() => sent.slice(from).every((r) => !open.has(r.id)), `the requests of ${what} have ended`);
      swaps.push({ what, from, requests: sent.slice(from) });
    },
    // What the page loaded before the first swap.
    loaded: () => sent.slice(0, swaps.length ? swaps[0].from : sent.length),
    swaps,
    detach: () => cdp.detach().catch(() => {}),
  };
}

suite('mailbox', (s) => {
  s.journey('the inbox shows unread mail in bold, newest first; All Mail sorts, pages and keeps its order on page 2', async (j) => {
    const { user, mail } = await signedInWith(j, smallMailbox, 'list');
    const inbox = mail.folders.INBOX;
    await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
    await shownCount(j, inbox.length);
    j.equal(await rowCount(j), inbox.length, 'every inbox message has a row');
    j.equal(await subjectOf(j, 0), newestFirst(inbox)[0].subject, 'the newest message is on top');

    const weights = await j.page.$$eval(rows, (els) => els.map((e) => [e.dataset.isRead, getComputedStyle(e).fontWeight]));
    const unread = weights.filter(([read]) => read === 'false');
    j.equal(unread.length, inbox.filter((m) => !m.seen).length, 'the unread rows are the unseen messages');
    j.check(unread.every(([, w]) => Number(w) >= 600), 'unread rows are bold');
    j.check(weights.filter(([read]) => read === 'true').every(([, w]) => Number(w) < 600), 'read rows are not');

    // All Mail holds more than one page.
    await j.page.click('.label-node[data-slug="all-mail"] a');
    await shownCount(j, mail.all.length);
    j.equal(await rowCount(j), 50, 'the first page has fifty rows');
    const newest = await subjectOf(j, 0);
    await j.page.click('#sort-order-btn');
    await j.waitFor(async () => (await j.page.getAttribute('meta[name="list-sort"]', 'content')) === 'asc', 'the list is sorted oldest first');
    j.check(j.where().includes('sort=asc'), `the address keeps the order (${j.where()})`);
    await j.see('#sort-order-label', 'Oldest');
    j.check((await subjectOf(j, 0)) !== newest, 'another message is on top');

    const page2 = j.page.waitForRequest((r) => r.url().includes('page=2'));
    await j.page.locator('#message-list').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    const asked = new URL((await page2).url());
    j.equal(asked.searchParams.get('sort'), 'asc', 'page 2 is asked for in the same order');
    await j.waitFor(async () => (await rowCount(j)) === mail.all.length, 'scrolling down brought the rest');
    j.equal(await subjectOf(j, mail.all.length - 1), newest, 'the newest message ends the list');
    j.equal(await j.page.locator('#infinite-scroll-sentinel').count(), 0, 'no more pages to load');
    await j.screenshot('all mail oldest first');

    // Opening a message keeps the order, so coming back lists the same way.
    // The message view is built elsewhere; here it answers a stand-in.
    await j.page.route(/\/all-mail\/\d+/, (route) => route.fulfill({ contentType: 'text/html', body: '<p id="stand-in">message</p>' }));
    const opened = j.page.waitForRequest((r) => /\/all-mail\/\d+/.test(r.url()));
    await j.page.locator(rows).nth(3).locator('.msg-subject').click();
    j.equal(new URL((await opened).url()).searchParams.get('sort'), 'asc', 'the message is opened with sort=asc');
  });

  s.journey('label views, the empty state and the keyboard', async (j) => {
    const { user, mail } = await signedInWith(j, smallMailbox, 'labels');
    await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
    await shownCount(j, mail.folders.INBOX.length);

    await j.page.click('.label-node[data-slug="work"] a');
    await shownCount(j, mail.folders.Work.length);
    j.equal(decodeURIComponent(j.where()), `/mailbox/${user.email}/work`, 'the address names the label');
    j.equal(await subjectOf(j, 0), newestFirst(mail.folders.Work)[0].subject, 'the label lists its own mail');

    await j.page.click('.label-node[data-slug="trash"] a');
    await j.see('#empty-state', 'Nothing here yet');
    await j.see('#empty-state', 'This folder is empty. Nice and tidy.');
    await j.screenshot('empty trash');

    await j.page.goBack();
    await shownCount(j, mail.folders.Work.length);
    const ringed = () => j.page.$$eval(rows, (els) => els.findIndex((e) => e.classList.contains('ring-2')));
    await j.page.keyboard.press('j');
    j.equal(await ringed(), 0, 'j selects the first row');
    await j.page.keyboard.press('j');
    await j.page.keyboard.press('j');
    j.equal(await ringed(), 2, 'j moves down');
    await j.page.keyboard.press('k');
    j.equal(await ringed(), 1, 'k moves up');
    await j.page.focus('#search-input');
    await j.page.keyboard.press('j');
    j.equal(await j.page.inputValue('#search-input'), 'j', 'typing in the search box types');
    j.equal(await ringed(), 1, 'and leaves the selection alone');
    await j.page.keyboard.press('Escape');
    await j.page.locator('body').click({ position: { x: 5, y: 790 } });
    await j.page.keyboard.press('?');
    await j.see('#shortcuts-modal', 'Keyboard Shortcuts');
    await j.screenshot('shortcuts');
    await j.page.keyboard.press('Escape');
    j.check(await j.page.locator('#shortcuts-modal').isHidden(), 'Escape closes the help');
  });

  s.journey('the keyboard table, key by key, in the list and the message view; the help lists the keys as they are', async (j) => {
    const { user, mail } = await signedInWith(j, smallMailbox, 'keys');
    const inbox = newestFirst(mail.folders.INBOX);
    await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
    await shownCount(j, inbox.length);
    const press = (key) => j.page.keyboard.press(key);
    const ringed = () => j.page.$$eval(rows, (els) => els.findIndex((e) => e.classList.contains('ring-2')));

    await press('?');
    await j.see('#shortcuts-modal', 'Keyboard Shortcuts');
    const table = await j.page.$$eval('#shortcuts-modal .grid > div', (els) =>
      els.map((e) => [e.querySelector('span').textContent, e.querySelector('kbd').textContent]));
    j.equal(Object.fromEntries(table), {
      'Focus search': '/', 'Compose': 'Shift+C', 'Next message': 'j', 'Prev message': 'k', 'Next/prev in open message': 'j / k',
      'Open message': 'Enter', 'Archive': 'e', 'Delete': '#', 'Star': 's', 'Reply': 'r', 'Mark all as read': 'Shift+A',
      'Back / close': 'Esc', 'This help': '?',
    }, 'the help lists every key as the keyboard takes it');
    await press('Escape');
    j.check(await j.page.locator('#shortcuts-modal').isHidden(), 'Escape closes the help');

    await press('k');
    j.equal(await ringed(), 0, 'k on the first key press selects the first row');
    await press('j');
    j.equal(await ringed(), 1, 'j moves down');
    j.equal(await j.page.evaluate(() => document.activeElement.dataset.messageId),
      await j.page.locator(rows).nth(1).getAttribute('data-message-id'), 'the selected row has the focus');
    await press('s');
    await j.see(`${rows} >> nth=1 >> .star-btn`, '⭐');
    await press('/');
    j.equal(await j.page.evaluate(() => document.activeElement.id), 'search-input', '/ focuses the search box');
    await j.page.locator('#search-input').blur();
    const second = await subjectOf(j, 1), third = await subjectOf(j, 2);
    await j.page.locator(rows).nth(1).focus();
    await press('Enter');
    await j.see('#msg-subject', second);
    await press('k');
    await j.see('#msg-subject', third);
    await press('j');
    await j.see('#msg-subject', second);
    await press('s');
    await j.see('#msg-star-btn', '☆');
    await press('Escape');
    await j.see('#msg-subject', third);  // one step back in the history
    await j.page.click('#msg-back-link');
    await shownCount(j, inbox.length);

    // Tab reaches the rows; the row that has the focus is the one Enter opens.
    await j.page.locator(`${rows} >> nth=3 >> .star-btn`).focus();
    await press('Shift+Tab');
    await press('Shift+Tab');
    j.equal(await ringed(), 3, 'the row reached with Tab is the selection');
    await press('e');
    await shownCount(j, inbox.length - 1);
    await press('Shift+C');
    await j.page.waitForURL((u) => u.pathname === '/compose');
    await j.see('#compose-title');
  });

  s.journey('an unknown label is a page not found inside the shell, with the way back', async (j) => {
    const { user, mail } = await signedInWith(j, smallMailbox, 'nolabel');
    const path = listOf(user.email, 'no-such-label');
    j.allow({ path: decodeURIComponent(path), status: 404 });
    j.allow({ path, status: 404 });
    const res = await j.page.goto(j.program.url(path));
    j.equal(res.status(), 404, 'the page answers 404');
    await j.see('#page-notice', 'Label not found');
    await j.see('#label-tree-nav', 'Inbox');
    await j.screenshot('label not found');
    await j.page.click('#page-notice a');
    await shownCount(j, mail.folders.INBOX.length);
    j.equal(decodeURIComponent(j.where()), `/mailbox/${user.email}/inbox`, 'the way back is the inbox');
  });

  s.journey('at phone width a tap opens a message, the menu signs out and the bulk toolbar is reachable', async (j) => {
    const { user, mail } = await signedInWith(j, smallMailbox, 'phone');
    await j.page.setViewportSize({ width: 390, height: 844 });
    await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
    await shownCount(j, mail.folders.INBOX.length);
    const fits = () => j.page.evaluate(() => {
      const wide = [...document.querySelectorAll('body *')].filter((e) => {
        const r = e.getBoundingClientRect();
        return r.width > 0 && r.right > window.innerWidth + 1 && getComputedStyle(e).position !== 'fixed';
      }).filter((e) => !e.closest('.overflow-x-auto, .mail-body-frame, #message-list .msg-from, #message-list .msg-subject'));
      return { scroll: document.documentElement.scrollWidth, width: window.innerWidth,
        wide: wide.slice(0, 5).map((e) => `${e.tagName}#${e.id}.${e.className}`.slice(0, 80)) };
    });
    let f = await fits();
    j.check(f.scroll <= f.width && f.wide.length === 0, `nothing is wider than the screen (${JSON.stringify(f)})`);
    j.check(await j.page.locator('#sidebar').isHidden(), 'the sidebar starts closed');
    await j.screenshot('phone inbox');

    // A tap in the middle of a row opens it, not its star.
    const newest = newestFirst(mail.folders.INBOX)[0];
    const box = await j.page.locator(rows).first().boundingBox();
    await j.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await j.see('#msg-subject', newest.subject);
    j.equal(await j.page.locator('#msg-star-btn').innerText(), newest.flagged ? '⭐' : '☆', 'the star was not touched');
    f = await fits();
    j.check(f.scroll <= f.width, `the message fits the screen (${JSON.stringify(f)})`);
    await j.screenshot('phone message');
    await j.page.click('#msg-back-link');
    await shownCount(j, mail.folders.INBOX.length);

    // The sidebar opens over the list and closes once a label is chosen.
    await j.page.click('button[title="Toggle sidebar"]');
    await j.page.click('.label-node[data-slug="work"] a');
    await shownCount(j, mail.folders.Work.length);
    j.check(await j.page.locator('#sidebar').isHidden(), 'the sidebar closed again');

    await j.page.locator(`${rows} >> nth=0 >> .msg-checkbox`).check();
    const bulk = j.page.locator('#bulk-toolbar button[title="Clear selection"]');
    await bulk.waitFor();
    const b = await bulk.boundingBox();
    j.check(b.x >= 0 && b.x + b.width <= 390, `the bulk toolbar is on the screen (${JSON.stringify(b)})`);
    await j.screenshot('phone bulk toolbar');
    await bulk.click();

    await j.page.click('#user-menu-wrap > button');
    const signOut = j.page.locator('#user-menu button:has-text("Sign out")');
    const s2 = await signOut.boundingBox();
    j.check(s2 && s2.x >= 0 && s2.x + s2.width <= 390, `Sign out is on the screen (${JSON.stringify(s2)})`);
    await signOut.click();
    await j.page.waitForURL((u) => u.pathname === '/login');
  });

  s.journey('a star and a delete change the row on the click, and are put back with a notice when the server refuses', async (j) => {
    const { user } = await signedInWith(j, smallMailbox, 'optimistic');
    await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
    // Each answer waits until the journey lets it go, so what the row shows
    // meanwhile is the page's own doing.
    const held = async (pattern, answer) => {
      let release;
      const gate = new Promise((resolve) => { release = resolve; });
      await j.page.route(pattern, async (route) => {
        await gate;
        if (answer) await route.fulfill(answer); else await route.continue();
      }, { times: 1 });
      return release;
    };
    const refusal = { status: 503, contentType: 'application/json', body: '{"error":"Database unavailable"}' };
    j.allow({ path: '/api/messages/star', status: 503 });
    j.allow({ path: '/api/messages/bulk/delete', status: 503 });

    const star = j.page.locator(`${rows} >> nth=0 >> .star-btn`);
    const before = await star.innerText();
    const flipped = before === '⭐' ? '☆' : '⭐';
    let release = await held('**/api/messages/star*');
    await star.click();
    await j.see(`${rows} >> nth=0 >> .star-btn`, flipped);
    let answered = j.page.waitForResponse((r) => r.url().includes('/api/messages/star'));
    release();
    await answered;
    j.equal(await star.innerText(), flipped, 'the star stays as the server answered');

    release = await held('**/api/messages/star*', refusal);
    await star.click();
    await j.see(`${rows} >> nth=0 >> .star-btn`, before);
    answered = j.page.waitForResponse((r) => r.url().includes('/api/messages/star'));
    release();
    await answered;
    await j.see('#toast-container', 'Star failed: Database unavailable');
    await j.see(`${rows} >> nth=0 >> .star-btn`, flipped);

    const count = await rowCount(j);
    const second = await j.page.locator(`${rows} >> nth=1`).getAttribute('data-message-id');
    await j.page.locator(`${rows} >> nth=1 >> .msg-checkbox`).check();
    release = await held('**/api/messages/bulk/delete*', refusal);
    await j.page.click('[data-action="bulk-delete"]');
    await j.waitFor(async () => (await j.page.locator(`${rows}[data-message-id="${second}"]:visible`).count()) === 0, 'the row goes on the click');
    answered = j.page.waitForResponse((r) => r.url().includes('/api/messages/bulk/delete'));
    release();
    await answered;
    await j.see('#toast-container', 'Delete failed: Database unavailable');
    await j.see(`${rows}[data-message-id="${second}"]`);
    j.equal(await rowCount(j), count, 'the refused row is back in its place');
    j.equal(await j.page.locator(`${rows} >> nth=1`).getAttribute('data-message-id'), second, 'at its place');

    release = await held('**/api/messages/bulk/delete*');
    await j.page.click('[data-action="bulk-delete"]');
    await j.waitFor(async () => (await j.page.locator(`${rows}[data-message-id="${second}"]:visible`).count()) === 0, 'the row goes on the click');
    answered = j.page.waitForResponse((r) => r.url().includes('/api/messages/bulk/delete'));
    release();
    j.equal((await answered).status(), 200, 'the delete is done');
    await j.waitFor(async () => (await rowCount(j)) === count - 1, 'the list has one row less');
    j.equal(await j.page.locator(`${rows}[data-message-id="${second}"]`).count(), 0, 'the deleted row stays away');
    await j.screenshot('after the delete');
  });

  s.journey('searches by sender, phrase, label and unread show the counts of the fixture; clearing returns to the inbox', async (j) => {
    const { user, mail } = await signedInWith(j, smallMailbox, 'search');
    await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
    await shownCount(j, mail.folders.INBOX.length);
    const searches = [
      ['from:nora@quist.example', mail.all.filter((m) => m.from === 'nora@quist.example').length],
      ['subject:"garden party"', mail.all.filter((m) => /garden party/i.test(m.subject)).length],
      ['label:work', mail.folders.Work.length],
      ['label:inbox is:unread', mail.folders.INBOX.filter((m) => !m.seen).length],
    ];
    for (const [query, count] of searches) {
      await j.page.fill('#search-input', query);
      await j.page.press('#search-input', 'Enter');
      await shownCount(j, count);
      j.equal(new URL(j.page.url()).searchParams.get('q'), query, `the address holds the search ${query}`);
      j.equal(await rowCount(j), count, `${query} lists ${count} rows`);
    }
    await j.see('#search-clear-btn');
    await j.screenshot('unread search');
    await j.page.click('button:has-text("Clear search")');
    await shownCount(j, mail.folders.INBOX.length);
    j.equal(decodeURIComponent(j.where()), `/mailbox/${user.email}/inbox`, 'the inbox is shown again');
    j.equal(await j.page.inputValue('#search-input'), '', 'the search box is empty');
  });

  s.journey('the next page and a search swap in their rows asking for each address once and for nothing the page already holds', async (j) => {
    const { user, mail } = await signedInWith(j, smallMailbox, 'swaps');
    const log = await watchSwaps(j);
    await j.page.goto(j.program.url(listOf(user.email, 'all-mail')));
    await shownCount(j, mail.all.length);
    const nora = mail.all.filter((m) => m.from === 'nora@quist.example').length;
    await log.swap('page 2', () => j.page.locator('#message-list').evaluate((el) => { el.scrollTop = el.scrollHeight; }),
      () => j.waitFor(async () => (await rowCount(j)) === mail.all.length, 'page 2 is in the list'));
    await log.swap('a search', async () => {
      await j.page.fill('#search-input', 'from:nora@quist.example');
      await j.page.press('#search-input', 'Enter');
    }, () => shownCount(j, nora));
    await log.swap('clearing it', () => j.page.click('button:has-text("Clear search")'), () => shownCount(j, mail.all.length));
    // A later swap is where a request the browser makes late for the one
    // before would show.
    await log.swap('the inbox', () => j.page.click('.label-node[data-slug="inbox"] a'), () => shownCount(j, mail.folders.INBOX.length));

    const held = new Set(log.loaded().filter((r) => new URL(r.url).pathname.startsWith('/static/')).map((r) => r.url));
    j.check(held.size > 0, 'the page loaded its static files');
    for (const { what, requests } of log.swaps) {
      const urls = requests.map((r) => r.url);
      const twice = urls.filter((u, i) => urls.indexOf(u) !== i);
      j.check(twice.length === 0, `${what} asks for each address once (${urls.join(', ')})`);
      const again = requests.filter((r) => new URL(r.url).pathname.startsWith('/static/'));
      j.check(again.length === 0, `${what} asks for no static file again (${again.map((r) => r.url).join(', ')})`);
      j.check(urls.some((u) => new URL(u).pathname.startsWith('/mailbox/')), `${what} asked for its rows (${urls.join(', ')})`);
    }
    await log.detach();
  });

  s.journey('the first sign-in of a 5,000-message account fills the open inbox and ends with the counts Dovecot has', async (j) => {
    const user = await j.newUser('large');
    await seedMailbox(j.dovecot, user.email, largeMailbox(user.email, 5000));
    // The fallback is held off: the shell's poll brings nothing, so what the
    // page shows comes from the synchronisation's own events.
    await j.page.route('**/api/messages/since*', (route) =>
      route.fulfill({ contentType: 'application/json', body: '{"count":0,"messages":null}' }));
    const live = await watchLiveChannel(j.context, j.page);
    await j.signIn(user);
    j.equal(decodeURIComponent(j.where()), `/mailbox/${user.email}/inbox`, 'the sign-in lands in the inbox while the mail arrives');
    await j.page.evaluate(() => { window.__stillTheSamePage = true; });
    const status = () => j.page.evaluate(() => fetch('/api/sync/status').then((r) => r.json()));
    j.equal((await status()).syncing, true, 'the status says the first synchronisation runs');
    // The open inbox takes the arriving mail batch by batch, a page's worth at most.
    await j.waitFor(async () => (await rowCount(j)) === 50, 'the open inbox fills', { timeout: 90000 });
    j.check(await j.page.evaluate(() => window.__stillTheSamePage === true), 'without a reload');
    // The list says that more is coming, from the synchronisation's own record.
    const progressText = /^Syncing (INBOX|Archive): \d+ of \d+ — more mail is on its way$/;
    await j.see('#sync-progress', progressText);
    await j.screenshot('the inbox while its first synchronisation runs');
    // A second tab opened in the middle (as a reload) shows what is stored,
    // and the rows it shows never go away while the rest arrives.
    const tab = await j.context.newPage();
    j.watch(tab);
    await tab.goto(j.program.url(listOf(user.email, 'inbox')));
    const tabRows = () => tab.locator(rows).count();
    const [counted, listed] = await tab.evaluate(() => [
      Number(document.querySelector('#message-count-label').innerText.match(/\d+/)[0]),
      document.querySelectorAll('#message-list [data-message-id]').length]);
    j.check(counted > 0 && listed === Math.min(50, counted), `the opened tab lists what its count says is stored (${listed} of ${counted})`);
    await j.waitFor(async () => progressText.test(await tab.evaluate(() => (document.querySelector('#sync-progress')?.innerText || '').trim())),
      'and says that more is coming');
    await j.screenshot('a tab opened during the first synchronisation', tab);
    const tabSeen = [await tabRows()];
    j.check(live.events('sync_progress').length > 0, 'the synchronisation announced its batches');
    const firstBatch = live.events('sync_progress')[0].at;
    await j.waitFor(() => live.requests('/api/labels/counts', firstBatch).length > 0, 'the counts are read again after a batch');
    const shown = async () => Number((await j.page.locator('#message-count-label').innerText()).match(/\d+/)[0]);
    // The list never shows fewer messages than it did, batch after batch.
    const seen = [];
    await j.waitFor(async () => {
      const n = await shown();
      if (n !== seen.at(-1)) seen.push(n);
      const t = await tabRows();
      if (t !== tabSeen.at(-1)) tabSeen.push(t);
      return j.program.logLines(`[sync] ${user.email}: full sync complete`).length === 1;
    }, 'the first synchronisation ended', { timeout: 120000, interval: 250 });
    j.check(seen.every((n, i) => i === 0 || n > seen[i - 1]), `the count only grew (${seen.join(', ')})`);
    j.check(tabSeen.every((n, i) => i === 0 || n >= tabSeen[i - 1]), `the tab's rows never went away (${tabSeen.join(', ')})`);
    await tab.close();
    await j.waitFor(async () => (await j.page.locator('#sync-progress').count()) === 0, 'the progress goes once the synchronisation is over');
    const dovecot = await mailboxStatus(j.dovecot, user.email);
    await shownCount(j, dovecot.INBOX.messages);
    j.check(await j.page.evaluate(() => window.__stillTheSamePage === true), 'the count is Dovecot\'s without a reload');
    j.equal(await rowCount(j), 50, 'the first page is full');
    j.equal((await status()).syncing, false, 'and the status says it is over');
    await j.screenshot('the inbox after its first synchronisation');
    await live.detach();
    await j.page.unroute('**/api/messages/since*');
    const statusAfter = dovecot;
    await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
    await shownCount(j, statusAfter.INBOX.messages);
    const inboxBadge = await j.page.locator('.label-node[data-slug="inbox"] a .label-count').innerText();
    j.equal(Number(inboxBadge), statusAfter.INBOX.unseen, 'the inbox badge is Dovecot\'s unseen count');
    j.equal(Number(await j.page.locator('#shortcut-unread-count').innerText()), statusAfter.INBOX.unseen, 'so is the Unread shortcut');
    j.equal(Number(await j.page.locator('#shortcut-read-count').innerText()), statusAfter.INBOX.messages - statusAfter.INBOX.unseen,
      'the Read shortcut counts the rest');
    await j.page.click('.label-node[data-slug="archive"] a');
    await shownCount(j, statusAfter.Archive.messages);
    await j.page.locator('#message-list').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await j.waitFor(async () => (await rowCount(j)) === 100, 'scrolling loads page 2');
  });

  s.journey('a fresh account signed in on a few hundred messages paints its rows without a reload when its stream starts late, the poll held off', async (j) => {
    const user = await j.newUser('fresh');
    await seedMailbox(j.dovecot, user.email, largeMailbox(user.email, 300));
    const complete = `[sync] ${user.email}: full sync complete`;
    // The fallback is held off: what the page shows comes from its stream.
    await j.page.route('**/api/messages/since*', (route) =>
      route.fulfill({ contentType: 'application/json', body: '{"count":0,"messages":null}' }));
    // The page's stream starts only once the first sync has published all
    // its batches, as on a slow page load: what was stored between the
    // list's render and then must reach the page all the same.
    let release;
    const released = new Promise((resolve) => { release = resolve; });
    await j.page.route('**/api/events*', async (route) => {
      await j.program.waitForLog(complete, { timeout: 120000 });
      release(Date.now());
      await route.continue();
    });
    const live = await watchLiveChannel(j.context, j.page);
    const landing = j.page.waitForResponse((r) => r.request().resourceType() === 'document' && new URL(r.url()).pathname.endsWith('/inbox'));
    await j.signIn(user);
    j.equal(decodeURIComponent(j.where()), `/mailbox/${user.email}/inbox`, 'the sign-in lands in the inbox');
    const drawn = Number((await (await landing).text()).match(/id="message-count-label"[^>]*>(\d+) messages/)[1]);
    console.log(`    the inbox was drawn with ${drawn} messages stored`);
    await j.page.evaluate(() => { window.__stillTheSamePage = true; });
    const dovecot = await mailboxStatus(j.dovecot, user.email);
    const opened = await released;
    await j.waitFor(async () => (await rowCount(j)) === 50 &&
      (await j.page.locator('#message-count-label').innerText()) === `${dovecot.INBOX.messages} messages`,
    'the stored rows and their count are painted within two seconds of the stream\'s start', { timeout: 2000, interval: 50 });
    console.log(`    painted ${Date.now() - opened} ms after the stream started`);
    await j.screenshot('the inbox painted from its stream');
    await j.waitFor(async () => (await j.page.locator('#sync-progress').count()) === 0, 'no progress is shown once it is over');
    await shownCount(j, dovecot.INBOX.messages);
    j.check(await j.page.evaluate(() => window.__stillTheSamePage === true), 'all of it without a reload');
    j.equal(live.requests('/api/events').length, 1, 'the tab opened one event stream');
    await live.detach();
  });

  s.journey('new mail delivered to the open inbox appears on top without a reload', async (j) => {
    const { user, mail } = await signedInWith(j, smallMailbox, 'live');
    await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
    await shownCount(j, mail.folders.INBOX.length);
    await j.page.evaluate(() => { window.__stillTheSamePage = true; });
    const subject = 'Fresh <b>news</b> & more';
    await lmtpDeliver(j.dovecot, user.email, [rawMessage({
      from: 'zoe@fresh.example', fromName: 'Zoë <Fresh>', to: user.email, subject,
      date: new Date(), messageId: `live-${Date.now()}@fixture.test`, body: 'Just arrived.',
    })]);
    // The real-time loop brings new mail into the store; where it is not part
    // of the program, the manual sync does, and the shell's poll shows it.
    const started = await j.page.evaluate(() => fetch('/api/sync', { method: 'POST' }).then((r) => r.json()));
    j.equal(started.status, 'syncing', 'a synchronisation started');
    await j.waitFor(async () => (await subjectOf(j, 0)) === subject, 'the new message is the top row', { timeout: 60000 });
    const top = j.page.locator(rows).first();
    j.equal(await top.getAttribute('data-is-read'), 'false', 'it is unread');
    j.check(Number(await top.evaluate((e) => getComputedStyle(e).fontWeight)) >= 600, 'and bold');
    j.equal(await top.locator('.msg-from').innerText(), 'Zoë <Fresh>', 'the sender shows as text');
    j.equal(await j.page.locator('#message-list b').count(), 0, 'no markup of the subject reached the page');
    j.check(await j.page.evaluate(() => window.__stillTheSamePage === true), 'the page was not reloaded');
    j.equal(await rowCount(j), mail.folders.INBOX.length + 1, 'one row more');
  });

  s.journey('new mail reaches the open inbox through its one event stream within two seconds, as the list\'s own row, with one sidebar refresh', async (j) => {
    const { user, mail } = await signedInWith(j, smallMailbox, 'stream');
    await j.waitFor(() => j.program.logLines(`[sync] ${user.email}: IDLE loop started`).length >= 1, 'the real-time loop runs');
    // The fallback is held off: the poll shows nothing, and a poll at all fails the journey.
    const polled = [];
    await j.page.route('**/api/messages/since*', (route) => {
      polled.push(route.request().url());
      return route.fulfill({ contentType: 'application/json', body: '{"count":0,"messages":null}' });
    });
    // The signed-in page is left first: on a loaded machine its own stream
    // may still be opening, and the watcher must see only the next page's.
    await j.page.goto('about:blank');
    const live = await watchLiveChannel(j.context, j.page);
    const inbox = mail.folders.INBOX.length;
    await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
    await shownCount(j, inbox);
    await j.waitFor(() => live.events('connected').length === 1, 'the page opened its event stream');

    const subject = 'Straight from the stream';
    await lmtpDeliver(j.dovecot, user.email, [rawMessage({
      from: 'ida@stream.example', fromName: 'Ida Stream', to: user.email, subject,
      date: new Date(), messageId: `stream-${Date.now()}@fixture.test`, body: 'Hello.',
    })]);
    await j.waitFor(async () => (await subjectOf(j, 0)) === subject, 'the new message is the top row within two seconds',
      { timeout: 2000, interval: 50 });

    // One new message is three events (the message, then the counts twice):
    // the sidebar is asked for once, after the last of them.
    const news = live.events('new_message');
    j.equal(news.length, 1, 'one new_message event');
    await j.waitFor(() => {
      const last = live.events('sync_progress').at(-1);
      return last && last.at > news[0].at && live.requests('/api/labels/counts', last.at).length > 0;
    }, 'the sidebar is refreshed after the message\'s last event');
    for (const path of ['/api/sidebar/tree', '/api/labels', '/api/labels/counts'])
      j.equal(live.requests(path, news[0].at).length, 1, `${path} asked once for the new message`);

    const id = news[0].data.id;
    const facts = () => j.page.locator(`${rows}[data-message-id="${id}"]`).evaluate((e) => {
      const texts = [e.querySelector('.msg-from'), e.querySelector('.msg-subject')];
      return { html: e.outerHTML, read: e.dataset.isRead, bold: Number(getComputedStyle(e).fontWeight) >= 600,
        sender: texts[0].innerText, subject: texts[1].innerText };
    });
    const shown = await facts();
    j.equal([shown.read, shown.bold, shown.sender, shown.subject], ['false', true, 'Ida Stream', subject],
      'the live row: unread, bold, sender and subject');
    j.equal(await rowCount(j), inbox + 1, 'one row more');
    j.equal(live.requests('/api/events').length, 1, 'the tab opened one event stream');
    j.equal(polled, [], 'the page never polled');
    await j.screenshot('the live row on top');
    await live.detach();

    await j.page.reload();
    await shownCount(j, inbox + 1);
    j.equal(await facts(), shown, 'the reloaded list has the same row');
  });
});
