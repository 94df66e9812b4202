// The administration console's database panel (current target, connection
// test, the switch with its optional copy and its progress) and its cluster
// panel (nodes, shards, warnings, polled every 5 seconds). Both panels carry
// their own markup; this script finds them by id and needs nothing else of
// the page. Quillmar.adminDb.
(function () {
  'use strict';

  var Q = window.Quillmar = window.Quillmar || {};
  if (Q.adminDb) return; // both panels load this script
  Q.adminDb = {};

  var CLUSTER_REFRESH_MS = 5000;
  var dbWatchTimer = null;
  var clusterTimer = null;
  var dbModalOnOK = null;

  function byId(id) { return document.getElementById(id); }

  function esc(value) {
    return String(value == null ? '' : value)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  function num(n) { return Number(n || 0).toLocaleString(); }

  function getJSON(url) {
    return fetch(url, { credentials: 'same-origin' }).then(function (res) {
      if (!res.ok) {
        var err = new Error('HTTP ' + res.status);
        err.status = res.status;
        throw err;
      }
      return res.json();
    });
  }

  function postJSON(url, body, headers) {
    return fetch(url, {
      method: 'POST',
      credentials: 'same-origin',
      headers: Object.assign({ 'Content-Type': 'application/json' }, headers || {}),
      body: JSON.stringify(body),
    }).then(function (res) {
      return res.json().then(function (data) {
        if (!res.ok) throw new Error((data && data.error) || ('HTTP ' + res.status));
        return data;
      });
    });
  }

  // ---- Database panel -------------------------------------------------------

  function setStatus(html) {
    var el = byId('db-status');
    if (el) el.innerHTML = html;
  }

  function red(text) { return '<span class="text-red-600 dark:text-red-400">' + esc(text) + '</span>'; }
  function green(text) { return '<span class="text-green-600 dark:text-green-400">' + esc(text) + '</span>'; }

  // What the program runs on now: 'sqlite' or 'mysql'.
  var currentEngine = '';

  function loadCurrent() {
    return getJSON('/api/admin/db-config').then(function (cfg) {
      currentEngine = cfg.engine || '';
      byId('db-current').textContent = currentEngine === 'sqlite' ? 'SQLite file ' + cfg.name
        : cfg.host + ':' + cfg.port + '/' + cfg.name;
      var passState = byId('db-pass-state');
      if (passState) passState.textContent = cfg.passSet ? '(password set)' : '';
      var fill = { 'db-host': cfg.host, 'db-port': cfg.port, 'db-name': cfg.name, 'db-user': cfg.user };
      Object.keys(fill).forEach(function (id) {
        var input = byId(id);
        if (input && !input.value && fill[id] !== undefined && fill[id] !== null) input.value = fill[id];
      });
    }).catch(function () { /* shown again on the next action */ });
  }

  function formValues() {
    var port = parseInt(byId('db-port').value, 10);
    return {
      host: byId('db-host').value.trim(),
      port: isNaN(port) ? 3306 : port,
      name: byId('db-name').value.trim(),
      user: byId('db-user').value.trim(),
      pass: byId('db-pass').value,
    };
  }

  function checked(v) {
    if (v.host && v.name && v.user) return true;
    setStatus(red('Host, database and user are required.'));
    return false;
  }

  function test() {
    var v = formValues();
    if (!checked(v)) return;
    setStatus('Testing connection…');
    postJSON('/api/admin/db-config', v).then(function (r) {
      if (r.ok && r.missing) setStatus(green('✓ Connection OK') + ' — database ' + esc(v.name) + ' does not exist yet and will be created by the switch.');
      else if (r.ok) setStatus(green('✓ Connection OK') + ' — ready to switch.');
      else setStatus(red('✗ ' + (r.error || 'connection failed')));
    }).catch(function (e) { setStatus(red('✗ ' + e.message)); });
  }

  function closeModal() {
    var modal = byId('db-modal');
    modal.classList.add('hidden');
    modal.classList.remove('flex');
    dbModalOnOK = null;
  }

  function askSwitch() {
    var v = formValues();
    if (!checked(v)) return;
    var current = byId('db-current').textContent || '';
    var slash = current.lastIndexOf('/');
    var from = slash >= 0 && current.slice(slash + 1) ? current.slice(slash + 1) : 'the current database';
    // The copy reads its tables from a MySQL/MariaDB server: from the SQLite
    // file there is nothing to offer but a switch to an empty database.
    var canCopy = currentEngine !== 'sqlite';
    byId('db-modal-title').textContent = 'Switch database?';
    byId('db-modal-body').innerHTML =
      '<p>Switch this installation to <strong>' + esc(v.host + ':' + v.port + '/' + v.name) + '</strong>.</p>' +
      (canCopy
        ? '<p>Do you want to transfer all data from <strong>' + esc(from) + '</strong> to the new database before switching?</p>' +
          '<label class="flex items-center gap-2"><input id="db-transfer" type="checkbox" checked class="h-4 w-4"> Yes — copy all users, messages and settings</label>' +
          '<label class="flex items-center gap-2"><input id="db-overwrite" type="checkbox" class="h-4 w-4"> Replace any data the new database already holds</label>'
        : '<p id="db-no-copy">This installation runs on its SQLite file, which cannot be copied into another database. The new database starts empty: every user signs in again and the mail is synchronised anew.</p>') +
      '<p class="text-gray-500 dark:text-gray-400">The old database is left untouched and can be switched back to later. Mail delivery pauses briefly during the transfer and resumes automatically.</p>';
    byId('db-modal-ok').textContent = 'Switch';
    dbModalOnOK = function () {
      var transfer = canCopy && byId('db-transfer').checked;
      var overwrite = canCopy && byId('db-overwrite').checked;
      closeModal();
      startSwitch(v, transfer, overwrite);
    };
    var modal = byId('db-modal');
    modal.classList.remove('hidden');
    modal.classList.add('flex');
  }

  function startSwitch(v, transfer, overwrite) {
    setStatus('Switching' + (transfer ? ' with data transfer' : '') + '…');
    var body = Object.assign({}, v, { overwrite: overwrite });
    postJSON('/api/admin/db-config/switch', body, { 'X-Transfer-Data': transfer ? 'true' : 'false' })
      .then(function () { watch(v); })
      .catch(function (e) { setStatus(red('✗ ' + e.message)); });
  }

  function showProgress(s) {
    var p = s.progress || {};
    if (s.state === 'running') {
      var total = p.tablesTotal || 0;
      var pct = total ? Math.round((p.tablesDone || 0) / total * 100) : 0;
      var line = '<span class="text-blue-600 dark:text-blue-400">Transferring…</span> ' + pct + '% — table ' +
        Math.min((p.tablesDone || 0) + 1, total) + '/' + total + ' (' + esc(p.currentTable) + ') · ' +
        num(p.rowsCopied) + ' rows';
      if ((p.tableTotal || 0) > 0) line += ' · current: ' + num(p.tableRows) + '/' + num(p.tableTotal);
      setStatus(line);
      return true;
    }
    // Still under way: before the copy, or the cutover after it.
    if (s.active) {
      setStatus('<span class="text-blue-600 dark:text-blue-400">Switching…</span>');
      return true;
    }
    if (s.state === 'error') {
      setStatus(red('✗ Switch failed: ' + (p.error || 'see server logs')) + '\n' +
        'The application is still on the previous database.');
    } else if (s.state === 'done') {
      var text = '✓ Switched to ' + s.targetHost + '/' + s.targetName;
      if (p.startedAt && p.startedAt.indexOf('0001-01-01') !== 0)
        text += ' — ' + num(p.rowsCopied) + ' rows copied in ' + Math.round(p.durationSec || 0) + 's';
      setStatus(green(text) + '. You may need to refresh other tabs.');
      byId('db-current').textContent = '…';
      ['db-host', 'db-port', 'db-name', 'db-user', 'db-pass'].forEach(function (id) { byId(id).value = ''; });
      loadCurrent();
    }
    return false;
  }

  function stopWatching() {
    clearInterval(dbWatchTimer);
    dbWatchTimer = null;
  }

  // A switch without the data leaves this session in the previous database:
  // the new one does not know it, and the status answers 401.
  function sessionEnded(v) {
    setStatus(green('✓ Switched to ' + v.host + '/' + v.name) + '. This session belonged to the previous database, ' +
      'so it has ended: <a href="/login" class="text-blue-600 underline dark:text-blue-400">sign in again</a> to go on.');
  }

  function watch(v) {
    if (dbWatchTimer) clearInterval(dbWatchTimer);
    dbWatchTimer = setInterval(function () {
      getJSON('/api/admin/db-config/migration-status').then(function (s) {
        if (s.state === 'none') return;
        if (!showProgress(s)) stopWatching();
      }).catch(function (e) {
        if (e.status === 401 || e.status === 403) {
          stopWatching();
          sessionEnded(v);
        }
        // Anything else: the next round asks again.
      });
    }, 1000);
  }

  function startDatabasePanel() {
    if (!byId('admin-database-panel')) return;
    loadCurrent();
    byId('db-test').addEventListener('click', test);
    byId('db-apply').addEventListener('click', askSwitch);
    byId('db-modal-cancel').addEventListener('click', closeModal);
    byId('db-modal-ok').addEventListener('click', function () { if (dbModalOnOK) dbModalOnOK(); });
  }

  // ---- Cluster panel ----------------------------------------------------------

  var BADGES = {
    failover: ['FAILOVER ACTIVE', 'bg-amber-100 text-amber-800 animate-pulse dark:bg-amber-900 dark:text-amber-200'],
    down: ['SHARD DOWN', 'bg-red-100 text-red-800 animate-pulse dark:bg-red-900 dark:text-red-200'],
    healthy: ['HEALTHY', 'bg-green-100 text-green-800 dark:bg-green-900 dark:text-green-200'],
  };

  function setBadge(kind) {
    var badge = byId('cluster-badge');
    badge.className = 'rounded px-2 py-0.5 text-xs font-semibold';
    if (!kind) {
      badge.classList.add('hidden');
      return;
    }
    badge.textContent = BADGES[kind][0];
    BADGES[kind][1].split(' ').forEach(function (c) { badge.classList.add(c); });
  }

  var CELL = 'px-2 py-1';
  var HEAD = 'px-2 py-1 text-left font-medium text-gray-500 dark:text-gray-400';

  function table(heads, rows) {
    return '<table class="mb-4 w-full text-sm"><thead><tr>' +
      heads.map(function (h) { return '<th class="' + HEAD + '">' + esc(h) + '</th>'; }).join('') +
      '</tr></thead><tbody>' + rows.join('') + '</tbody></table>';
  }

  function renderCluster(c) {
    var out = byId('cluster-content');
    if (c.mode === 'single') {
      setBadge(null);
      out.innerHTML = '<span class="text-green-600 dark:text-green-400">● Single server</span> ' +
        '— this install runs web + workers in one process (CLUSTER_ROLE=all). Set CLUSTER_ROLE on each node to run multi-server.';
      return;
    }
    var shards = c.shards || [];
    var anyDown = shards.some(function (s) { return s.status === 'down'; });
    setBadge(c.failover ? 'failover' : anyDown ? 'down' : 'healthy');
    var html = (c.warnings || []).map(function (w) {
      return '<div class="mb-1 text-red-600 dark:text-red-400">⚠ ' + esc(w) + '</div>';
    }).join('');
    html += '<h3 class="mt-2 font-medium">Nodes</h3>';
    html += table(['Node', 'Role', 'Shard', 'Version', 'Last seen', 'Status'], (c.nodes || []).map(function (n) {
      var shard = n.role === 'web' ? '—' : esc(n.shard_index) + '/' + esc(n.shard_count);
      var status = n.live ? '<span class="text-green-600 dark:text-green-400">● live</span>'
        : '<span class="animate-pulse text-red-600 dark:text-red-400">● down</span>';
      return '<tr data-node="' + esc(n.node_id) + '"><td class="' + CELL + ' font-mono">' + esc(n.node_id) + '</td><td class="' + CELL + '">' +
        esc(n.role) + '</td><td class="' + CELL + '">' + shard + '</td><td class="' + CELL + '">' + esc(n.version) +
        '</td><td class="' + CELL + '">' + esc(n.age) + '</td><td class="' + CELL + '">' + status + '</td></tr>';
    }));
    html += '<h3 class="mt-2 font-medium">Shards</h3>';
    html += table(['Shard', 'Users (home)', 'Served by', 'Status'], shards.map(function (s) {
      var served, status;
      if (s.status === 'live') {
        status = '<span class="text-green-600 dark:text-green-400">● live</span>';
        served = esc(s.owner_node || '—');
      } else if (s.status === 'failover') {
        status = '<span class="animate-pulse text-amber-600 dark:text-amber-400">● adopted</span>';
        served = esc(s.adopted_by || '—') + ' <span class="text-gray-500">(failover)</span>';
      } else {
        status = '<span class="animate-pulse text-red-600 dark:text-red-400">● down</span>';
        served = '—';
      }
      return '<tr data-shard="' + esc(s.shard) + '"><td class="' + CELL + '">' + esc(s.shard) + '</td><td class="' + CELL + '">' +
        num(s.users) + '</td><td class="' + CELL + ' font-mono">' + served + '</td><td class="' + CELL + '">' + status + '</td></tr>';
    }));
    out.innerHTML = html;
  }

  function loadCluster() {
    return getJSON('/api/admin/cluster').then(renderCluster).catch(function () {
      setBadge(null);
      byId('cluster-content').textContent = 'Cluster status unavailable.';
    });
  }

  function startClusterPanel() {
    if (!byId('admin-cluster-panel')) return;
    loadCluster();
    clusterTimer = setInterval(loadCluster, CLUSTER_REFRESH_MS);
  }

  Q.adminDb.refreshCluster = loadCluster;
  Q.adminDb.stop = function () {
    if (clusterTimer) clearInterval(clusterTimer);
    if (dbWatchTimer) clearInterval(dbWatchTimer);
  };

  function start() {
    startDatabasePanel();
    startClusterPanel();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
