// The application shell's own functions (Quillmar.shell): menus, theme,
// dialogs, the label tree, notices and the content-area navigation. The
// shell markup names its actions in data- attributes.
(function () {
  'use strict';

  var Q = window.Quillmar;
  var core = Q.core;
  var byId = core.byId;

  // ---- Account of the viewed mailbox -------------------------------------

  function mailboxPathParts() {
    var parts = location.pathname.split('/');
    return parts[1] === 'mailbox' ? parts : null;
  }

  function getCurrentMailbox() {
    var parts = mailboxPathParts();
    return parts && parts[3] ? parts[3] : 'inbox';
  }

  var getCurrentAccountEmail = core.accountEmail;

  function authExpiredRedirect(res) {
    if (res && res.status === 401) {
      window.location.href = '/login';
      return true;
    }
    return false;
  }

  // ---- Dialogs --------------------------------------------------------------

  function showModal(el) { el.classList.remove('hidden'); el.classList.add('flex'); }
  function hideModal(el) { el.classList.add('hidden'); el.classList.remove('flex'); }

  // ---- Top bar ------------------------------------------------------------

  function toggleSidebar() { byId('sidebar').classList.toggle('hidden'); }

  // On a phone the sidebar lies over the content: it starts closed and
  // closes again once one of its links has been followed.
  var narrow = window.matchMedia ? window.matchMedia('(max-width: 767px)') : null;
  function closeSidebarWhenNarrow() {
    var sidebar = byId('sidebar');
    if (sidebar && narrow && narrow.matches) sidebar.classList.add('hidden');
  }
  closeSidebarWhenNarrow();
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
    Q.emailContrast.update();
    fetch('/api/settings', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ dark_mode: dark })
    }).catch(function () {});
  }

  // Set once sign-out has begun: the page reads nothing more of the session.
  var signingOut = false;

  function handleLogout() {
    signingOut = true;
    clearTimeout(labelRefreshTimer);
    fetch('/api/auth/logout', { method: 'POST' })
      .catch(function () {})
      .then(function () { window.location.href = '/login'; });
  }

  function switchToDelegatedMailbox(address) {
    byId('user-menu').classList.add('hidden');
    core.request('/api/delegates/switch', { json: { target_email: address }, account: false }).then(function () {
      window.open('/mailbox/' + encodeURIComponent(address) + '/inbox', '_blank');
    }).catch(function () { core.toast('Failed to switch to delegated mailbox', 'error'); });
  }

  // The shell marks a delegated mailbox whose grant leaves out editing or
  // sending; its pages then offer neither.
  function grantAllows(need) {
    return !document.body.classList.contains('qm-no-' + need);
  }

  function openCompose(replyId, forwardId, replyAll) {
    if (!grantAllows('send')) return;
    var params = [];
    if (replyId) params.push('reply=' + encodeURIComponent(replyId));
    if (replyAll) params.push('replyall=1');
    if (forwardId) params.push('forward=' + encodeURIComponent(forwardId));
    var url = '/compose' + (params.length ? '?' + params.join('&') : '');
    // Only the desktop window has a compose window of its own.
    if (window.__qmDesktopHost === true && typeof window.qmDesktopOpenCompose === 'function') window.qmDesktopOpenCompose(url);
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
    core.request(id ? '/api/labels/update' : '/api/labels/create', { json: body, account: false, as: 'text' }).then(function () {
      closeLabelModal();
      window.location.reload();
    }, function (err) {
      if (err.status !== 401) core.toast(err.status ? 'Failed to save label' : err.message, 'error');
    });
  }

  function deleteLabel(id, name) {
    // Sublabels go with their parent: say so before the user agrees.
    var nested = document.querySelector('#label-tree-nav [data-children-of="' + String(id).replace(/[^0-9]/g, '') + '"]');
    var text = 'Delete label "' + name + '"?' + (nested ? ' Its sublabels will be deleted too.' : '') +
      ' Messages will not be deleted.';
    core.confirm(text).then(function (yes) {
      if (!yes) return;
      var node = document.querySelector('#label-tree-nav .label-node[data-label-id="' + String(id).replace(/[^0-9]/g, '') + '"]');
      var parts = location.pathname.split('/');
      // The view of a deleted label (or of one of its sublabels) no longer exists.
      var gone = node && parts.length >= 4 && parts[1] === 'mailbox' &&
        !!node.querySelector('.label-node[data-slug="' + CSS.escape(decodeURIComponent(parts[3])) + '"], [data-slug="' + CSS.escape(decodeURIComponent(parts[3])) + '"]');
      core.request('/api/labels/delete?id=' + encodeURIComponent(id), { method: 'POST', account: false, as: 'text' })
        .then(function () {
          if (gone || (node && node.getAttribute('data-slug') === decodeURIComponent(parts[3] || ''))) {
            window.location.href = parts.slice(0, 3).join('/') + '/inbox';
          } else {
            window.location.reload();
          }
        }, function (err) {
          if (err.status === 401) return;
          core.toast(err.status ? (err.body && err.body.error) || 'Failed to delete label' : 'Failed to delete label: ' + err.message, 'error');
        });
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

  var labelRefreshTimer = null;

  // One change reaches the page several times (the action's own answer, its
  // labels_changed event, a new message's counts events): the sidebar is
  // reloaded once, after the burst. `wait` is how long the burst may go on.
  function refreshLabelCounts(wait) {
    clearTimeout(labelRefreshTimer);
    labelRefreshTimer = setTimeout(function () {
      labelRefreshTimer = null;
      reloadSidebar();
    }, typeof wait === 'number' ? wait : 150);
  }

  function reloadSidebar() {
    if (signingOut) return;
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
    fetch(core.withAccount(treeUrl))
      .then(function (res) { return res.ok ? res.text() : null; })
      .then(function (html) { if (html != null) { tree.innerHTML = html; applyCollapsedLabels(); } })
      .catch(function () {});
    fetch(core.withAccount('/api/labels'))
      .then(function (res) {
        if (authExpiredRedirect(res) || !res.ok) return null;
        return res.json();
      })
      .then(function (j) { if (j && j.labels) window.__quillmarLabels = j.labels; })
      .catch(function () {});
    fetch(core.withAccount('/api/labels/counts'))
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

  var savedScroll = null;     // {url: list path, top: offset}
  var savedSelection = null;  // {url: list key, ids: Set, selectAll, selectAllIds}
  var pageChain = Promise.resolve();  // one list page load at a time

  function metaContent(name) {
    var m = document.querySelector('meta[name="' + name + '"]');
    return m ? m.getAttribute('content') : null;
  }

  // A refused or failed content request swaps nothing; it then also records
  // no history entry and restores nothing.
  var swapFailed = false;
  ['htmx:responseError', 'htmx:sendError'].forEach(function (name) {
    document.body.addEventListener(name, function () { swapFailed = true; });
  });

  // The newest request for the content wins: a refresh that answers after a
  // newer navigation would otherwise put the old page back over the new one.
  var contentXhr = null;
  var navigating = 0;
  document.body.addEventListener('htmx:beforeSend', function (e) {
    if (e.detail.target && e.detail.target.id === 'main-content') contentXhr = e.detail.xhr;
  });
  document.body.addEventListener('htmx:beforeSwap', function (e) {
    if (e.detail.target && e.detail.target.id === 'main-content' && contentXhr && e.detail.xhr !== contentXhr) {
      e.detail.shouldSwap = false;
    }
  });

  function swapContent(url, after, settled) {
    if (!window.htmx) { window.location.href = url; return; }
    swapFailed = false;
    window.htmx.ajax('GET', url, { target: '#main-content', swap: 'innerHTML', headers: { 'HX-Request': 'true' } })
      .then(function () {
        if (settled) settled();
        if (!swapFailed && after) after();
        watchSyncProgress();
      }, function () { if (settled) settled(); });
  }

  function seedSearchInput() {
    var input = byId('search-input');
    if (!input) return;
    input.value = new URLSearchParams(location.search).get('q') || '';
    var clear = byId('search-clear-btn');
    if (clear) clear.classList.toggle('hidden', input.value === '');
  }

  function htmxNavigate(url) {
    var suppressed = !!window.__suppressScrollRestore;
    window.__suppressScrollRestore = false;
    var list = byId('message-list');
    if (!suppressed && list) savedScroll = { url: location.pathname + location.search, top: list.scrollTop };
    navigating++;
    swapContent(url, function () {
      history.pushState({ url: url }, '', url);
      seedSearchInput();
      if (!suppressed) restoreListScroll();
      applyListSelection();
      refreshLabelCounts();
    }, function () { navigating--; });
  }

  function htmxRefresh() {
    // The navigation under way shows the newer page; refreshing the old one would race it.
    if (navigating > 0) return;
    var list = byId('message-list');
    var top = list ? list.scrollTop : 0;
    swapContent(location.pathname + location.search, function () {
      var again = byId('message-list');
      if (again && top > 0) again.scrollTop = top;
      applyListSelection();
    });
  }

  window.addEventListener('popstate', function () {
    swapContent(location.pathname + location.search, function () {
      seedSearchInput();
      restoreListScroll();
      applyListSelection();
      refreshLabelCounts();
    });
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
      if (Q.calendar) Q.calendar.search(q);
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
      if (Q.calendar) Q.calendar.search('');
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

  // ---- Sort order and list paging -----------------------------------------

  function currentListSort() {
    var m = metaContent('list-sort');
    if (m === 'asc' || m === 'desc') return m;
    return currentSortParam() === 'asc' ? 'asc' : 'desc';
  }

  function toggleSortOrder() {
    var next = currentListSort() === 'asc' ? 'desc' : 'asc';
    fetch('/api/settings', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ sort_order: next })
    }).catch(function () {});
    var params = new URLSearchParams(location.search);
    params.delete('page');
    params.set('sort', next);
    savedScroll = null;
    savedSelection = null;
    window.__suppressScrollRestore = true;
    htmxNavigate(location.pathname + '?' + params.toString());
  }

  function loadNextPage() {
    var current = parseInt(metaContent('current-page'), 10);
    var next = isNaN(current) ? 2 : current + 1;
    var url = location.pathname + '?page=' + next;
    var q = metaContent('search-query');
    if (q) url += '&q=' + encodeURIComponent(q);
    var sort = currentSortParam();
    var listSort = metaContent('list-sort');
    if (sort) url += '&sort=' + encodeURIComponent(sort);
    else if (listSort && listSort !== 'desc') url += '&sort=' + encodeURIComponent(listSort);
    return fetch(url, { headers: { 'HX-Request': 'true' } })
      .then(function (res) {
        if (!res.ok) throw new Error('page ' + next + ': ' + res.status);
        return res.text();
      })
      .then(function (html) {
        var list = byId('message-list');
        if (!list) return false;
        var doc = new DOMParser().parseFromString(html, 'text/html');
        var old = byId('infinite-scroll-sentinel');
        if (old) old.remove();
        var appended = false;
        doc.querySelectorAll('[data-message-id]').forEach(function (row) {
          // A row already shown (added live since the first page) stays once.
          var id = row.getAttribute('data-message-id');
          if (list.querySelector('[data-message-id="' + CSS.escape(id) + '"]')) return;
          list.appendChild(document.adoptNode(row));
          appended = true;
        });
        if (doc.querySelector('[data-message-id]')) {
          var meta = document.querySelector('meta[name="current-page"]');
          if (!meta) {
            meta = document.createElement('meta');
            meta.setAttribute('name', 'current-page');
            document.head.appendChild(meta);
          }
          meta.setAttribute('content', String(next));
        }
        var sentinel = doc.getElementById('infinite-scroll-sentinel');
        if (sentinel) {
          list.appendChild(document.adoptNode(sentinel));
          initInfiniteScroll();
        }
        applyListSelection();
        return appended;
      })
      .catch(function () { return false; });
  }

  function fetchNextMessagePage(callback) {
    pageChain = pageChain.then(loadNextPage).then(function (appended) {
      if (callback) callback(appended);
    });
    return pageChain;
  }

  function initInfiniteScroll() {
    var sentinel = byId('infinite-scroll-sentinel');
    var list = byId('message-list');
    if (!sentinel || !list || sentinel.__qmWatched || !window.IntersectionObserver) return;
    sentinel.__qmWatched = true;
    var observer = new IntersectionObserver(function (entries) {
      if (!entries.some(function (e) { return e.isIntersecting; })) return;
      observer.disconnect();
      fetchNextMessagePage();
    }, { root: list, threshold: 0.1 });
    observer.observe(sentinel);
  }

  function restoreListScroll() {
    var list = byId('message-list');
    if (!list || !savedScroll || savedScroll.url !== location.pathname + location.search) return;
    var top = savedScroll.top;
    savedScroll = null;
    if (!(top > 0)) return;
    var fetched = 0;
    (function step() {
      var current = byId('message-list');
      if (!current) return;
      if (current.scrollHeight - current.clientHeight >= top || fetched >= 41) {
        current.scrollTop = top;
        return;
      }
      fetched++;
      fetchNextMessagePage(function (appended) {
        if (appended) step();
        else if (byId('message-list')) byId('message-list').scrollTop = top;
      });
    })();
  }

  // ---- Selection kept across re-renders -----------------------------------

  function listKey() {
    return location.pathname.split('/').slice(0, 4).join('/') + location.search;
  }

  function syncListSelection() {
    var ids = new Set();
    document.querySelectorAll('.msg-checkbox:checked').forEach(function (c) { ids.add(c.value); });
    savedSelection = {
      url: listKey(),
      ids: ids,
      selectAll: !!Q.mailbox.selection.all,
      selectAllIds: Q.mailbox.selection.ids.slice()
    };
  }

  function applyListSelection() {
    if (!savedSelection || !byId('message-list') || savedSelection.url !== listKey()) return;
    Q.mailbox.selection.all = savedSelection.selectAll;
    Q.mailbox.selection.ids = savedSelection.selectAllIds.slice();
    var boxes = document.querySelectorAll('.msg-checkbox');
    var all = boxes.length > 0;
    boxes.forEach(function (c) {
      c.checked = savedSelection.ids.has(c.value);
      if (!c.checked) all = false;
    });
    var master = byId('select-all-checkbox');
    if (master) master.checked = all;
    var hint = byId('select-all-hint');
    if (hint) {
      var n = savedSelection.selectAllIds.length;
      if (savedSelection.selectAll && n) {
        hint.textContent = 'All ' + n + ' messages selected. Clear selection';
        hint.classList.remove('hidden');
      } else {
        hint.classList.add('hidden');
      }
    }
    Q.mailbox.updateBulkToolbar();
  }

  // ---- Live updates ---------------------------------------------------------

  var lastRenderedMessageId = 0;
  var selectedMessageIndex = -1;
  var eventSource = null;

  function computeLastRenderedId() {
    var max = 0;
    document.querySelectorAll('[data-message-id]').forEach(function (el) {
      var n = parseInt(el.getAttribute('data-message-id'), 10);
      if (n > max) max = n;
    });
    lastRenderedMessageId = max;
    return max;
  }

  function setIndicator(connected) {
    var el = byId('idle-indicator');
    if (!el) return;
    el.title = connected ? 'Real-time sync: Connected' : 'Real-time sync: Disconnected';
    var dot = el.querySelector('span');
    if (dot) {
      dot.classList.toggle('bg-green-500', connected);
      dot.classList.toggle('bg-gray-400', !connected);
    }
  }

  function postSyncStart() {
    var url = '/api/sync/start';
    fetch(core.withAccount(url), { method: 'POST' }).catch(function () {});
  }

  function hasLabel(msg, slug) {
    return (msg.labels || []).some(function (l) { return l && l.slug === slug; });
  }

  function belongsToView(msg) {
    var current = getCurrentMailbox();
    if (current === 'spam') return hasLabel(msg, 'spam');
    if (current === 'starred') return !!msg.isStarred;
    if (current === 'all-mail') return true;
    if (current === 'trash') return hasLabel(msg, 'trash');
    return hasLabel(msg, current) && !msg.isSpam && !msg.isArchived;
  }

  // A search result list shows matches only; new mail is not known to match.
  function listTakesLiveRows() {
    return !!byId('message-list') && !metaContent('search-query');
  }

  // The server renders a live row with the list's own template; the page
  // only inserts it.
  function rowFromMarkup(html) {
    if (typeof html !== 'string' || !html) return null;
    var holder = document.createElement('template');
    holder.innerHTML = html.trim();
    var row = holder.content.firstElementChild;
    return row && row.hasAttribute('data-message-id') ? row : null;
  }

  function prependMessageRow(msg) {
    var list = byId('message-list');
    if (!list || !msg || msg.id == null) return;
    var id = Number(msg.id);
    if (list.querySelector('[data-message-id="' + id + '"]')) return;
    var row = rowFromMarkup(msg.html);
    if (!row) return;
    var empty = byId('empty-state');
    if (empty) empty.remove();
    var ascending = currentListSort() === 'asc';
    if (ascending) {
      var sentinel = byId('infinite-scroll-sentinel');
      if (sentinel && sentinel.parentNode === list) list.insertBefore(row, sentinel);
      else list.appendChild(row);
    } else {
      list.insertBefore(row, list.firstChild);
    }
    while (list.children.length > 50) {
      var drop = ascending ? list.firstElementChild : list.lastElementChild;
      if (drop && drop.id === 'infinite-scroll-sentinel') drop = ascending ? drop.nextElementSibling : drop.previousElementSibling;
      if (!drop) break;
      drop.remove();
    }
    if (id > lastRenderedMessageId) lastRenderedMessageId = id;
    bumpListCount();
  }

  // A row that arrives live is one more message of the list's total.
  function bumpListCount() {
    var label = byId('message-count-label');
    var m = label ? /\d+/.exec(label.textContent) : null;
    if (m) label.textContent = (Number(m[0]) + 1) + ' messages';
  }

  // Mail stored in batches by a synchronisation (the first one after sign-in
  // above all) comes with a count and no rows. When a batch counted more
  // messages than arrived as rows since the last batch, the list is drawn
  // again, rows and total together, one request at a time. A list scrolled
  // beyond its first page or being searched is left as the user has it.
  var rowsSinceBatch = 0;
  var batchRefresh = { running: false, again: false };
  function onStoredBatch(data) {
    var arrived = rowsSinceBatch;
    // The desktop window's events carry no payload: a batch without rows
    // of its own then counts as one to draw.
    var counted = data && typeof data.new_count === 'number' ? data.new_count : (arrived ? 0 : 1);
    rowsSinceBatch = 0;
    if (counted <= arrived) return;
    var list = byId('message-list');
    if (!list || !listTakesLiveRows() || list.querySelectorAll('[data-message-id]').length > 50) return;
    if (batchRefresh.running) { batchRefresh.again = true; return; }
    if (navigating > 0) return;
    batchRefresh.running = true;
    var top = list.scrollTop;
    var done = function () {
      batchRefresh.running = false;
      if (batchRefresh.again) {
        batchRefresh.again = false;
        onStoredBatch({ new_count: 1 });
      }
    };
    swapContent(location.pathname + location.search, function () {
      var again = byId('message-list');
      if (again && top > 0) again.scrollTop = top;
      computeLastRenderedId();
      applyListSelection();
    }, done);
  }

  function pollForNewMessages() {
    if (!byId('message-list')) return;
    computeLastRenderedId();
    var url = '/api/messages/since?mailbox=' + encodeURIComponent(getCurrentMailbox()) +
      '&afterId=' + lastRenderedMessageId;
    fetch(core.withAccount(url))
      .then(function (res) {
        if (authExpiredRedirect(res) || !res.ok) return null;
        return res.json();
      })
      .then(function (j) {
        if (!j || !j.messages || !listTakesLiveRows()) return;
        var list = byId('message-list');
        var added = 0;
        // Highest id first in the answer: the oldest goes in first so the newest ends on top.
        j.messages.slice().reverse().forEach(function (msg) {
          if (!msg || list.querySelector('[data-message-id="' + Number(msg.id) + '"]') || !belongsToView(msg)) return;
          prependMessageRow(msg);
          added++;
        });
        if (added) refreshLabelCounts();
      })
      .catch(function () {});
  }

  // While a full synchronisation runs the list says how far it has come;
  // the line is read again until the synchronisation is over, and the list
  // is then drawn once more with the stored total.
  var progressTimer = null;

  function progressText(p) {
    if (!p.mailbox) return 'Syncing your mailbox — more mail is on its way';
    return 'Syncing ' + p.mailbox + (p.total ? ': ' + p.synced + ' of ' + p.total : '') + ' — more mail is on its way';
  }

  function watchSyncProgress() {
    if (progressTimer || !byId('sync-progress')) return;
    progressTimer = setInterval(readSyncProgress, 2000);
  }

  function readSyncProgress() {
    if (!byId('sync-progress')) {
      clearInterval(progressTimer);
      progressTimer = null;
      return;
    }
    fetch(core.withAccount('/api/sync/status'))
      .then(function (res) {
        if (authExpiredRedirect(res) || !res.ok) return null;
        return res.json();
      })
      .then(function (j) {
        var strip = byId('sync-progress');
        if (!j || !strip) return;
        if (j.progress) {
          var text = byId('sync-progress-text');
          if (text) text.textContent = progressText(j.progress);
          return;
        }
        if (j.syncing) return;  // under way on another node, which keeps the record
        strip.remove();
        clearInterval(progressTimer);
        progressTimer = null;
        rowsSinceBatch = 0;
        onStoredBatch({ new_count: 1 });
      })
      .catch(function () {});
  }

  function pollIdleStatus() {
    var url = '/api/sync/status';
    fetch(core.withAccount(url))
      .then(function (res) {
        if (authExpiredRedirect(res) || !res.ok) return null;
        return res.json();
      })
      .then(function (j) {
        if (!j) return;
        setIndicator(j.idleRunning === true || !!(j.realtimeSync && j.realtimeSync.active === true));
      })
      .catch(function () {});
  }

  function loadOutboxCount() {
    var url = '/api/compose/scheduled';
    fetch(core.withAccount(url))
      .then(function (res) { return res.ok ? res.json() : null; })
      .then(function (list) {
        var badge = byId('outbox-count');
        if (!badge) return;
        var n = Array.isArray(list) ? list.length : 0;
        badge.textContent = String(n);
        badge.classList.toggle('hidden', n === 0);
      })
      .catch(function () {});
  }

  var streamConnects = 0;

  // `caughtUp`: the stream sent what the page missed right after this
  // (its catch-up); the host's events have none, so the page asks.
  function qmSSEConnected(caughtUp) {
    setIndicator(true);
    postSyncStart();
    computeLastRenderedId();
    if (!caughtUp) pollForNewMessages();
    // A reconnected stream may have missed count changes.
    else if (streamConnects++ > 0) refreshLabelCounts();
  }

  var calTimer = null;

  function qmSSEHandle(type, data) {
    data = data || {};
    switch (type) {
      case 'connected':
        qmSSEConnected(true);
        break;
      case 'labels_changed':
        refreshLabelCounts();
        break;
      case 'sync_progress':
        refreshLabelCounts();
        onStoredBatch(data);
        break;
      case 'auth_expired':
        window.location.href = '/login';
        break;
      case 'imap_auth_failed': {
        var mine = window.__quillmarSessionEmail || window.__quillmarEmail || '';
        if (data.email && mine && String(data.email).toLowerCase() !== String(mine).toLowerCase()) return;
        window.location.href = '/reauth';
        break;
      }
      case 'calendar_event_changed':
        if (!Q.calendar) return;
        clearTimeout(calTimer);
        calTimer = setTimeout(function () { Q.calendar.fetchEvents(); }, 200);
        window.__qmCalTimer = calTimer;
        break;
      case 'new_message':
        // A live message's counts events follow once its body is stored;
        // the longer wait lets them join this refresh.
        refreshLabelCounts(1000);
        rowsSinceBatch++;
        if (listTakesLiveRows() && belongsToView(data)) prependMessageRow(data);
        break;
    }
  }

  // Events of the other mailboxes on the same stream (delegations) are not
  // this view's.
  function forViewedAccount(data) {
    if (!data || !data.email) return true;
    return String(data.email).toLowerCase() === String(getCurrentAccountEmail()).toLowerCase();
  }

  var streamTypes = ['connected', 'labels_changed', 'sync_progress', 'auth_expired', 'imap_auth_failed',
    'calendar_event_changed', 'new_message'];

  function openEventStream() {
    if (eventSource || !window.EventSource) return;
    var url = '/api/events?mailbox=' + encodeURIComponent(getCurrentMailbox()) + '&lastId=' + lastRenderedMessageId;
    // The list's mark of the store at its render: what was stored since
    // (a first sync's batches) is told at once instead of being missed.
    var mark = metaContent('list-mark');
    if (mark !== null && mark !== '') url += '&since=' + encodeURIComponent(mark);
    eventSource = new EventSource(url);
    streamTypes.forEach(function (type) {
      eventSource.addEventListener(type, function (e) {
        var data = {};
        try { data = JSON.parse(e.data || '{}') || {}; } catch (err) { return; }
        if (type !== 'imap_auth_failed' && type !== 'connected' && !forViewedAccount(data)) return;
        qmSSEHandle(type, data);
      });
    });
    eventSource.onerror = function () { setIndicator(false); };
  }

  function initSSE() {
    computeLastRenderedId();
    postSyncStart();
    if (window.__quillmarNotifications !== false && typeof window.qmDesktopRequestNotifications === 'function' &&
        !window.__qmNotifAuthAsked) {
      window.__qmNotifAuthAsked = true;
      try { window.qmDesktopRequestNotifications(); } catch (e) {}
    }
    // Only inside the desktop window do the events come from the host, which
    // marks its pages with the flag; anywhere else the page reads the stream.
    if (window.__qmDesktopHost === true && typeof window.qmDesktopInitSSE === 'function') {
      if (!window.__qmSSEBridge) {
        window.__qmSSEBridge = true;
        window.qmDesktopInitSSE(qmSSEHandle);
      }
      qmSSEConnected();
      return;
    }
    // A browser outside the desktop window reads the stream itself; its
    // first frame, "connected", runs qmSSEConnected.
    openEventStream();
  }

  function qmRequestNotificationPermission() {
    if (typeof window.qmDesktopRequestNotifications !== 'function') return Promise.resolve(true);
    return Promise.resolve(window.qmDesktopRequestNotifications()).then(function (ok) { return !!ok; },
      function () { return false; });
  }

  // ---- Keyboard -------------------------------------------------------------

  function openShortcutsModal() { showModal(byId('shortcuts-modal')); }
  function closeShortcutsModal() { hideModal(byId('shortcuts-modal')); }

  var textTypes = ['', 'text', 'search', 'email', 'password', 'number', 'url', 'tel', 'date', 'datetime-local', 'time'];

  function typingTarget(t) {
    if (!t) return false;
    if (t.isContentEditable || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT') return true;
    return t.tagName === 'INPUT' && textTypes.indexOf((t.getAttribute('type') || '').toLowerCase()) !== -1;
  }

  function listRows() { return Array.prototype.slice.call(document.querySelectorAll('#message-list [data-message-id]')); }

  function selectRow(index) {
    var rows = listRows();
    if (!rows.length) return;
    rows.forEach(function (r) { r.classList.remove('ring-2', 'ring-blue-500', 'ring-inset'); });
    selectedMessageIndex = Math.max(0, Math.min(rows.length - 1, index));
    var row = rows[selectedMessageIndex];
    row.classList.add('ring-2', 'ring-blue-500', 'ring-inset');
    row.scrollIntoView({ block: 'nearest' });
    // The keyboard's selection is where the focus is, for a screen reader too.
    if (document.activeElement !== row) row.focus({ preventScroll: true });
  }

  // A row reached with Tab becomes the selection, so Enter opens it.
  document.addEventListener('focusin', function (e) {
    var row = e.target;
    if (!row || !row.matches || !row.matches('#message-list [data-message-id]')) return;
    var index = listRows().indexOf(row);
    if (index >= 0 && index !== selectedMessageIndex) selectRow(index);
  });

  function selectedId() {
    var rows = listRows();
    if (selectedMessageIndex < 0 || selectedMessageIndex >= rows.length) return null;
    return rows[selectedMessageIndex].getAttribute('data-message-id');
  }

  function neighbour(which) {
    var input = byId(which);
    var n = input ? parseInt(input.value, 10) : 0;
    return n > 0 ? n : 0;
  }

  function openMessageId() {
    if (!byId('msg-next-id')) return null;
    return location.pathname.split('/')[4] || null;
  }

  function messageAction(path, id) {
    var url = path + '?id=' + encodeURIComponent(id);
    return fetch(core.withAccount(url), { method: 'POST' }).catch(function () {}).then(function () { htmxRefresh(); });
  }

  function anyModalOpen(id) {
    var m = byId(id);
    return m && !m.classList.contains('hidden');
  }

  document.addEventListener('keydown', function (e) {
    if (typingTarget(e.target)) return;
    if (e.metaKey || e.ctrlKey || e.altKey) return;
    var inMessage = !!byId('msg-back-url');
    var key = e.key;
    var handled = true;
    if (key === 'Escape') {
      if (anyModalOpen('shortcuts-modal')) closeShortcutsModal();
      else if (anyModalOpen('label-modal')) closeLabelModal();
      else history.back();
      return;
    }
    // A delegated mailbox's grant may not cover the key's action.
    var needs = { e: 'edit', '#': 'edit', Delete: 'edit', s: 'edit', A: 'edit', a: 'edit', r: 'send', C: 'send', c: 'send' };
    if (needs[key] && !grantAllows(needs[key])) return;
    if (key === '?') openShortcutsModal();
    else if (key === '/') byId('search-input').focus();
    else if ((key === 'C' || key === 'c') && e.shiftKey) openCompose();
    else if ((key === 'A' || key === 'a') && e.shiftKey) {
      if (!metaContent('label-slug')) return;
      Q.mailbox.markAllReadShortcut();
    } else if (key === 'j' || key === 'k') {
      if (inMessage) {
        var target = neighbour(key === 'j' ? 'msg-next-id' : 'msg-prev-id');
        if (target) Q.message.gotoNeighborMessage(target);
      } else {
        selectRow(selectedMessageIndex < 0 ? 0 : selectedMessageIndex + (key === 'j' ? 1 : -1));
      }
    } else if (key === 'Enter') {
      // Enter on a button or link is that control's own.
      if (inMessage || (e.target.closest && e.target.closest('button, a, input'))) return;
      var open = selectedId();
      if (!open) return;
      htmxNavigate(location.pathname.replace(/\/$/, '') + '/' + open);
    } else if (key === 'e') {
      if (inMessage) { var a = openMessageId(); if (a) Q.message.archiveMsg(a); }
      else if (selectedId()) messageAction('/api/messages/archive', selectedId());
    } else if (key === '#' || key === 'Delete') {
      if (inMessage) { var d = openMessageId(); if (d) Q.message.deleteMsg(d); }
      else if (selectedId()) {
        var del = selectedId();
        core.confirm('Delete this message?').then(function (yes) { if (yes) messageAction('/api/messages/delete', del); });
      }
    } else if (key === 's') {
      if (inMessage) {
        var s = openMessageId();
        var btn = document.querySelector('#main-content .star-btn');
        if (s) Q.mailbox.toggleStar(s, btn);
      } else if (selectedId()) messageAction('/api/messages/star', selectedId());
    } else if (key === 'r') {
      if (inMessage) { var r = openMessageId(); if (r) openCompose(r); }
      else if (selectedId()) replyToMessage(selectedId());
    } else {
      handled = false;
    }
    if (handled) e.preventDefault();
  });

  // ---- Actions of the shell markup --------------------------------------------

  function navigateLink(el, e) {
    e.preventDefault();
    if (el.closest('#sidebar')) closeSidebarWhenNarrow();
    htmxNavigate(el.getAttribute('href'));
  }

  // The label tree names no actions in attributes (a page carries a node per
  // label): its links and edit buttons are known by class, and a label's
  // colour and parent come from the page's label list.
  function parentIdOf(l) {
    var p = l && l.parent_id;
    if (p && typeof p === 'object') return p.Valid && p.Int64 ? p.Int64 : 0;
    return typeof p === 'number' ? p : 0;
  }

  document.addEventListener('click', function (e) {
    var t = e.target && e.target.nodeType === 1 ? e.target : e.target && e.target.parentElement;
    if (!t || !t.closest || !t.closest('#sidebar')) return;
    var link = t.closest('.label-link');
    if (link) return navigateLink(link, e);
    var edit = t.closest('.label-edit');
    var node = edit && edit.closest('.label-node');
    if (!node) return;
    var id = core.num(node, 'label-id');
    var label = (window.__quillmarLabels || []).find(function (l) { return l.id === id; });
    openLabelModal(id, node.getAttribute('data-name'), label ? label.color : '', parentIdOf(label));
  });

  core.delegate({
    click: {
      'toggle-sidebar': toggleSidebar,
      'toggle-nav-switcher': toggleNavSwitcher,
      'toggle-user-menu': toggleUserMenu,
      'toggle-dark-mode': toggleDarkMode,
      'logout': handleLogout,
      'switch-delegated': function (el) { switchToDelegatedMailbox(el.getAttribute('data-email')); },
      'compose': function () { openCompose(); },
      'reply': function (el) { openCompose(el.getAttribute('data-id')); },
      'reply-all': function (el) { openCompose(el.getAttribute('data-id'), 0, true); },
      'forward': function (el) { openCompose(0, el.getAttribute('data-id')); },
      'clear-search': clearSearch,
      'toggle-sort': toggleSortOrder,
      'navigate': navigateLink,
      'new-label': function () { openLabelModal(); },
      'close-label-modal': closeLabelModal,
      'toggle-label': function (el) { toggleLabelExpand(core.num(el, 'id')); },
      'close-shortcuts': closeShortcutsModal,
      'shortcuts-backdrop': function (el, e) { if (e.target === el) closeShortcutsModal(); }
    },
    submit: {
      'save-label': function (el, e) { saveLabel(e); }
    },
    keydown: {
      'search': function (el, e) { if (e.key === 'Enter') doSearch(e); }
    },
    input: {
      'search': function (el) { byId('search-clear-btn').classList.toggle('hidden', el.value === ''); }
    }
  });

  Q.shell = {
    getCurrentMailbox: getCurrentMailbox,
    authExpiredRedirect: authExpiredRedirect,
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
    currentListSort: currentListSort,
    toggleSortOrder: toggleSortOrder,
    restoreListScroll: restoreListScroll,
    fetchNextMessagePage: fetchNextMessagePage,
    initInfiniteScroll: initInfiniteScroll,
    syncListSelection: syncListSelection,
    applyListSelection: applyListSelection,
    initSSE: initSSE,
    qmSSEConnected: qmSSEConnected,
    qmSSEHandle: qmSSEHandle,
    prependMessageRow: prependMessageRow,
    pollForNewMessages: pollForNewMessages,
    pollIdleStatus: pollIdleStatus,
    loadOutboxCount: loadOutboxCount,
    qmRequestNotificationPermission: qmRequestNotificationPermission,
    openShortcutsModal: openShortcutsModal,
    closeShortcutsModal: closeShortcutsModal
  };

  document.body.addEventListener('htmx:afterSwap', function (e) {
    if (!e.detail || !e.detail.target || e.detail.target.id !== 'main-content') return;
    selectedMessageIndex = -1;
    seedSearchInput();
    initInfiniteScroll();
  });

  applyCollapsedLabels();
  seedSearchInput();

  // The page scripts after this one (the list script, the desktop bridge)
  // load first, so the bridge is known before the live channel opens.
  function pageStart() {
    computeLastRenderedId();
    initSSE();
    watchSyncProgress();
    setInterval(pollForNewMessages, 30000);
    setInterval(pollIdleStatus, 60000);
    initInfiniteScroll();
    loadOutboxCount();
    setInterval(loadOutboxCount, 30000);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', pageStart);
  else pageStart();
})();
