// The settings view (Quillmar.settings): options saved as they change, the
// signature editor, personal API keys and the mailto handlers.
(function () {
  'use strict';
  var Q = window.Quillmar;
  var core = Q.core;
  var byId = core.byId;
  var ZERO_TIME = '0001-01-01T00:00:00Z';

  function escapeHtml(text) { return core.escapeHtml(text); }

  function onSettingsPage() { return !!byId('settings-page'); }

  // ---- Options ------------------------------------------------------------

  function saveCheckboxSetting(key, value) {
    var body = {};
    body[key] = value;
    return core.request('/api/settings', { json: body, account: false }).catch(function () {});
  }

  function notificationPermission() {
    return typeof window.Notification === 'undefined' ? 'unsupported' : window.Notification.permission;
  }

  // The browser asks only while the user has not answered yet.
  function askBrowser() {
    if (notificationPermission() !== 'default') return Promise.resolve();
    return Promise.resolve(window.Notification.requestPermission()).catch(function () {});
  }

  function toggleNotifications(checkbox) {
    if (!checkbox.checked) {
      window.__quillmarNotifications = false;
      return saveCheckboxSetting('notifications_enabled', false);
    }
    return Q.shell.qmRequestNotificationPermission().then(function (hostOk) {
      return askBrowser().then(function () {
        var permission = notificationPermission();
        if (hostOk && permission === 'granted') {
          window.__quillmarNotifications = true;
          clearPermissionNote();
          return saveCheckboxSetting('notifications_enabled', true);
        }
        checkbox.checked = false;
        if (permission === 'denied') {
          warn('Notifications are blocked for this site in your browser settings',
            'Notifications are blocked for this site in your browser settings');
          window.__quillmarNotifications = false;
          return saveCheckboxSetting('notifications_enabled', false);
        }
        warn('Click the lock/site icon in the address bar → Notifications → Allow, then toggle again',
          'Notification permission was not granted. Use the site settings (lock icon in the address bar) to allow notifications, then toggle this again.');
      });
    });
  }

  function warn(toastText, alertText) {
    if (typeof core.toast === 'function') core.toast(toastText, 'error');
    else window.alert(alertText);
  }

  function clearPermissionNote() {
    var note = byId('notifications-perm-note');
    if (note) note.remove();
    var box = byId('setting-notifications');
    if (box) box.classList.remove('opacity-50');
  }

  function initNotificationsToggleState() {
    var box = byId('setting-notifications');
    if (!box || typeof window.Notification === 'undefined' || !box.checked) return;
    var permission = notificationPermission();
    if (permission === 'granted' || byId('notifications-perm-note')) return;
    box.classList.add('opacity-50');
    var note = document.createElement('p');
    note.id = 'notifications-perm-note';
    note.className = 'ml-7 mt-1 text-xs text-amber-700 dark:text-amber-400';
    note.textContent = permission === 'denied'
      ? 'Blocked in this browser — allow notifications for this site (address-bar site settings) to receive them here.'
      : 'Not yet allowed in this browser — toggle off/on to be prompted, or allow via the address-bar site settings.';
    box.closest('label').insertAdjacentElement('afterend', note);
  }

  // ---- Signature --------------------------------------------------------------

  function sourceMode() { return !byId('sig-html-source').classList.contains('hidden'); }

  function visibleSignature() { return sourceMode() ? byId('sig-html-source').value : byId('sig-rich-editor').innerHTML; }

  function updateSigPreview() { byId('sig-preview').innerHTML = visibleSignature(); }

  function toggleSignatureMode() {
    var rich = byId('sig-rich-editor'), source = byId('sig-html-source'), btn = byId('sig-mode-btn');
    if (!sourceMode()) {
      source.value = rich.innerHTML;
      rich.classList.add('hidden');
      source.classList.remove('hidden');
      btn.textContent = 'Rich text';
    } else {
      rich.innerHTML = source.value;
      source.classList.add('hidden');
      rich.classList.remove('hidden');
      btn.textContent = 'HTML source';
    }
    updateSigPreview();
  }

  function signatureCommand(command) {
    byId('sig-rich-editor').focus();
    document.execCommand(command, false, null);
    updateSigPreview();
  }

  function addSignatureLink() {
    var url = window.prompt('Enter URL:');
    if (!url) return;
    byId('sig-rich-editor').focus();
    document.execCommand('createLink', false, url);
    updateSigPreview();
  }

  function saveSignature() {
    return core.request('/api/settings', { json: { signature: visibleSignature() }, account: false, as: 'json' })
      .then(function (answer) { if (answer !== null) core.toast('Signature saved'); }, function () {});
  }

  // ---- API keys -----------------------------------------------------------------

  function localDate(text) {
    var d = new Date(text);
    return isNaN(d.getTime()) ? '' : d.toLocaleDateString();
  }

  function loadAPIKeys() {
    var list = byId('api-key-list');
    if (!list) return Promise.resolve();
    return core.request('/api/api-keys/list', { account: false }).then(function (answer) {
      var keys = (answer && answer.api_keys) || [];
      if (!keys.length) {
        list.innerHTML = '<p class="py-2 text-gray-500 dark:text-gray-400">No API keys generated.</p>';
        return;
      }
      list.innerHTML = keys.map(function (k) {
        var used = !k.last_used_at || k.last_used_at === ZERO_TIME ? 'Never' : localDate(k.last_used_at);
        return '<div class="api-key-row flex items-center justify-between gap-4 py-2" data-key-id="' + escapeHtml(k.id) + '">' +
          '<div class="min-w-0"><div class="truncate font-medium">' + escapeHtml(k.name) + '</div>' +
          '<div class="text-xs text-gray-500 dark:text-gray-400"><code>' + escapeHtml(k.key_prefix) + '...</code> · Created ' +
          escapeHtml(localDate(k.created_at)) + ' · Last used ' + escapeHtml(used) + '</div></div>' +
          '<button type="button" data-action="revoke-api-key" data-id="' + escapeHtml(k.id) + '" class="flex-shrink-0 rounded px-3 py-1 text-sm text-red-600 hover:bg-red-50 dark:text-red-400 dark:hover:bg-gray-700">Revoke</button></div>';
      }).join('');
    }, function (err) {
      if (err.status === 401) return;
      list.innerHTML = '<p class="py-2 text-red-600 dark:text-red-400">Failed to load API keys.</p>';
    });
  }

  function showModal(el) { el.classList.remove('hidden'); el.classList.add('flex'); }
  function hideModal(el) { el.classList.add('hidden'); el.classList.remove('flex'); }

  function generateAPIKey() {
    var field = byId('api-key-name');
    var name = field.value.trim() || 'Default';
    return core.request('/api/api-keys/generate', { json: { name: name }, account: false })
      .then(function (answer) {
        if (!answer || !answer.key) return;
        byId('api-key-plaintext').value = answer.key;
        byId('api-endpoint-url').value = location.origin + '/api/v1/calendar/events';
        showModal(byId('api-key-modal'));
        field.value = '';
      }, function (err) { if (err.status !== 401) core.toast(err.message, 'error'); })
      .then(loadAPIKeys);
  }

  // The key leaves the page with the dialog: it is shown once.
  function closeAPIKeyModal() {
    byId('api-key-plaintext').value = '';
    hideModal(byId('api-key-modal'));
  }

  function copyField(id) {
    var el = byId(id);
    el.select();
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(el.value).then(function () { core.toast('Copied'); }, function () {});
    }
  }
  function copyAPIKey() { copyField('api-key-plaintext'); }
  function copyEndpoint() { copyField('api-endpoint-url'); }

  function revokeAPIKey(id) {
    return core.confirm('Revoke this API key? External programs using it will lose access immediately.', { okText: 'Revoke' })
      .then(function (yes) {
        if (!yes) return;
        return core.request('/api/api-keys/revoke?id=' + encodeURIComponent(id), { method: 'POST', account: false })
          .catch(function () {})
          .then(loadAPIKeys);
      });
  }

  // ---- Mailto links ---------------------------------------------------------------

  function mailtoStatus(message, ok) {
    var el = byId('mailto-status');
    el.textContent = message;
    el.classList.remove('hidden', 'text-green-600', 'text-amber-600');
    el.classList.add(ok ? 'text-green-600' : 'text-amber-600');
  }

  function initMailtoSupport() {
    var hint = byId('mailto-browser-support');
    if (!hint) return;
    if (typeof navigator.registerProtocolHandler !== 'function') {
      hint.textContent = 'Not supported in this browser — use the macOS helper app below (works with Brave).';
    }
    if (navigator.brave && typeof navigator.brave.isBrave === 'function') {
      Promise.resolve(navigator.brave.isBrave()).then(function (brave) {
        if (brave) hint.textContent = 'Brave does not support in-browser mail handlers — use the macOS helper app below.';
      }, function () {});
    }
  }

  function registerMailtoHandler() {
    if (typeof navigator.registerProtocolHandler !== 'function') {
      mailtoStatus('This browser does not support protocol handlers. Use the macOS helper app below.', false);
      return;
    }
    try {
      navigator.registerProtocolHandler('mailto', location.origin + '/compose?mailto=%s', 'Quillmar');
      mailtoStatus('Registered! Your browser may ask you to confirm — choose Quillmar as the mail handler.', true);
    } catch (e) {
      mailtoStatus('Registration failed: ' + e.message + ' — try the macOS helper app below.', false);
    }
  }

  var helperFiles = {
    windows: 'Quillmar Mailto Helper (Windows).zip',
    macos: 'Quillmar Mailto Helper (Mac).zip'
  };

  function installOSMailtoHelper(os) {
    var status = byId('mailto-helper-status');
    status.textContent = 'Downloading…';
    return core.request('/api/mailto-helper/download?os=' + encodeURIComponent(os), { account: false, as: 'response' })
      .then(function (res) { return res.blob(); })
      .then(function (blob) {
        var url = URL.createObjectURL(blob);
        var a = document.createElement('a');
        a.href = url;
        a.download = helperFiles[os];
        document.body.appendChild(a);
        a.click();
        a.remove();
        setTimeout(function () { URL.revokeObjectURL(url); }, 0);
        status.textContent = os === 'windows'
          ? 'Downloaded — unzip, then run install.bat (no admin needed). mailto: links will open Quillmar.'
          : 'Downloaded — unzip, move the app to Applications, then set it as your default mail reader (System Settings → General → Default Mail Reader, or run scripts/mailto-helper/install.sh from a checkout).';
      }, function (err) {
        if (err.status === 401) return;
        status.textContent = 'Failed: ' + (err.status ? 'download failed (' + err.status + ')' : err.message);
      });
  }

  // ---- Start ---------------------------------------------------------------------

  function initView() {
    if (!onSettingsPage()) return;
    initMailtoSupport();
    loadAPIKeys();
  }

  core.delegate({
    click: {
      'sig-command': function (el) { signatureCommand(el.getAttribute('data-command')); },
      'sig-link': addSignatureLink,
      'sig-mode': toggleSignatureMode,
      'save-signature': saveSignature,
      'close-api-key-modal': closeAPIKeyModal,
      'copy-api-key': copyAPIKey,
      'copy-endpoint': copyEndpoint,
      'revoke-api-key': function (el) { revokeAPIKey(el.getAttribute('data-id')); },
      'register-mailto': registerMailtoHandler,
      'install-mailto-helper': function (el) { installOSMailtoHelper(el.getAttribute('data-os')); }
    },
    change: {
      'toggle-notifications': function (el) { toggleNotifications(el); },
      'save-checkbox': function (el) { saveCheckboxSetting(el.getAttribute('data-setting'), el.checked); }
    },
    input: {
      'sig-preview': updateSigPreview
    },
    // The toolbar acts on the editor's selection: a click must not take it away.
    mousedown: {
      'keep-selection': function (el, e) { e.preventDefault(); }
    },
    submit: {
      'generate-api-key': function (el, e) { e.preventDefault(); generateAPIKey(); }
    }
  });

  document.body.addEventListener('htmx:afterSwap', function (e) {
    if (e.detail && e.detail.target && e.detail.target.id === 'main-content') initView();
  });

  function pageStart() {
    initView();
    if (onSettingsPage()) initNotificationsToggleState();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', pageStart);
  else pageStart();

  Q.settings = {
    saveCheckboxSetting: saveCheckboxSetting,
    toggleNotifications: toggleNotifications,
    initNotificationsToggleState: initNotificationsToggleState,
    mailtoStatus: mailtoStatus,
    registerMailtoHandler: registerMailtoHandler,
    installOSMailtoHelper: installOSMailtoHelper,
    toggleSignatureMode: toggleSignatureMode,
    updateSigPreview: updateSigPreview,
    addSignatureLink: addSignatureLink,
    saveSignature: saveSignature,
    generateAPIKey: generateAPIKey,
    closeAPIKeyModal: closeAPIKeyModal,
    copyAPIKey: copyAPIKey,
    copyEndpoint: copyEndpoint,
    loadAPIKeys: loadAPIKeys,
    revokeAPIKey: revokeAPIKey,
    escapeHtml: escapeHtml
  };
})();
