// The filters page (Quillmar.filters): lists the user's mail filters, makes
// and edits them, switches them on and off, deletes them and runs them over
// the inbox.
(function () {
  'use strict';
  var Q = window.Quillmar;
  var core = Q.core;

  var FIELDS = [['from', 'From'], ['to', 'To'], ['subject', 'Subject'], ['body', 'Body'], ['has_attachment', 'Has Attachment']];
  var OPERATORS = [['contains', 'contains'], ['not_contains', 'does not contain'], ['equals', 'equals'],
    ['starts_with', 'starts with'], ['ends_with', 'ends with']];
  var ACTIONS = [['label', 'Apply label'], ['mark_read', 'Mark as read'], ['mark_starred', 'Star'],
    ['move_to_trash', 'Move to trash'], ['archive', 'Archive (skip inbox)']];
  var ADD_NEW = '__add_new';

  var conditions = [];
  var actions = [];
  var labels = [];
  var editingId = null;
  var editingActive = true;  // an edited filter keeps its on/off state

  function shownName(table, word) {
    for (var i = 0; i < table.length; i++) if (table[i][0] === word) return table[i][1];
    return word;
  }

  // The attachment flag is compared only as "equals" with "true" or "false".
  function attachmentCondition(c) {
    c.operator = 'equals';
    if (c.value !== 'true' && c.value !== 'false') c.value = 'true';
  }

  function newCondition() { return { field: 'from', operator: 'contains', value: '' }; }
  function newAction() { return { type: 'label', value: '' }; }

  function options(table, selected) {
    return table.map(function (o) {
      return '<option value="' + core.escapeHtml(o[0]) + '"' + (o[0] === selected ? ' selected' : '') + '>' +
        core.escapeHtml(o[1]) + '</option>';
    }).join('');
  }

  function parentOf(l) {
    var p = l.parent_id;
    if (p && typeof p === 'object') return p.Valid && p.Int64 ? p.Int64 : 0;
    return typeof p === 'number' ? p : 0;
  }

  // Labels as a tree by parent, depth first in the given order; a child drops
  // its parent's "name/" prefix and is indented.
  function buildLabelOptions(selected) {
    var byId = {};
    labels.forEach(function (l) { byId[l.id] = l; });
    var children = {};
    var roots = [];
    labels.forEach(function (l) {
      var p = parentOf(l);
      if (p && byId[p]) (children[p] = children[p] || []).push(l);
      else roots.push(l);
    });
    var out = [];
    function walk(l, depth, parentName) {
      var shown = l.name;
      if (parentName && shown.indexOf(parentName + '/') === 0) shown = shown.slice(parentName.length + 1);
      var text = depth ? new Array(depth + 1).join('\u00a0\u00a0') + '→ ' + shown : shown;
      out.push('<option value="' + core.escapeHtml(l.name) + '"' + (l.name === selected ? ' selected' : '') + '>' +
        core.escapeHtml(text) + '</option>');
      (children[l.id] || []).forEach(function (c) { walk(c, depth + 1, l.name); });
    }
    roots.forEach(function (l) { walk(l, 0, ''); });
    return out.join('');
  }

  var selectClass = 'rounded border border-gray-300 bg-white px-2 py-1 text-sm dark:border-gray-600 dark:bg-gray-700';
  var inputClass = 'min-w-0 flex-1 rounded border border-gray-300 bg-transparent px-2 py-1 text-sm dark:border-gray-600';
  var removeButton = function (action, i) {
    return '<button type="button" data-action="' + action + '" data-index="' + i + '" title="Remove" ' +
      'class="rounded px-2 text-lg text-gray-500 hover:bg-gray-100 dark:hover:bg-gray-700">×</button>';
  };

  function renderConditions() {
    core.byId('filter-conditions').innerHTML = conditions.map(function (c, i) {
      var row = '<div class="flex items-center gap-2" data-condition="' + i + '">' +
        '<select data-action-change="condition-field" data-index="' + i + '" class="' + selectClass + '">' + options(FIELDS, c.field) + '</select>';
      if (c.field === 'has_attachment') {
        row += '<select data-action-change="condition-value" data-index="' + i + '" class="' + selectClass + '">' +
          options([['true', 'Yes'], ['false', 'No']], c.value) + '</select>';
      } else {
        row += '<select data-action-change="condition-operator" data-index="' + i + '" class="' + selectClass + '">' + options(OPERATORS, c.operator) + '</select>' +
          '<input type="text" maxlength="500" placeholder="value" data-action-input="condition-value" data-index="' + i + '" value="' +
          core.escapeHtml(c.value) + '" class="' + inputClass + '">';
      }
      return row + removeButton('remove-condition', i) + '</div>';
    }).join('');
  }

  function renderActions() {
    core.byId('filter-actions').innerHTML = actions.map(function (a, i) {
      var row = '<div class="flex flex-wrap items-center gap-2" data-filter-action="' + i + '">' +
        '<select data-action-change="action-type" data-index="' + i + '" class="' + selectClass + '">' + options(ACTIONS, a.type) + '</select>';
      if (a.type === 'label') {
        var adding = a.value === ADD_NEW;
        row += '<select data-action-change="action-label" data-index="' + i + '" class="' + selectClass + ' max-w-xs">' +
          '<option value="">— Select label —</option>' + buildLabelOptions(a.value) +
          '<option value="' + ADD_NEW + '"' + (adding ? ' selected' : '') + '>+ Add new label...</option></select>';
        if (adding) {
          row += '<input type="text" maxlength="200" placeholder="New label name" data-action-input="action-new-label" data-index="' + i +
            '" value="' + core.escapeHtml(a.newLabelName || '') + '" class="' + inputClass + '">';
        }
      }
      return row + removeButton('remove-action', i) + '</div>';
    }).join('');
  }

  function index(el) { return core.num(el, 'index'); }

  function updateCondition(i, key, value) {
    var c = conditions[i];
    if (!c) return;
    c[key] = value;
    if (key === 'field') {
      if (value === 'has_attachment') attachmentCondition(c);
      else if (c.value === 'true' || c.value === 'false') c.value = '';
      renderConditions();
    }
  }

  function updateAction(i, key, value) {
    var a = actions[i];
    if (!a) return;
    a[key] = value;
    if (key === 'type') { a.value = ''; delete a.newLabelName; renderActions(); }
  }

  function onLabelActionChange(i, value) {
    var a = actions[i];
    if (!a) return;
    a.value = value;
    if (value !== ADD_NEW) delete a.newLabelName;
    renderActions();
    if (value === ADD_NEW) {
      var input = document.querySelector('[data-action-input="action-new-label"][data-index="' + i + '"]');
      if (input) input.focus();
    }
  }

  function addCondition() { conditions.push(newCondition()); renderConditions(); }
  function removeCondition(i) { conditions.splice(i, 1); renderConditions(); }
  function addAction() { actions.push(newAction()); renderActions(); }
  function removeAction(i) { actions.splice(i, 1); renderActions(); }

  function panelOpen() { return !core.byId('filter-form-panel').classList.contains('hidden'); }

  function toggleFilterForm(open) {
    var panel = core.byId('filter-form-panel');
    var show = typeof open === 'boolean' ? open : !panelOpen();
    if (show) {
      panel.classList.remove('hidden');
      core.byId('new-filter-btn').textContent = 'Cancel';
      if (!conditions.length) addCondition();
      if (!actions.length) addAction();
      core.byId('filter-name').focus();
      return;
    }
    panel.classList.add('hidden');
    core.byId('new-filter-btn').textContent = 'New Filter';
    core.byId('filter-name').value = '';
    conditions = [];
    actions = [];
    renderConditions();
    renderActions();
    editingId = null;
    editingActive = true;
    core.byId('filter-submit-btn').textContent = 'Create Filter';
  }

  function loadLabels() {
    return core.request('/api/labels', { account: false }).then(function (j) {
      var list = (j && j.labels) || j || [];
      labels = Array.isArray(list) ? list.filter(function (l) { return !l.is_system; }) : [];
    });
  }

  // The first failing check's message, or '' when the form may be saved.
  function validate(name) {
    if (!name) return 'Please enter a filter name';
    if (!conditions.length) return 'Add at least one condition';
    if (!actions.length) return 'Add at least one action';
    for (var i = 0; i < conditions.length; i++) {
      var c = conditions[i];
      if (c.field !== 'has_attachment' && !String(c.value || '').trim()) return 'Condition ' + (i + 1) + ' is missing a value';
    }
    for (var k = 0; k < actions.length; k++) {
      var a = actions[k];
      if (a.type !== 'label') continue;
      if (a.value === ADD_NEW) {
        if (!String(a.newLabelName || '').trim()) return 'Action ' + (k + 1) + ': enter a name for the new label';
      } else if (!a.value) {
        return 'Action ' + (k + 1) + ': select or create a label';
      }
    }
    return '';
  }

  function createFilter() {
    var name = core.byId('filter-name').value.trim();
    var problem = validate(name);
    if (problem) return core.notice(problem);
    var newLabels = [];
    var sentActions = actions.map(function (a) {
      if (a.type === 'label' && a.value === ADD_NEW) {
        var n = a.newLabelName.trim();
        if (newLabels.indexOf(n) === -1) newLabels.push(n);
        return { type: 'label', value: n };
      }
      return a.value ? { type: a.type, value: a.value } : { type: a.type };
    });
    var sentConditions = conditions.map(function (c) {
      if (c.field === 'has_attachment') attachmentCondition(c);
      return { field: c.field, operator: c.operator, value: c.value };
    });
    var body = { name: name, conditions: sentConditions, actions: sentActions, is_active: editingId ? editingActive : true };
    var created = Promise.all(newLabels.map(function (n) {
      return core.request('/api/labels/create', { json: { name: n, color: '#6b7280' }, account: false }).catch(function (err) {
        err.labelName = n;
        throw err;
      });
    }));
    return created.then(function () {
      var reload = newLabels.length ? loadLabels().catch(function () {}) : Promise.resolve();
      return reload.then(function () {
        var editing = editingId;
        var url = editing ? '/api/filters/update?id=' + encodeURIComponent(editing) : '/api/filters/create';
        return core.request(url, { method: editing ? 'PUT' : 'POST', json: body, account: false }).then(function () {
          toggleFilterForm(false);
          return loadFilters();
        }, function (err) {
          if (err.status === 401) return;
          var text = editing ? 'Failed to update filter' : 'Failed to create filter';
          return core.notice(err.status === 400 && err.message ? text + ': ' + err.message : text);
        });
      });
    }, function (err) {
      if (err.status === 401) return;
      return core.notice('Failed to create label "' + err.labelName + '": ' + err.message);
    });
  }

  function asList(v) {
    if (Array.isArray(v)) return v;
    if (typeof v === 'string') {
      try { var p = JSON.parse(v); return Array.isArray(p) ? p : []; } catch (e) { return []; }
    }
    return [];
  }

  function describeFilter(f) {
    var groups = [];
    var byField = {};
    asList(f.conditions).forEach(function (c) {
      if (!c) return;
      if (!byField[c.field]) { byField[c.field] = []; groups.push(c.field); }
      var value = c.field === 'has_attachment' ? (c.value === 'true' ? 'Yes' : 'No') : c.value;
      byField[c.field].push(shownName(FIELDS, c.field) + ' ' + shownName(OPERATORS, c.operator) + ' "' + value + '"');
    });
    var conds = groups.map(function (field) {
      var parts = byField[field];
      return parts.length > 1 ? '(' + parts.join(' OR ') + ')' : parts[0];
    }).join(' AND ');
    var acts = asList(f.actions).map(function (a) {
      if (!a) return '';
      return shownName(ACTIONS, a.type) + (a.value ? ': ' + a.value : '');
    }).join(', ');
    return 'If ' + conds + ' → ' + acts;
  }

  function filterRow(f) {
    var on = !!f.is_active;
    return '<div class="flex items-center gap-3 rounded-lg border border-gray-200 bg-white px-4 py-3 dark:border-gray-700 dark:bg-gray-800" data-filter-id="' + core.escapeHtml(f.id) + '">' +
      '<div class="min-w-0 flex-1">' +
      '<div class="flex items-center gap-2"><span class="filter-name truncate font-medium">' + core.escapeHtml(f.name) + '</span>' +
      (on ? '<span class="filter-state rounded-full bg-green-100 px-2 text-xs text-green-700 dark:bg-green-900 dark:text-green-200">Active</span>'
        : '<span class="filter-state rounded-full bg-gray-200 px-2 text-xs text-gray-600 dark:bg-gray-700 dark:text-gray-300">Disabled</span>') +
      '</div><div class="filter-description mt-0.5 break-words text-xs text-gray-500 dark:text-gray-400">' + core.escapeHtml(describeFilter(f)) + '</div></div>' +
      '<label class="relative inline-flex cursor-pointer items-center" title="' + (on ? 'Disable' : 'Enable') + '">' +
      '<input type="checkbox" class="peer sr-only" data-action-change="toggle-filter" data-id="' + core.escapeHtml(f.id) + '"' + (on ? ' checked' : '') + '>' +
      '<span class="h-5 w-9 rounded-full bg-gray-300 after:absolute after:left-0.5 after:top-0.5 after:h-4 after:w-4 after:rounded-full after:bg-white after:transition-all peer-checked:bg-green-500 peer-checked:after:translate-x-4 dark:bg-gray-600"></span></label>' +
      '<button type="button" data-action="delete-filter" data-id="' + core.escapeHtml(f.id) + '" class="text-sm text-red-600 hover:underline dark:text-red-400">Delete</button>' +
      '<button type="button" data-action="edit-filter" data-id="' + core.escapeHtml(f.id) + '" class="text-sm text-blue-600 hover:underline dark:text-blue-400">Edit</button>' +
      '</div>';
  }

  function loadFilters() {
    var list = core.byId('filter-list');
    return core.request('/api/filters', { account: false }).then(function (all) {
      if (!all || !all.length) {
        list.innerHTML = '<p class="text-sm text-gray-500">No filters yet. Create one above.</p>';
        return;
      }
      list.innerHTML = all.map(filterRow).join('');
    }, function (err) {
      if (err.status !== 401) list.innerHTML = '<p class="text-sm text-red-600">Error loading filters</p>';
    });
  }

  function toggleFilter(id, active) {
    return core.request('/api/filters/update?id=' + encodeURIComponent(id), { method: 'PUT', json: { is_active: active }, account: false })
      .catch(function (err) { if (err.status !== 401) return core.notice('Failed to toggle filter'); })
      .then(loadFilters);
  }

  function deleteFilter(id) {
    return core.confirm('Delete this filter?', { okText: 'Delete' }).then(function (yes) {
      if (!yes) return;
      return core.request('/api/filters/delete?id=' + encodeURIComponent(id), { method: 'DELETE', account: false })
        .catch(function (err) { if (err.status !== 401) return core.notice('Failed to delete filter'); })
        .then(loadFilters);
    });
  }

  function editFilter(id) {
    return core.request('/api/filters', { account: false }).then(function (all) {
      var f = (all || []).filter(function (x) { return String(x.id) === String(id); })[0];
      if (!f) return core.notice('Filter not found');
      toggleFilterForm(false);
      core.byId('filter-name').value = f.name;
      conditions = asList(f.conditions).map(function (c) {
        var copy = { field: c.field || 'from', operator: c.operator || 'contains', value: c.value == null ? '' : String(c.value) };
        if (copy.field === 'has_attachment') attachmentCondition(copy);
        return copy;
      });
      actions = asList(f.actions).map(function (a) { return { type: a.type || 'label', value: a.value == null ? '' : String(a.value) }; });
      editingId = f.id;
      editingActive = !!f.is_active;
      renderConditions();
      renderActions();
      toggleFilterForm(true);
      core.byId('filter-submit-btn').textContent = 'Save Changes';
    }, function (err) {
      if (err.status !== 401) return core.notice('Failed to load filter: ' + err.message);
    });
  }

  function runFiltersOnInbox() {
    var btn = core.byId('run-filters-btn');
    btn.disabled = true;
    btn.textContent = 'Running...';
    function restore() { btn.disabled = false; btn.textContent = 'Run on Inbox'; }
    return core.request('/api/filters/run-on-inbox', { method: 'POST', account: false }).then(function (j) {
      restore();
      j = j || {};
      if (j.error) return core.notice(j.error);
      var text = 'Processed ' + j.processed + ' message(s)';
      if (j.matched !== undefined) text += ', ' + j.matched + ' matched filter(s)';
      if (Q.shell && Q.shell.refreshLabelCounts) Q.shell.refreshLabelCounts();
      return core.notice(text);
    }, function (err) {
      restore();
      if (err.status === 401) return;
      if (err.body && typeof err.body === 'object' && err.body.error) return core.notice(err.body.error);
      return core.notice('Failed to run filters: ' + err.message);
    });
  }

  core.delegate({
    click: {
      'run-filters': runFiltersOnInbox,
      'toggle-filter-form': function () { toggleFilterForm(); },
      'add-condition': addCondition,
      'add-action': addAction,
      'remove-condition': function (el) { removeCondition(index(el)); },
      'remove-action': function (el) { removeAction(index(el)); },
      'delete-filter': function (el) { deleteFilter(el.getAttribute('data-id')); },
      'edit-filter': function (el) { editFilter(el.getAttribute('data-id')); }
    },
    change: {
      'condition-field': function (el) { updateCondition(index(el), 'field', el.value); },
      'condition-operator': function (el) { updateCondition(index(el), 'operator', el.value); },
      'condition-value': function (el) { updateCondition(index(el), 'value', el.value); },
      'action-type': function (el) { updateAction(index(el), 'type', el.value); },
      'action-label': function (el) { onLabelActionChange(index(el), el.value); },
      'toggle-filter': function (el) { toggleFilter(el.getAttribute('data-id'), el.checked); }
    },
    input: {
      'condition-value': function (el) { updateCondition(index(el), 'value', el.value); },
      'action-new-label': function (el) { var a = actions[index(el)]; if (a) a.newLabelName = el.value; }
    },
    submit: {
      'save-filter': function (el, e) { e.preventDefault(); createFilter(); }
    }
  });

  if (core.byId('filter-list')) {
    loadLabels().catch(function (err) { if (err.status !== 401) console.warn('[filters] labels:', err.message); })
      .then(loadFilters);
  }

  Q.filters = {
    runFiltersOnInbox: runFiltersOnInbox,
    toggleFilterForm: toggleFilterForm,
    addCondition: addCondition,
    addAction: addAction,
    createFilter: createFilter,
    updateCondition: updateCondition,
    removeCondition: removeCondition,
    updateAction: updateAction,
    removeAction: removeAction,
    onLabelActionChange: onLabelActionChange,
    toggleFilter: toggleFilter,
    deleteFilter: deleteFilter,
    editFilter: editFilter,
    describeFilter: describeFilter,
    buildLabelOptions: buildLabelOptions,
    loadFilters: loadFilters
  };
})();
