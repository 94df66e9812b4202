// The message view (Quillmar.message): its toolbar actions, the way back to
// the list, stepping through the list, the header panel, spam reasons and
// held-back images.
(function () {
  'use strict';

  var Q = window.Quillmar;
  var core = Q.core;

  var msgHeadersLoaded = false;

  // The view's own elements: looked up inside the swapped view and never
  // inside the mail body, whatever the mail names its elements.
  function viewRoot() {
    var main = document.getElementById('main-content');
    var root = main ? main.querySelector('#message-view') : document.getElementById('message-view');
    return root && !root.closest('.mail-body-frame') ? root : null;
  }
  function own(id) {
    var root = viewRoot();
    if (!root) return null;
    var list = root.querySelectorAll('[id="' + id + '"]');
    for (var i = 0; i < list.length; i++) if (!list[i].closest('.mail-body-frame')) return list[i];
    return null;
  }

  function post(url) {
    return core.request(url, { method: 'POST', as: 'response' });
  }

  // Only a list of this site's mailbox may be the way back.
  function backURL() {
    var input = own('msg-back-url');
    var url = input ? input.value : '';
    if (!/^\/mailbox\//.test(url) || url.indexOf('//') >= 0 || url.indexOf('\\') >= 0) return '';
    return url;
  }

  function goBackToList() {
    var url = backURL();
    if (!url) return;
    fetch(url, { headers: { 'HX-Request': 'true' }, cache: 'no-store' })
      .then(function (res) {
        if (!res.ok) throw new Error('status ' + res.status);
        return res.text();
      })
      .then(function (html) {
        var main = document.getElementById('main-content');
        if (!main) { window.location.href = url; return; }
        main.innerHTML = html;
        if (window.htmx && window.htmx.process) window.htmx.process(main);
        history.pushState({ url: url }, '', url);
        msgHeadersLoaded = false;
        Q.shell.seedSearchInput();
        Q.shell.restoreListScroll();
        Q.shell.applyListSelection();
        Q.shell.initInfiniteScroll();
        Q.shell.refreshLabelCounts();
      })
      .catch(function (err) {
        console.log('goBackToList error:', err);
        window.location.href = url;
      });
  }

  function gotoNeighborMessage(id, direction) {
    if (!id && !direction) return;
    var parts = location.pathname.split('/');
    if (parts.length < 5) return;
    if (direction) {
      var input = own(direction < 0 ? 'msg-prev-id' : 'msg-next-id');
      id = input ? parseInt(input.value, 10) : 0;
    }
    if (!(id > 0)) return;
    parts[4] = String(id);
    msgHeadersLoaded = false;
    Q.shell.htmxNavigate(parts.join('/') + location.search);
  }

  function thenBack(url) {
    return post(url).catch(function () {}).then(goBackToList);
  }

  function archiveMsg(id) { return thenBack('/api/messages/archive?id=' + encodeURIComponent(id)); }
  function deleteMsg(id) { return thenBack('/api/messages/delete?id=' + encodeURIComponent(id)); }
  function reportSpam(id) { return thenBack('/api/messages/spam?id=' + encodeURIComponent(id)); }
  function markNotSpam(id) { return thenBack('/api/messages/ham?id=' + encodeURIComponent(id)); }

  // Showing the view again would open the message and so read it: a message
  // made unread leaves the view for the list, where it shows as unread.
  function markReadUnread(id, isRead) {
    var url = '/api/messages/read?id=' + encodeURIComponent(id) + '&read=' + (isRead ? 'false' : 'true');
    return post(url).catch(function () {}).then(function () {
      if (isRead) return goBackToList();
      Q.shell.htmxRefresh();
      Q.shell.refreshLabelCounts();
    });
  }

  function toggleMessageHeaders(id, link) {
    var panel = own('msg-headers-container');
    var pre = own('msg-headers-pre');
    if (!panel || !pre) return;
    if (panel.classList.contains('hidden')) {
      panel.classList.remove('hidden');
      panel.style.transition = 'height 0.3s ease, opacity 0.3s ease';
      panel.style.height = '0px';
      panel.style.opacity = '0';
      requestAnimationFrame(function () {
        panel.style.height = panel.scrollHeight + 'px';
        panel.style.opacity = '1';
      });
      if (link) link.textContent = 'Hide headers';
      if (msgHeadersLoaded) return;
      var url = '/api/messages/headers?id=' + encodeURIComponent(id);
      core.request(url)
        .then(function (j) {
          pre.textContent = j && j.error ? 'Error: ' + j.error : ((j && j.headers) || '(no headers)');
          msgHeadersLoaded = true;
          panel.style.height = panel.scrollHeight + 'px';
        })
        .catch(function (err) {
          pre.textContent = err.body && err.body.error ? 'Error: ' + err.body.error : 'Failed to load headers: ' + err.message;
        });
    } else {
      panel.style.height = '0px';
      panel.style.opacity = '0';
      if (link) link.textContent = 'View headers';
      setTimeout(function () {
        panel.classList.add('hidden');
        panel.removeAttribute('style');
      }, 300);
    }
  }

  function toggleSpamReasons() {
    var data = own('spam-reasons-data');
    var toggle = own('spam-reasons-toggle');
    if (!data || !toggle) return;
    if (data.classList.contains('hidden')) {
      if (!toggle.dataset.closedText) toggle.dataset.closedText = toggle.textContent;
      var text = data.getAttribute('data-reasons') || '';
      data.textContent = '';
      var reasons = null;
      try { reasons = JSON.parse(text); } catch (e) { reasons = null; }
      if (Array.isArray(reasons) && reasons.length) {
        var ul = document.createElement('ul');
        reasons.forEach(function (r) {
          var li = document.createElement('li');
          li.textContent = '• ' + r;
          ul.appendChild(li);
        });
        data.appendChild(ul);
      } else {
        data.textContent = text;
      }
      data.classList.remove('hidden');
      toggle.textContent = 'Hide details';
    } else {
      data.classList.add('hidden');
      toggle.textContent = toggle.dataset.closedText || toggle.textContent;
    }
  }

  // The same test the server's sanitiser made: a web address of another host.
  function loadableImage(src) {
    try {
      var u = new URL(src, location.href);
      return (u.protocol === 'https:' || u.protocol === 'http:') && u.host !== location.host;
    } catch (e) {
      return false;
    }
  }

  function showHeldImages() {
    var root = viewRoot();
    if (!root) return;
    root.querySelectorAll('.mail-body-frame img[data-src]').forEach(function (img) {
      var src = img.getAttribute('data-src');
      if (loadableImage(src)) img.setAttribute('src', src);
      img.removeAttribute('data-src');
    });
    var note = own('held-images-note');
    if (note) note.classList.add('hidden');
  }

  function rsvpInvite(id, action, button) {
    var card = own('invite-card');
    var buttons = card ? card.querySelectorAll('button') : [];
    var enable = function (on) { for (var i = 0; i < buttons.length; i++) buttons[i].disabled = !on; };
    enable(false);
    if (button) button.classList.add('opacity-50');
    var url = '/api/invites/rsvp?id=' + encodeURIComponent(id) + '&action=' + encodeURIComponent(action);
    core.request(url, { method: 'POST', as: 'json' })
      .then(function (j) {
        if (!j || typeof j !== 'object') j = { error: 'Bad response' };
        if (j.error) { core.toast('RSVP failed: ' + j.error, 'error'); enable(true); return; }
        core.toast(j.reply_sent ? 'Response sent to organizer' : 'Response recorded');
        Q.shell.htmxRefresh();
      })
      .catch(function (err) { core.toast('RSVP failed: ' + err.message, 'error'); enable(true); });
  }

  // The card shows the start of long invitation texts; this puts the whole
  // of each in its place, in a box that scrolls rather than grows the page.
  function showWholeInvite(id, button) {
    var card = own('invite-card');
    if (!card) return;
    button.disabled = true;
    core.request('/api/invites/get?id=' + encodeURIComponent(id), { as: 'json' })
      .then(function (j) {
        var inv = j && j.invite;
        if (!inv) { core.toast('Could not load the invitation', 'error'); button.disabled = false; return; }
        card.querySelectorAll('[data-invite-text]').forEach(function (el) {
          var full = core.visibleDirectionControls(inv[el.getAttribute('data-invite-text')]);
          var link = el.querySelector('a');
          var text = link ? link.lastChild : el;
          if (text.textContent === full) return;
          text.textContent = full;
          el.classList.add('block', 'max-h-40', 'overflow-y-auto', 'break-all');
        });
        button.remove();
      })
      .catch(function (err) { core.toast('Could not load the invitation: ' + err.message, 'error'); button.disabled = false; });
  }

  document.body.addEventListener('htmx:afterSwap', function () { msgHeadersLoaded = false; });

  function idOf(el) { return el.getAttribute('data-id'); }

  core.delegate({
    click: {
      'back-to-list': function (el, e) { e.preventDefault(); goBackToList(); },
      'archive-message': function (el) { archiveMsg(idOf(el)); },
      'delete-message': function (el) { deleteMsg(idOf(el)); },
      'report-spam': function (el) { reportSpam(idOf(el)); },
      'mark-not-spam': function (el) { markNotSpam(idOf(el)); },
      'toggle-read': function (el) { markReadUnread(idOf(el), el.getAttribute('data-read') === 'true'); },
      'goto-message': function (el) { gotoNeighborMessage(core.num(el, 'id')); },
      'toggle-headers': function (el, e) { e.preventDefault(); toggleMessageHeaders(idOf(el), el); },
      'toggle-spam-reasons': toggleSpamReasons,
      'show-images': showHeldImages,
      'rsvp-invite': function (el) { rsvpInvite(idOf(el), el.getAttribute('data-rsvp'), el); },
      'invite-show-all': function (el) { showWholeInvite(idOf(el), el); }
    }
  });

  Q.message = {
    goBackToList: goBackToList,
    gotoNeighborMessage: gotoNeighborMessage,
    archiveMsg: archiveMsg,
    deleteMsg: deleteMsg,
    reportSpam: reportSpam,
    markNotSpam: markNotSpam,
    markReadUnread: markReadUnread,
    toggleMessageHeaders: toggleMessageHeaders,
    toggleSpamReasons: toggleSpamReasons,
    showHeldImages: showHeldImages,
    rsvpInvite: rsvpInvite
  };
})();
