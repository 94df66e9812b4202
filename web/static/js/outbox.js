// The outbox view: moves a scheduled message to another time or deletes it.
(function () {
  'use strict';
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
    if (path && typeof window.htmxNavigate === 'function') window.htmxNavigate('/mailbox/' + path);
    else window.location.reload();
    if (typeof window.loadOutboxCount === 'function') window.loadOutboxCount();
  }

  function readJson(res) {
    return res.text().then(function (t) { try { return JSON.parse(t); } catch (e) { return {}; } });
  }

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
    if (isNaN(d.getTime()) || d.getTime() <= Date.now()) { window.alert('Please pick a future date and time.'); return; }
    var url = '/api/compose/scheduled/reschedule';
    fetch(url + window.accountParam(url), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ id: rescheduleId, schedule_at: d.toISOString() }) })
      .then(readJson)
      .then(function (j) {
        if (j && j.success) { closeRescheduleModal(); reloadOutbox(); }
        else window.alert((j && j.error) || 'Failed to reschedule');
      })
      .catch(function (e) { window.alert('Error: ' + e.message); });
  }

  function deleteScheduledEmail(id) {
    if (!window.confirm('Delete this scheduled email? This cannot be undone.')) return;
    var url = '/api/compose/scheduled/cancel?id=' + encodeURIComponent(id);
    fetch(url + window.accountParam(url), { method: 'POST' })
      .then(readJson)
      .then(function (j) {
        if (j && j.success) reloadOutbox();
        else window.alert((j && j.error) || 'Failed to delete');
      })
      .catch(function (e) { window.alert('Error: ' + e.message); });
  }

  window.rescheduleEmail = rescheduleEmail;
  window.setReschedulePreset = setReschedulePreset;
  window.closeRescheduleModal = closeRescheduleModal;
  window.confirmReschedule = confirmReschedule;
  window.deleteScheduledEmail = deleteScheduledEmail;
  window.getCurrentMailboxPath = getCurrentMailboxPath;
  window.toLocalInput = toLocalInput;
})();
