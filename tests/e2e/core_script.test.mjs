// The shared page script's requests and delegated actions, run on the script
// itself with stand-ins for the browser's objects:
//   node --test tests/e2e/core_script.test.mjs
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

const source = readFileSync(new URL('../../web/static/js/core.js', import.meta.url), 'utf8');

// Elements enough for closest(): a tag, attributes and a parent.
class El {
  constructor(attrs = {}, parent = null, cls = '') {
    this.nodeType = 1;
    this.attrs = attrs;
    this.parentElement = parent;
    this.cls = cls;
  }
  getAttribute(n) { return n in this.attrs ? this.attrs[n] : null; }
  matches(sel) {
    if (sel === '.mail-body-frame') return this.cls === 'mail-body-frame';
    const m = /^\[([a-z-]+)\]$/.exec(sel);
    return !!m && m[1] in this.attrs;
  }
  closest(sel) {
    for (let e = this; e; e = e.parentElement) if (e.matches(sel)) return e;
    return null;
  }
}

function load({ path = '/mailbox/ann%40example.test/inbox', search = '', answers = [] } = {}) {
  const listeners = {};
  const requests = [];
  const location = { pathname: path, search, href: path };
  const window = {
    location,
    fetch: (url, init) => {
      requests.push({ url, init });
      const a = answers.shift() || { status: 200, body: '' };
      return Promise.resolve({
        status: a.status,
        ok: a.status >= 200 && a.status < 300,
        text: () => Promise.resolve(a.body),
      });
    },
  };
  const document = {
    documentElement: { getAttribute: () => null, classList: { add() {}, toggle() {} } },
    getElementById: () => null,
    addEventListener: (type, fn) => { (listeners[type] = listeners[type] || []).push(fn); },
  };
  window.document = document;
  vm.runInNewContext(source, {
    window, document, location, URLSearchParams, JSON, Promise, Error, console,
    localStorage: { getItem: () => null },
    fetch: window.fetch,
  });
  const dispatch = (type, target) => (listeners[type] || []).forEach((fn) => fn({ type, target }));
  return { core: window.Quillmar.core, window, requests, dispatch };
}

test('requests name the viewed mailbox unless told not to, and send JSON', async () => {
  const { core, requests } = load({ answers: [{ status: 200, body: '{"ok":true}' }, { status: 200, body: 'x' }] });
  assert.deepEqual(await core.request('/api/labels?x=1', { json: { a: 1 } }), { ok: true });
  assert.equal(requests[0].url, '/api/labels?x=1&email=ann%40example.test');
  assert.equal(requests[0].init.method, 'POST');
  assert.equal(requests[0].init.headers['Content-Type'], 'application/json');
  assert.equal(requests[0].init.body, '{"a":1}');
  assert.equal(await core.request('/api/star', { account: false, as: 'text' }), 'x');
  assert.equal(requests[1].url, '/api/star');
});

test('an answer outside 2xx rejects with the server\'s message; 401 goes to sign-in', async () => {
  const cases = [
    [{ status: 400, body: '{"error":"Label exists"}' }, 400, 'Label exists'],
    [{ status: 500, body: 'Template error\n' }, 500, 'Template error'],
    [{ status: 404, body: '' }, 404, 'HTTP 404'],
  ];
  for (const [answer, status, message] of cases) {
    const { core, window } = load({ answers: [answer] });
    await assert.rejects(core.request('/api/x', { as: 'text' }), (err) => {
      assert.equal(err.status, status);
      assert.equal(err.message, message);
      return true;
    });
    assert.equal(window.location.href, '/mailbox/ann%40example.test/inbox', 'stays on the page');
  }
  const { core, window } = load({ answers: [{ status: 401, body: '{"error":"Not authenticated"}' }] });
  await assert.rejects(core.request('/api/x'), (err) => err.status === 401);
  assert.equal(window.location.href, '/login');
});

test('the compose window names the mailbox from its query', async () => {
  const { core, requests } = load({ path: '/compose', search: '?email=bo%40example.test', answers: [{ status: 200, body: '{}' }] });
  await core.request('/api/compose', { json: {} });
  assert.equal(requests[0].url, '/api/compose?email=bo%40example.test');
});

test('an action goes to the innermost element naming one, never inside a mail body', () => {
  const { core, dispatch } = load();
  const seen = [];
  core.delegate({
    click: { row: (el) => seen.push(['row', el]), star: (el) => seen.push(['star', el]) },
    change: { box: (el) => seen.push(['box', el]) },
  });
  const row = new El({ 'data-action': 'row' });
  const star = new El({ 'data-action': 'star' }, row);
  const icon = new El({}, star);
  const box = new El({ 'data-action-change': 'box' }, row);
  dispatch('click', icon);
  dispatch('click', box);
  dispatch('change', box);
  assert.deepEqual(seen, [['star', star], ['row', row], ['box', box]]);

  const frame = new El({}, null, 'mail-body-frame');
  const planted = new El({ 'data-action': 'star' }, frame);
  seen.length = 0;
  dispatch('click', planted);
  dispatch('click', new El({ 'data-action': 'unknown' }));
  assert.deepEqual(seen, [], 'markup of a mail and unknown names do nothing');
});

test('direction controls are written out as the server writes them, other text as it is', () => {
  const { core } = load();
  const cases = [
    ['Invoice \u202Egpj.exe\u202C paid', 'Invoice [U+202E]gpj.exe[U+202C] paid'],
    ['\u200E\u200F\u202A\u202B\u202D\u2066\u2067\u2068\u2069\u061C', '[U+200E][U+200F][U+202A][U+202B][U+202D][U+2066][U+2067][U+2068][U+2069][U+061C]'],
    ['שלום עולם', 'שלום עולם'],          // right-to-left letters are no controls
    ['a\u200Db\u2065c\u2070', 'a\u200Db\u2065c\u2070'],  // neighbours of the ranges stay
    ['', ''],
    [null, ''],
    [undefined, ''],
    [42, '42'],
  ];
  for (const [text, shown] of cases) assert.equal(core.visibleDirectionControls(text), shown, JSON.stringify(text));
});
