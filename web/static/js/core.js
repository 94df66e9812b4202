// What every page script shares, loaded first in the page's head: the page's
// data, the account of the viewed mailbox, requests, notices, the
// confirmation dialog and listeners delegated from data- attributes. Every
// page script lives under window.Quillmar; this one is Quillmar.core.
(function () {
  'use strict';

  var Q = window.Quillmar = window.Quillmar || {};
  var root = document.documentElement;

  // The stored theme decides before the first paint. "stored": dark when
  // the user chose dark; "stored-dark": dark unless the user chose light.
  (function () {
    var mode = root.getAttribute('data-theme');
    if (!mode) return;
    var stored = null;
    try { stored = localStorage.getItem('quillmar-dark-mode'); } catch (e) { return; }
    if (stored === 'true') root.classList.add('dark');
    else if (mode === 'stored-dark') root.classList.toggle('dark', stored === null);
  })();

  function byId(id) { return document.getElementById(id); }

  function escapeHtml(text) {
    return String(text == null ? '' : text)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  // The page's data block: <script type="application/json" id="qm-page-data">.
  function pageData() {
    var el = byId('qm-page-data');
    if (!el) return {};
    try { return JSON.parse(el.textContent || '{}') || {}; } catch (e) {
      console.error('[core] page data:', e);
      return {};
    }
  }

  // ---- Account of the viewed mailbox -------------------------------------

  function mailboxPathParts() {
    var parts = location.pathname.split('/');
    return parts[1] === 'mailbox' ? parts : null;
  }

  function accountEmail() {
    var parts = mailboxPathParts();
    if (parts && parts[2]) {
      try { return decodeURIComponent(parts[2]); } catch (e) { return parts[2]; }
    }
    if (window.__quillmarEmail) return window.__quillmarEmail;
    // The compose window names the mailbox it writes from in its query.
    return new URLSearchParams(location.search).get('email') || '';
  }

  // `url` with the viewed account added to its query.
  function withAccount(url) {
    url = String(url || '');
    var email = accountEmail();
    if (!email) return url;
    return url + (url.indexOf('?') === -1 ? '?' : '&') + 'email=' + encodeURIComponent(email);
  }

  // ---- Requests -------------------------------------------------------------

  function goToSignIn() { window.location.href = '/login'; }

  // fetch with the conventions of the pages. options: method, json (a body
  // sent as JSON), body, headers, account (false: leave the query alone),
  // as ('json' | 'text' | 'response'), and fetch's own options. Answers the
  // parsed body; a 401 goes to the sign-in page; any other answer outside 2xx
  // rejects with the server's message (err.status, err.body).
  function request(url, options) {
    options = options || {};
    var init = {};
    ['method', 'body', 'cache', 'credentials', 'signal', 'keepalive'].forEach(function (k) {
      if (options[k] !== undefined) init[k] = options[k];
    });
    var headers = Object.assign({}, options.headers || {});
    if (options.json !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(options.json);
      if (!init.method) init.method = 'POST';
    }
    init.headers = headers;
    var target = options.account === false ? url : withAccount(url);
    return fetch(target, init).then(function (res) {
      if (res.status === 401) {
        goToSignIn();
        var gone = new Error('signed out');
        gone.status = 401;
        throw gone;
      }
      if (options.as === 'response' && res.ok) return res;
      return res.text().then(function (text) {
        var body = text;
        var json = options.as !== 'text' || !res.ok;
        if (json) {
          try { body = text ? JSON.parse(text) : null; } catch (e) { body = options.as === 'json' && res.ok ? null : text; }
        }
        if (!res.ok) {
          var message = (body && typeof body === 'object' && body.error) || (typeof body === 'string' && body.trim()) ||
            ('HTTP ' + res.status);
          var err = new Error(String(message).trim());
          err.status = res.status;
          err.body = body;
          throw err;
        }
        return body;
      });
    });
  }

  // ---- Notices ----------------------------------------------------------------

  function toast(message, kind) {
    var container = byId('toast-container');
    if (!container) {
      container = document.createElement('div');
      container.id = 'toast-container';
      container.className = 'fixed right-4 top-4 z-[60] flex flex-col gap-2';
      document.body.appendChild(container);
    }
    var el = document.createElement('div');
    el.className = 'toast rounded-lg px-4 py-2 text-sm text-white shadow-lg ' +
      (kind === 'error' ? 'bg-red-600' : 'bg-blue-600');
    el.setAttribute('role', kind === 'error' ? 'alert' : 'status');
    el.textContent = message;
    container.appendChild(el);
    requestAnimationFrame(function () {
      requestAnimationFrame(function () { el.classList.add('toast-visible'); });
    });
    setTimeout(function () {
      el.classList.remove('toast-visible');
      setTimeout(function () { el.remove(); }, 300);
    }, 3000);
  }

  // ---- Confirmation dialog -------------------------------------------------------

  var dialogClasses = {
    backdrop: 'fixed inset-0 z-50 hidden items-center justify-center bg-black/40',
    panel: 'animate-scale-in w-full max-w-sm rounded-lg bg-white p-5 shadow-xl dark:bg-gray-800',
    cancel: 'rounded px-4 py-2 text-sm text-gray-600 hover:bg-gray-100 dark:text-gray-300 dark:hover:bg-gray-700',
    ok: 'rounded px-4 py-2 text-sm font-medium text-white ',
    danger: 'bg-red-600 hover:bg-red-700',
    plain: 'bg-blue-600 hover:bg-blue-700'
  };

  // The page's own dialog (#confirm-modal of the shell), or one made alike.
  function confirmElements() {
    var modal = byId('confirm-modal');
    if (!modal) {
      modal = document.createElement('div');
      modal.id = 'confirm-modal';
      modal.className = dialogClasses.backdrop;
      modal.innerHTML = '<div class="' + dialogClasses.panel + '"><p id="confirm-modal-message" class="mb-4 text-sm"></p>' +
        '<div class="flex justify-end gap-2"><button id="confirm-modal-cancel" type="button" class="' +
        dialogClasses.cancel + '">Cancel</button><button id="confirm-modal-ok" type="button" class="' +
        dialogClasses.ok + dialogClasses.danger + '">Confirm</button></div></div>';
      document.body.appendChild(modal);
    }
    return { modal: modal, message: byId('confirm-modal-message'), ok: byId('confirm-modal-ok'), cancel: byId('confirm-modal-cancel') };
  }

  var pendingDialog = null;  // the settle function of the dialog now open

  // Asks in the page's dialog; resolves true for the confirming button, false
  // for Cancel, Escape or a click beside the dialog. options: okText,
  // cancelText (null: no Cancel button, a notice), danger (default true).
  function dialog(message, options) {
    options = options || {};
    if (pendingDialog) pendingDialog(false);
    var d = confirmElements();
    var okText = d.ok.textContent, cancelHidden = d.cancel.classList.contains('hidden');
    var okClass = d.ok.className;
    d.message.textContent = message;
    d.ok.textContent = options.okText || 'Confirm';
    if (options.danger === false) d.ok.className = okClass.replace(/bg-red-600|hover:bg-red-700/g, '').trim() + ' ' + dialogClasses.plain;
    d.cancel.classList.toggle('hidden', options.cancelText === null);
    if (options.cancelText) d.cancel.textContent = options.cancelText;
    d.modal.classList.remove('hidden');
    d.modal.classList.add('flex');
    d.ok.focus();
    return new Promise(function (resolve) {
      function settle(answer) {
        pendingDialog = null;
        d.modal.classList.add('hidden');
        d.modal.classList.remove('flex');
        d.ok.removeEventListener('click', onOk);
        d.cancel.removeEventListener('click', onCancel);
        d.modal.removeEventListener('click', onBackdrop);
        document.removeEventListener('keydown', onKey, true);
        d.ok.textContent = okText;
        d.ok.className = okClass;
        d.cancel.textContent = 'Cancel';
        d.cancel.classList.toggle('hidden', cancelHidden);
        resolve(answer);
      }
      function onOk() { settle(true); }
      function onCancel() { settle(false); }
      function onBackdrop(e) { if (e.target === d.modal) settle(false); }
      function onKey(e) {
        if (e.key !== 'Escape') return;
        e.stopPropagation();
        e.preventDefault();
        settle(false);
      }
      pendingDialog = settle;
      d.ok.addEventListener('click', onOk);
      d.cancel.addEventListener('click', onCancel);
      d.modal.addEventListener('click', onBackdrop);
      document.addEventListener('keydown', onKey, true);
    });
  }

  function confirmDialog(message, options) { return dialog(message, options); }

  // A message the user acknowledges: the dialog with one button.
  function notice(message) {
    return dialog(message, { okText: 'OK', cancelText: null, danger: false }).then(function () {});
  }

  // ---- Delegated listeners ---------------------------------------------------------

  // One listener per event type for one page script: an element names its
  // action in data-action (click) or data-action-<type> (change, submit,
  // input, keydown, contextmenu, mousedown, mouseover). The handler gets the
  // element and the event. Elements inside a mail's body never act: that
  // markup is the sender's.
  function delegate(byType) {
    Object.keys(byType).forEach(function (type) {
      var handlers = byType[type];
      var attr = type === 'click' ? 'data-action' : 'data-action-' + type;
      document.addEventListener(type, function (e) {
        var start = e.target && e.target.nodeType === 1 ? e.target : e.target && e.target.parentElement;
        var el = start && start.closest ? start.closest('[' + attr + ']') : null;
        if (!el || el.closest('.mail-body-frame')) return;
        var fn = handlers[el.getAttribute(attr)];
        if (fn) fn(el, e);
      });
    });
  }

  // A data- attribute as a number (0 when absent or not a number).
  function num(el, name) {
    var n = Number(el.getAttribute('data-' + name));
    return isFinite(n) ? n : 0;
  }

  // A text another person wrote (a subject, a name, a title), with each
  // control that turns the text around it (marks, embeddings, overrides,
  // isolates) shown by its code point instead of acting, as the server
  // writes them: "Invoice \u202Egpj.exe" reads as "Invoice [U+202E]gpj.exe".
  function visibleDirectionControls(text) {
    return String(text == null ? '' : text).replace(/[\u200E\u200F\u202A-\u202E\u2066-\u2069\u061C]/g, function (c) {
      return '[U+' + c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0') + ']';
    });
  }

  var data = pageData();
  // The page's facts keep their long-standing names: the shell and the live
  // channel read them there.
  if ('labels' in data) window.__quillmarLabels = data.labels;
  if ('email' in data) window.__quillmarEmail = data.email;
  if ('sessionEmail' in data) window.__quillmarSessionEmail = data.sessionEmail;
  if ('isAdmin' in data) window.__quillmarIsAdmin = data.isAdmin;
  if ('notifications' in data) window.__quillmarNotifications = data.notifications;

  Q.core = {
    page: data,
    byId: byId,
    escapeHtml: escapeHtml,
    accountEmail: accountEmail,
    withAccount: withAccount,
    request: request,
    toast: toast,
    confirm: confirmDialog,
    notice: notice,
    delegate: delegate,
    num: num,
    visibleDirectionControls: visibleDirectionControls
  };
})();
