// The delegates page script, run on the script with stand-ins for the page:
// which list a grant lands in, that an address with quotes reaches the
// row's functions unchanged, and what a refused change shows.
//   node --test tests/e2e/delegates_script.test.mjs
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

const source = readFileSync(new URL('../../web/static/js/delegates.js', import.meta.url), 'utf8');
const tick = () => new Promise((resolve) => setImmediate(resolve));

async function load(answers) {
  const elements = {};
  const el = (id) => (elements[id] = elements[id] || {
    id, value: '', checked: false, textContent: '', innerHTML: '',
    classList: { set: new Set(['hidden']), add(c) { this.set.add(c); }, remove(c) { this.set.delete(c); }, contains(c) { return this.set.has(c); } },
  });
  const requests = [];
  const notices = [];
  const opened = [];
  let handlers = null;
  const core = {
    byId: el,
    escapeHtml: (t) => String(t).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/"/g, '&quot;'),
    num: (e, name) => Number(e.getAttribute('data-' + name)),
    delegate: (h) => { handlers = h; },
    notice: (text) => { notices.push(text); return Promise.resolve(); },
    confirm: () => Promise.resolve(true),
    request: (url, options = {}) => {
      const json = options.json === undefined ? undefined : JSON.parse(JSON.stringify(options.json));
      requests.push({ url, method: options.method || (options.json ? 'POST' : 'GET'), json });
      const a = answers.shift();
      return a instanceof Error ? Promise.reject(a) : Promise.resolve(a);
    },
  };
  const window = { Quillmar: { core }, __quillmarEmail: 'me@x.test', open: (url) => opened.push(url) };
  vm.runInNewContext(source, { window, console, JSON, Promise, Array, String, Number, encodeURIComponent });
  await tick();
  // A click on the n-th button of an action in a list's markup.
  const click = async (list, action, n = 0) => {
    const rows = [...el(list).innerHTML.matchAll(new RegExp(`data-action="${action}" data-row="(\\d+)"`, 'g'))];
    handlers.click[action]({ getAttribute: (name) => (name === 'data-row' ? rows[n][1] : null) });
    await tick();
  };
  const submit = async (action) => {
    handlers.submit[action](null, { preventDefault() {} });
    await tick();
  };
  return { d: window.Quillmar.delegates, el, requests, notices, opened, click, submit };
}

const refusal = (status, body) => Object.assign(new Error(body.error || 'x'), { status, body });

test('grants are split by the page\'s own address, and a tricky address reaches each function unchanged', async () => {
  const tricky = 'o"brien<b>@x.test';
  const { el, requests, opened, click } = await load([
    [
      { id: 1, delegator_email: 'me@x.test', delegate_email: tricky, permissions: ['read', 'edit'] },
      { id: 2, delegator_email: 'boss@x.test', delegate_email: 'me@x.test', permissions: '["send"]' },
    ],
    { permissions: ['send'], target_email: 'boss@x.test' },
  ]);
  assert.match(el('delegator-list').innerHTML, /o&quot;brien&lt;b>@x\.test/);
  assert.doesNotMatch(el('delegator-list').innerHTML, /open-delegated/);
  assert.match(el('delegate-list').innerHTML, /boss@x\.test/);
  assert.doesNotMatch(el('delegate-list').innerHTML, /edit-delegation|remove-delegation/);

  await click('delegator-list', 'edit-delegation');
  assert.equal(el('delegate-edit-email').value, tricky);
  assert.deepEqual([el('perm-read-edit').checked, el('perm-edit-edit').checked, el('perm-send-edit').checked], [true, true, false]);

  await click('delegate-list', 'open-delegated');
  assert.deepEqual(requests[1].json, { target_email: 'boss@x.test' });
  assert.deepEqual(opened, ['/mailbox/boss%40x.test/inbox']);
});

test('no grants either way shows both empty texts; a failed load says so', async () => {
  const empty = await load([null]);
  assert.match(empty.el('delegator-list').innerHTML, /You haven't shared your mailbox with anyone\./);
  assert.match(empty.el('delegate-list').innerHTML, /No one has shared their mailbox with you\./);
  const failed = await load([refusal(500, { error: 'Failed to load delegations' })]);
  assert.match(failed.el('delegator-list').innerHTML, /Failed to load delegations\./);
  assert.equal(failed.el('delegate-list').innerHTML, '');
});

test('adding shows the server\'s refusal under the form, and a success clears edit and send only', async () => {
  const { el, requests, submit } = await load([null, refusal(400, { error: 'Delegation only allowed within the same domain' }), { id: 3 }, null]);
  el('delegate-email-input').value = ' ann@y.test ';
  el('perm-read-add').checked = false;
  el('perm-edit-add').checked = true;
  el('perm-send-add').checked = true;
  await submit('add-delegate');
  assert.deepEqual(requests[1].json, { delegate_email: 'ann@y.test', permissions: ['edit', 'send'] });
  assert.equal(el('delegate-add-error').textContent, 'Delegation only allowed within the same domain');
  assert.ok(!el('delegate-add-error').classList.contains('hidden'));
  assert.equal(el('delegate-email-input').value, ' ann@y.test ', 'kept for mending');

  await submit('add-delegate');
  assert.ok(el('delegate-add-error').classList.contains('hidden'));
  assert.equal(el('delegate-email-input').value, '');
  assert.deepEqual([el('perm-read-add').checked, el('perm-edit-add').checked, el('perm-send-add').checked], [false, false, false]);
  assert.equal(requests[3].url, '/api/delegates', 'the lists reload');
});

test('a refused permission change is shown with the server\'s words', async () => {
  const { el, notices, submit } = await load([null, refusal(404, { error: 'Delegation not found' })]);
  el('delegate-edit-email').value = 'gone@x.test';
  await submit('save-delegate-edit');
  assert.deepEqual(notices, ['Delegation not found']);
});
