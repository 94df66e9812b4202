// The filters page script's own rules, run on the script with stand-ins for
// the page: what it sends for the attachment condition and for an edited
// filter, the order of its checks, and how it words a filter and its labels.
//   node --test tests/e2e/filters_script.test.mjs
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

const source = readFileSync(new URL('../../web/static/js/filters.js', import.meta.url), 'utf8');

// The script with a stand-in core, after its start (labels, then the list):
// elements are plain objects made on first use, requests answer from
// `answers` by URL, notices are recorded.
async function load(answers = {}) {
  answers = { '/api/labels': { labels: [] }, '/api/filters': null, ...answers };
  const elements = {};
  const el = (id) => (elements[id] = elements[id] || {
    id, value: '', textContent: '', innerHTML: '', disabled: false, focus() {},
    classList: { set: new Set(['hidden']), add(c) { this.set.add(c); }, remove(c) { this.set.delete(c); }, contains(c) { return this.set.has(c); } },
  });
  const requests = [];
  const notices = [];
  const core = {
    byId: el,
    escapeHtml: (t) => String(t),
    num: (e, name) => Number(e.getAttribute('data-' + name)),
    delegate() {},
    notice: (text) => { notices.push(text); return Promise.resolve(); },
    confirm: () => Promise.resolve(true),
    request: (url, options = {}) => {
      // Copied out of the script's realm, so that deepEqual compares plain values.
      const json = options.json === undefined ? undefined : JSON.parse(JSON.stringify(options.json));
      requests.push({ url, method: options.method || (options.json ? 'POST' : 'GET'), json });
      const a = answers[url];
      return a instanceof Error ? Promise.reject(a) : Promise.resolve(a === undefined ? {} : a);
    },
  };
  const window = { Quillmar: { core } };
  vm.runInNewContext(source, { window, document: { querySelector: () => null }, console, JSON, Promise, Array, String, Number, encodeURIComponent });
  await new Promise((resolve) => setImmediate(resolve));
  requests.length = 0;
  return { f: window.Quillmar.filters, el, requests, notices };
}

test('a Has Attachment condition is sent as equals with "true" or "false", never as contains', async () => {
  const { f, el, requests } = await load();
  f.toggleFilterForm(true);
  f.updateCondition(0, 'field', 'has_attachment');
  f.updateAction(0, 'type', 'move_to_trash');
  el('filter-name').value = 'Attachments';
  await f.createFilter();
  const sent = requests.find((r) => r.url === '/api/filters/create');
  assert.deepEqual(sent.json, {
    name: 'Attachments',
    conditions: [{ field: 'has_attachment', operator: 'equals', value: 'true' }],
    actions: [{ type: 'move_to_trash' }],
    is_active: true,
  });

  // "No" keeps equals; switching back to a text field clears the flag's word.
  f.toggleFilterForm(true);
  f.updateCondition(0, 'field', 'has_attachment');
  f.updateCondition(0, 'value', 'false');
  f.updateCondition(0, 'field', 'subject');
  f.updateCondition(0, 'value', 'x');
  f.updateAction(0, 'type', 'archive');
  el('filter-name').value = 'Back';
  await f.createFilter();
  const back = requests.filter((r) => r.url === '/api/filters/create')[1];
  assert.deepEqual(back.json.conditions, [{ field: 'subject', operator: 'equals', value: 'x' }]);
});

test('saving an edited filter keeps its on/off state', async () => {
  for (const active of [false, true]) {
    const list = [{ id: 7, name: 'Old', is_active: active, conditions: '[{"field":"from","operator":"contains","value":"a"}]', actions: [{ type: 'mark_read' }] }];
    const { f, el, requests } = await load({ '/api/filters': list });
    await f.editFilter(7);
    assert.equal(el('filter-submit-btn').textContent, 'Save Changes');
    el('filter-name').value = 'New';
    await f.createFilter();
    const put = requests.find((r) => r.method === 'PUT');
    assert.equal(put.url, '/api/filters/update?id=7');
    assert.deepEqual(put.json, { name: 'New', conditions: [{ field: 'from', operator: 'contains', value: 'a' }], actions: [{ type: 'mark_read' }], is_active: active });
  }
});

test('the checks run in order and a failing one sends nothing', async () => {
  const cases = [
    { name: '   ', setup: () => {}, notice: 'Please enter a filter name' },
    { name: 'n', setup: (f) => { f.removeCondition(0); }, notice: 'Add at least one condition' },
    { name: 'n', setup: (f) => { f.updateCondition(0, 'value', 'a'); f.removeAction(0); }, notice: 'Add at least one action' },
    { name: 'n', setup: (f) => { f.updateCondition(0, 'value', 'a'); f.addCondition(); f.updateCondition(1, 'value', '  '); }, notice: 'Condition 2 is missing a value' },
    { name: 'n', setup: (f) => { f.updateCondition(0, 'value', 'a'); f.onLabelActionChange(0, '__add_new'); }, notice: 'Action 1: enter a name for the new label' },
    { name: 'n', setup: (f) => { f.updateCondition(0, 'value', 'a'); }, notice: 'Action 1: select or create a label' },
  ];
  for (const c of cases) {
    const { f, el, requests, notices } = await load();
    f.toggleFilterForm(true);
    c.setup(f);
    el('filter-name').value = c.name;
    await f.createFilter();
    assert.deepEqual(notices, [c.notice], c.notice);
    assert.equal(requests.length, 0, c.notice);
  }
});

test('a new label is made before the filter that applies it', async () => {
  const { f, el, requests } = await load();
  f.toggleFilterForm(true);
  f.updateCondition(0, 'value', 'invoice');
  f.onLabelActionChange(0, '__add_new');
  f.updateAction(0, 'newLabelName', ' Bills ');
  el('filter-name').value = 'Bills';
  await f.createFilter();
  assert.deepEqual(requests.map((r) => r.url), ['/api/labels/create', '/api/labels', '/api/filters/create', '/api/filters']);
  assert.deepEqual(requests[0].json, { name: 'Bills', color: '#6b7280' });
  assert.deepEqual(requests[2].json.actions, [{ type: 'label', value: 'Bills' }]);
});

test('a filter is worded by field groups, OR within one field and AND between fields', async () => {
  const { f } = await load();
  assert.equal(f.describeFilter({
    conditions: [
      { field: 'from', operator: 'contains', value: 'a' },
      { field: 'subject', operator: 'starts_with', value: 'b' },
      { field: 'from', operator: 'equals', value: 'c' },
    ],
    actions: '[{"type":"label","value":"Work"},{"type":"archive"}]',
  }), 'If (From contains "a" OR From equals "c") AND Subject starts with "b" → Apply label: Work, Archive (skip inbox)');
  assert.equal(f.describeFilter({
    conditions: [{ field: 'has_attachment', operator: 'equals', value: 'false' }, { field: 'cc', operator: 'near', value: 'x' }],
    actions: [{ type: 'mark_important' }],
  }), 'If Has Attachment equals "No" AND cc near "x" → mark_important');
});

test('label choices follow the tree and drop the parent\'s prefix', async () => {
  const labels = [
    { id: 1, name: 'Work', parent_id: { Int64: 0, Valid: false } },
    { id: 2, name: 'Travel', parent_id: null },
    { id: 3, name: 'Work/Reports', parent_id: { Int64: 1, Valid: true } },
    { id: 4, name: 'Orphan', parent_id: { Int64: 99, Valid: true } },
    { id: 5, name: 'Inbox', is_system: true, parent_id: null },
  ];
  const { f } = await load({ '/api/labels': { labels } });
  const shown = [...f.buildLabelOptions('Work/Reports').matchAll(/<option value="([^"]*)"( selected)?>([^<]*)</g)]
    .map((m) => [m[1], m[3], !!m[2]]);
  assert.deepEqual(shown, [
    ['Work', 'Work', false],
    ['Work/Reports', '\u00a0\u00a0→ Reports', true],
    ['Travel', 'Travel', false],
    ['Orphan', 'Orphan', false],
  ]);
});
