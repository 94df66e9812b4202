// The calendar in the browser: the month, week and day grids; making,
// editing, moving and deleting events; an all-day event on the day the clocks
// change; a calendar shared with a second user, first to read, then to
// change, with the other user's open page following live; the display colour
// and visibility of a calendar; and meeting invitations answered from the
// message view, whose replies reach the SMTP server.
//
// Program and browser run in Berlin time, so that the spring change of the
// clocks (29 March 2026) is a day of 23 hours.
process.env.TZ = 'Europe/Berlin';

import { execFileSync } from 'node:child_process';
import { lmtpDeliver, suite, waitUntil } from './harness.mjs';
import { watchLiveChannel } from './lib/live_channel.mjs';
import { mimeParts, smtpEnv, smtpMessagesFrom } from './lib/smtp.mjs';

const smtp = smtpEnv();
const listOf = (email, slug) => `/mailbox/${encodeURIComponent(email)}/${slug}`;
const rows = '#message-list [data-message-id]';

// The page's own read of the events of a window, as the grid asks for them.
function eventsIn(page, start, end) {
  return page.evaluate(([s, e]) => fetch(`/calendar/events?start=${encodeURIComponent(s)}&end=${encodeURIComponent(e)}`)
    .then((r) => r.json()).then((j) => j.events || []), [start, end]);
}
const allEvents = (page) => eventsIn(page, '2000-01-01 00:00:00', '2100-01-01 00:00:00');

async function seeOn(page, selector, text, what, timeout = 15000) {
  const loc = page.locator(selector).first();
  await waitUntil(async () => {
    if (!(await loc.isVisible())) return false;
    const seen = (await loc.innerText()).trim();
    return text instanceof RegExp ? text.test(seen) : seen.includes(text);
  }, what || `${selector} shows ${text}`, { timeout });
  console.log(`    ok   ${what || `${selector} shows ${text}`}`);
}

async function openCalendar(j, page = j.page) {
  await page.goto(j.program.url('/calendar'));
  await seeOn(page, '#cal-title', /\d{4}/, 'the calendar is drawn');
}

async function createCalendar(page, name, color) {
  await page.click('[data-action="new-calendar"]');
  await page.fill('#cal-cal-name', name);
  if (color) await page.click(`#cal-color-swatches [data-color="${color}"]`);
  await page.click('#cal-cal-form button[type="submit"]');
  await seeOn(page, '#cal-sidebar-list', name, `the sidebar lists ${name}`);
}

// Opens the editor for a new event and saves it.
async function addEvent(page, { title, calendar, start, end, allDay = false, location = '' }) {
  await page.click('[data-action="new-event"]');
  await page.waitForSelector('#cal-event-modal:not(.hidden)');
  await page.fill('#cal-event-title', title);
  if (calendar) await page.selectOption('#cal-event-calendar', { label: calendar });
  if (allDay) await page.check('#cal-event-allday');
  await page.fill('#cal-event-start', start);
  await page.fill('#cal-event-end', end);
  if (location) await page.fill('#cal-event-location', location);
  await page.click('#cal-event-form button[type="submit"]');
  await page.waitForSelector('#cal-event-modal.hidden', { state: 'attached' });
}

const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October',
  'November', 'December'];

// Moves the month view to the month of `date` (a Date), from the current one.
async function goToMonth(page, date) {
  for (let i = 0; i < 40; i++) {
    const title = await page.locator('#cal-title').innerText();
    const [name, year] = title.split(' ');
    const shown = new Date(Number(year), MONTHS.indexOf(name), 1);
    const diff = (date.getFullYear() - shown.getFullYear()) * 12 + date.getMonth() - shown.getMonth();
    if (diff === 0) return;
    await page.click(diff > 0 ? '[data-action="cal-next"]' : '[data-action="cal-prev"]');
    await waitUntil(async () => (await page.locator('#cal-title').innerText()) !== title, 'the month changed');
  }
}

// Steps the week view forward until its heading is `title`.
async function goToWeek(page, title) {
  for (let i = 0; i < 10; i++) {
    const shown = await page.locator('#cal-title').innerText();
    if (shown === title) return;
    await page.click('[data-action="cal-next"]');
    await waitUntil(async () => (await page.locator('#cal-title').innerText()) !== shown, 'the week changed');
  }
  throw new Error(`no week headed ${title}`);
}

const cell = (date) => `#cal-grid .cal-day[data-date="${date}"]`;

// A calendar and its events made through the page's routes, many at once and
// before the page is opened, so that no live change of theirs reaches it:
// [{ title, start, end, allDay }].
async function seedCalendar(j, name, events) {
  const post = async (path, data) => {
    const res = await j.context.request.post(j.program.url(path), { data });
    if (res.status() !== 200) throw new Error(`${path} answered ${res.status()}: ${await res.text()}`);
    return res.json();
  };
  const { id } = await post('/calendar/create', { name });
  for (const e of events) {
    await post('/calendar/create-event', { calendar_id: id, title: e.title, start_at: e.start, end_at: e.end || '', is_all_day: !!e.allDay });
  }
}

// A browser of its own whose clock runs in `timezoneId`, watched like the journey's.
async function browserIn(j, timezoneId) {
  const context = await j.context.browser().newContext({ viewport: { width: 1280, height: 800 }, timezoneId });
  const page = await context.newPage();
  j.watch(page);
  j.others.push(context);
  return { context, page };
}

// The texts of the hour labels beside the time grid.
const hourLabels = (page) => page.locator('#cal-grid .cal-col[data-day-index="0"]').evaluate((col) =>
  Array.from(col.previousElementSibling.children).map((row) => row.innerText.trim()));

suite('calendar', (s) => {
  s.env = { TZ: 'Europe/Berlin', SMTP_HOST: smtp.host, SMTP_PORT: String(smtp.plainPort), SMTP_TLS: 'false' };

  s.journey('month, week and day views; an event is made, edited, moved and deleted', async (j) => {
    const user = await j.newUser('views');
    await j.signIn(user);
    await openCalendar(j);
    await j.see('#cal-sidebar-list', 'No calendars yet');
    await createCalendar(j.page, 'Work');
    await goToMonth(j.page, new Date(2026, 4, 1));
    await j.see('#cal-title', 'May 2026');
    const title = 'Quarterly planning with the whole product group and a very long title that must not overflow';
    await addEvent(j.page, { title, calendar: 'Work', start: '2026-05-12T10:00', end: '2026-05-12T11:30', location: 'Room 4' });
    await j.see(cell('2026-05-12'), 'Quarterly planning');
    await j.screenshot('month with an event');

    // Editing changes that event: one event afterwards, not two.
    await j.page.dblclick(`${cell('2026-05-12')} .cal-event`);
    await j.see('#cal-event-modal-title', 'Edit Event');
    await j.page.fill('#cal-event-title', 'Planning (moved)');
    await j.page.fill('#cal-event-start', '2026-05-14T15:00');
    await j.page.fill('#cal-event-end', '2026-05-14T16:00');
    await j.page.click('#cal-event-form button[type="submit"]');
    await j.see(cell('2026-05-14'), 'Planning (moved)');
    j.equal(await j.page.locator('#cal-grid .cal-event').count(), 1, 'one event is drawn');
    const stored = await allEvents(j.page);
    j.equal(stored.length, 1, 'one event is stored');
    j.equal(stored[0].start_at, '2026-05-14T13:00:00Z', 'its start moved, read in Berlin time');
    j.equal(stored[0].location, 'Room 4', 'what was not edited stays');

    // A second event at the same time sits beside it in the week view.
    await addEvent(j.page, { title: 'Overlapping call', calendar: 'Work', start: '2026-05-14T15:30', end: '2026-05-14T17:00' });
    await j.page.click('#cal-view-week');
    await goToWeek(j.page, 'May 10 – May 16, 2026');
    const boxes = await j.page.locator('#cal-grid .cal-col .cal-event').evaluateAll((els) =>
      els.map((e) => e.getBoundingClientRect()).map((r) => ({ left: r.left, right: r.right, top: r.top })));
    j.equal(boxes.length, 2, 'the week shows both timed events');
    j.check(boxes[0].right <= boxes[1].left + 1 || boxes[1].right <= boxes[0].left + 1, 'overlapping events do not cover each other');
    await j.screenshot('week with overlapping events');
    await j.page.click('#cal-view-day');
    await j.see('#cal-title', /^\w+day, May \d+, 2026$/);
    await j.page.click('#cal-view-month');
    await j.see('#cal-title', 'May 2026');

    // The view chosen last is the one a reload opens with.
    await j.page.click('#cal-view-week');
    await j.page.reload();
    await j.see('#cal-title', /–/);
    j.check(await j.page.locator('#cal-view-week[aria-pressed="true"]').count() === 1, 'the week view is kept');

    await j.page.click('#cal-view-month');
    await goToMonth(j.page, new Date(2026, 4, 1));
    await j.page.dblclick(`${cell('2026-05-14')} .cal-event:has-text("Planning (moved)")`);
    await j.page.click('#cal-event-delete-btn');
    await waitUntil(async () => (await j.page.locator(`${cell('2026-05-14')} .cal-event`).count()) === 1, 'the deleted event is gone');
    j.equal((await allEvents(j.page)).map((e) => e.title).join(), 'Overlapping call', 'only the other event is stored');
  });

  s.journey('an all-day event on the day the clocks go forward keeps its day in every view', async (j) => {
    const user = await j.newUser('dst');
    await j.signIn(user);
    await openCalendar(j);
    await createCalendar(j.page, 'Home');
    await goToMonth(j.page, new Date(2026, 2, 1));
    await j.page.click('[data-action="new-event"]');
    await j.page.fill('#cal-event-title', 'Clocks go forward');
    await j.page.check('#cal-event-allday');
    await j.page.fill('#cal-event-start', '2026-03-29');
    await j.page.fill('#cal-event-end', '2026-03-29');
    await j.page.click('#cal-event-form button[type="submit"]');
    await j.see(cell('2026-03-29'), 'Clocks go forward');
    j.equal(await j.page.locator(`${cell('2026-03-28')} .cal-event, ${cell('2026-03-30')} .cal-event`).count(), 0,
      'the neighbouring days show nothing');
    const [e] = await allEvents(j.page);
    j.equal(`${e.start_at} ${e.end_at}`, '2026-03-28T23:00:00Z 2026-03-29T22:00:00Z', 'it runs from midnight to midnight, 23 hours');
    await j.page.click('#cal-view-week');
    await goToWeek(j.page, 'Mar 29 – Apr 4, 2026');
    await j.see('#cal-grid .sticky', 'Clocks go forward');
    await j.screenshot('week of the change');
  });

  s.journey('a shared calendar: read-only refuses edits, update rights allow them, and the other page follows live', async (j) => {
    const owner = await j.newUser('owner');
    const guest = await j.newUser('guest');
    await j.signIn(owner);
    await openCalendar(j);
    await createCalendar(j.page, 'Team');
    await goToMonth(j.page, new Date(2026, 5, 1));
    await addEvent(j.page, { title: 'Standup', calendar: 'Team', start: '2026-06-03T09:00', end: '2026-06-03T09:15' });

    const other = await j.newBrowser();
    await j.signIn(guest, { page: other.page });
    const live = await watchLiveChannel(other.context, other.page);

    // Shared to read only.
    await j.page.hover('#cal-sidebar-list .cal-side-row:has-text("Team")');
    await j.page.click('#cal-sidebar-list .cal-side-row:has-text("Team") [data-action="cal-open-share"]');
    await j.page.waitForSelector(`#cal-share-user option[value="${guest.email}"]`, { state: 'attached' });
    await j.page.selectOption('#cal-share-user', guest.email);
    await j.page.click('[data-action="cal-submit-share"]');
    await j.see('#cal-share-list', `${guest.email} [R]`);
    await j.screenshot('share dialog');
    await j.page.click('[data-action="cal-close-share"]');

    await openCalendar(j, other.page);
    await seeOn(other.page, '#cal-sidebar-list', /shared with me/i);
    await seeOn(other.page, '#cal-sidebar-list', /shared by owner-/);
    await goToMonth(other.page, new Date(2026, 5, 1));
    await seeOn(other.page, cell('2026-06-03'), 'Standup', 'the guest sees the shared event');

    // Read-only: an edit and a new event are refused, and nothing changes.
    j.allow({ path: '/calendar/update-event', status: 403 });
    j.allow({ path: '/calendar/create-event', status: 403 });
    await other.page.dblclick(`${cell('2026-06-03')} .cal-event`);
    await other.page.fill('#cal-event-title', 'Standup (guest edit)');
    let answer = other.page.waitForResponse((r) => r.url().includes('/calendar/update-event'));
    await other.page.click('#cal-event-form button[type="submit"]');
    j.equal((await answer).status(), 403, 'the edit of a read-only event is refused');
    await seeOn(other.page, '#toast-container', 'Failed to save event: Not authorized');
    await other.page.click('[data-action="cal-close-event"]');
    await other.page.click('[data-action="new-event"]');
    await other.page.fill('#cal-event-title', 'Guest event');
    answer = other.page.waitForResponse((r) => r.url().includes('/calendar/create-event'));
    await other.page.click('#cal-event-form button[type="submit"]');
    j.equal((await answer).status(), 403, 'a new event in a read-only calendar is refused');
    await other.page.click('[data-action="cal-close-event"]');
    j.equal((await allEvents(j.page)).map((e) => e.title).join(), 'Standup', 'the owner still has the one event, unchanged');

    // The owner's new event reaches the guest's open page without a reload.
    await other.page.evaluate(() => { window.__stillTheSamePage = true; });
    await addEvent(j.page, { title: 'Retro', calendar: 'Team', start: '2026-06-05T16:00', end: '2026-06-05T17:00' });
    await seeOn(other.page, cell('2026-06-05'), 'Retro', 'the guest page shows the new event live');
    j.check(live.events('calendar_event_changed').length >= 1, 'it came as calendar_event_changed');
    j.check(await other.page.evaluate(() => window.__stillTheSamePage === true), 'the guest page was not reloaded');

    // With update rights the guest's edit lands, and the owner's page follows.
    await j.page.hover('#cal-sidebar-list .cal-side-row:has-text("Team")');
    await j.page.click('#cal-sidebar-list .cal-side-row:has-text("Team") [data-action="cal-open-share"]');
    await j.page.waitForSelector(`#cal-share-user option[value="${guest.email}"]`, { state: 'attached' });
    await j.page.selectOption('#cal-share-user', guest.email);
    await j.page.check('#cal-share-update');
    await j.page.click('[data-action="cal-submit-share"]');
    await j.see('#cal-share-list', `${guest.email} [RU]`);
    await j.page.click('[data-action="cal-close-share"]');
    await j.page.evaluate(() => { window.__stillTheSamePage = true; });
    await other.page.dblclick(`${cell('2026-06-03')} .cal-event`);
    await other.page.fill('#cal-event-title', 'Standup (moved by guest)');
    await other.page.click('#cal-event-form button[type="submit"]');
    await seeOn(other.page, cell('2026-06-03'), 'Standup (moved by guest)');
    await j.see(cell('2026-06-03'), 'Standup (moved by guest)');
    j.check(await j.page.evaluate(() => window.__stillTheSamePage === true), 'the owner page followed without a reload');
    j.equal((await allEvents(j.page)).length, 2, 'still two events: the edit changed one');
    await other.page.screenshot({ path: `${j.suite.out}/${j.file}-guest.png` });
    await live.detach();
  });

  s.journey('a calendar\'s colour and visibility are kept after a reload', async (j) => {
    const user = await j.newUser('colours');
    await j.signIn(user);
    await openCalendar(j);
    await createCalendar(j.page, 'Personal');
    await createCalendar(j.page, 'Sport', '#22c55e');
    await goToMonth(j.page, new Date(2026, 6, 1));
    await addEvent(j.page, { title: 'Dentist', calendar: 'Personal', start: '2026-07-08T08:00', end: '2026-07-08T08:30' });
    await addEvent(j.page, { title: 'Marathon', calendar: 'Sport', start: '2026-07-09', end: '2026-07-09', allDay: true });
    await j.see(cell('2026-07-09'), 'Marathon');

    await j.page.hover('#cal-sidebar-list .cal-side-row:has-text("Personal")');
    await j.page.click('#cal-sidebar-list .cal-side-row:has-text("Personal") [data-action="cal-open-settings"]');
    await j.page.click('#cal-settings-swatches [data-color="#ef4444"]');
    await j.page.click('[data-action="cal-save-settings"]');
    await j.page.hover('#cal-sidebar-list .cal-side-row:has-text("Sport")');
    await j.page.click('#cal-sidebar-list .cal-side-row:has-text("Sport") [data-action="cal-open-settings"]');
    await j.page.uncheck('#cal-settings-enabled');
    await j.page.click('[data-action="cal-save-settings"]');
    await waitUntil(async () => (await j.page.locator(`${cell('2026-07-09')} .cal-event`).count()) === 0, 'the hidden calendar\'s event is gone');

    await j.page.reload();
    await goToMonth(j.page, new Date(2026, 6, 1));
    await j.see(cell('2026-07-08'), 'Dentist');
    const border = await j.page.locator(`${cell('2026-07-08')} .cal-event`).evaluate((e) => getComputedStyle(e).borderLeftColor);
    j.equal(border, 'rgb(239, 68, 68)', 'the event is drawn in the chosen colour');
    j.equal(await j.page.locator(`${cell('2026-07-09')} .cal-event`).count(), 0, 'the hidden calendar stays hidden');
    await j.see('#cal-sidebar-list .cal-side-row:has-text("Sport") .line-through', 'Sport');
  });

  // ---- Invitations -----------------------------------------------------------

  const uidOf = (kind) => `${kind}-${process.pid}-${Date.now()}@invite.e2e`;
  const organizer = 'olga.organizer@corp.example';

  function vevent({ method, uid, sequence, summary, start, end, to, extra = [] }) {
    return ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//e2e//fixture//EN', `METHOD:${method}`, 'BEGIN:VEVENT',
      `UID:${uid}`, `SEQUENCE:${sequence}`, `DTSTAMP:20260601T080000Z`, `SUMMARY:${summary}`, start, end,
      `ORGANIZER;CN=Olga Organizer:mailto:${organizer}`,
      `ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:${to}`, ...extra,
      'END:VEVENT', 'END:VCALENDAR', ''].join('\r\n');
  }

  // Three senders' shapes: a calendar part beside the bodies in
  // multipart/alternative (Exchange, base64), the same plus an application/ics
  // file (the web calendar), and a text body with a text/calendar file (Apple).
  function invitation(shape, to, n, ics, subject) {
    const head = [`From: "Olga Organizer" <${organizer}>`, `To: <${to}>`, `Subject: ${subject}`,
      `Date: ${new Date(Date.UTC(2026, 5, 1, 8, n)).toUTCString().replace('GMT', '+0000')}`,
      `Message-ID: <invite-${shape}-${n}-${process.pid}@e2e.test>`, 'MIME-Version: 1.0'];
    const b = `b-${shape}-${n}`;
    const text = `You have been invited to ${subject}.`;
    let body;
    if (shape === 'exchange') {
      head.push(`Content-Type: multipart/alternative; boundary="${b}"`);
      body = `--${b}\r\nContent-Type: text/plain; charset="utf-8"\r\n\r\n${text}\r\n` +
        `--${b}\r\nContent-Type: text/html; charset="utf-8"\r\n\r\n<p>${text}</p>\r\n` +
        `--${b}\r\nContent-Type: text/calendar; charset="utf-8"; method=${/METHOD:(\w+)/.exec(ics)[1]}\r\n` +
        `Content-Transfer-Encoding: base64\r\n\r\n${Buffer.from(ics).toString('base64').replace(/.{76}/g, '$&\r\n')}\r\n--${b}--\r\n`;
    } else if (shape === 'web') {
      const a = `a-${n}`;
      head.push(`Content-Type: multipart/mixed; boundary="${b}"`);
      body = `--${b}\r\nContent-Type: multipart/alternative; boundary="${a}"\r\n\r\n` +
        `--${a}\r\nContent-Type: text/plain; charset="UTF-8"\r\n\r\n${text}\r\n` +
        `--${a}\r\nContent-Type: text/html; charset="UTF-8"\r\n\r\n<div>${text}</div>\r\n` +
        `--${a}\r\nContent-Type: text/calendar; charset="UTF-8"; method=REQUEST\r\nContent-Transfer-Encoding: 7bit\r\n\r\n${ics}\r\n--${a}--\r\n` +
        `--${b}\r\nContent-Type: application/ics; name="invite.ics"\r\nContent-Disposition: attachment; filename="invite.ics"\r\n` +
        `Content-Transfer-Encoding: base64\r\n\r\n${Buffer.from(ics).toString('base64')}\r\n--${b}--\r\n`;
    } else {
      head.push(`Content-Type: multipart/mixed; boundary="${b}"`);
      body = `--${b}\r\nContent-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n\r\n${text}\r\n` +
        `--${b}\r\nContent-Type: text/calendar; method=${/METHOD:(\w+)/.exec(ics)[1]}; name="meeting.ics"\r\n` +
        `Content-Disposition: attachment; filename="meeting.ics"\r\nContent-Transfer-Encoding: 7bit\r\n\r\n${ics}\r\n--${b}--\r\n`;
    }
    return head.join('\r\n') + '\r\n\r\n' + body;
  }

  // The text/calendar part of the reply, read by Python's icalendar package.
  function readReply(raw) {
    const part = mimeParts(raw).find((p) => /^text\/calendar/i.test(p.headers['content-type'] || ''));
    if (!part) return null;
    let text = part.body;
    const cte = (part.headers['content-transfer-encoding'] || '').toLowerCase();
    if (cte === 'base64') text = Buffer.from(text.replace(/\s+/g, ''), 'base64').toString('utf8');
    else if (cte === 'quoted-printable') text = text.replace(/=\r\n/g, '').replace(/=([0-9A-F]{2})/gi, (_, h) => String.fromCharCode(parseInt(h, 16)));
    const script = 'import sys, json, icalendar\n' +
      'cal = icalendar.Calendar.from_ical(sys.stdin.read())\n' +
      'ev = [c for c in cal.walk("VEVENT")][0]\n' +
      'att = ev.get("ATTENDEE")\n' +
      'print(json.dumps({"method": str(cal.get("METHOD")), "uid": str(ev.get("UID")), "sequence": int(ev.get("SEQUENCE", 0)),' +
      ' "partstat": str(att.params.get("PARTSTAT")), "attendee": str(att), "organizer": str(ev.get("ORGANIZER"))}))\n';
    return JSON.parse(execFileSync('/usr/bin/python3', ['-c', script], { input: text }).toString());
  }

  s.journey('invitations of three senders show their card; Accept, Tentative and Decline reply to the organizer; a cancellation shows', async (j) => {
    const user = await j.newUser('invitee', smtp.password);
    const when = (d, h) => `2026${d}T${h}`;
    const cases = [
      { shape: 'exchange', action: 'Accept', partstat: 'ACCEPTED', sequence: 2, summary: 'Budget review',
        start: `DTSTART;TZID=Europe/Berlin:${when('0610', '100000')}`, end: `DTEND;TZID=Europe/Berlin:${when('0610', '110000')}`,
        extra: ['BEGIN:VALARM', 'ACTION:DISPLAY', 'TRIGGER:-PT15M', 'END:VALARM'] },
      { shape: 'web', action: 'Tentative', partstat: 'TENTATIVE', sequence: 0, summary: 'Design sync',
        start: `DTSTART:${when('0611', '120000')}Z`, end: `DTEND:${when('0611', '123000')}Z`,
        extra: ['LOCATION:Room 2 https://meet.google.com/abc-defg-hij'] },
      { shape: 'apple', action: 'Decline', partstat: 'DECLINED', sequence: 1, summary: 'Offsite day',
        start: 'DTSTART;VALUE=DATE:20260612', end: 'DTEND;VALUE=DATE:20260613', extra: [] },
    ].map((c, n) => ({ ...c, n, uid: uidOf(c.shape) }));
    const cancel = { uid: uidOf('cancel'), summary: 'Team lunch' };
    const messages = cases.map((c) => invitation(c.shape, user.email, c.n,
      vevent({ method: 'REQUEST', uid: c.uid, sequence: c.sequence, summary: c.summary, start: c.start, end: c.end, to: user.email, extra: c.extra }),
      `Invitation: ${c.summary}`));
    messages.push(invitation('exchange', user.email, 9, vevent({ method: 'CANCEL', uid: cancel.uid, sequence: 3,
      summary: cancel.summary, start: `DTSTART:${when('0615', '110000')}Z`, end: `DTEND:${when('0615', '120000')}Z`,
      to: user.email, extra: ['STATUS:CANCELLED'] }), `Canceled: ${cancel.summary}`));
    await lmtpDeliver(j.dovecot, user.email, messages);
    await j.signIn(user);
    await j.waitFor(() => j.program.logLines(`[sync] ${user.email}: full sync complete`).length === 1,
      'the first synchronisation ended', { timeout: 120000 });

    for (const c of cases) {
      await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
      await j.page.locator(rows, { hasText: c.summary }).first().locator('.msg-subject').first().click();
      await j.see('#invite-card', c.summary);
      await j.see('#invite-card', 'Organizer: Olga Organizer (olga.organizer@corp.example)');
      if (c.shape === 'web') {
        const href = await j.page.locator('#invite-card a').first().getAttribute('href');
        j.equal(href, 'https://meet.google.com/abc-defg-hij', 'the meeting link is the location\'s web address');
      }
      await j.screenshot(`${c.shape} invitation`);
      const before = smtpMessagesFrom(smtp, user.email).length;
      await j.page.click(`#invite-card [data-rsvp="${c.action.toLowerCase()}"]`);
      await j.see('#toast-container', 'Response sent to organizer');
      await j.see('#invite-card', c.action === 'Tentative' ? 'You replied tentatively this invite'
        : `You ${c.action === 'Accept' ? 'accepted' : 'declined'} this invite`);
      let sent = [];
      await j.waitFor(() => (sent = smtpMessagesFrom(smtp, user.email)).length === before + 1, `the ${c.action} reply reached the SMTP server`);
      const mail = sent[sent.length - 1];
      j.equal(mail.rcpts.join(), organizer, 'it went to the organizer alone');
      j.check(new RegExp(`^Subject: ${c.action === 'Accept' ? 'Accepted' : c.action === 'Decline' ? 'Declined' : 'Tentative'}: ${c.summary}\\r?$`, 'm').test(mail.raw),
        'its subject names the answer and the meeting');
      const reply = readReply(mail.raw);
      j.check(reply !== null, 'it carries a text/calendar part');
      j.equal(reply.method, 'REPLY', 'icalendar reads METHOD:REPLY');
      j.equal(reply.partstat, c.partstat, `the attendee's PARTSTAT is ${c.partstat}`);
      j.equal(reply.attendee.toLowerCase(), `mailto:${user.email}`.toLowerCase(), 'the attendee is the user');
      j.equal(reply.uid, c.uid, 'the same UID');
      j.equal(reply.sequence, c.sequence, 'the same SEQUENCE');
    }

    // The accepted and tentative meetings are events of the Invites calendar; the declined one is not.
    await openCalendar(j);
    await j.see('#cal-sidebar-list', 'Invites');
    const titles = (await allEvents(j.page)).map((e) => e.title).sort();
    j.equal(titles.join(' | '), 'Budget review | Design sync', 'the Invites calendar holds the accepted and the tentative meeting');
    await goToMonth(j.page, new Date(2026, 5, 1));
    await j.see(cell('2026-06-10'), 'Budget review');
    await j.screenshot('invites calendar');

    // Declining the accepted one takes it out again.
    await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
    await j.page.locator(rows, { hasText: 'Budget review' }).first().locator('.msg-subject').first().click();
    await j.page.click('#invite-card [data-rsvp="decline"]');
    await j.see('#invite-card', 'You declined this invite');
    await j.page.goto(j.program.url('/calendar'));
    j.equal((await allEvents(j.page)).map((e) => e.title).join(), 'Design sync', 'a later decline removes the event');

    // The cancellation shows as cancelled and offers no answer.
    await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
    await j.page.locator(rows, { hasText: cancel.summary }).first().locator('.msg-subject').first().click();
    await j.see('#invite-card', `Canceled: ${cancel.summary}`);
    await j.see('#invite-card', 'This meeting was canceled by the organizer.');
    j.equal(await j.page.locator('#invite-card button').count(), 0, 'no answer buttons');
  });

  s.journey('a huge invitation shows a card of sane size, the whole on request, and its meeting link opens a tab of its own', async (j) => {
    const user = await j.newUser('hugeinvite', smtp.password);
    const summary = 'Quarterly ' + 'planning '.repeat(11000) + 'end';
    const rrule = 'RRULE:FREQ=DAILY;BYSETPOS=' + Array.from({ length: 20000 }, (_, i) => i + 1).join(',');
    const ics = vevent({ method: 'REQUEST', uid: uidOf('huge'), sequence: 0, summary,
      start: 'DTSTART:20260701T090000Z', end: 'DTEND:20260701T100000Z', to: user.email,
      extra: [rrule, 'LOCATION:Room \u202eKCOR https://meet.example.org/j/42'] });
    await lmtpDeliver(j.dovecot, user.email, [invitation('exchange', user.email, 20, ics, 'Invitation: huge')]);
    await j.signIn(user);
    await j.waitFor(() => j.program.logLines(`[sync] ${user.email}: full sync complete`).length === 1,
      'the first synchronisation ended', { timeout: 120000 });
    await j.page.goto(j.program.url(listOf(user.email, 'inbox')));
    await j.page.locator(rows, { hasText: 'Invitation: huge' }).first().locator('.msg-subject').first().click();
    await j.see('#invite-card', 'Quarterly planning');
    const card = j.page.locator('#invite-card');
    const height = async () => (await card.boundingBox()).height;
    j.check(await height() < 400, `the card is of sane height (${await height()} px)`);
    j.check(!(await card.innerText()).includes('\u202e'), 'no direction override acts in the card');
    await j.see('#invite-card', 'Room [U+202E]KCOR');
    const link = card.locator('a[href="https://meet.example.org/j/42"]');
    j.equal(await link.getAttribute('target'), '_blank', 'the meeting link opens a new tab');
    j.equal(await link.getAttribute('rel'), 'noopener noreferrer', 'and gives that tab no hold on this one');
    await j.screenshot('huge invitation, cut');
    await j.page.click('#invite-card [data-action="invite-show-all"]');
    await j.waitFor(async () => (await card.locator('[data-invite-text="summary"]').innerText()).length === summary.length,
      'Show all puts the whole summary in its place');
    j.check((await card.locator('[data-invite-text="rrule"]').innerText()).length > 20000, 'and the whole recurrence');
    j.check(await height() < 1200, `the card still fits the window (${await height()} px)`);
    await j.screenshot('huge invitation, whole');
  });

  // The program runs in Berlin time; these browsers do not.
  s.journey('an event keeps its time in browsers of other zones than the server\'s, also through unchanged saves', async (j) => {
    const user = await j.newUser('zones');
    const zones = [
      { zone: 'America/New_York', typed: '2026-05-12T10:00', stored: '2026-05-12T14:00:00Z', shown: '10:00 AM' },
      { zone: 'Asia/Tokyo', typed: null, stored: '2026-05-12T14:00:00Z', shown: '11:00 PM', field: '2026-05-12T23:00' },
    ];
    for (const z of zones) {
      const { page } = await browserIn(j, z.zone);
      await j.signIn(user, { page });
      await openCalendar(j, page);
      if (z.typed) {
        await createCalendar(page, 'Travel');
        await goToMonth(page, new Date(2026, 4, 1));
        await addEvent(page, { title: 'Call home', calendar: 'Travel', start: z.typed, end: '2026-05-12T11:00' });
        await addEvent(page, { title: 'Holiday', calendar: 'Travel', start: '2026-05-20', end: '2026-05-20', allDay: true });
      } else {
        await goToMonth(page, new Date(2026, 4, 1));
      }
      const [stored, holiday] = await allEvents(page);
      j.equal(`${stored.start_at} ${stored.end_at}`, `${z.stored} 2026-05-12T15:00:00Z`, `${z.zone}: the stored instants`);
      // An all-day event is a day: the server keeps it from its own midnight to the next.
      j.equal(`${holiday.start_at} ${holiday.end_at}`, '2026-05-19T22:00:00Z 2026-05-20T22:00:00Z', `${z.zone}: the all-day event's bounds`);
      await seeOn(page, cell('2026-05-20'), 'Holiday', `${z.zone}: the all-day event keeps its day`);
      await page.dblclick(`${cell('2026-05-20')} .cal-event`);
      j.equal(await page.inputValue('#cal-event-start'), '2026-05-20', `${z.zone}: the editor shows its day`);
      await page.click('#cal-event-form button[type="submit"]');
      await page.waitForSelector('#cal-event-modal.hidden', { state: 'attached' });
      await seeOn(page, cell('2026-05-12'), `${z.shown} Call home`, `${z.zone}: the month shows ${z.shown}`);
      // Opened and saved unchanged, twice: the event stays where it is.
      for (let n = 0; n < 2; n++) {
        await page.dblclick(`${cell('2026-05-12')} .cal-event`);
        await page.waitForSelector('#cal-event-modal:not(.hidden)');
        if (z.field) j.equal(await page.inputValue('#cal-event-start'), z.field, `${z.zone}: the editor shows the local start`);
        const saved = page.waitForResponse((r) => r.url().includes('/calendar/update-event'));
        await page.click('#cal-event-form button[type="submit"]');
        j.equal((await saved).status(), 200, `${z.zone}: the unchanged save is taken`);
        await page.waitForSelector('#cal-event-modal.hidden', { state: 'attached' });
      }
      const after = await allEvents(page);
      j.equal(after.map((e) => `${e.start_at} ${e.end_at}`), [`${z.stored} 2026-05-12T15:00:00Z`, '2026-05-19T22:00:00Z 2026-05-20T22:00:00Z'],
        `${z.zone}: unchanged saves moved nothing`);
      await seeOn(page, cell('2026-05-12'), `${z.shown} Call home`, `${z.zone}: still ${z.shown}`);
      await page.screenshot({ path: `${j.suite.out}/${j.file}-${z.zone.replace('/', '-').toLowerCase()}.png` });
    }
  });

  s.journey('every view reads its own window; "+N more" counts the hidden events and opens their day', async (j) => {
    const user = await j.newUser('windows');
    await j.signIn(user);
    // Five events on each day of the week from Sunday 27 December 2026 to Saturday 2 January 2027.
    const week = [];
    for (let d = 0; d < 7; d++) {
      const day = new Date(2026, 11, 27 + d);
      const key = `${day.getFullYear()}-${String(day.getMonth() + 1).padStart(2, '0')}-${String(day.getDate()).padStart(2, '0')}`;
      for (let h = 0; h < 5; h++) week.push({ title: `W${d}.${h}`, start: `${key}T${String(8 + 2 * h).padStart(2, '0')}:00`, end: `${key}T${String(9 + 2 * h).padStart(2, '0')}:00` });
    }
    // Days of January with more events than a month cell holds.
    const timed = (key, n, prefix) => Array.from({ length: n }, (_, i) => ({ title: `${prefix}${i}`, start: `${key}T${String(8 + i).padStart(2, '0')}:00`, end: `${key}T${String(8 + i).padStart(2, '0')}:30` }));
    const allDay = (key, n, prefix) => Array.from({ length: n }, (_, i) => ({ title: `${prefix}${i}`, start: key, end: key, allDay: true }));
    await seedCalendar(j, 'Busy', [
      ...week,
      ...timed('2027-01-12', 6, 'six'),
      ...allDay('2027-01-13', 2, 'elevenA'), ...timed('2027-01-13', 9, 'elevenT'),
      ...allDay('2027-01-14', 4, 'fourA'),
      ...allDay('2027-01-15', 3, 'fiveA'), ...timed('2027-01-15', 2, 'fiveT'),
    ]);

    await openCalendar(j);
    await goToMonth(j.page, new Date(2027, 0, 1));
    await j.page.click('#cal-view-week');
    await j.see('#cal-title', 'Dec 27 – Jan 2, 2027');
    await j.waitFor(async () => (await j.page.locator('#cal-grid .cal-col .cal-event').count()) === 35,
      'the week after a month change shows its 35 events');
    j.equal((await hourLabels(j.page)).slice(0, 2), ['12 AM', '1 AM'], 'the week labels the midnight row');
    await j.screenshot('week across the new year');
    await j.page.click('#cal-view-day');
    await j.see('#cal-title', 'Friday, January 1, 2027');
    await j.page.click('[data-action="cal-prev"]');
    await j.see('#cal-title', 'Thursday, December 31, 2026');
    await j.waitFor(async () => (await j.page.locator('#cal-grid .cal-col .cal-event').count()) === 5, 'the day before shows its five events');
    j.equal((await hourLabels(j.page))[0], '12 AM', 'the day labels the midnight row');

    await j.page.click('#cal-view-month');
    await goToMonth(j.page, new Date(2027, 0, 1));
    await j.waitFor(async () => (await j.page.locator(`${cell('2027-01-12')} .cal-event`).count()) > 0, 'the month is drawn with its events');
    const cases = [
      { date: '2027-01-12', shown: 2, more: '+4 more' },
      { date: '2027-01-13', shown: 4, more: '+7 more' },
      { date: '2027-01-14', shown: 3, more: '+1 more' },
      { date: '2027-01-15', shown: 5, more: null },
    ];
    for (const c of cases) {
      const shown = await j.page.locator(`${cell(c.date)} .cal-event`).count();
      const more = await j.page.locator(`${cell(c.date)}`).evaluate((el) => (el.innerText.match(/\+\d+ more/) || [null])[0]);
      j.equal({ shown, more }, { shown: c.shown, more: c.more }, `${c.date}: events drawn and the line for the rest`);
    }
    await j.screenshot('month with full days');
    await j.page.click(`${cell('2027-01-13')} >> text=+7 more`);
    await j.see('#cal-title', 'Wednesday, January 13, 2027');
    j.equal(await j.page.locator('#cal-grid .cal-event').count(), 11, 'the day shows all eleven events');
  });

  s.journey('a new account is told that its first event needs a calendar, and makes one from the editor', async (j) => {
    const user = await j.newUser('firstevent');
    await j.signIn(user);
    await openCalendar(j);
    await j.see('#cal-sidebar-list', 'No calendars yet');
    await j.page.click('[data-action="new-event"]');
    await j.see('#cal-event-modal', 'You need a calendar before you can add events.');
    j.check(await j.page.locator('#cal-event-form button[type="submit"]').isDisabled(), 'Save waits for a calendar');
    await j.screenshot('editor without a calendar');
    await j.page.click('#cal-event-modal [data-action="new-calendar"]');
    await j.page.fill('#cal-cal-name', 'Personal');
    await j.page.click('#cal-cal-form button[type="submit"]');
    await seeOn(j.page, '#cal-sidebar-list', 'Personal', 'the new calendar is listed');
    await j.waitFor(async () => (await j.page.locator('#cal-event-calendar option').allInnerTexts()).join() === 'Personal',
      'the open editor offers the new calendar');
    j.check(await j.page.locator('#cal-event-modal >> text=You need a calendar').isHidden(), 'the notice is gone');
    await j.page.fill('#cal-event-title', 'First event');
    await j.page.click('#cal-event-form button[type="submit"]');
    await j.page.waitForSelector('#cal-event-modal.hidden', { state: 'attached' });
    j.equal((await allEvents(j.page)).map((e) => e.title), ['First event'], 'the first event is stored');
  });

  s.journey('the calendar at phone width', async (j) => {
    const user = await j.newUser('phone');
    await j.signIn(user);
    await j.page.setViewportSize({ width: 390, height: 844 });
    await openCalendar(j);
    // On a phone the sidebar starts put away, over the grid when opened.
    j.check(await j.page.locator('#sidebar').isHidden(), 'the sidebar starts closed');
    const sidebar = () => j.page.click('[data-action="toggle-sidebar"]');
    await sidebar();
    await createCalendar(j.page, 'Phone');
    await sidebar();
    await goToMonth(j.page, new Date(2026, 8, 1));
    await sidebar();
    await addEvent(j.page, { title: 'A long title for a narrow screen that must be cut', calendar: 'Phone', start: '2026-09-16T08:00', end: '2026-09-16T09:00' });
    // Put away again, it leaves the grid the width.
    await sidebar();
    await j.see(cell('2026-09-16'), 'A long title');
    const overflow = await j.page.evaluate(() => {
      const grid = document.getElementById('cal-grid');
      return grid.scrollWidth - grid.clientWidth;
    });
    j.check(overflow <= 1, `the month grid fits the width (overflow ${overflow}px)`);

    // Each view's heading is readable whole, at its size.
    const heading = () => j.page.locator('#cal-title').evaluate((h) =>
      ({ size: parseFloat(getComputedStyle(h).fontSize), cut: h.scrollWidth > h.clientWidth + 1, width: h.clientWidth }));
    for (const [view, text] of [['month', 'September 2026'], ['week', /^\w{3} \d+ – \w{3} \d+, 2026$/], ['day', /^\w+day, September \d+, 2026$/]]) {
      await j.page.click(`#cal-view-${view}`);
      await j.see('#cal-title', text);
      const h = await heading();
      j.check(h.size >= 16 && !h.cut, `the ${view} heading is whole at ${h.size}px (${h.width}px wide, cut: ${h.cut})`);
      await j.screenshot(`phone ${view}`);
    }
    await j.page.click('#cal-view-month');
    await j.see(cell('2026-09-16'), 'A long title');
    // The cell shows the event's title, not only its time.
    const titleStart = await j.page.locator(`${cell('2026-09-16')} .cal-event`).evaluate((ev) => {
      const walker = document.createTreeWalker(ev, NodeFilter.SHOW_TEXT);
      let node;
      while ((node = walker.nextNode())) if (node.textContent.includes('A long')) break;
      const range = document.createRange();
      range.selectNodeContents(node);
      const first = range.getClientRects()[0];
      const box = ev.getBoundingClientRect();
      return { room: box.right - first.left, hidden: !first.width };
    });
    j.check(titleStart.room >= 20 && !titleStart.hidden, `the title starts inside the cell (${Math.round(titleStart.room)}px of it shown)`);
    // Add Event and the calendar list are on the page itself, not only in the menu.
    await j.page.click('#cal-page [data-action="new-event"]');
    await j.see('#cal-event-modal-title', 'New Event');
    await j.page.click('[data-action="cal-close-event"]');
    await j.page.click('#cal-page [data-action="toggle-sidebar"]');
    await j.see('#cal-sidebar-list', 'Phone');
    await j.page.click('#top-bar [data-action="toggle-sidebar"]');
    await j.waitFor(() => j.page.locator('#sidebar').isHidden(), 'the calendar list is put away again');
    // A day's number opens that day, to read its events.
    await j.page.click(`${cell('2026-09-16')} [data-action="cal-open-day"]`);
    await j.see('#cal-title', 'Wednesday, September 16, 2026');
    const box = await j.page.locator('#cal-grid .cal-col .cal-event').boundingBox();
    j.check(box && box.width >= 250, `the day's event is drawn wide enough to read (${box && Math.round(box.width)}px)`);
    await j.see('#cal-grid .cal-col .cal-event', 'A long title');
    await j.screenshot('phone day opened from the month');
  });
});
