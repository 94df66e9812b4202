// The outbox view (Quillmar.outbox): moves a scheduled message to another
// time or deletes it.
(function () {
  'use strict';
  var Q = window.Quillmar;
  var core = Q.core;
  var rescheduleId = 0;

  function toLocalInput(d) {
    function p(n) { return (n < 10 ? '0' : '') + n; }
    return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + 'T' + p(d.getHours()) + ':' + p(d.getMinutes());
  }

  function getCurrentMailboxPath() {
    var parts = window.location.pathname.split('/');
    if (parts[1] === 'mailbox' && parts[2]) return parts[2] + '/outbox';
    return '';
  }

  function reloadOutbox() {
    var path = getCurrentMailboxPath();
    if (path) Q.shell.htmxNavigate('/mailbox/' + path);
    else window.location.reload();
    Q.shell.loadOutboxCount();
  }

  // The answer's body whatever its status: these routes say why in it.
  function answer(promise) {
    return promise.then(function (j) { return j || {}; }, function (err) {
      if (err.status === 401) throw err;
      if (err.body && typeof err.body === 'object') return err.body;
      throw err;
    });
  }

  function failed(err) { if (err.status !== 401) core.toast('Error: ' + err.message, 'error'); }

  function picker() { return document.getElementById('reschedule-datetime'); }

  function rescheduleEmail(id) {
    rescheduleId = id;
    var d = new Date(Date.now() + 3600 * 1000);
    d.setMinutes(0, 0, 0);
    picker().value = toLocalInput(d);
    document.getElementById('reschedule-modal').classList.remove('hidden');
  }

  function setReschedulePreset(hours) {
    var d = new Date(Date.now() + hours * 3600 * 1000);
    d.setMinutes(0, 0, 0);
    picker().value = toLocalInput(d);
  }

  function closeRescheduleModal() {
    rescheduleId = 0;
    document.getElementById('reschedule-modal').classList.add('hidden');
  }

  function confirmReschedule() {
    var v = picker().value;
    if (!rescheduleId || !v) return;
    var d = new Date(v);
    if (isNaN(d.getTime()) || d.getTime() <= Date.now()) { core.toast('Please pick a future date and time.', 'error'); return; }
    answer(core.request('/api/compose/scheduled/reschedule', { json: { id: rescheduleId, schedule_at: d.toISOString() } }))
      .then(function (j) {
        if (j.success) { closeRescheduleModal(); reloadOutbox(); }
        else core.toast(j.error || 'Failed to reschedule', 'error');
      })
      .catch(failed);
  }

  function deleteScheduledEmail(id) {
    core.confirm('Delete this scheduled email? This cannot be undone.', { okText: 'Delete' }).then(function (yes) {
      if (!yes) return;
      answer(core.request('/api/compose/scheduled/cancel?id=' + encodeURIComponent(id), { method: 'POST' }))
        .then(function (j) {
          if (j.success) reloadOutbox();
          else core.toast(j.error || 'Failed to delete', 'error');
        })
        .catch(failed);
    });
  }

  core.delegate({
    click: {
      'reschedule': function (el) { rescheduleEmail(core.num(el, 'id')); },
      'reschedule-preset': function (el) { setReschedulePreset(core.num(el, 'hours')); },
      'close-reschedule': closeRescheduleModal,
      'confirm-reschedule': confirmReschedule,
      'delete-scheduled': function (el) { deleteScheduledEmail(core.num(el, 'id')); }
    }
  });

  Q.outbox = {
    rescheduleEmail: rescheduleEmail,
    setReschedulePreset: setReschedulePreset,
    closeRescheduleModal: closeRescheduleModal,
    confirmReschedule: confirmReschedule,
    deleteScheduledEmail: deleteScheduledEmail,
    getCurrentMailboxPath: getCurrentMailboxPath,
    toLocalInput: toLocalInput
  };
})();
