// The administration page: the users table, the selected user's sync
// progress with its folder tree, the user's exports, and account seeding.
// The database and cluster panels have scripts of their own.
(function () {
  'use strict';

  var users = [];
  var selected = null;
  var progressTimer = null;
  var exportsTimer = null;
  var seedTimer = null;
  var foldersCollapsed = false;
  var lastProgressData = null;

  function $(id) { return document.getElementById(id); }

  function esc(value) {
    if (value === null || value === undefined) return '';
    return String(value).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  function num(n) { return Number(n || 0).toLocaleString(); }

  function fmtSize(bytes) {
    if (bytes === null || bytes === undefined) return '—';
    if (bytes < 1024) return bytes + ' B';
    if (bytes < 1048576) return (bytes / 1024).toFixed(1) + ' KB';
    return (bytes / 1048576).toFixed(1) + ' MB';
  }

  function fmtDur(seconds) {
    if (seconds === null || seconds === undefined) return '';
    if (seconds < 60) return Math.round(seconds) + 's';
    if (seconds < 3600) return Math.floor(seconds / 60) + 'm ' + Math.round(seconds % 60) + 's';
    return Math.floor(seconds / 3600) + 'h ' + Math.round((seconds % 3600) / 60) + 'm';
  }

  function fmtTime(text) {
    var d = new Date(text);
    return isNaN(d.getTime()) ? '' : d.toLocaleString();
  }

  function getJSON(url) {
    return fetch(url, { credentials: 'same-origin' }).then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.json();
    });
  }

  function readAnswer(r, lenient) {
    return r.text().then(function (text) {
      var data;
      try { data = JSON.parse(text); } catch (e) {
        if (!lenient) throw new Error(r.ok ? 'invalid answer' : 'HTTP ' + r.status);
        data = {};
      }
      if (!r.ok) throw new Error((data && data.error) || 'HTTP ' + r.status);
      return data;
    });
  }

  function post(url) {
    return fetch(url, { method: 'POST', credentials: 'same-origin' }).then(function (r) { return readAnswer(r, true); });
  }

  function postJSON(url, body, headers) {
    var h = { 'Content-Type': 'application/json' };
    Object.keys(headers || {}).forEach(function (k) { h[k] = headers[k]; });
    return fetch(url, { method: 'POST', credentials: 'same-origin', headers: h, body: JSON.stringify(body) })
      .then(function (r) { return readAnswer(r, false); });
  }

  function postForm(url, form) {
    return fetch(url, { method: 'POST', credentials: 'same-origin', body: form })
      .then(function (r) { return readAnswer(r, false); });
  }

  function stop(timer) { if (timer) clearInterval(timer); return null; }

  // ---- Users ----

  function renderUsers() {
    var body = $('admin-users-body');
    body.innerHTML = users.map(function (u) {
      var sel = u.email === selected;
      return '<tr data-user="' + esc(u.email) + '" class="cursor-pointer border-b border-gray-100 hover:bg-gray-50 dark:border-gray-700 dark:hover:bg-gray-700' +
        (sel ? ' bg-blue-50 dark:bg-gray-700' : '') + '">' +
        // On a phone the name stands under the address, so the flag and the
        // count stay on the screen.
        '<td class="break-all px-3 py-2">' + esc(u.email) + (sel ? ' <span class="text-blue-600">●</span>' : '') +
        (u.name ? '<div class="break-words text-xs text-gray-500 sm:hidden dark:text-gray-400">' + esc(u.name) + '</div>' : '') + '</td>' +
        '<td class="hidden px-3 py-2 sm:table-cell">' + (u.name ? esc(u.name) : '<span class="text-gray-400">—</span>') + '</td>' +
        '<td class="px-3 py-2">' + (u.isAdmin ? '<span class="rounded bg-blue-100 px-2 py-0.5 text-xs font-medium text-blue-700 dark:bg-blue-900 dark:text-blue-200">admin</span>' : '—') + '</td>' +
        '<td class="px-3 py-2 text-right">' + num(u.msgCount) + '</td></tr>';
    }).join('');
  }

  function select(email) {
    selected = email;
    lastProgressData = null;
    renderUsers();
    renderDetail();
    if (selected) {
      loadProgress();
      loadExports();
    }
  }

  // ---- Detail panel ----

  function renderDetail() {
    var panel = $('admin-user-detail');
    if (!selected) {
      progressTimer = stop(progressTimer);
      exportsTimer = stop(exportsTimer);
      panel.innerHTML = 'Select a user to view sync progress and mailbox tools.';
      return;
    }
    var btn = 'rounded-lg px-3 py-1.5 text-sm font-medium text-white ';
    panel.innerHTML =
      '<div class="flex flex-wrap items-center justify-between gap-2">' +
        '<h3 class="text-base font-semibold text-gray-900 dark:text-gray-100">' + esc(selected) + '</h3>' +
        '<div class="flex gap-2">' +
          '<button id="admin-resync" type="button" class="' + btn + 'bg-blue-600 hover:bg-blue-700">Resync</button>' +
          '<button id="admin-export" type="button" class="' + btn + 'bg-gray-700 hover:bg-gray-800">Download mailbox (SQLite)</button>' +
        '</div></div>' +
      '<div id="admin-progress-area" class="mt-4 text-gray-700 dark:text-gray-300"></div>' +
      '<div class="mt-4 flex items-center justify-between"><h4 class="font-medium text-gray-900 dark:text-gray-100">Folders</h4>' +
        '<button id="admin-folders-toggle" type="button" class="text-xs text-blue-600 hover:underline dark:text-blue-400">' +
        (foldersCollapsed ? 'Expand all' : 'Collapse all') + '</button></div>' +
      '<div id="admin-folder-tree" class="mt-2 font-mono text-xs text-gray-700 dark:text-gray-300"></div>' +
      '<h4 class="mt-4 font-medium text-gray-900 dark:text-gray-100">Recent exports</h4>' +
      '<div id="admin-exports-list" class="mt-2 space-y-1 text-gray-700 dark:text-gray-300"></div>';
  }

  var PHASES = { discovery: 'Discovering folders', syncing: 'Syncing', cleanup: 'Cleaning up', done: 'Complete', error: 'Error' };

  function loadProgress() {
    var email = selected;
    if (!email) return;
    getJSON('/api/admin/sync-progress?email=' + encodeURIComponent(email)).then(function (data) {
      if (email !== selected) return;
      lastProgressData = data;
      renderProgress(data);
      progressTimer = stop(progressTimer);
      if (data.progress && data.progress.active) progressTimer = setInterval(loadProgress, 1000);
    }).catch(function () { progressTimer = stop(progressTimer); });
  }

  function renderProgress(data) {
    var area = $('admin-progress-area');
    if (!area) return;
    var p = data.progress;
    if (!p) {
      area.innerHTML = '<p class="text-sm text-gray-500 dark:text-gray-400">No sync has run since the server started. Counts below are from the database.</p>';
    } else {
      var pct = Math.max(0, Math.min(100, p.pct || 0));
      var phase = PHASES[p.phase] || p.phase;
      var bar = p.phase === 'error' ? 'bg-red-500' : pct >= 100 ? 'bg-green-500' : 'bg-blue-500';
      var html = '<div class="flex items-center justify-between text-sm"><span id="admin-progress-phase">' + esc(phase) +
        (p.active ? '' : ' — ' + esc(fmtDur(p.durationSec))) + '</span>' +
        '<span id="admin-progress-count">' + num(p.syncedMessages) + ' / ' + num(p.totalMessages) + ' (' + Math.round(pct) + '%)</span></div>' +
        '<div class="mt-1 h-2 w-full rounded bg-gray-200 dark:bg-gray-700"><div class="h-2 rounded ' + bar + '" style="width:' + pct + '%"></div></div>';
      if (p.lastError) html += '<p class="mt-1 text-sm text-red-600">' + esc(p.lastError) + '</p>';
      if (p.active && p.mailboxes) {
        var cur = p.mailboxes.filter(function (m) { return m.phase === 'syncing' || m.phase === 'pending'; })[0];
        if (cur && cur.phase === 'syncing')
          html += '<p class="mt-1 text-xs text-gray-500 dark:text-gray-400">Currently: ' + esc(cur.mailbox) + ' — ' + num(cur.synced) + ' / ' + num(cur.total) + '</p>';
      }
      area.innerHTML = html;
    }
    renderTree(data);
  }

  // ---- Folder tree ----

  function renderTree(data) {
    var box = $('admin-folder-tree');
    if (!box) return;
    var p = (data && data.progress) || null;
    var entries = ((data && data.folders) || []).map(function (f) { return { path: f.mailbox, count: f.count }; });
    var live = {};
    if (p && p.mailboxes) p.mailboxes.forEach(function (m) { live[m.mailbox] = m; });
    if (p && p.active && p.mailboxes) {
      var known = {};
      entries.forEach(function (e) { known[e.path] = true; });
      p.mailboxes.forEach(function (m) { if (!known[m.mailbox]) entries.push({ path: m.mailbox, count: 0 }); });
    }
    if (!entries.length) {
      box.innerHTML = '<p class="text-gray-500 dark:text-gray-400">No synced folders yet.</p>';
      return;
    }
    var root = { children: {} };
    entries.forEach(function (e) {
      var parts = e.path.split('/');
      var node = root;
      var path = [];
      parts.forEach(function (name, i) {
        path.push(name);
        if (!node.children[name]) node.children[name] = { name: name, count: 0, children: {}, live: null };
        node = node.children[name];
        if (i < parts.length - 1) node.count += e.count;
      });
      node.count += e.count;
      node.live = live[e.path] || null;
    });
    var cmp = function (a, b) { return a.name.localeCompare(b.name); };
    var hasKids = function (n) { return Object.keys(n.children).length > 0; };
    var top = Object.keys(root.children).map(function (k) { return root.children[k]; });
    var rank = function (n) { return n.name === 'INBOX' ? 0 : hasKids(n) ? 1 : 2; };
    top.sort(function (a, b) { return rank(a) - rank(b) || cmp(a, b); });

    function row(n, depth) {
      var indent = new Array(depth + 1).join('&nbsp;&nbsp;');
      var icon = n.live && n.live.phase === 'syncing'
        ? '<span class="inline-block h-2 w-2 animate-pulse rounded-full bg-blue-500"></span>'
        : hasKids(n) ? '' : '📁';
      var right;
      if (n.live && n.live.total > 0) {
        var w = Math.max(0, Math.min(100, (n.live.synced / n.live.total) * 100));
        right = '<span class="flex items-center gap-2">' + num(n.live.synced) + '/' + num(n.live.total) +
          '<span class="inline-block h-1.5 w-16 rounded bg-gray-200 dark:bg-gray-700"><span class="block h-1.5 rounded ' +
          (n.live.phase === 'error' ? 'bg-red-500' : 'bg-blue-500') + '" style="width:' + w + '%"></span></span></span>';
      } else {
        right = '<span>' + num(n.count) + '</span>';
      }
      return '<div class="flex items-center justify-between py-0.5" data-folder="' + esc(n.name) + '"><span>' + indent + icon + ' ' + esc(n.name) + '</span>' + right + '</div>';
    }

    function node(n, depth) {
      if (!hasKids(n)) return row(n, depth);
      var kids = Object.keys(n.children).map(function (k) { return n.children[k]; }).sort(cmp);
      return '<details open><summary class="cursor-pointer list-none">' + row(n, depth) + '</summary>' +
        kids.map(function (k) { return node(k, depth + 1); }).join('') + '</details>';
    }

    box.innerHTML = top.map(function (n) { return node(n, 0); }).join('');
    if (foldersCollapsed) box.querySelectorAll('details').forEach(function (d) { d.open = false; });
  }

  // ---- Exports ----

  function loadExports() {
    var email = selected;
    if (!email) return;
    getJSON('/api/admin/export-status?email=' + encodeURIComponent(email)).then(function (data) {
      if (email !== selected) return;
      var list = data.exports || [];
      var building = list.some(function (e) { return e.status === 'running' || e.status === 'pending'; });
      if (building && !exportsTimer) exportsTimer = setInterval(loadExports, 2000);
      if (!building && exportsTimer) exportsTimer = stop(exportsTimer);
      renderExports(list);
    }).catch(function () {});
  }

  function renderExports(list) {
    var box = $('admin-exports-list');
    if (!box) return;
    if (!list.length) {
      box.innerHTML = '<p class="text-gray-500 dark:text-gray-400">No exports yet.</p>';
      return;
    }
    box.innerHTML = list.map(function (e) {
      var badge;
      if (e.status === 'completed') {
        badge = '<a class="admin-export-download rounded bg-green-100 px-2 py-0.5 text-xs font-medium text-green-700 hover:underline dark:bg-green-900 dark:text-green-200" href="/api/admin/export-download?backupId=' +
          encodeURIComponent(e.id) + '">Download (' + esc(fmtSize(e.file_size)) + ')</a>';
      } else if (e.status === 'running' || e.status === 'pending') {
        badge = '<span class="animate-pulse rounded bg-blue-100 px-2 py-0.5 text-xs text-blue-700 dark:bg-blue-900 dark:text-blue-200">Building…</span>';
      } else if (e.status === 'failed') {
        badge = '<span class="rounded bg-red-100 px-2 py-0.5 text-xs text-red-700 dark:bg-red-900 dark:text-red-200" title="' + esc(e.error) + '">Failed</span>';
      } else {
        badge = '<span class="text-xs">' + esc(e.status) + '</span>';
      }
      return '<div class="flex items-center justify-between text-sm" data-export="' + esc(e.id) + '"><span>' + esc(fmtTime(e.created_at)) +
        ' · ' + num(e.message_count) + ' msgs</span>' + badge + '</div>';
    }).join('');
  }

  // ---- Actions of the detail panel ----

  function onDetailClick(ev) {
    var t = ev.target;
    if (t.id === 'admin-resync') {
      post('/api/admin/resync?email=' + encodeURIComponent(selected)).then(function (data) {
        if (data.status !== 'already_syncing') loadProgress();
      }).catch(function (err) { alert('Resync failed: ' + err.message); });
    } else if (t.id === 'admin-export') {
      post('/api/admin/export-mailbox?email=' + encodeURIComponent(selected)).then(function () {
        loadExports();
        exportsTimer = stop(exportsTimer);
        exportsTimer = setInterval(loadExports, 2000);
      }).catch(function (err) { alert('Export failed to start: ' + err.message); });
    } else if (t.id === 'admin-folders-toggle') {
      foldersCollapsed = !foldersCollapsed;
      t.textContent = foldersCollapsed ? 'Expand all' : 'Collapse all';
      renderTree(lastProgressData);
    }
  }

  // ---- Seeding ----

  function loadSeedSources() {
    getJSON('/api/admin/export-status').then(function (data) {
      var opts = '<option value="">— pick a completed export —</option>';
      (data.exports || []).forEach(function (e) {
        if (e.status !== 'completed') return;
        opts += '<option value="' + esc(e.id) + '">' + esc(e.email) + ' — ' + esc(fmtTime(e.created_at)) + ' (' + num(e.message_count) + ' msgs)</option>';
      });
      // A rebuild keeps the pick, so one export can seed several accounts.
      var box = $('seed-source');
      var picked = box.value;
      box.innerHTML = opts;
      box.value = picked;
      if (box.value !== picked) box.value = '';
    }).catch(function (err) { console.warn('export list failed to load:', err.message); });
  }

  function seedLine(text, color) {
    var line = $('seed-result');
    line.textContent = text;
    line.className = 'mt-3 text-sm ' + (color || '');
  }

  function fileMode() { return $('seed-mode-file').checked; }

  function onSeedMode() {
    $('seed-source').disabled = fileMode();
    $('seed-file').disabled = !fileMode();
  }

  function watchSeed(target) {
    seedTimer = stop(seedTimer);
    seedTimer = setInterval(function () {
      getJSON('/api/admin/seed-status?email=' + encodeURIComponent(target)).then(function (data) {
        var job = data.job;
        if (!job) return;
        if (job.state === 'running') {
          var pct = job.total > 0 ? Math.round((job.done / job.total) * 100) : 0;
          seedLine('Seeding… ' + num(job.done) + ' / ' + num(job.total) + ' (' + pct + '%)', 'text-blue-600');
          return;
        }
        seedTimer = stop(seedTimer);
        if (job.state === 'error') return seedLine('Seed failed: ' + (job.error || ''), 'text-red-600');
        var s = job.stats || {};
        seedLine('Seeded ' + num(s.messages) + ' messages (' + num(s.skipped) + ' already present), ' + num(s.labels) + ' labels.', 'text-green-600');
        loadSeedSources();
      }).catch(function () {});
    }, 1000);
  }

  function onSeed() {
    var target = $('seed-target').value.trim().toLowerCase();
    if (!target) return seedLine('Target account email required.', 'text-red-600');
    var started;
    if (fileMode()) {
      var file = $('seed-file').files[0];
      if (!file) return seedLine('Choose a .sqlite file to upload.', 'text-red-600');
      seedLine('Uploading…');
      var form = new FormData();
      form.append('file', file);
      started = postForm('/api/admin/seed-upload', form).then(function (up) {
        return postJSON('/api/admin/seed-account', { uploadId: up.uploadId, targetEmail: target });
      });
    } else {
      var id = $('seed-source').value;
      if (!id) return seedLine('Pick a completed export (or switch to file upload).', 'text-red-600');
      seedLine('Starting seed…');
      started = postJSON('/api/admin/seed-account', { sourceBackupId: Number(id), targetEmail: target });
    }
    started.then(function () { watchSeed(target); }).catch(function (err) { seedLine(err.message, 'text-red-600'); });
  }

  // ---- Start ----

  function start() {
    try {
      users = JSON.parse($('admin-users-data').textContent);
      if (!Array.isArray(users)) users = [];
    } catch (e) {
      users = [];
    }
    renderUsers();
    $('admin-users-body').addEventListener('click', function (ev) {
      var tr = ev.target.closest('tr[data-user]');
      if (tr) select(tr.getAttribute('data-user'));
    });
    $('admin-user-detail').addEventListener('click', onDetailClick);
    $('seed-go').addEventListener('click', onSeed);
    document.querySelectorAll('input[name="seed-mode"]').forEach(function (r) { r.addEventListener('change', onSeedMode); });
    loadSeedSources();
    var self = $('admin-users-body').getAttribute('data-self');
    if (users.some(function (u) { return u.email === self; })) select(self);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
