// The address book in the browser: contacts made, changed, labelled, filtered
// by label and deleted on the contacts page, and a contact offered as an
// address in compose.
import { suite } from './harness.mjs';

const row = (j, text) => j.page.locator('#contacts-table tbody tr', { hasText: text });

// Marks the loaded document: a change that reloads the whole page instead of
// swapping the list in place loses the mark.
async function markDocument(j) {
  await j.page.evaluate(() => { window.__contactsJourney = true; });
}
async function stillTheSameDocument(j, what) {
  j.check(await j.page.evaluate(() => window.__contactsJourney === true), `${what} without reloading the page`);
}

async function openContacts(j) {
  await j.page.goto(j.program.url('/contacts'));
  await j.see('#contacts-view h2', 'Contacts');
  await j.page.waitForFunction(() => window.Quillmar && window.Quillmar.contacts);
  await markDocument(j);
}

async function addContact(j, { name = '', email, company = '', phone = '', notes = '' }) {
  await j.page.click('[data-action="add-contact"]');
  await j.see('#contact-modal-title', 'New Contact');
  await j.waitFor(async () => (await j.page.evaluate(() => document.activeElement && document.activeElement.id)) === 'contact-email-input',
    'the address field has the focus');
  await j.page.fill('#contact-name-input', name);
  await j.page.fill('#contact-email-input', email);
  await j.page.fill('#contact-company-input', company);
  await j.page.fill('#contact-phone-input', phone);
  await j.page.fill('#contact-notes-input', notes);
  await j.page.click('#contact-modal button[type="submit"]');
}

async function confirmDialog(j, question) {
  await j.see('#confirm-modal-message', question);
  j.equal(await j.page.locator('#confirm-modal-message').innerText(), question, 'the question asked');
  await j.page.click('#confirm-modal-ok');
}

suite('contacts', (s) => {
  s.journey('a contact is created, edited with its notes kept, labelled, filtered by label and deleted', async (j) => {
    const user = await j.newUser('book');
    await j.signIn(user);
    await openContacts(j);
    await j.see('#contacts-view', 'No contacts found.');
    await j.see('#contacts-total', '0 contacts');

    await addContact(j, { name: 'Amy Pond', email: 'amy.pond@leadworth.test', company: 'Leadworth Clinic',
      phone: '+44 1632 960000', notes: 'Met at the village fete' });
    await j.see('#contacts-table', 'Amy Pond');
    j.check(await j.page.isHidden('#contact-modal'), 'the dialog closed');
    await addContact(j, { name: 'Rory Williams', email: 'rory@leadworth.test', company: 'Leadworth Clinic' });
    await j.see('#contacts-total', '2 contacts');
    await addContact(j, { email: 'nameless@leadworth.test' });
    await j.see('#contacts-total', '3 contacts');
    j.equal(await row(j, 'nameless@leadworth.test').locator('.contact-name').innerText(), '(no name)', 'a contact without a name');
    j.equal(await row(j, 'Amy Pond').locator('.contact-phone').innerText(), '+44 1632 960000', 'the phone in its column');
    await stillTheSameDocument(j, 'new contacts show');

    // The same address twice: the user is told, nothing is added.
    j.allow({ path: '/api/contacts/create', status: 409 });
    await addContact(j, { name: 'Amy again', email: 'amy.pond@leadworth.test' });
    await j.see('#toast-container', 'Contact already exists');
    await j.page.click('[data-action="close-contact-modal"]');
    await j.see('#contacts-total', '3 contacts');

    // Editing: the dialog holds the stored notes before the user saves.
    await row(j, 'Amy Pond').getByRole('button', { name: 'Edit', exact: true }).click();
    await j.see('#contact-modal-title', 'Edit Contact');
    await j.waitFor(async () => (await j.page.inputValue('#contact-notes-input')) === 'Met at the village fete',
      'the notes field holds the stored notes');
    j.equal(await j.page.inputValue('#contact-email-input'), 'amy.pond@leadworth.test', 'the address is filled in');
    await j.page.fill('#contact-phone-input', '+44 1632 960999');
    await j.page.click('#contact-modal button[type="submit"]');
    await j.waitFor(async () => (await row(j, 'Amy Pond').locator('.contact-phone').innerText()) === '+44 1632 960999',
      'the new phone shows in the row');
    j.equal(await j.page.locator('#contact-modal-title').innerText(), 'New Contact', 'the dialog is a new-contact dialog again');
    const amyId = await row(j, 'Amy Pond').getAttribute('data-contact-id');

    // An update that names one field leaves the others as they are.
    const changed = await j.page.evaluate(async (id) => {
      const res = await fetch('/api/contacts/update', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ id: Number(id), company: 'The TARDIS' }) });
      const after = await (await fetch('/api/contacts/get?id=' + id)).json();
      return { status: res.status, after };
    }, amyId);
    j.equal(changed.status, 200, 'the one-field update is taken');
    j.equal([changed.after.company, changed.after.notes, changed.after.phone, changed.after.contact_name],
      ['The TARDIS', 'Met at the village fete', '+44 1632 960999', 'Amy Pond'], 'the fields it left out are kept');

    // A label, made from the sidebar.
    await j.page.click('[data-action="new-contact-label"]');
    await j.see('#contact-label-modal', 'New Contact Label');
    await j.page.fill('#contact-label-name', 'Companions');
    await j.page.click('#contact-label-colors [data-color="#22c55e"]');
    await j.page.click('#contact-label-modal button[type="submit"]');
    const sidebarLabel = j.page.locator('#contacts-label-nav [data-clabel-slug="companions"]');
    await j.see('#contacts-label-nav', 'Companions');
    j.check(await j.page.isHidden('#contact-label-modal'), 'the label dialog closed');

    // Given to two contacts from their rows' drop-downs.
    for (const name of ['Amy Pond', 'Rory Williams']) {
      await row(j, name).locator('.contact-label-plus').click();
      const menu = row(j, name).locator('.contact-label-dropdown');
      await j.waitFor(() => menu.isVisible(), `the label drop-down of ${name} opens`);
      await menu.getByRole('button', { name: 'Companions' }).click();
      await j.waitFor(async () => (await row(j, name).locator('.contact-label-badge').allInnerTexts()).includes('Companions'),
        `${name} carries the label`);
    }
    const badge = row(j, 'Amy Pond').locator('.contact-label-badge');
    j.equal(await badge.evaluate((el) => getComputedStyle(el).color), 'rgb(34, 197, 94)', 'the badge is in the label colour');
    await j.waitFor(async () => (await sidebarLabel.innerText()).includes('2'), 'the sidebar counts two contacts');

    // Filtered by the label from the sidebar.
    await sidebarLabel.click();
    await j.page.waitForURL((u) => u.search === '?label=companions');
    await j.see('#contacts-label-filter', 'label: Companions');
    await j.see('#contacts-total', '2 contacts');
    j.equal(await row(j, 'nameless').count(), 0, 'the contact without the label is not listed');
    await stillTheSameDocument(j, 'the filter applies');
    await j.screenshot('filtered by label');

    // Taken off one contact through the badge's menu.
    await row(j, 'Rory Williams').locator('.contact-label-badge').click({ button: 'right' });
    const menu = j.page.locator('#contact-label-menu');
    await j.waitFor(() => menu.isVisible(), 'the label menu opens');
    j.equal(await menu.locator('button').allInnerTexts(), ['Remove from this contact', 'Delete label (2 contacts)'], 'the badge menu');
    await menu.getByRole('button', { name: 'Remove from this contact' }).click();
    await j.see('#contacts-total', '1 contacts');
    await j.waitFor(async () => (await sidebarLabel.getAttribute('data-clabel-count')) === '1', 'the sidebar counts one contact');

    // The sidebar's menu deletes the label; the filtered list goes back to all.
    await sidebarLabel.click({ button: 'right' });
    await j.waitFor(() => menu.isVisible(), 'the sidebar label menu opens');
    j.equal(await menu.locator('button').allInnerTexts(), ['Delete label (1 contact)'], 'the sidebar menu');
    await menu.locator('button').click();
    await confirmDialog(j, 'Delete label "Companions"? It will be removed from 1 contact.');
    await j.page.waitForURL((u) => u.pathname === '/contacts' && u.search === '');
    await j.see('#contacts-total', '3 contacts');
    await j.waitFor(async () => (await j.page.locator('#contacts-label-nav [data-clabel-id]').count()) === 0, 'the label left the sidebar');
    j.equal(await j.page.locator('.contact-label-badge').count(), 0, 'no contact carries it');

    // Deleted.
    await row(j, 'Rory Williams').getByRole('button', { name: 'Delete', exact: true }).click();
    await confirmDialog(j, 'Delete this contact?');
    await j.see('#contacts-total', '2 contacts');
    j.equal(await row(j, 'Rory Williams').count(), 0, 'the deleted contact is gone');
    await stillTheSameDocument(j, 'every change shows');

    // Searching from the top bar.
    await j.page.fill('#search-input', 'pond');
    await j.page.press('#search-input', 'Enter');
    await j.see('#contacts-view', 'filtered: "pond"');
    await j.see('#contacts-total', '1 contacts');
  });

  s.journey('at phone width the contacts fit the screen with their actions', async (j) => {
    const user = await j.newUser('contacts-phone');
    await j.signIn(user);
    await openContacts(j);
    await addContact(j, { name: 'Wilhelmina Montgomery-Fairweather', email: 'wilhelmina.montgomery-fairweather@example.org', company: 'Fairweather Shipping and Trading Company', phone: '+44 20 7946 0000' });
    await j.see('#contacts-total', '1 contacts');
    await addContact(j, { name: 'Bo', email: 'bo@example.org' });
    await j.see('#contacts-total', '2 contacts');
    await j.page.setViewportSize({ width: 390, height: 844 });
    await openContacts(j);
    const wide = await j.page.evaluate(() => ({
      page: document.documentElement.scrollWidth,
      table: document.getElementById('contacts-table').getBoundingClientRect().right,
    }));
    j.check(wide.page <= 390 && wide.table <= 390, `nothing runs past the screen (page ${wide.page} px, table to ${Math.round(wide.table)} px)`);
    for (const name of ['Wilhelmina', 'Bo']) {
      const edit = await row(j, name).locator('[data-action="edit-contact"]').boundingBox();
      j.check(edit && edit.x + edit.width <= 390, `${name}'s Edit is on the screen`);
    }
    await j.see(`#contacts-table tr:has-text("Bo")`, 'bo@example.org');
    await j.screenshot('phone');
  });

  s.journey("a contact's address is offered in compose", async (j) => {
    const user = await j.newUser('offer');
    await j.signIn(user);
    await openContacts(j);
    await addContact(j, { name: 'Clara Oswald', email: 'clara@coal-hill.test' });
    await j.see('#contacts-table', 'Clara Oswald');

    await j.page.goto(j.program.url('/compose'));
    await j.see('#compose-title');
    await j.page.waitForFunction(() => document.readyState !== 'loading');
    await j.page.focus('#compose-to');
    await j.page.keyboard.type('osw');
    const item = j.page.locator('#autocomplete-dropdown .ac-item');
    await j.see('#autocomplete-dropdown', 'Clara Oswald');
    j.equal(await item.innerText(), 'Clara Oswald\nclara@coal-hill.test', 'the contact is offered');
    await item.click();
    j.equal(await j.page.inputValue('#compose-to'), 'clara@coal-hill.test, ', 'picking it fills in the address');
  });
});
