// The message list's own behaviour (Quillmar.mailbox): row clicks, the
// selection and its bulk actions, the label menus, the label context menu of
// the sidebar, the mailbox-wide actions and saved searches; also the label
// menu of the message view. The list fragment names its actions in data-
// attributes.
(function () {
  'use strict';

  var Q = window.Quillmar;
  var core = Q.core;
  var byId = core.byId;

  // "Select all" of the whole mailbox, beyond the rows shown: kept by the
  // shell across re-renders.
  var selection = { all: false, ids: [] };

  function refresh() { Q.shell.htmxRefresh(); }

  function syncSelection() { Q.shell.syncListSelection(); }

  // Done when the answer's head arrives: what comes next needs no body.
  function postJSON(path, body) { return core.request(path, { json: body, as: 'response' }); }

  function failed(prefix) {
    return function (err) { if (err.status !== 401) core.toast(prefix + err.message, 'error'); };
  }

  // ---- Rows and selection ---------------------------------------------------

  function getSelectedIds() {
    if (selection.all) return selection.ids.slice();
    return Array.prototype.map.call(document.querySelectorAll('.msg-checkbox:checked'), function (c) {
      return parseInt(c.value, 10);
    });
  }

  function onMessageRowClick(event, id) {
    var t = event && event.target;
    if (t && (t.tagName === 'INPUT' || (t.closest && t.closest('button')))) return;
    var base = location.pathname.split('/').slice(0, 4).join('/');
    Q.shell.htmxNavigate(base + '/' + id + location.search);
  }

  function hint() { return byId('select-all-hint'); }

  function hideHint() { var h = hint(); if (h) h.classList.add('hidden'); }

  function onCheckboxChange() {
    selection.all = false;
    hideHint();
    syncSelection();
    updateBulkToolbar();
  }

  function toggleSelectAll(master) {
    var boxes = document.querySelectorAll('.msg-checkbox');
    boxes.forEach(function (c) { c.checked = master.checked; });
    selection.all = false;
    var label = byId('message-count-label');
    var m = label ? /\d+/.exec(label.textContent) : null;
    var total = m ? parseInt(m[0], 10) : 0;
    var h = hint();
    if (h) {
      if (master.checked && boxes.length && total > boxes.length) {
        h.textContent = 'Select all ' + total + ' messages';
        h.classList.remove('hidden');
      } else {
        h.classList.add('hidden');
      }
    }
    syncSelection();
    updateBulkToolbar();
  }

  function selectAllMessages() {
    var slugMeta = document.querySelector('meta[name="label-slug"]');
    var slug = (slugMeta && slugMeta.getAttribute('content')) || 'inbox';
    var url = '/api/messages/all-ids?label=' + encodeURIComponent(slug);
    core.request(url)
      .then(function (j) {
        selection.all = true;
        selection.ids = (j && j.ids) || [];
        var h = hint();
        if (h) {
          h.textContent = 'All ' + selection.ids.length + ' messages selected. Clear selection';
          h.classList.remove('hidden');
        }
        syncSelection();
        updateBulkToolbar();
      })
      .catch(failed('Failed to select all: '));
  }

  function onSelectAllHintClick() {
    if (selection.all) clearSelection();
    else selectAllMessages();
  }

  function updateBulkToolbar() {
    var bar = byId('bulk-toolbar');
    var n = getSelectedIds().length;
    if (bar) {
      bar.classList.toggle('hidden', n === 0);
      bar.classList.toggle('flex', n > 0);
    }
    var count = byId('selected-count');
    if (count) count.textContent = n + ' selected';
    populateLabelDropdowns();
  }

  function clearSelection() {
    document.querySelectorAll('.msg-checkbox').forEach(function (c) { c.checked = false; });
    var master = byId('select-all-checkbox');
    if (master) master.checked = false;
    selection.all = false;
    selection.ids = [];
    hideHint();
    syncSelection();
    updateBulkToolbar();
  }

  // ---- Bulk actions -----------------------------------------------------------

  function bulk(path, extra) {
    var ids = getSelectedIds();
    if (!ids.length) return;
    var body = Object.assign({ message_ids: ids }, extra || {});
    postJSON(path, body).catch(function (err) { console.warn('[mailbox]', path, err.message); }).then(refresh);
  }

  function bulkArchive() { bulk('/api/messages/bulk/archive'); }

  // The rows go on the click; a refusal brings them back with its reason.
  function bulkDelete() {
    var ids = getSelectedIds();
    if (!ids.length) return;
    var gone = ids.map(function (id) {
      return document.querySelector('#message-list [data-message-id="' + CSS.escape(String(id)) + '"]');
    }).filter(Boolean);
    gone.forEach(function (row) { row.classList.add('hidden'); });
    postJSON('/api/messages/bulk/delete', { message_ids: ids }).then(refresh, function (err) {
      gone.forEach(function (row) { row.classList.remove('hidden'); });
      if (err.status !== 401) core.toast('Delete failed: ' + err.message, 'error');
    });
  }
  function bulkMarkRead(isRead) { bulk('/api/messages/bulk/read', { is_read: isRead }); }
  function bulkAddLabel(id) { bulk('/api/messages/bulk/add-label', { label_id: id }); }
  function bulkRemoveLabel(id) { bulk('/api/messages/bulk/remove-label', { label_id: id }); }

  function notSpam(ids, after) {
    postJSON('/api/messages/bulk/not-spam', { message_ids: ids })
      .then(function () {
        if (after) after();
        refresh();
      }, function (err) { if (err.status !== 401) core.toast('Not Spam failed', 'error'); });
  }

  function bulkNotSpam() {
    var ids = getSelectedIds();
    if (!ids.length) return;
    notSpam(ids, clearSelection);
  }

  function bulkNotSpamOne(id) { notSpam([id]); }

  // Every star of the message (its row, its open view) shows the click at
  // once; the answer's glyph then stands, or a refusal puts the old one back.
  function showStar(id, glyph) {
    var key = CSS.escape(String(id));
    var stars = '.star-btn[data-id="' + key + '"], #message-list [data-message-id="' + key + '"] .star-btn';
    document.querySelectorAll(stars).forEach(function (b) {
      b.textContent = glyph;
      if (b.hasAttribute('aria-label')) b.setAttribute('aria-label', glyph === '⭐' ? 'Unstar' : 'Star');
    });
  }

  function toggleStar(id, button) {
    var before = button ? button.textContent.trim() : '';
    if (before) showStar(id, before === '⭐' ? '☆' : '⭐');
    var url = '/api/messages/star?id=' + encodeURIComponent(id);
    core.request(url, { method: 'POST', as: 'text' })
      .then(function (text) { showStar(id, text.trim()); })
      .catch(function (err) {
        if (before) showStar(id, before);
        if (err.status !== 401) core.toast('Star failed: ' + err.message, 'error');
      });
  }

  // ---- Label menus ------------------------------------------------------------

  function userLabels() {
    return (window.__quillmarLabels || []).filter(function (l) { return l && !l.is_system; });
  }

  function safeColor(c) { return /^#[0-9a-fA-F]{3,8}$/.test(c || '') ? c : '#6b7280'; }

  function labelButton(l, onClick) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'flex w-full items-center gap-2 px-3 py-1.5 text-left text-sm hover:bg-gray-100 dark:hover:bg-gray-700';
    var dot = document.createElement('span');
    dot.className = 'inline-block h-2.5 w-2.5 rounded-full';
    dot.style.backgroundColor = safeColor(l.color);
    var name = document.createElement('span');
    name.textContent = l.name;
    b.appendChild(dot);
    b.appendChild(name);
    b.addEventListener('click', function () { onClick(l.id); });
    return b;
  }

  function fillList(container, labels, onClick, emptyText) {
    if (!container) return;
    container.textContent = '';
    if (!labels.length) {
      var none = document.createElement('div');
      none.className = 'px-3 py-1.5 text-sm text-gray-400';
      none.textContent = emptyText;
      container.appendChild(none);
      return;
    }
    labels.forEach(function (l) { container.appendChild(labelButton(l, onClick)); });
  }

  function populateLabelDropdowns() {
    var labels = userLabels();
    fillList(byId('label-dropdown-list'), labels, bulkAddLabel, 'No labels');
    fillList(byId('label-dropdown-remove-list'), labels, bulkRemoveLabel, 'No labels');
  }

  function toggleLabelDropdown() {
    var d = byId('label-dropdown');
    if (d) d.classList.toggle('hidden');
  }

  document.addEventListener('click', function (e) {
    var d = byId('label-dropdown');
    var btn = byId('label-dropdown-btn');
    if (d && !d.contains(e.target) && !(btn && btn.contains(e.target))) d.classList.add('hidden');
    var dd = byId('detail-label-dropdown');
    var dbtn = byId('detail-label-btn');
    if (dd && !dd.contains(e.target) && !(dbtn && dbtn.contains(e.target))) dd.classList.add('hidden');
    var menu = byId('label-context-menu');
    if (menu && !menu.contains(e.target)) menu.remove();
  });

  // ---- Label context menu -------------------------------------------------------

  function closeLabelContextMenu() {
    var menu = byId('label-context-menu');
    if (menu) menu.remove();
  }

  function showLabelContextMenu(event, labelId, slug, name) {
    event.preventDefault();
    event.stopPropagation();
    closeLabelContextMenu();
    var menu = document.createElement('div');
    menu.id = 'label-context-menu';
    menu.className = 'fixed z-50 w-48 rounded-lg border border-gray-200 bg-white py-1 text-sm shadow-lg ' +
      'dark:border-gray-700 dark:bg-gray-800';
    var x = Math.min(event.clientX, window.innerWidth - 200);
    var y = Math.min(event.clientY, window.innerHeight - 200);
    menu.style.left = Math.max(0, x) + 'px';
    menu.style.top = Math.max(0, y) + 'px';
    function item(text, action) {
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'block w-full px-3 py-1.5 text-left hover:bg-gray-100 dark:hover:bg-gray-700';
      b.textContent = text;
      b.addEventListener('click', function (e) {
        e.stopPropagation();
        closeLabelContextMenu();
        action();
      });
      menu.appendChild(b);
    }
    item('Mark all as read', function () { markAllReadInMailbox(slug); });
    if (slug === 'spam') item('Move all to trash', moveSpamToTrash);
    if (slug === 'trash') item('Empty trash', emptyTrash);
    var own = labelId > 0 && (window.__quillmarLabels || []).find(function (l) { return l.id === labelId && !l.is_system; });
    if (own) {
      item('Edit label', function () { Q.shell.openLabelModal(own.id, own.name, own.color, own.parent_id || 0); });
      item('Delete label', function () { Q.shell.deleteLabel(labelId, name); });
    }
    document.body.appendChild(menu);
  }

  function showMailboxContextMenu(event, slug, name) { showLabelContextMenu(event, 0, slug, name); }

  // ---- Mailbox-wide actions -------------------------------------------------------

  function mailboxAction(path) { return core.request(path, { method: 'POST' }); }

  function markAllReadInMailbox(slug) {
    mailboxAction('/api/mailbox/mark-all-read?label=' + encodeURIComponent(slug) + '&read=true')
      .then(refresh, failed('Failed: '));
  }

  function emptyTrash() {
    mailboxAction('/api/mailbox/empty-trash').then(refresh, failed('Failed: '));
  }

  function moveSpamToTrash() {
    mailboxAction('/api/mailbox/spam-to-trash').then(refresh, failed('Failed: '));
  }

  function markAllReadShortcut() {
    var meta = document.querySelector('meta[name="label-slug"]');
    var slug = meta && meta.getAttribute('content');
    if (!slug) return;
    mailboxAction('/api/mailbox/mark-all-read?label=' + encodeURIComponent(slug) + '&read=true')
      .then(function () {
        core.toast('Marked all messages as read', 'success');
        refresh();
      }, function (err) { if (err.status !== 401) core.toast('Failed to mark all as read', 'error'); });
  }

  // ---- Saved searches ---------------------------------------------------------------

  function saveCurrentSearch() {
    var input = byId('search-input');
    var query = input ? input.value.trim() : '';
    if (!query) { core.toast('Enter a search query first', 'error'); return; }
    var name = prompt('Name this search:');
    if (!name || !name.trim()) return;
    core.request('/api/saved-searches/create', { json: { name: name.trim(), query: query }, account: false })
      .then(refresh, failed('Failed: '));
  }

  function deleteSavedSearch(id) {
    core.request('/api/saved-searches/delete?id=' + encodeURIComponent(id), { method: 'DELETE', account: false })
      .then(function () { window.location.reload(); }, failed('Failed: '));
  }

  // ---- Label menu of the message view ---------------------------------------------

  function getCurrentMessageId() {
    var parts = location.pathname.split('/');
    return parts[parts.length - 1];
  }

  function populateDetailLabelList() {
    fillList(byId('detail-add-label-list'), userLabels(), detailAddLabel, 'No labels available');
  }

  function toggleDetailLabelDropdown() {
    var d = byId('detail-label-dropdown');
    if (!d) return;
    d.classList.toggle('hidden');
    if (!d.classList.contains('hidden')) populateDetailLabelList();
  }

  function detailLabel(path, labelId, tag) {
    var id = parseInt(getCurrentMessageId(), 10);
    if (!id) return;
    var d = byId('detail-label-dropdown');
    if (d) d.classList.add('hidden');
    postJSON(path, { message_ids: [id], label_id: labelId })
      .then(function () {
        return core.request(location.pathname + location.search, { headers: { 'HX-Request': 'true' }, account: false, as: 'text' });
      })
      .then(function (html) {
        byId('main-content').innerHTML = html;
        Q.shell.refreshLabelCounts();
      })
      .catch(function (err) { console.warn(tag, err); });
  }

  function detailAddLabel(id) { detailLabel('/api/messages/bulk/add-label', id, 'detailAddLabel error:'); }
  function detailRemoveLabel(id) { detailLabel('/api/messages/bulk/remove-label', id, 'detailRemoveLabel error:'); }

  // A list row names no actions in attributes (a page holds fifty rows and
  // more): its star, its checkbox and the row itself are known by class.
  document.addEventListener('click', function (e) {
    var t = e.target && e.target.nodeType === 1 ? e.target : e.target && e.target.parentElement;
    var row = t && t.closest ? t.closest('#message-list .msg-row') : null;
    if (!row) return;
    var id = row.getAttribute('data-message-id');
    var star = t.closest('.star-btn');
    if (star && row.contains(star)) toggleStar(id, star);
    else onMessageRowClick(e, id);
  });
  document.addEventListener('change', function (e) {
    if (e.target && e.target.matches && e.target.matches('#message-list .msg-checkbox')) onCheckboxChange();
  });

  core.delegate({
    click: {
      'star': function (el) { toggleStar(el.getAttribute('data-id'), el); },
      'select-all-hint': onSelectAllHintClick,
      'bulk-archive': bulkArchive,
      'bulk-delete': bulkDelete,
      'bulk-read': function (el) { bulkMarkRead(el.getAttribute('data-read') === 'true'); },
      'bulk-not-spam': bulkNotSpam,
      'not-spam-one': function (el) { bulkNotSpamOne(core.num(el, 'id')); },
      'toggle-label-dropdown': toggleLabelDropdown,
      'clear-selection': clearSelection,
      'toggle-detail-labels': toggleDetailLabelDropdown,
      'detail-remove-label': function (el) { detailRemoveLabel(core.num(el, 'id')); },
      'delete-saved-search': function (el, e) {
        e.preventDefault();
        deleteSavedSearch(el.getAttribute('data-id'));
      }
    },
    change: {
      'toggle-select-all': function (el) { toggleSelectAll(el); }
    }
  });

  // A label of the sidebar's tree opens its menu on a right click; the
  // nodes name no action, a page carries one per label.
  document.addEventListener('contextmenu', function (e) {
    var t = e.target && e.target.nodeType === 1 ? e.target : e.target && e.target.parentElement;
    var el = t && t.closest ? t.closest('#label-tree-nav .label-node[data-label-id]') : null;
    if (!el) return;
    // Every item of the menu changes the mailbox.
    if (document.body.classList.contains('qm-no-edit')) return;
    showLabelContextMenu(e, Number(el.getAttribute('data-label-id')), el.getAttribute('data-slug'), el.getAttribute('data-name'));
  });

  Q.mailbox = {
    selection: selection,
    getSelectedIds: getSelectedIds,
    onMessageRowClick: onMessageRowClick,
    onCheckboxChange: onCheckboxChange,
    toggleSelectAll: toggleSelectAll,
    selectAllMessages: selectAllMessages,
    onSelectAllHintClick: onSelectAllHintClick,
    updateBulkToolbar: updateBulkToolbar,
    clearSelection: clearSelection,
    bulkArchive: bulkArchive,
    bulkDelete: bulkDelete,
    bulkMarkRead: bulkMarkRead,
    bulkAddLabel: bulkAddLabel,
    bulkRemoveLabel: bulkRemoveLabel,
    bulkNotSpam: bulkNotSpam,
    bulkNotSpamOne: bulkNotSpamOne,
    toggleStar: toggleStar,
    toggleLabelDropdown: toggleLabelDropdown,
    populateLabelDropdowns: populateLabelDropdowns,
    showLabelContextMenu: showLabelContextMenu,
    showMailboxContextMenu: showMailboxContextMenu,
    closeLabelContextMenu: closeLabelContextMenu,
    markAllReadInMailbox: markAllReadInMailbox,
    markAllReadShortcut: markAllReadShortcut,
    emptyTrash: emptyTrash,
    moveSpamToTrash: moveSpamToTrash,
    saveCurrentSearch: saveCurrentSearch,
    deleteSavedSearch: deleteSavedSearch,
    getCurrentMessageId: getCurrentMessageId,
    toggleDetailLabelDropdown: toggleDetailLabelDropdown,
    populateDetailLabelList: populateDetailLabelList,
    detailAddLabel: detailAddLabel,
    detailRemoveLabel: detailRemoveLabel
  };
})();
