// The application shell's own functions: menus, theme, dialogs, the label
// tree, notices and the content-area navigation. Page scripts call these by
// name; the shell markup calls them from its handlers.
(function () {
  'use strict';

  function byId(id) { return document.getElementById(id); }

  function escapeHtml(text) {
    return String(text == null ? '' : text)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  // ---- Account of the viewed mailbox -------------------------------------

  function mailboxPathParts() {
    var parts = location.pathname.split('/');
    return parts[1] === 'mailbox' ? parts : null;
  }

  function getCurrentMailbox() {
    var parts = mailboxPathParts();
    return parts && parts[3] ? parts[3] : 'inbox';
  }

  function getCurrentAccountEmail() {
    var parts = mailboxPathParts();
    if (parts && parts[2]) {
      try { return decodeURIComponent(parts[2]); } catch (e) { return parts[2]; }
    }
    return window.__quillmarEmail || '';
  }

  function accountParam(url) {
    var email = getCurrentAccountEmail();
    if (!email) return '';
    return (String(url || '').indexOf('?') === -1 ? '?' : '&') + 'email=' + encodeURIComponent(email);
  }

  function authExpiredRedirect(res) {
    if (res && res.status === 401) {
      window.location.href = '/login';
      return true;
    }
    return false;
  }

  // ---- Notices and confirmation -------------------------------------------

  function showToast(message, kind) {
    var container = byId('toast-container');
    if (!container) return;
    var toast = document.createElement('div');
    toast.className = 'toast rounded-lg px-4 py-2 text-sm text-white shadow-lg ' +
      (kind === 'error' ? 'bg-red-600' : 'bg-blue-600');
    toast.textContent = message;
    container.appendChild(toast);
    requestAnimationFrame(function () {
      requestAnimationFrame(function () { toast.classList.add('toast-visible'); });
    });
    setTimeout(function () {
      toast.classList.remove('toast-visible');
      setTimeout(function () { toast.remove(); }, 300);
    }, 3000);
  }

  function showModal(el) { el.classList.remove('hidden'); el.classList.add('flex'); }
  function hideModal(el) { el.classList.add('hidden'); el.classList.remove('flex'); }

  function showConfirmModal(message, onConfirm) {
    var modal = byId('confirm-modal');
    var ok = byId('confirm-modal-ok');
    var cancel = byId('confirm-modal-cancel');
    byId('confirm-modal-message').textContent = message;
    showModal(modal);
    function done() {
      hideModal(modal);
      ok.removeEventListener('click', confirm);
      cancel.removeEventListener('click', done);
    }
    function confirm() {
      done();
      if (onConfirm) onConfirm();
    }
    ok.addEventListener('click', confirm);
    cancel.addEventListener('click', done);
  }

  // ---- Top bar ------------------------------------------------------------

  function toggleSidebar() { byId('sidebar').classList.toggle('hidden'); }
  function toggleNavSwitcher() { byId('nav-switcher-menu').classList.toggle('hidden'); }
  function toggleUserMenu() { byId('user-menu').classList.toggle('hidden'); }

  document.addEventListener('click', function (e) {
    [['nav-switcher-wrap', 'nav-switcher-menu'], ['user-menu-wrap', 'user-menu']].forEach(function (pair) {
      var wrap = byId(pair[0]);
      var menu = byId(pair[1]);
      if (wrap && menu && !wrap.contains(e.target)) menu.classList.add('hidden');
    });
  });

  function toggleDarkMode() {
    var dark = document.documentElement.classList.toggle('dark');
    try { localStorage.setItem('quillmar-dark-mode', dark ? 'true' : 'false'); } catch (e) {}
    if (typeof window.__qmEmailContrastUpdate === 'function') window.__qmEmailContrastUpdate();
    fetch('/api/settings', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ dark_mode: dark })
    }).catch(function () {});
  }

  function handleLogout() {
    fetch('/api/auth/logout', { method: 'POST' })
      .catch(function () {})
      .then(function () { window.location.href = '/login'; });
  }

  function switchToDelegatedMailbox(address) {
    byId('user-menu').classList.add('hidden');
    fetch('/api/delegates/switch', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ target_email: address })
    }).then(function (res) {
      if (!res.ok) throw new Error('refused');
      window.open('/mailbox/' + encodeURIComponent(address) + '/inbox', '_blank');
    }).catch(function () { alert('Failed to switch to delegated mailbox'); });
  }

  function openCompose(replyId, forwardId, replyAll) {
    var params = [];
    if (replyId) params.push('reply=' + encodeURIComponent(replyId));
    if (replyAll) params.push('replyall=1');
    if (forwardId) params.push('forward=' + encodeURIComponent(forwardId));
    var url = '/compose' + (params.length ? '?' + params.join('&') : '');
    if (typeof window.qmDesktopOpenCompose === 'function') window.qmDesktopOpenCompose(url);
    else window.location.href = url;
  }

  function replyToMessage(id) { openCompose(id); }

  // ---- Label tree ---------------------------------------------------------

  function readCollapsed() {
    try { return JSON.parse(localStorage.getItem('collapsedLabels') || '{}') || {}; } catch (e) { return {}; }
  }

  function arrowOf(id) {
    var node = document.querySelector('.label-node[data-label-id="' + id + '"]');
    return node ? node.querySelector('.label-arrow') : null;
  }

  function toggleLabelExpand(id) {
    var children = document.querySelector('.label-children[data-children-of="' + id + '"]');
    if (!children) return;
    var collapse = !children.classList.contains('hidden');
    children.classList.toggle('hidden', collapse);
    var arrow = arrowOf(id);
    if (arrow) arrow.style.transform = collapse ? 'rotate(0deg)' : 'rotate(90deg)';
    var state = readCollapsed();
    state[id] = collapse;
    try { localStorage.setItem('collapsedLabels', JSON.stringify(state)); } catch (e) {}
  }

  function applyCollapsedLabels() {
    var state = readCollapsed();
    Object.keys(state).forEach(function (id) {
      var children = document.querySelector('.label-children[data-children-of="' + id + '"]');
      if (!children) return;
      children.classList.toggle('hidden', state[id] === true);
      var arrow = arrowOf(id);
      if (arrow) arrow.style.transform = state[id] === true ? 'rotate(0deg)' : 'rotate(90deg)';
    });
  }

  // ---- Label dialog -------------------------------------------------------

  function openLabelModal(id, name, color, parentId) {
    byId('label-edit-id').value = id ? String(id) : '';
    byId('label-name-input').value = name || '';
    byId('label-color-input').value = color || '#6b7280';
    byId('label-modal-title').textContent = id ? 'Edit Label' : 'New Label';
    var select = byId('label-parent-input');
    select.innerHTML = '';
    var none = document.createElement('option');
    none.value = '';
    none.textContent = 'None';
    select.appendChild(none);
    (window.__quillmarLabels || []).forEach(function (l) {
      if (id && l.id === id) return;
      var opt = document.createElement('option');
      opt.value = String(l.id);
      opt.textContent = l.name;
      if (parentId && l.id === parentId) opt.selected = true;
      select.appendChild(opt);
    });
    showModal(byId('label-modal'));
    byId('label-name-input').focus();
  }

  function closeLabelModal() { hideModal(byId('label-modal')); }

  function saveLabel(event) {
    if (event) event.preventDefault();
    var id = byId('label-edit-id').value;
    var parent = byId('label-parent-input').value;
    var body = {
      name: byId('label-name-input').value.trim(),
      color: byId('label-color-input').value,
      parent_id: parent ? Number(parent) : null
    };
    if (id) body.id = Number(id);
    fetch(id ? '/api/labels/update' : '/api/labels/create', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body)
    }).then(function (res) {
      if (!res.ok) { alert('Failed to save label'); return; }
      closeLabelModal();
      window.location.reload();
    }).catch(function (err) { alert(err && err.message ? err.message : String(err)); });
  }

  function deleteLabel(id, name) {
    showConfirmModal('Delete label "' + name + '"? Messages will not be deleted.', function () {
      fetch('/api/labels/delete?id=' + encodeURIComponent(id), { method: 'POST' })
        .then(function (res) {
          if (res.ok) { window.location.reload(); return; }
          return res.json().catch(function () { return {}; }).then(function (j) {
            alert((j && j.error) || 'Failed to delete label');
          });
        })
        .catch(function (err) { alert('Failed to delete label: ' + (err && err.message ? err.message : err)); });
    });
  }

  document.addEventListener('click', function (e) {
    var swatch = e.target.closest && e.target.closest('#color-swatches [data-color]');
    if (swatch) byId('label-color-input').value = swatch.getAttribute('data-color');
  });

  // ---- Counts and sidebar refresh -----------------------------------------

  function setCount(id, n) {
    var el = byId(id);
    if (!el) return;
    el.textContent = String(n || 0);
    el.classList.toggle('hidden', !(n >= 1));
  }

  function refreshLabelCounts() {
    var contacts = byId('contacts-sidebar-wrap');
    if (contacts) {
      fetch('/api/contacts/sidebar', { headers: { 'HX-Request': 'true' } })
        .then(function (res) { return res.ok ? res.text() : null; })
        .then(function (html) { if (html != null) contacts.innerHTML = html; })
        .catch(function () {});
    }
    var tree = byId('label-tree-nav');
    if (!tree) return;
    var parts = mailboxPathParts();
    var slug = parts && parts[3] ? parts[3] : '';
    var treeUrl = '/api/sidebar/tree?current=' + encodeURIComponent(slug);
    fetch(treeUrl + accountParam(treeUrl))
      .then(function (res) { return res.ok ? res.text() : null; })
      .then(function (html) { if (html != null) { tree.innerHTML = html; applyCollapsedLabels(); } })
      .catch(function () {});
    fetch('/api/labels' + accountParam('/api/labels'))
      .then(function (res) {
        if (authExpiredRedirect(res) || !res.ok) return null;
        return res.json();
      })
      .then(function (j) { if (j && j.labels) window.__quillmarLabels = j.labels; })
      .catch(function () {});
    fetch('/api/labels/counts' + accountParam('/api/labels/counts'))
      .then(function (res) {
        if (authExpiredRedirect(res) || !res.ok) return null;
        return res.json();
      })
      .then(function (j) {
        if (!j) return;
        setCount('shortcut-unread-count', j.total_unread);
        setCount('shortcut-read-count', j.total_read);
      })
      .catch(function () {});
  }

  // ---- Content navigation -------------------------------------------------

  function swapContent(url, after) {
    if (!window.htmx) { window.location.href = url; return; }
    window.htmx.ajax('GET', url, { target: '#main-content', swap: 'innerHTML', headers: { 'HX-Request': 'true' } })
      .then(function () { if (after) after(); });
  }

  function seedSearchInput() {
    var input = byId('search-input');
    if (!input) return;
    input.value = new URLSearchParams(location.search).get('q') || '';
    var clear = byId('search-clear-btn');
    if (clear) clear.classList.toggle('hidden', input.value === '');
  }

  function afterSwap() {
    seedSearchInput();
    if (typeof window.restoreListScroll === 'function') window.restoreListScroll();
    if (typeof window.applyListSelection === 'function') window.applyListSelection();
    refreshLabelCounts();
  }

  function htmxNavigate(url) {
    swapContent(url, function () {
      history.pushState({ url: url }, '', url);
      afterSwap();
    });
  }

  function htmxRefresh() {
    var list = byId('message-list');
    var top = list ? list.scrollTop : 0;
    swapContent(location.pathname + location.search, function () {
      var again = byId('message-list');
      if (again && top > 0) again.scrollTop = top;
      if (typeof window.applyListSelection === 'function') window.applyListSelection();
    });
  }

  window.addEventListener('popstate', function () {
    swapContent(location.pathname + location.search, afterSwap);
  });

  function currentSortParam() {
    return new URLSearchParams(location.search).get('sort');
  }

  function doSearch(event) {
    if (event) event.preventDefault();
    var q = byId('search-input').value.trim();
    var path = location.pathname;
    var label = new URLSearchParams(location.search).get('label');
    if (path === '/calendar' || path.indexOf('/calendar/') === 0) {
      if (typeof window.calSearch === 'function') window.calSearch(q);
      return;
    }
    if (path === '/notes' || path.indexOf('/notes/') === 0) {
      var params = [];
      if (label) params.push('label=' + encodeURIComponent(label));
      if (q) params.push('q=' + encodeURIComponent(q));
      window.location.href = '/notes' + (params.length ? '?' + params.join('&') : '');
      return;
    }
    if (path === '/contacts' || path.indexOf('/contacts/') === 0) {
      htmxNavigate('/contacts' + (q ? '?q=' + encodeURIComponent(q) : ''));
      return;
    }
    var query = [];
    if (q) query.push('q=' + encodeURIComponent(q));
    var sort = currentSortParam();
    if (sort) query.push('sort=' + encodeURIComponent(sort));
    htmxNavigate(path + (query.length ? '?' + query.join('&') : ''));
  }

  function clearSearch() {
    var input = byId('search-input');
    var path = location.pathname;
    if (path === '/calendar' || path.indexOf('/calendar/') === 0) {
      if (typeof window.calSearch === 'function') window.calSearch('');
      input.value = '';
      byId('search-clear-btn').classList.add('hidden');
      return;
    }
    if (path === '/notes' || path.indexOf('/notes/') === 0) {
      var label = new URLSearchParams(location.search).get('label');
      window.location.href = '/notes' + (label ? '?label=' + encodeURIComponent(label) : '');
      return;
    }
    if (path === '/contacts' || path.indexOf('/contacts/') === 0) {
      htmxNavigate('/contacts');
      return;
    }
    var listPath = path.replace(/^(\/mailbox\/[^/]+\/[^/]+)\/\d+$/, '$1');
    var sort = currentSortParam();
    htmxNavigate(listPath + (sort ? '?sort=' + encodeURIComponent(sort) : ''));
  }

  // ---- Keyboard help --------------------------------------------------------

  function openShortcutsModal() { showModal(byId('shortcuts-modal')); }
  function closeShortcutsModal() { hideModal(byId('shortcuts-modal')); }

  document.addEventListener('keydown', function (e) {
    var t = e.target;
    if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.isContentEditable)) return;
    if (e.metaKey || e.ctrlKey || e.altKey) return;
    if (e.key === '?') { e.preventDefault(); openShortcutsModal(); return; }
    if (e.key === '/') { e.preventDefault(); byId('search-input').focus(); return; }
    if (e.key === 'C' && e.shiftKey) { e.preventDefault(); openCompose(); return; }
    if (e.key === 'Escape') {
      if (!byId('shortcuts-modal').classList.contains('hidden')) closeShortcutsModal();
      else if (!byId('label-modal').classList.contains('hidden')) closeLabelModal();
      else history.back();
    }
  });

  // ---- Published names ------------------------------------------------------

  Object.assign(window, {
    escapeHtml: escapeHtml,
    getCurrentMailbox: getCurrentMailbox,
    getCurrentAccountEmail: getCurrentAccountEmail,
    accountParam: accountParam,
    authExpiredRedirect: authExpiredRedirect,
    showToast: showToast,
    showConfirmModal: showConfirmModal,
    toggleSidebar: toggleSidebar,
    toggleNavSwitcher: toggleNavSwitcher,
    toggleUserMenu: toggleUserMenu,
    toggleDarkMode: toggleDarkMode,
    handleLogout: handleLogout,
    switchToDelegatedMailbox: switchToDelegatedMailbox,
    openCompose: openCompose,
    replyToMessage: replyToMessage,
    toggleLabelExpand: toggleLabelExpand,
    openLabelModal: openLabelModal,
    closeLabelModal: closeLabelModal,
    saveLabel: saveLabel,
    deleteLabel: deleteLabel,
    refreshLabelCounts: refreshLabelCounts,
    htmxNavigate: htmxNavigate,
    htmxRefresh: htmxRefresh,
    seedSearchInput: seedSearchInput,
    doSearch: doSearch,
    clearSearch: clearSearch,
    openShortcutsModal: openShortcutsModal,
    closeShortcutsModal: closeShortcutsModal
  });

  applyCollapsedLabels();
  seedSearchInput();
})();
