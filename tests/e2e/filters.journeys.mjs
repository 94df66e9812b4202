// Mail filters in the browser: made, edited, switched off and run over the
// inbox of a mirrored mailbox, with the moves then seen on the mail server.
import { doveadm, mailboxStatus, rawMessage, seedMailbox, suite } from './harness.mjs';

const DAY = 24 * 3600 * 1000;

// Five inbox messages: two newsletters, an invoice, an invoice reminder and a
// friend's note; one older message in Archive so the folder exists.
function mailbox(to) {
  const base = Date.now() - 10 * DAY;
  const msg = (n, from, fromName, subject) => ({
    raw: rawMessage({ from, fromName, to, subject, date: new Date(base + n * 3600 * 1000), messageId: `filters-${n}-${base}@e2e.test`, body: `Message ${n}` }),
  });
  return {
    folders: {
      INBOX: [
        msg(1, 'news@list.example', 'The List', 'Weekly digest 1'),
        msg(2, 'news@list.example', 'The List', 'Weekly digest 2'),
        msg(3, 'billing@shop.example', 'Shop Billing', 'Invoice 42'),
        msg(4, 'billing@shop.example', 'Shop Billing', 'Reminder: invoice 42 is due'),
        msg(5, 'friend@pals.example', 'A Friend', 'Lunch on Friday?'),
      ],
      Archive: [msg(0, 'old@pals.example', '', 'An old note')],
    },
  };
}

// The subjects in one folder of the user's mailbox on the mail server.
async function subjectsIn(j, email, folder) {
  const out = await doveadm(j.dovecot, ['fetch', '-u', email, 'hdr.subject', 'mailbox', folder]);
  return out.split('\n').filter((l) => l.startsWith('hdr.subject:')).map((l) => l.slice('hdr.subject:'.length).trim()).sort();
}

const row = (j, name) => j.page.locator('#filter-list [data-filter-id]', { hasText: name });

// The page's own dialog: its text, then closed with its button.
async function notice(j, text) {
  const got = await j.see('#confirm-modal-message', text);
  await j.page.click('#confirm-modal-ok');
  return got;
}

async function setCondition(j, n, { field, operator, value }) {
  const r = j.page.locator(`#filter-conditions [data-condition="${n}"]`);
  if (field) await r.locator('[data-action-change="condition-field"]').selectOption(field);
  if (operator) await r.locator('[data-action-change="condition-operator"]').selectOption(operator);
  if (value !== undefined) {
    if (field === 'has_attachment') await r.locator('[data-action-change="condition-value"]').selectOption(value);
    else await r.locator('input').fill(value);
  }
}

async function setAction(j, n, { type, label, newLabel }) {
  const r = j.page.locator(`#filter-actions [data-filter-action="${n}"]`);
  if (type) await r.locator('[data-action-change="action-type"]').selectOption(type);
  if (label) await r.locator('[data-action-change="action-label"]').selectOption(label);
  if (newLabel) {
    await r.locator('[data-action-change="action-label"]').selectOption('__add_new');
    await r.locator('input[placeholder="New label name"]').fill(newLabel);
  }
}

suite('filters', (s) => {
  s.journey('filters are made, edited and switched off, then run on the inbox move mail on the server and label it', async (j) => {
    const user = await j.newUser('filters');
    await seedMailbox(j.dovecot, user.email, mailbox(user.email));
    await j.signIn(user);
    await j.waitFor(() => j.program.logLines(`[sync] ${user.email}: full sync complete`).length === 1,
      'the first synchronisation ended', { timeout: 120000 });

    await j.page.goto(j.program.url('/filters'));
    await j.see('#main-content h1', 'Message Filters');
    await j.see('#filter-list', 'No filters yet. Create one above.');

    // A name of spaces is refused before anything is sent.
    await j.page.click('#new-filter-btn');
    await j.see('#new-filter-btn', 'Cancel');
    await j.page.fill('#filter-name', '   ');
    await j.page.click('#filter-submit-btn');
    await notice(j, 'Please enter a filter name');

    // Newsletters: from contains list.example -> archive.
    await j.page.fill('#filter-name', 'Newsletters');
    await setCondition(j, 0, { value: 'list.example' });
    await setAction(j, 0, { type: 'archive' });
    await j.page.click('#filter-submit-btn');
    await j.see('#filter-list', 'Newsletters');
    j.equal(await row(j, 'Newsletters').locator('.filter-description').innerText(),
      'If From contains "list.example" → Archive (skip inbox)', 'the description');
    j.equal(await row(j, 'Newsletters').locator('.filter-state').innerText(), 'Active', 'saved on');

    // Bills: two subject conditions (an OR group) -> a label made on the way.
    await j.page.click('#new-filter-btn');
    await j.page.fill('#filter-name', 'Bils');
    await setCondition(j, 0, { field: 'subject', value: 'invoice' });
    await j.page.click('text=+ Add condition');
    await setCondition(j, 1, { field: 'subject', operator: 'starts_with', value: 'reminder' });
    await j.page.locator('#filter-actions [data-filter-action="0"] [data-action-change="action-label"]').selectOption('__add_new');
    await j.page.click('#filter-submit-btn');
    await notice(j, 'Action 1: enter a name for the new label');
    await setAction(j, 0, { newLabel: 'Bills' });
    await j.page.click('#filter-submit-btn');
    await j.see('#filter-list', 'Bils');
    j.equal(await row(j, 'Bils').locator('.filter-description').innerText(),
      'If (Subject contains "invoice" OR Subject starts with "reminder") → Apply label: Bills', 'an OR group');

    // Attachments: "Yes" is sent as equals/true, so it matches no message here.
    await j.page.click('#new-filter-btn');
    await j.page.fill('#filter-name', 'Attachments');
    await setCondition(j, 0, { field: 'has_attachment', value: 'true' });
    await setAction(j, 0, { type: 'move_to_trash' });
    await j.page.click('#filter-submit-btn');
    await j.see('#filter-list', 'Attachments');
    const stored = await j.page.evaluate(() => fetch('/api/filters').then((r) => r.json()));
    const attachments = stored.find((f) => f.name === 'Attachments');
    j.equal(JSON.stringify(attachments.conditions), '[{"field":"has_attachment","operator":"equals","value":"true"}]',
      'the attachment condition as stored');

    // The same condition as the page's first draft sent it is refused.
    j.allow({ path: '/api/filters/create', status: 400 });
    const refused = await j.page.evaluate(() => fetch('/api/filters/create', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'All', conditions: [{ field: 'has_attachment', operator: 'contains', value: '' }], actions: [{ type: 'move_to_trash' }], is_active: true }),
    }).then(async (r) => ({ status: r.status, body: await r.text() })));
    j.equal(refused.status, 400, 'contains on Has Attachment refused');
    j.check(refused.body.includes('Has Attachment'), `the refusal says why: ${refused.body}`);

    // Edit: the name is mended and the filter also marks read.
    await row(j, 'Bils').locator('[data-action="edit-filter"]').click();
    await j.see('#filter-submit-btn', 'Save Changes');
    j.equal(await j.page.inputValue('#filter-name'), 'Bils', 'the form holds the filter');
    await j.page.fill('#filter-name', 'Bills');
    await setAction(j, 0, { label: 'Bills' });
    await j.page.click('text=+ Add action');
    await setAction(j, 1, { type: 'mark_read' });
    await j.page.click('#filter-submit-btn');
    await j.see('#filter-list', 'Mark as read');
    j.equal(await row(j, 'Bills').locator('.filter-description').innerText(),
      'If (Subject contains "invoice" OR Subject starts with "reminder") → Apply label: Bills, Mark as read', 'edited');

    // Switch Attachments off; editing it keeps it off.
    await row(j, 'Attachments').locator('[data-action-change="toggle-filter"]').click({ force: true });
    await j.waitFor(async () => (await row(j, 'Attachments').locator('.filter-state').innerText()) === 'Disabled', 'switched off');
    await row(j, 'Attachments').locator('[data-action="edit-filter"]').click();
    await j.see('#filter-submit-btn', 'Save Changes');
    await j.page.fill('#filter-name', 'Attachments to trash');
    await j.page.click('#filter-submit-btn');
    await j.see('#filter-list', 'Attachments to trash');
    j.equal(await row(j, 'Attachments to trash').locator('.filter-state').innerText(), 'Disabled', 'still off after an edit');
    await j.screenshot('filters-list');

    // Run over the inbox: the two newsletters and the two bills changed.
    await j.page.click('#run-filters-btn');
    await notice(j, 'Processed 5 message(s), 4 matched filter(s)');
    await j.see('#run-filters-btn', 'Run on Inbox');

    await j.waitFor(async () => (await mailboxStatus(j.dovecot, user.email)).Archive?.messages === 3,
      'the newsletters moved to Archive on the server', { timeout: 20000 });
    j.equal(await subjectsIn(j, user.email, 'Archive'), ['An old note', 'Weekly digest 1', 'Weekly digest 2'], 'Archive on the server');
    j.equal(await subjectsIn(j, user.email, 'INBOX'), ['Invoice 42', 'Lunch on Friday?', 'Reminder: invoice 42 is due'], 'INBOX on the server');

    // The label holds the two bills, read.
    await j.page.goto(j.program.url(`/mailbox/${encodeURIComponent(user.email)}/bills`));
    await j.see('#message-list', 'Invoice 42');
    await j.see('#message-list', 'Reminder: invoice 42 is due');
    j.equal(await j.page.locator('#message-list [data-message-id]').count(), 2, 'two messages under Bills');
    j.equal(await j.page.locator('#message-list [data-message-id][data-is-read="false"]').count(), 0, 'both marked read');
    await j.screenshot('bills-label');

    // Delete asks first; cancelling keeps the filter.
    await j.page.goto(j.program.url('/filters'));
    await j.see('#filter-list', 'Newsletters');
    await row(j, 'Newsletters').locator('[data-action="delete-filter"]').click();
    await j.see('#confirm-modal-message', 'Delete this filter?');
    await j.page.click('#confirm-modal-cancel');
    j.equal(await row(j, 'Newsletters').count(), 1, 'kept after Cancel');
    await row(j, 'Newsletters').locator('[data-action="delete-filter"]').click();
    await j.page.click('#confirm-modal-ok');
    await j.waitFor(async () => (await row(j, 'Newsletters').count()) === 0, 'deleted');
  });
});
