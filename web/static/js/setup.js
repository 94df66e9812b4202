// The installation page: the database, the mail servers,
// HTTPS, then the install with its progress.
(function () {
  'use strict';
  var $ = window.Quillmar.core.byId;
  var state = {
    db: { engine: 'mysql', host: '', port: 3306, name: 'quillmar', user: 'quillmar', pass: '', path: '' },
    imap: { host: '', port: 993, tls: true },
    smtp: { host: '', port: 587, tls: true },
    origin: '',
    autoTLS: null
  };
  var names = ['Database', 'Mail servers', 'HTTPS & Install'];

  function show(step) {
    [1, 2, 3].forEach(function (n) { $('step-' + n).classList.toggle('hidden', n !== step); });
    $('step-title').textContent = 'Step ' + step + ' of 3 — ' + names[step - 1];
    document.querySelectorAll('.step-dot').forEach(function (dot, i) {
      dot.classList.remove('bg-green-500', 'bg-blue-600', 'bg-gray-300');
      dot.classList.add(i + 1 < step ? 'bg-green-500' : i + 1 === step ? 'bg-blue-600' : 'bg-gray-300');
    });
    if (step === 3) summary();
  }

  function result(el, ok, text) {
    el.textContent = text || '';
    el.classList.toggle('text-green-700', !!ok);
    el.classList.toggle('text-red-600', !ok);
  }

  function post(url, body) {
    return fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
      .then(function (res) { return res.json(); });
  }

  // Runs one request with its button disabled and relabelled meanwhile.
  function busy(button, label, work) {
    var text = button.textContent;
    button.disabled = true;
    button.textContent = label;
    return work().then(function (v) { button.disabled = false; button.textContent = text; return v; },
      function (err) { button.disabled = false; button.textContent = text; throw err; });
  }

  function readDb() {
    var engine = document.querySelector('input[name=engine]:checked').value;
    state.db = {
      engine: engine,
      host: $('db-host').value.trim(),
      port: parseInt($('db-port').value, 10) || 3306,
      name: $('db-name').value.trim(),
      user: $('db-user').value.trim(),
      pass: $('db-pass').value,
      path: $('db-path').value.trim()
    };
  }

  function readMail() {
    state.imap = { host: $('imap-host').value.trim(), port: parseInt($('imap-port').value, 10) || 0, tls: $('imap-tls').checked };
    state.smtp = { host: $('smtp-host').value.trim(), port: parseInt($('smtp-port').value, 10) || 0, tls: $('smtp-tls').checked };
    state.origin = $('origin').value.trim();
  }

  function line(label, value) {
    var p = document.createElement('p');
    p.textContent = label + ': ' + value;
    return p;
  }

  function server(s) { return s.host + ':' + s.port + (s.tls ? ' (TLS)' : ''); }

  function summary() {
    var box = $('summary');
    box.textContent = '';
    box.appendChild(line('Database', state.db.engine === 'sqlite' ? 'SQLite — ' + state.db.path
      : state.db.name + ' @ ' + state.db.host + ':' + state.db.port));
    box.appendChild(line('IMAP', server(state.imap)));
    box.appendChild(line('SMTP', server(state.smtp)));
    if (state.origin) box.appendChild(line('Origin', state.origin));
    if ($('adv-port').value.trim()) box.appendChild(line('Listen port', $('adv-port').value.trim()));
    if ($('adv-attachments').value.trim()) box.appendChild(line('Attachments', $('adv-attachments').value.trim()));
    if ($('adv-sync').value.trim()) box.appendChild(line('Sync interval', $('adv-sync').value.trim() + 's'));
  }

  document.querySelectorAll('input[name=engine]').forEach(function (r) {
    r.addEventListener('change', function () {
      var sqlite = document.querySelector('input[name=engine]:checked').value === 'sqlite';
      $('mysql-fields').classList.toggle('hidden', sqlite);
      $('sqlite-fields').classList.toggle('hidden', !sqlite);
    });
  });

  $('db-test').addEventListener('click', function () {
    readDb();
    busy($('db-test'), 'Testing…', function () { return post('/api/setup/test-db', state.db); })
      .then(function (j) { result($('db-result'), j.ok === true, j.message || j.error); })
      .catch(function (err) { result($('db-result'), false, 'Network error: ' + err); });
  });

  $('to-step-2').addEventListener('click', function () {
    readDb();
    if (state.db.engine === 'mysql' && (!state.db.host || !state.db.name || !state.db.user)) {
      result($('db-result'), false, 'Host, database name, and user are required');
      return;
    }
    show(2);
  });

  function testMail(kind, button) {
    readMail();
    var s = state[kind];
    var label = kind === 'imap' ? 'IMAP' : 'SMTP';
    if (!s.host || !s.port) {
      result($('mail-result'), false, 'Enter ' + label + ' host and port first');
      return;
    }
    busy(button, 'Testing…', function () {
      return post('/api/setup/test-mail', { kind: kind, host: s.host, port: s.port, tls: s.tls });
    }).then(function (j) { result($('mail-result'), j.ok === true, j.message || j.error); })
      .catch(function (err) { result($('mail-result'), false, 'Network error: ' + err); });
  }
  $('imap-test').addEventListener('click', function () { testMail('imap', $('imap-test')); });
  $('smtp-test').addEventListener('click', function () { testMail('smtp', $('smtp-test')); });

  $('back-1').addEventListener('click', function () { show(1); });
  $('back-2').addEventListener('click', function () { show(2); });
  $('to-step-3').addEventListener('click', function () {
    readMail();
    if (!state.imap.host || !state.smtp.host) {
      result($('mail-result'), false, 'IMAP and SMTP servers are required');
      return;
    }
    show(3);
  });

  $('tls-on').addEventListener('change', function () { $('tls-fields').classList.toggle('hidden', !$('tls-on').checked); });
  ['adv-port', 'adv-attachments', 'adv-sync'].forEach(function (id) { $(id).addEventListener('input', summary); });

  function poll() {
    fetch('/api/setup/progress').then(function (res) { return res.json(); }).then(function (p) {
      var pct = p.total > 0 ? Math.min(100, Math.round(100 * p.step / p.total)) : 0;
      $('progress-bar').style.width = pct + '%';
      $('progress-label').textContent = (p.label || '') + (p.status === 'done' ? ' — complete' : '…');
      if (p.status === 'error') { result($('install-result'), false, p.error); return; }
      if (p.status === 'done') { $('progress-done').classList.remove('hidden'); return; }
      setTimeout(poll, 400);
    }).catch(function () { setTimeout(poll, 800); });
  }

  $('install').addEventListener('click', function () {
    readMail();
    state.autoTLS = null;
    if ($('tls-on').checked) {
      var domains = $('tls-domains').value.trim();
      if (!domains) {
        result($('install-result'), false, 'Enter the domain(s) for the certificate, or uncheck Automatic HTTPS');
        return;
      }
      state.autoTLS = { domains: domains, email: $('tls-email').value.trim(), staging: $('tls-staging').checked, disable_http: false };
    }
    var body = {
      db: state.db, imap: state.imap, smtp: state.smtp, origin: state.origin, auto_tls: state.autoTLS,
      port: $('adv-port').value.trim(), attachment_dir: $('adv-attachments').value.trim(),
      sync_interval: parseInt($('adv-sync').value, 10) || 0,
      spam_log: $('adv-spam').checked, spam_log_dir: $('adv-spam-dir').value.trim()
    };
    busy($('install'), 'Installing…', function () { return post('/api/setup/finish', body); }).then(function (j) {
      if (j && j.error) { result($('install-result'), false, j.error); return; }
      $('install-row').classList.add('hidden');
      $('summary').classList.add('hidden');
      $('https-card').classList.add('hidden');
      $('progress').classList.remove('hidden');
      poll();
    }).catch(function (err) { result($('install-result'), false, 'Network error: ' + err); });
  });

  show(1);
})();
