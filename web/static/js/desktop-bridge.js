// Bridge between the desktop pages and the desktop host: global functions
// that call the host's services (compose window, notifications) and the
// subscriptions that turn the host's native events into live updates and
// notification clicks. The host's runtime script provides window.qmHost; the
// host marks the pages it shows with window.__qmDesktopHost. These functions
// exist in every browser: a page asks the flag, never whether they exist.
(function () {
  'use strict';

  var TAG = '[qm-desktop]';
  var WAIT_MS = 50;
  var MAX_RETRIES = 100;

  function host() {
    return window.qmHost && typeof window.qmHost.call === 'function' ? window.qmHost : null;
  }

  // Calls fn with the runtime object once it exists; gives up after the
  // retries with a console error. Only the desktop window's pages load this
  // script, after the host's runtime.
  function whenHost(fn) {
    var tries = 0;
    (function check() {
      var h = host();
      if (h) return fn(h);
      tries++;
      if (tries > MAX_RETRIES) {
        // In a plain browser there is no host to wait for: nothing is wrong.
        if (window.__qmDesktopHost === true) console.error(TAG, 'desktop host runtime never loaded');
        return;
      }
      setTimeout(check, WAIT_MS);
    })();
  }

  function callLogged(service, method, args) {
    whenHost(function (h) {
      try {
        Promise.resolve(h.call.apply(h, [service, method].concat(args))).catch(function (err) {
          console.error(TAG, method + ' failed:', err);
        });
      } catch (err) {
        console.error(TAG, method + ' threw:', err);
      }
    });
  }

  window.qmDesktopOpenCompose = function (url) {
    callLogged('WindowService', 'OpenCompose', [url]);
  };

  window.qmDesktopCloseWindow = function () {
    whenHost(function (h) {
      try {
        Promise.resolve(h.call('WindowService', 'CloseCurrent')).catch(function () {});
      } catch (e) {}
    });
  };

  window.qmDesktopNotifyNewMail = function (title, body, url) {
    callLogged('NotifyService', 'NotifyNewMail', [title, body, url]);
  };

  window.qmDesktopRequestNotifications = function () {
    var h = host();
    if (!h) return Promise.resolve(false);
    try {
      return Promise.resolve(h.call('NotifyService', 'RequestAuthorization'))
        .then(function (granted) { return granted === true; })
        .catch(function () { return false; });
    } catch (e) {
      return Promise.resolve(false);
    }
  };

  function parse(text) {
    try {
      return typeof text === 'string' ? JSON.parse(text) : text;
    } catch (e) {
      return null;
    }
  }

  function viewedAccount() {
    return window.Quillmar.core.accountEmail() || '';
  }

  // false outside the desktop window, where the page reads the stream itself.
  window.qmDesktopInitSSE = function (handler) {
    if (window.__qmDesktopHost !== true) return false;
    whenHost(function (h) {
      try {
        h.on('qm:sse:new_message', function (text) {
          var msg = parse(text);
          if (!msg || typeof msg !== 'object' || !('data' in msg)) return;
          var email = msg.email || '';
          var viewed = viewedAccount();
          // An event of another account (one delegated to the user) is not this page's.
          if (email && viewed && email.toLowerCase() !== viewed.toLowerCase()) return;
          handler('new_message', msg.data);
        });
        ['labels_changed', 'sync_progress', 'calendar_event_changed', 'auth_expired'].forEach(function (type) {
          h.on('qm:sse:' + type, function () { handler(type, {}); });
        });
        h.on('qm:sse:imap_auth_failed', function (text) {
          var msg = parse(text);
          var data = msg && msg.data;
          if (data && typeof data === 'object' && data.email) handler('imap_auth_failed', data);
          else handler('imap_auth_failed', {});
        });
      } catch (err) {
        console.error(TAG, 'SSE bridge setup failed:', err);
      }
    });
    return true;
  };

  // A click on a notification: the host has focused the main window already.
  whenHost(function (h) {
    if (typeof h.on !== 'function') return;
    h.on('quillmar:notification-click', function (url) {
      if (url) window.Quillmar.shell.htmxNavigate(url);
    });
  });
})();
