// The password re-entry page: the current mail password is checked by the
// server; on success the inbox opens after a short confirmation.
(function () {
  'use strict';

  var REDIRECT_DELAY_MS = 600;

  var byId = window.Quillmar.core.byId;

  function submit(ev) {
    ev.preventDefault();
    var btn = byId('reauth-btn');
    var err = byId('reauth-error');
    btn.disabled = true;
    btn.textContent = 'Verifying...';
    err.classList.add('hidden');
    var failed = function (text) {
      err.textContent = text || 'Reconnect failed';
      err.classList.remove('hidden');
      btn.disabled = false;
      btn.textContent = 'Reconnect';
    };
    fetch('/api/auth/reauth', {
      method: 'POST',
      credentials: 'include',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ password: byId('reauth-password').value }),
    })
      .then(function (res) {
        return res
          .json()
          .catch(function () {
            return {};
          })
          .then(function (data) {
            if (!res.ok) return failed(data && data.error);
            btn.textContent = 'Reconnected! Redirecting...';
            setTimeout(function () {
              window.location.href = '/mailbox/' + encodeURIComponent(data.email) + '/inbox';
            }, REDIRECT_DELAY_MS);
          });
      })
      .catch(function () {
        failed();
      });
  }

  document.addEventListener('DOMContentLoaded', function () {
    byId('reauth-form').addEventListener('submit', submit);
    byId('reauth-password').focus();
  });
})();
