// Names and titles that other people write, on the pages that show them: a
// contact's name (taken from a sender), the title of a note shared by another
// user and of its versions, the name of a calendar shared by another user and
// the title of an event in it. A direction control in them is shown by its
// code point and never turns the text around it: "Invoice \u202Egpj.exe"
// would otherwise read as "Invoice exe.jpg".
import { suite } from './harness.mjs';

const RLO = '\u202E', PDF = '\u202C';
const CONTROLS = /[\u200E\u200F\u202A-\u202E\u2066-\u2069\u061C]/;

// Calls a route as the signed-in user of `context`; answers the JSON.
async function api(context, program, path, data) {
  const res = data === undefined ? await context.request.get(program.url(path))
    : await context.request.post(program.url(path), { data });
  if (res.status() !== 200) throw new Error(`${path} answered ${res.status()}: ${await res.text()}`);
  return res.json();
}

// What the element shows: the control written out and none left acting.
async function showsControls(j, page, selector, expected, what) {
  const loc = page.locator(selector).first();
  await loc.waitFor();
  await j.waitFor(async () => (await loc.innerText()).includes(expected), `${what} shows ${JSON.stringify(expected)}`);
  const text = await loc.innerText();
  j.check(!CONTROLS.test(text), `${what} holds no acting direction control`);
}

const pad = (n) => String(n).padStart(2, '0');
function localDateTime(d, hour) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(hour)}:00`;
}

suite('names', (s) => {
  s.journey('direction controls in contact names, shared note titles and shared calendar names are shown, not acting', async (j) => {
    const owner = await j.newUser('names-owner');
    const reader = await j.newUser('names-reader');

    // The reader has signed in once, so that shares can name them; the
    // owner writes the note and the calendar, and shares both.
    await j.signIn(reader);
    const other = await j.newBrowser();
    await j.signIn(owner, { page: other.page });
    const title = `Plan ${RLO}txt.exe${PDF} notes`;
    const note = (await api(other.context, j.program, '/api/notes/create', { title, body: 'First' })).id;
    await api(other.context, j.program, '/api/notes/update', { id: note, title: `Old ${RLO}fdp.exe${PDF}`, body: 'Second' });
    await api(other.context, j.program, '/api/notes/update', { id: note, title, body: 'Third' });
    await api(other.context, j.program, '/api/notes/set-shares', { id: note, shares: [{ shared_with: reader.email, can_edit: false }] });
    const calendar = (await api(other.context, j.program, '/calendar/create', { name: `Team ${RLO}gnitteem${PDF}`, color: '#3b82f6' })).id;
    const today = new Date();
    await api(other.context, j.program, '/calendar/create-event', {
      calendar_id: calendar, title: `Invoice ${RLO}gpj.exe${PDF} paid`, description: '', location: '',
      start_at: localDateTime(today, 10), end_at: localDateTime(today, 11), is_all_day: false,
    });
    await api(other.context, j.program, '/calendar/share', {
      calendar_id: calendar, shared_with: reader.email, can_read: true, can_create: true, can_update: false, can_delete: false,
    });

    await api(j.context, j.program, '/api/contacts/create', { contact_email: 'eve@contacts.test', contact_name: `Eve ${RLO}live${PDF} Doe` });

    await j.page.goto(j.program.url('/contacts'));
    await showsControls(j, j.page, '#contacts-table tbody tr .contact-name', 'Eve [U+202E]live[U+202C] Doe', 'the contact name');
    await j.screenshot('contacts');

    await j.page.goto(j.program.url(`/notes?id=${note}`));
    await j.page.waitForFunction(() => window.Quillmar && window.Quillmar.notes);
    await showsControls(j, j.page, `#note-list [data-id="${note}"] .note-row-title`, 'Plan [U+202E]txt.exe[U+202C] notes',
      'the shared note in the list');
    await showsControls(j, j.page, '#note-title-view', 'Plan [U+202E]txt.exe[U+202C] notes', 'the open note\'s heading');
    await j.screenshot('notes');
    await j.page.click('#note-version-btn');
    await j.see('#note-version-modal', 'Version History');
    await showsControls(j, j.page, '#note-version-list', 'Old [U+202E]fdp.exe[U+202C]', 'the version list');
    await j.screenshot('note versions');

    await j.page.goto(j.program.url('/calendar'));
    await showsControls(j, j.page, '#cal-sidebar-list', 'Team [U+202E]gnitteem[U+202C]', 'the shared calendar in the sidebar');
    await showsControls(j, j.page, '#cal-grid .cal-event', 'Invoice [U+202E]gpj.exe[U+202C] paid', 'the event in the grid');
    await j.screenshot('calendar');
    await j.page.click('[data-action="new-event"]');
    await j.page.waitForSelector('#cal-event-modal:not(.hidden)');
    const options = await j.page.locator('#cal-event-calendar option').allInnerTexts();
    j.check(options.some((o) => o.includes('Team [U+202E]gnitteem[U+202C]')) && !options.some((o) => CONTROLS.test(o)),
      `the calendar picker names it with the control shown (${JSON.stringify(options)})`);
    await j.screenshot('calendar picker');
  });
});
