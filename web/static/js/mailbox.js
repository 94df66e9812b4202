// The message list's own behaviour: row clicks, the selection and its bulk
// actions, the label menus, the label context menu of the sidebar, the
// mailbox-wide actions and saved searches; also the label menu of the
// message view. The list fragment calls these by name from its attributes.
var selectAllMode = false;
var selectAllIds = [];

(function () {
  'use strict';

  function byId(id) { return document.getElementById(id); }

  function account(url) { return typeof window.accountParam === 'function' ? window.accountParam(url) : ''; }

  function refresh() { if (typeof window.htmxRefresh === 'function') window.htmxRefresh(); }

  function syncSelection() { if (typeof window.syncListSelection === 'function') window.syncListSelection(); }

  function postJSON(path, body) {
    return fetch(path + account(path), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body)
    });
  }

  function errorOf(res) {
    return res.json().catch(function () { return {}; }).then(function (j) {
      return (j && j.error) || ('HTTP ' + res.status);
    });
  }

  // ---- Rows and selection ---------------------------------------------------

  function getSelectedIds() {
    if (window.selectAllMode) return (window.selectAllIds || []).slice();
    return Array.prototype.map.call(document.querySelectorAll('.msg-checkbox:checked'), function (c) {
      return parseInt(c.value, 10);
    });
  }

  function onMessageRowClick(event, id) {
    var t = event && event.target;
    if (t && (t.tagName === 'INPUT' || (t.closest && t.closest('button')))) return;
    var base = location.pathname.split('/').slice(0, 4).join('/');
    window.htmxNavigate(base + '/' + id + location.search);
  }

  function hint() { return byId('select-all-hint'); }

  function hideHint() { var h = hint(); if (h) h.classList.add('hidden'); }

  function onCheckboxChange() {
    window.selectAllMode = false;
    hideHint();
    syncSelection();
    updateBulkToolbar();
  }

  function toggleSelectAll(master) {
    var boxes = document.querySelectorAll('.msg-checkbox');
    boxes.forEach(function (c) { c.checked = master.checked; });
    window.selectAllMode = false;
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
    fetch(url + account(url))
      .then(function (res) { if (!res.ok) throw new Error('HTTP ' + res.status); return res.json(); })
      .then(function (j) {
        window.selectAllMode = true;
        window.selectAllIds = (j && j.ids) || [];
        var h = hint();
        if (h) {
          h.textContent = 'All ' + window.selectAllIds.length + ' messages selected. Clear selection';
          h.classList.remove('hidden');
        }
        syncSelection();
        updateBulkToolbar();
      })
      .catch(function (err) { if (window.showToast) window.showToast('Failed to select all: ' + err.message, 'error'); });
  }

  function onSelectAllHintClick() {
    if (window.selectAllMode) clearSelection();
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
    window.selectAllMode = false;
    window.selectAllIds = [];
    hideHint();
    syncSelection();
    updateBulkToolbar();
  }

  // ---- Bulk actions -----------------------------------------------------------

  function bulk(path, extra) {
    var ids = getSelectedIds();
    if (!ids.length) return;
    var body = Object.assign({ message_ids: ids }, extra || {});
    postJSON(path, body).catch(function () {}).then(refresh);
  }

  function bulkArchive() { bulk('/api/messages/bulk/archive'); }
  function bulkDelete() { bulk('/api/messages/bulk/delete'); }
  function bulkMarkRead(isRead) { bulk('/api/messages/bulk/read', { is_read: isRead }); }
  function bulkAddLabel(id) { bulk('/api/messages/bulk/add-label', { label_id: id }); }
  function bulkRemoveLabel(id) { bulk('/api/messages/bulk/remove-label', { label_id: id }); }

  function notSpam(ids, after) {
    postJSON('/api/messages/bulk/not-spam', { message_ids: ids })
      .then(function (res) {
        if (!res.ok) { alert('Not Spam failed'); return; }
        if (after) after();
        refresh();
      })
      .catch(function () { alert('Not Spam failed'); });
  }

  function bulkNotSpam() {
    var ids = getSelectedIds();
    if (!ids.length) return;
    notSpam(ids, clearSelection);
  }

  function bulkNotSpamOne(id) { notSpam([id]); }

  function toggleStar(id, button) {
    var url = '/api/messages/star?id=' + encodeURIComponent(id);
    fetch(url + account(url), { method: 'POST' })
      .then(function (res) { return res.text(); })
      .then(function (text) { if (button) button.textContent = text; })
      .catch(function () {});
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
      item('Edit label', function () { window.openLabelModal(own.id, own.name, own.color, own.parent_id || 0); });
      item('Delete label', function () { window.deleteLabel(labelId, name); });
    }
    document.body.appendChild(menu);
  }

  function showMailboxContextMenu(event, slug, name) { showLabelContextMenu(event, 0, slug, name); }

  // ---- Mailbox-wide actions -------------------------------------------------------

  function mailboxAction(path) {
    return fetch(path + account(path), { method: 'POST' })
      .then(function (res) {
        if (!res.ok) return errorOf(res).then(function (msg) { throw new Error(msg); });
        return res.json().catch(function () { return {}; });
      });
  }

  function markAllReadInMailbox(slug) {
    mailboxAction('/api/mailbox/mark-all-read?label=' + encodeURIComponent(slug) + '&read=true')
      .then(refresh, function (err) { alert('Failed: ' + err.message); });
  }

  function emptyTrash() {
    mailboxAction('/api/mailbox/empty-trash').then(refresh, function (err) { alert('Failed: ' + err.message); });
  }

  function moveSpamToTrash() {
    mailboxAction('/api/mailbox/spam-to-trash').then(refresh, function (err) { alert('Failed: ' + err.message); });
  }

  function markAllReadShortcut() {
    var meta = document.querySelector('meta[name="label-slug"]');
    var slug = meta && meta.getAttribute('content');
    if (!slug) return;
    function tell(message, kind) {
      if (typeof window.showToast === 'function') window.showToast(message, kind);
      else alert(message);
    }
    mailboxAction('/api/mailbox/mark-all-read?label=' + encodeURIComponent(slug) + '&read=true')
      .then(function () {
        tell('Marked all messages as read', 'success');
        refresh();
      }, function () { tell('Failed to mark all as read', 'error'); });
  }

  // ---- Saved searches ---------------------------------------------------------------

  function saveCurrentSearch() {
    var input = byId('search-input');
    var query = input ? input.value.trim() : '';
    if (!query) { alert('Enter a search query first'); return; }
    var name = prompt('Name this search:');
    if (!name || !name.trim()) return;
    fetch('/api/saved-searches/create', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: name.trim(), query: query })
    }).then(function (res) {
      if (!res.ok) return errorOf(res).then(function (msg) { throw new Error(msg); });
      refresh();
    }).catch(function (err) { alert('Failed: ' + err.message); });
  }

  function deleteSavedSearch(id) {
    fetch('/api/saved-searches/delete?id=' + encodeURIComponent(id), { method: 'DELETE' })
      .then(function (res) {
        if (!res.ok) return errorOf(res).then(function (msg) { throw new Error(msg); });
        window.location.reload();
      }).catch(function (err) { alert('Failed: ' + err.message); });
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
        return fetch(location.pathname + location.search, { headers: { 'HX-Request': 'true' } });
      })
      .then(function (res) { return res.text(); })
      .then(function (html) {
        byId('main-content').innerHTML = html;
        if (typeof window.refreshLabelCounts === 'function') window.refreshLabelCounts();
      })
      .catch(function (err) { console.warn(tag, err); });
  }

  function detailAddLabel(id) { detailLabel('/api/messages/bulk/add-label', id, 'detailAddLabel error:'); }
  function detailRemoveLabel(id) { detailLabel('/api/messages/bulk/remove-label', id, 'detailRemoveLabel error:'); }

  Object.assign(window, {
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
    closeMailboxContextMenu: closeLabelContextMenu,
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
  });
})();
