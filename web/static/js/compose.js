// The compose window (Quillmar.compose): address suggestions, the editor,
// quoting, attachments, sending and scheduled sending.
(function () {
  'use strict';
  var Q = window.Quillmar;
  var core = Q.core;
  var cfg = core.page;
  var MAX_FILES_BYTES = 25 * 1024 * 1024;
  var sending = false;
  var attachments = [];
  var acItems = [];
  var acIndex = -1;
  var acTimer = null;
  var acLookup = 0; // the newest lookup; an older answer arriving later is dropped
  var acOpen = false;

  var byId = core.byId;
  var escapeHtml = core.escapeHtml;

  // HTML the page did not write itself loses its active content first.
  function safeHtml(html) {
    if (window.DOMPurify) return window.DOMPurify.sanitize(String(html || ''), { FORBID_TAGS: ['style', 'form'], FORBID_ATTR: ['style', 'id', 'name'] });
    var d = document.createElement('div');
    d.textContent = String(html || '');
    return d.innerHTML;
  }

  function showError(text) {
    byId('compose-error-text').textContent = text;
    byId('compose-error').classList.remove('hidden');
  }
  function hideError() { byId('compose-error').classList.add('hidden'); }

  function pieces(v) {
    return String(v || '').split(',').map(function (s) { return s.trim(); }).filter(Boolean);
  }

  function showCc() { byId('cc-row').classList.remove('hidden'); byId('add-cc-btn').classList.add('hidden'); byId('compose-cc').focus(); }
  function showBcc() { byId('bcc-row').classList.remove('hidden'); byId('add-bcc-btn').classList.add('hidden'); byId('compose-bcc').focus(); }

  function execCmd(cmd, value) {
    byId('editor').focus();
    document.execCommand(cmd, false, value || null);
  }

  function insertLink() {
    var url = window.prompt('Enter URL:');
    if (!url) return;
    execCmd('createLink', url);
  }

  // ---- Suggestions -------------------------------------------------------

  function closeAc() {
    acOpen = false;
    acIndex = -1;
    byId('autocomplete-dropdown').classList.add('hidden');
  }

  function lastPiece(v) {
    var parts = String(v).split(',');
    return parts[parts.length - 1].trim();
  }

  function renderAc() {
    var dd = byId('autocomplete-dropdown');
    dd.innerHTML = acItems.map(function (c, i) {
      var name = c.contact_name || c.name || '';
      var addr = c.contact_email || c.email || '';
      return '<div class="ac-item cursor-pointer px-3 py-1.5 text-sm' + (i === acIndex ? ' ac-active' : '') +
        '" data-index="' + i + '" data-action-mousedown="pick-suggestion" data-action-mouseover="point-suggestion">' +
        '<div class="font-bold"><bdi>' + escapeHtml(core.visibleDirectionControls(name || addr)) + '</bdi></div>' +
        (name ? '<div class="text-xs text-gray-500">' + escapeHtml(addr) + '</div>' : '') + '</div>';
    }).join('');
    dd.classList.remove('hidden');
    acOpen = true;
  }

  // Only the highlight changes: drawing the list again would replace the item
  // under the pointer, which enters the new one and draws again.
  function setAcIndex(i) {
    acIndex = i;
    var items = byId('autocomplete-dropdown').querySelectorAll('.ac-item');
    Array.prototype.forEach.call(items, function (el, n) { el.classList.toggle('ac-active', n === i); });
  }

  function selectAutocomplete(i) {
    var c = acItems[i];
    if (!c) return;
    var input = byId('compose-to');
    var parts = input.value.split(',');
    parts.pop();
    var kept = parts.map(function (s) { return s.trim(); }).filter(Boolean);
    kept.push(c.contact_email || c.email || '');
    input.value = kept.join(', ') + ', ';
    closeAc();
    input.focus();
  }

  function onToInput() {
    if (acTimer) clearTimeout(acTimer);
    acTimer = null;
    acIndex = -1;
    var lookup = ++acLookup;
    var v = byId('compose-to').value;
    var q = lastPiece(v);
    if (v.trim().length < 2 || q.length < 2) { closeAc(); return; }
    acTimer = setTimeout(function () {
      acTimer = null;
      core.request('/api/contacts/autocomplete?q=' + encodeURIComponent(q), { account: false })
        .then(function (list) {
          if (lookup !== acLookup) return;
          if (!Array.isArray(list) || !list.length) { closeAc(); return; }
          acItems = list;
          renderAc();
        })
        .catch(function () { if (lookup === acLookup) closeAc(); });
    }, 300);
  }

  function onToKey(e) {
    if (!acOpen) return;
    if (e.key === 'ArrowDown') { e.preventDefault(); setAcIndex((acIndex + 1) % acItems.length); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); setAcIndex((acIndex - 1 + acItems.length) % acItems.length); }
    else if (e.key === 'Enter' && acIndex >= 0) { e.preventDefault(); selectAutocomplete(acIndex); }
    else if (e.key === 'Escape') { closeAc(); }
  }

  // ---- Attachments -------------------------------------------------------

  function sizeText(n) {
    if (n < 1024) return n + ' B';
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
    return (n / (1024 * 1024)).toFixed(1) + ' MB';
  }

  function renderAttachments() {
    byId('attachments-list').innerHTML = attachments.map(function (f, i) {
      return '<span class="attachment-chip inline-flex items-center gap-1 rounded bg-gray-100 px-2 py-1 text-xs dark:bg-gray-800">' +
        escapeHtml(f.name) + ' (' + sizeText(f.size) + ')' +
        '<button type="button" title="Remove" data-action="remove-attachment" data-index="' + i + '" class="ml-1 text-gray-500">&#x2715;</button></span>';
    }).join('');
  }

  function removeAttachment(i) { attachments.splice(i, 1); renderAttachments(); }

  function readBase64(file) {
    return new Promise(function (resolve, reject) {
      var r = new FileReader();
      r.onload = function () { var s = String(r.result); resolve(s.slice(s.indexOf(',') + 1)); };
      r.onerror = function () { reject(r.error || new Error('read failed')); };
      r.readAsDataURL(file);
    });
  }

  function filesPayload() {
    return Promise.all(attachments.map(function (f) {
      return readBase64(f).then(function (data) {
        return { filename: f.name, contentType: f.type || 'application/octet-stream', size: f.size, data: data };
      });
    }));
  }

  // ---- Quoting -----------------------------------------------------------

  var MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'];

  function dateLine(msg) {
    var raw = (msg.date && msg.date.Time) || (msg.internal_date && msg.internal_date.Time) || '';
    var d = new Date(raw);
    if (!raw || isNaN(d.getTime())) return String(raw);
    var h = d.getHours(), ampm = h >= 12 ? 'PM' : 'AM';
    h = h % 12; if (h === 0) h = 12;
    var m = d.getMinutes();
    return MONTHS[d.getMonth()] + ' ' + d.getDate() + ', ' + d.getFullYear() + ' at ' + h + ':' + (m < 10 ? '0' : '') + m + ' ' + ampm;
  }

  function addrOf(x) { return x && typeof x === 'object' ? (x.address || '') : String(x || ''); }
  function listOf(v) { return Array.isArray(v) ? v.map(addrOf).filter(Boolean) : []; }

  function quoteMessage(id, forward) {
    core.request('/api/messages/get?id=' + encodeURIComponent(id), { account: !!accountQuery() })
      .then(function (msg) {
        if (!msg) return;
        // Plain text keeps its lines but wraps, in the editor and in the sent mail.
        var quoted = msg.body_html ? safeHtml(msg.body_html)
          : '<pre style="white-space:pre-wrap;overflow-wrap:anywhere">' + escapeHtml(msg.body_text || '') + '</pre>';
        var from = msg.from_name || msg.from_address || '';
        var editor = byId('editor');
        var subject = msg.subject || '';
        if (forward) {
          byId('compose-subject').value = 'Fwd: ' + subject;
          editor.innerHTML = '<p><br></p><p>---------- Forwarded message ----------<br>From: ' + escapeHtml(from) +
            ' &lt;' + escapeHtml(msg.from_address || '') + '&gt;<br>Date: ' + escapeHtml(dateLine(msg)) +
            '<br>Subject: ' + escapeHtml(subject) + '</p><blockquote>' + quoted + '</blockquote>';
        } else {
          // The message route gives Reply-To as one address; a list is taken too.
          var replyTo = Array.isArray(msg.reply_to) ? listOf(msg.reply_to) : pieces(msg.reply_to);
          byId('compose-to').value = replyTo.length ? replyTo.join(', ') : (msg.from_address || '');
          if (cfg.replyAll) {
            var own = String(cfg.sender || '').toLowerCase();
            var sender = String(msg.from_address || '').toLowerCase();
            var seen = {};
            var cc = [];
            listOf(msg.to_address).concat(listOf(msg.cc_address)).forEach(function (a) {
              var k = a.toLowerCase();
              if (k === own || k === sender || seen[k]) return;
              seen[k] = true;
              cc.push(a);
            });
            if (cc.length) { byId('compose-cc').value = cc.join(', '); byId('cc-row').classList.remove('hidden'); byId('add-cc-btn').classList.add('hidden'); }
          }
          byId('compose-subject').value = 'Re: ' + subject;
          editor.innerHTML = '<p><br></p><p>On ' + escapeHtml(dateLine(msg)) + ', ' + escapeHtml(from) + ' wrote:</p><blockquote>' + quoted + '</blockquote>';
        }
        editor.focus();
        var range = document.createRange();
        range.setStart(editor, 0);
        range.collapse(true);
        var sel = window.getSelection();
        sel.removeAllRanges();
        sel.addRange(range);
      })
      .catch(function () {});
  }

  // The mailbox acted on is named in the query when it is not the signed-in
  // user's own; without one the requests name none.
  function accountQuery() {
    return new URLSearchParams(window.location.search).get('email') || '';
  }

  // ---- Sending -----------------------------------------------------------

  function fields() {
    var html = byId('editor').innerHTML;
    var text = byId('editor').innerText;
    var isNew = !cfg.isReply && !cfg.isForward;
    if (isNew && cfg.signature) {
      html += '<br><div style="font-family: Arial, sans-serif; font-size: 13px; color: #333;">--<br>' + safeHtml(cfg.signature) + '</div>';
      text += '\n--\n' + String(cfg.signature).replace(/<[^>]*>/g, '');
    }
    return {
      to: pieces(byId('compose-to').value).join(', '),
      cc: pieces(byId('compose-cc').value).join(', '),
      bcc: pieces(byId('compose-bcc').value).join(', '),
      subject: byId('compose-subject').value,
      body: text,
      html: html
    };
  }

  // The routes say in the body why they refused: the answer is read either way.
  function answer(promise) {
    return promise.then(function (body) {
      return { ok: true, status: 200, body: body && typeof body === 'object' ? body : null };
    }, function (err) {
      if (!err.status || err.status === 401) throw err;
      return { ok: false, status: err.status, body: err.body && typeof err.body === 'object' ? err.body : null };
    });
  }

  function closeLater(ms) {
    if (cfg.desktop && typeof window.qmDesktopCloseWindow === 'function') {
      setTimeout(function () { window.qmDesktopCloseWindow(); }, ms === 1500 ? 1200 : ms);
      return;
    }
    setTimeout(function () {
      try { window.close(); } catch (e) {}
      setTimeout(function () { if (!window.closed) window.location.href = '/'; }, 400);
    }, ms);
  }

  function showSuccess(title, message) {
    byId('success-title').textContent = title;
    byId('success-message').textContent = message;
    byId('success-overlay').classList.remove('hidden');
  }

  function begin(label) {
    if (sending) return false;
    if (!pieces(byId('compose-to').value).length) { showError('To is required'); return false; }
    sending = true;
    hideError();
    var btn = byId('send-btn');
    btn.disabled = true;
    btn.textContent = label;
    return true;
  }

  function end() {
    sending = false;
    var btn = byId('send-btn');
    btn.disabled = false;
    btn.textContent = 'Send';
  }

  function handleSend() {
    var total = attachments.reduce(function (n, f) { return n + f.size; }, 0);
    if (!sending && total > MAX_FILES_BYTES) { showError('Attachments are too large: at most 25 MB in total'); return; }
    if (!begin('Sending...')) return;
    var body = fields();
    filesPayload()
      .then(function (files) {
        body.attachments = files;
        return answer(core.request('/api/compose', { json: body, account: !!accountQuery() }));
      })
      .then(function (a) {
        end();
        if (a.status === 413) { showError((a.body && a.body.error) || 'Attachments are too large: at most 25 MB in total'); return; }
        if (!a.ok || !a.body || !a.body.success) { showError((a.body && a.body.error) || 'Failed to send message'); return; }
        var msg = 'Your email was delivered successfully.';
        if (a.body.warning) msg += ' ' + a.body.warning + '.';
        showSuccess('Sent!', msg);
        closeLater(a.body.warning ? 4000 : 1500);
      })
      .catch(function () { end(); showError('Connection error. Please try again.'); });
  }

  // ---- Scheduling --------------------------------------------------------

  function toLocalInput(d) {
    function p(n) { return (n < 10 ? '0' : '') + n; }
    return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + 'T' + p(d.getHours()) + ':' + p(d.getMinutes());
  }

  function toggleScheduleMenu(e) {
    if (e) e.stopPropagation();
    var menu = byId('schedule-menu');
    var opening = menu.classList.contains('hidden');
    if (opening) byId('schedule-datetime').value = toLocalInput(new Date(Date.now() + 3600 * 1000));
    menu.classList.toggle('hidden');
  }

  function shortTime(iso) {
    var d = new Date(iso);
    if (isNaN(d.getTime())) return String(iso);
    return d.toLocaleString('en-US', { weekday: 'short', month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
  }

  function scheduleAt(when) {
    if (attachments.length) {
      byId('schedule-menu').classList.add('hidden');
      showError('Scheduled messages cannot carry attachments: send it now, or remove the files');
      return;
    }
    if (!begin('Scheduling...')) return;
    byId('schedule-menu').classList.add('hidden');
    var body = fields();
    body.schedule_at = when.toISOString();
    answer(core.request('/api/compose/schedule', { json: body, account: !!accountQuery() }))
      .then(function (a) {
        end();
        if (!a.ok || !a.body || !a.body.success) { showError((a.body && a.body.error) || 'Failed to schedule message'); return; }
        showSuccess('Scheduled!', 'Your email will be sent ' + shortTime(a.body.scheduled_at) + '.');
        closeLater(2000);
      })
      .catch(function () { end(); showError('Connection error. Please try again.'); });
  }

  function quickSchedule(hours) { scheduleAt(new Date(Date.now() + hours * 3600 * 1000)); }

  function handleScheduleSend() {
    var v = byId('schedule-datetime').value;
    if (!v) { showError('Please pick a date and time'); return; }
    var d = new Date(v);
    if (isNaN(d.getTime())) { showError('Invalid date/time'); return; }
    if (d.getTime() <= Date.now()) { showError('Schedule time must be in the future'); return; }
    scheduleAt(d);
  }

  function handleClose() {
    if (cfg.desktop && typeof window.qmDesktopCloseWindow === 'function') { window.qmDesktopCloseWindow(); return; }
    try { window.close(); } catch (e) {}
    setTimeout(function () { if (!window.closed) window.location.href = '/'; }, 400);
  }

  // ---- Start-up ----------------------------------------------------------

  function start() {
    var isNew = !cfg.isReply && !cfg.isForward;
    if (isNew && cfg.signature) {
      byId('signature-content').innerHTML = '--<br>' + safeHtml(cfg.signature);
      byId('signature-preview').classList.remove('hidden');
    }
    if (cfg.prefillBody) {
      byId('editor').innerHTML = String(cfg.prefillBody).split(/\r?\n/).map(escapeHtml).join('<br>');
    }
    if (cfg.replyAll && cfg.isReply) { byId('cc-row').classList.remove('hidden'); byId('add-cc-btn').classList.add('hidden'); }

    if (!window.opener) {
      try {
        window.moveTo(Math.max(0, (screen.width - 1100) / 2), Math.max(0, (screen.height - 750) / 2));
        window.resizeTo(1100, 750);
      } catch (e) {}
    }

    var to = byId('compose-to');
    to.addEventListener('input', onToInput);
    to.addEventListener('keydown', onToKey);
    to.addEventListener('blur', function () { setTimeout(closeAc, 200); });

    var input = byId('file-input');
    input.addEventListener('change', function () {
      Array.prototype.forEach.call(input.files || [], function (f) { attachments.push(f); });
      input.value = '';
      renderAttachments();
    });

    document.addEventListener('click', function (e) {
      var menu = byId('schedule-menu');
      if (!menu.contains(e.target) && e.target !== byId('schedule-btn')) menu.classList.add('hidden');
    });
    document.addEventListener('keydown', function (e) {
      if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); handleSend(); }
    });

    if (cfg.replyID) quoteMessage(cfg.replyID, !!cfg.isForward);
    else if (cfg.forwardID) quoteMessage(cfg.forwardID, true);
    // A field the user already chose keeps the focus.
    else setTimeout(function () {
      var chosen = document.activeElement;
      if (chosen && chosen !== document.body && chosen !== document.documentElement) return;
      if (!to.value.trim()) to.focus(); else byId('editor').focus();
    }, 100);
  }

  core.delegate({
    click: {
      'close': handleClose,
      'dismiss-error': hideError,
      'show-cc': showCc,
      'show-bcc': showBcc,
      'format': function (el) { execCmd(el.getAttribute('data-cmd'), el.getAttribute('data-value')); },
      'insert-link': insertLink,
      'send': function () { handleSend(); },
      'toggle-schedule-menu': function (el, e) { toggleScheduleMenu(e); },
      'quick-schedule': function (el) { quickSchedule(core.num(el, 'hours')); },
      'schedule-send': handleScheduleSend,
      'remove-attachment': function (el) { removeAttachment(core.num(el, 'index')); }
    },
    mousedown: {
      'pick-suggestion': function (el, e) { e.preventDefault(); selectAutocomplete(core.num(el, 'index')); }
    },
    mouseover: {
      'point-suggestion': function (el) { setAcIndex(core.num(el, 'index')); }
    }
  });

  Q.compose = {
    showCc: showCc,
    showBcc: showBcc,
    execCmd: execCmd,
    insertLink: insertLink,
    handleSend: handleSend,
    handleClose: handleClose,
    toggleScheduleMenu: toggleScheduleMenu,
    quickSchedule: quickSchedule,
    handleScheduleSend: handleScheduleSend,
    selectAutocomplete: selectAutocomplete,
    setAcIndex: setAcIndex,
    removeAttachment: removeAttachment
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
