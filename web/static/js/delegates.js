// The delegates page (Quillmar.delegates): shares the user's mailbox with
// colleagues, changes or removes what each may do, and opens the mailboxes
// shared with the user.
(function () {
  'use strict';
  var Q = window.Quillmar;
  var core = Q.core;

  var PERMISSIONS = [
    ['read', 'Read', 'View mailbox contents'],
    ['edit', 'Edit', 'Mark read/unread, star, labels, delete, archive, spam'],
    ['send', 'Send', 'Compose, reply, forward']
  ];

  // Rows keep their address and list here; buttons carry only the row's index.
  var rows = [];

  function ownEmail() { return window.__quillmarEmail || ''; }

  function permissionList(v) {
    if (Array.isArray(v)) return v;
    if (typeof v === 'string') {
      try { var p = JSON.parse(v); return Array.isArray(p) ? p : []; } catch (e) { return []; }
    }
    return [];
  }

  function badges(list) {
    return PERMISSIONS.map(function (p) {
      var on = list.indexOf(p[0]) !== -1;
      return '<span title="' + core.escapeHtml(p[2]) + '" data-permission="' + p[0] + '" class="rounded-full px-2 py-0.5 text-xs ' +
        (on ? 'bg-blue-100 text-blue-700 dark:bg-blue-900 dark:text-blue-200' : 'bg-gray-100 text-gray-400 line-through dark:bg-gray-700 dark:text-gray-500') +
        '">' + p[1] + '</span>';
    }).join(' ');
  }

  function rowHTML(address, list, buttons) {
    return '<div class="flex flex-wrap items-center gap-3 rounded-lg border border-gray-200 bg-white px-4 py-3 dark:border-gray-700 dark:bg-gray-800">' +
      '<span class="delegation-address min-w-0 flex-1 break-all text-sm font-medium">' + core.escapeHtml(address) + '</span>' +
      '<span class="flex gap-1">' + badges(list) + '</span>' + buttons + '</div>';
  }

  function keep(address, list) {
    rows.push({ address: address, permissions: list });
    return rows.length - 1;
  }

  function loadDelegations() {
    var mine = core.byId('delegator-list');
    var theirs = core.byId('delegate-list');
    return core.request('/api/delegates', { account: false }).then(function (all) {
      all = Array.isArray(all) ? all : [];
      rows = [];
      var me = ownEmail();
      var granted = all.filter(function (d) { return d.delegator_email === me; });
      var received = all.filter(function (d) { return d.delegate_email === me; });
      mine.innerHTML = granted.length ? granted.map(function (d) {
        var i = keep(d.delegate_email, permissionList(d.permissions));
        return rowHTML(d.delegate_email, rows[i].permissions,
          '<button type="button" title="Edit permissions" data-action="edit-delegation" data-row="' + i + '" class="rounded border border-gray-300 px-2 py-0.5 text-xs hover:bg-gray-100 dark:border-gray-600 dark:hover:bg-gray-700">Edit</button>' +
          '<button type="button" title="Remove delegation" data-action="remove-delegation" data-row="' + i + '" class="rounded border border-red-300 px-2 py-0.5 text-xs text-red-600 hover:bg-red-50 dark:border-red-700 dark:hover:bg-red-900">Remove</button>');
      }).join('') : '<p class="text-sm text-gray-500">You haven\'t shared your mailbox with anyone.</p>';
      theirs.innerHTML = received.length ? received.map(function (d) {
        var i = keep(d.delegator_email, permissionList(d.permissions));
        return rowHTML(d.delegator_email, rows[i].permissions,
          '<button type="button" data-action="open-delegated" data-row="' + i + '" class="rounded bg-blue-600 px-2 py-0.5 text-xs font-medium text-white hover:bg-blue-700">Open mailbox</button>');
      }).join('') : '<p class="text-sm text-gray-500">No one has shared their mailbox with you.</p>';
    }, function (err) {
      if (err.status === 401) return;
      mine.innerHTML = '<p class="text-sm text-red-600">Failed to load delegations.</p>';
      theirs.innerHTML = '';
    });
  }

  function checked(suffix) {
    return PERMISSIONS.filter(function (p) { return core.byId('perm-' + p[0] + '-' + suffix).checked; })
      .map(function (p) { return p[0]; });
  }

  function addDelegate() {
    var error = core.byId('delegate-add-error');
    error.classList.add('hidden');
    var input = core.byId('delegate-email-input');
    return core.request('/api/delegates', { json: { delegate_email: input.value.trim(), permissions: checked('add') }, account: false })
      .then(function () {
        input.value = '';
        core.byId('perm-edit-add').checked = false;
        core.byId('perm-send-add').checked = false;
        return loadDelegations();
      }, function (err) {
        if (err.status === 401) return;
        error.textContent = (err.body && err.body.error) || 'Failed to add delegate';
        error.classList.remove('hidden');
      });
  }

  function editDelegation(address, list) {
    core.byId('delegate-edit-email').value = address;
    core.byId('delegate-edit-email-display').textContent = address;
    PERMISSIONS.forEach(function (p) { core.byId('perm-' + p[0] + '-edit').checked = list.indexOf(p[0]) !== -1; });
    var modal = core.byId('delegate-edit-modal');
    modal.classList.remove('hidden');
    modal.classList.add('flex');
  }

  function closeDelegateEditModal() {
    var modal = core.byId('delegate-edit-modal');
    modal.classList.add('hidden');
    modal.classList.remove('flex');
  }

  function saveEdit() {
    var address = core.byId('delegate-edit-email').value;
    return core.request('/api/delegates', { method: 'PUT', json: { delegate_email: address, permissions: checked('edit') }, account: false })
      .then(function () {
        closeDelegateEditModal();
        return loadDelegations();
      }, function (err) {
        if (err.status === 401) return;
        return core.notice((err.body && err.body.error) || 'Failed to update delegation');
      });
  }

  function removeDelegation(address) {
    var text = 'Remove delegation for "' + address + '"? They will lose access to your mailbox.';
    return core.confirm(text, { okText: 'Remove' }).then(function (yes) {
      if (!yes) return;
      return core.request('/api/delegates', { method: 'DELETE', json: { delegate_email: address }, account: false })
        .then(loadDelegations, function (err) {
          if (err.status !== 401) return core.notice('Failed to remove delegation');
        });
    });
  }

  function openDelegatedMailbox(address) {
    return core.request('/api/delegates/switch', { json: { target_email: address }, account: false }).then(function () {
      window.open('/mailbox/' + encodeURIComponent(address) + '/inbox', '_blank');
    }, function (err) {
      if (err.status !== 401) return core.notice('Failed to switch to delegated mailbox');
    });
  }

  function rowOf(el) { return rows[core.num(el, 'row')]; }

  core.delegate({
    click: {
      'edit-delegation': function (el) { var r = rowOf(el); if (r) editDelegation(r.address, r.permissions); },
      'remove-delegation': function (el) { var r = rowOf(el); if (r) removeDelegation(r.address); },
      'open-delegated': function (el) { var r = rowOf(el); if (r) openDelegatedMailbox(r.address); },
      'close-delegate-edit': closeDelegateEditModal
    },
    submit: {
      'add-delegate': function (el, e) { e.preventDefault(); addDelegate(); },
      'save-delegate-edit': function (el, e) { e.preventDefault(); saveEdit(); }
    }
  });

  if (core.byId('delegator-list')) loadDelegations();

  Q.delegates = {
    editDelegation: editDelegation,
    closeDelegateEditModal: closeDelegateEditModal,
    removeDelegation: removeDelegation,
    openDelegatedMailbox: openDelegatedMailbox,
    loadDelegations: loadDelegations
  };
})();
