// The sign-in page: the desktop program's mail-server form when no servers
// are saved, then the sign-in form, which goes on to the page that sent the
// user here (only a path of this site) or to the inbox.
(function () {
  'use strict';
  var Q = window.Quillmar = window.Quillmar || {};

  // Anything a browser or a server could read as another host is refused:
  // "//host", "/\host", their percent-encoded forms, and control characters,
  // which URL parsing drops ("/\t/host" is "//host").
  function isSitePath(path) {
    if (path.length === 0 || path[0] !== '/') return false;
    if (path.length > 1 && (path[1] === '/' || path[1] === '\\')) return false;
    return !/[\u0000-\u001f\u007f]/.test(path);
  }

  // The address to open after signing in: `next` of the page's query when it
  // is a path of this origin, else the inbox of the signed-in address.
  function postSignInTarget(search, email, origin) {
    var inbox = '/mailbox/' + encodeURIComponent(email) + '/inbox';
    var next = new URLSearchParams(search).get('next');
    if (!next || !isSitePath(next)) return inbox;
    var decoded;
    try {
      decoded = decodeURIComponent(next);
    } catch (e) {
      return inbox;
    }
    if (!isSitePath(decoded)) return inbox;
    var url;
    try {
      url = new URL(next, origin);
    } catch (e) {
      return inbox;
    }
    // Checked again once resolved: dot segments can leave "//host" behind
    // ("/..//host", "/./\\host"), which the browser would open as another site.
    if (url.origin !== origin || !isSitePath(url.pathname)) return inbox;
    try {
      if (!isSitePath(decodeURIComponent(url.pathname))) return inbox;
    } catch (e) {
      return inbox;
    }
    return url.pathname + url.search + url.hash;
  }

  function byId(id) {
    return Q.core.byId(id);
  }

  function show(el, text) {
    el.textContent = text;
    el.classList.remove('hidden');
  }

  function readJSON(res) {
    return res.json().catch(function () {
      return {};
    });
  }

  function checkMailServers() {
    fetch('/api/desktop/mail-config')
      .then(function (res) {
        if (!res.ok) return null;
        return res.json();
      })
      .then(function (cfg) {
        if (!cfg || cfg.configured === true) return;
        byId('login-card').classList.add('hidden');
        byId('desktop-setup').classList.remove('hidden');
      })
      .catch(function () {});
  }

  function saveMailServers(ev) {
    ev.preventDefault();
    var btn = byId('ds-save-btn');
    var err = byId('ds-error');
    btn.disabled = true;
    btn.textContent = 'Saving...';
    err.classList.add('hidden');
    var body = {
      imapHost: byId('ds-imap-host').value.trim(),
      imapPort: parseInt(byId('ds-imap-port').value, 10),
      imapTls: byId('ds-imap-tls').checked,
      smtpHost: byId('ds-smtp-host').value.trim(),
      smtpPort: parseInt(byId('ds-smtp-port').value, 10),
      smtpTls: byId('ds-smtp-tls').checked,
    };
    fetch('/api/desktop/mail-config', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    })
      .then(function (res) {
        if (res.ok) {
          byId('desktop-setup').classList.add('hidden');
          byId('login-card').classList.remove('hidden');
          return;
        }
        return readJSON(res).then(function (data) {
          show(err, (data && data.error) || 'Save failed');
        });
      })
      .catch(function () {
        show(err, 'Save failed');
      })
      .then(function () {
        btn.disabled = false;
        btn.textContent = 'Save & Continue';
      });
  }

  function signIn(ev) {
    ev.preventDefault();
    var btn = byId('submit-btn');
    var err = byId('error-msg');
    btn.disabled = true;
    btn.textContent = 'Signing in...';
    err.classList.add('hidden');
    var failed = function (text) {
      show(err, text || 'Login failed');
      btn.disabled = false;
      btn.textContent = 'Sign In';
    };
    fetch('/api/auth/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: byId('email').value, password: byId('password').value }),
    })
      .then(function (res) {
        return readJSON(res).then(function (data) {
          if (!res.ok) return failed(data && data.error);
          window.__postLoginEmail = data.email;
          // The sign-in page leaves the history: Back from the inbox must
          // not show its form again.
          window.location.replace(postSignInTarget(window.location.search, data.email, window.location.origin));
        });
      })
      .catch(function () {
        failed();
      });
  }

  Q.login = { postSignInTarget: postSignInTarget };
  if (typeof document === 'undefined') return;
  document.addEventListener('DOMContentLoaded', function () {
    byId('desktop-setup-form').addEventListener('submit', saveMailServers);
    byId('login-form').addEventListener('submit', signIn);
    if (document.querySelector('meta[name="qm-desktop-window"]')) checkMailServers();
  });
})();
