// The contacts page (Quillmar.contacts): the contact and contact-label
// dialogs of the shell, the label drop-down of each row and the right-click
// menu of a label. Every change reloads the list in place.
(function () {
  'use strict';

  var Q = window.Quillmar;
  var core = Q.core;
  var byId = core.byId;

  var DEFAULT_COLOR = '#6366f1';
  var MENU_WIDTH = 230, MENU_HEIGHT = 120;

  function showModal(el) { el.classList.remove('hidden'); el.classList.add('flex'); }
  function hideModal(el) { el.classList.add('hidden'); el.classList.remove('flex'); }

  function focusSoon(id) { setTimeout(function () { var el = byId(id); if (el) el.focus(); }, 50); }

  // The list and the sidebar counts as they are now.
  function reload() {
    Q.shell.htmxRefresh();
    Q.shell.refreshLabelCounts();
  }

  function post(url, json) {
    var options = { method: 'POST', account: false };
    if (json !== undefined) options.json = json;
    return core.request(url, options);
  }

  // ---- Contact dialog ---------------------------------------------------------

  var editingId = null;  // the contact the dialog edits; null: a new one

  var fields = {
    contact_name: 'contact-name-input',
    contact_email: 'contact-email-input',
    company: 'contact-company-input',
    phone: 'contact-phone-input',
    notes: 'contact-notes-input'
  };

  function formValues() {
    var out = {};
    Object.keys(fields).forEach(function (k) { out[k] = byId(fields[k]).value.trim(); });
    return out;
  }

  function openAddContact() {
    editingId = null;
    byId('contact-modal-title').textContent = 'New Contact';
    showModal(byId('contact-modal'));
    focusSoon('contact-email-input');
  }

  function closeAddContact() {
    hideModal(byId('contact-modal'));
    byId('contact-form').reset();
    byId('contact-modal-title').textContent = 'New Contact';
    editingId = null;
  }

  function submitAddContact(e) {
    if (e) e.preventDefault();
    var values = formValues();
    if (editingId !== null) {
      values.id = editingId;
      post('/api/contacts/update', values).then(function () {
        closeAddContact();
        reload();
      }).catch(function (err) {
        if (err.status !== 401) core.notice(err.message || 'Failed to update contact');
      });
      return;
    }
    post('/api/contacts/create', values).then(function () {
      closeAddContact();
      reload();
    }).catch(function (err) {
      if (err.status !== 401) core.toast(err.message || 'Failed to add contact', 'error');
    });
  }

  function editContact(id, name, address, company, phone) {
    editingId = id;
    byId('contact-modal-title').textContent = 'Edit Contact';
    byId('contact-name-input').value = name || '';
    byId('contact-email-input').value = address || '';
    byId('contact-company-input').value = company || '';
    byId('contact-phone-input').value = phone || '';
    byId('contact-notes-input').value = '';
    showModal(byId('contact-modal'));
    // The row does not carry the notes: they come from the contact itself.
    core.request('/api/contacts/get?id=' + encodeURIComponent(id), { account: false }).then(function (c) {
      if (editingId === id && c && typeof c.notes === 'string') byId('contact-notes-input').value = c.notes;
    }).catch(function () {});
  }

  function deleteContact(id) {
    core.confirm('Delete this contact?').then(function (yes) {
      if (!yes) return;
      post('/api/contacts/delete?id=' + encodeURIComponent(id)).then(reload).catch(function (err) {
        if (err.status !== 401) core.notice('Failed to delete contact');
      });
    });
  }

  // ---- Contact-label dialog ------------------------------------------------------

  var selectedColor = DEFAULT_COLOR;

  function selectColor(color) {
    selectedColor = color;
    var buttons = byId('contact-label-colors').querySelectorAll('[data-color]');
    Array.prototype.forEach.call(buttons, function (b) {
      var on = b.getAttribute('data-color') === color;
      b.classList.toggle('border-gray-800', on);
      b.classList.toggle('dark:border-white', on);
      b.classList.toggle('border-transparent', !on);
    });
  }

  function openContactLabelModal() {
    selectColor(DEFAULT_COLOR);
    showModal(byId('contact-label-modal'));
    focusSoon('contact-label-name');
  }

  function closeContactLabelModal() {
    hideModal(byId('contact-label-modal'));
    byId('contact-label-form').reset();
  }

  function submitContactLabel(e) {
    if (e) e.preventDefault();
    post('/api/contacts/labels/create', { name: byId('contact-label-name').value.trim(), color: selectedColor })
      .then(function () {
        closeContactLabelModal();
        reload();
      }).catch(function (err) {
        if (err.status !== 401) core.toast(err.message || 'Failed to create label', 'error');
      });
  }

  // ---- Labels of a row ----------------------------------------------------------

  function dropdowns() { return document.querySelectorAll('.contact-label-dropdown'); }

  function toggleContactLabelDropdown(contactId) {
    var mine = byId('contact-label-dropdown-' + contactId);
    Array.prototype.forEach.call(dropdowns(), function (d) { if (d !== mine) d.classList.add('hidden'); });
    if (mine) mine.classList.toggle('hidden');
  }

  function rowOf(contactId) {
    return document.querySelector('tr[data-contact-id="' + CSS.escape(String(contactId)) + '"]');
  }

  function toggleContactLabel(contactId, labelId, btn) {
    var row = rowOf(contactId);
    var name = btn ? btn.getAttribute('data-label-name') : '';
    var has = false;
    if (row) {
      Array.prototype.forEach.call(row.querySelectorAll('[data-clabel-name]'), function (b) {
        if (b.getAttribute('data-clabel-name') === name) has = true;
      });
    }
    var url = has ? '/api/contacts/labels/remove' : '/api/contacts/labels/add';
    post(url, { contact_id: Number(contactId), label_id: Number(labelId) }).then(reload).catch(function (err) {
      if (err.status !== 401) core.notice('Failed to update label');
    });
  }

  document.addEventListener('click', function (e) {
    var t = e.target;
    if (t.closest && (t.closest('.contact-label-dropdown') || t.closest('.contact-label-plus'))) return;
    Array.prototype.forEach.call(dropdowns(), function (d) { d.classList.add('hidden'); });
  });

  // ---- Label menu -----------------------------------------------------------------

  function contactsWord(n) { return n === 1 ? 'contact' : 'contacts'; }

  function sidebarCount(id) {
    var link = document.querySelector('[data-clabel-count][data-clabel-id="' + CSS.escape(String(id || '')) + '"]');
    return link ? core.num(link, 'clabel-count') : 0;
  }

  function closeContactLabelMenu() {
    var menu = byId('contact-label-menu');
    if (menu) menu.remove();
  }

  function openContactLabelMenu(el, e) {
    e.preventDefault();
    closeContactLabelMenu();
    var label = {
      id: el.getAttribute('data-clabel-id'),
      slug: el.getAttribute('data-clabel-slug') || '',
      name: el.getAttribute('data-clabel-name') || '',
      // A row's badge does not carry the count: the sidebar's link does.
      count: el.hasAttribute('data-clabel-count') ? core.num(el, 'clabel-count') : sidebarCount(el.getAttribute('data-clabel-id')),
      contactId: el.getAttribute('data-contact-id')
    };
    var menu = document.createElement('div');
    menu.id = 'contact-label-menu';
    menu.className = 'fixed z-50 w-56 rounded-lg border border-gray-200 bg-white py-1 text-sm shadow-lg dark:border-gray-700 dark:bg-gray-800';
    var item = 'block w-full px-3 py-1.5 text-left hover:bg-gray-100 dark:hover:bg-gray-700';
    var html = '';
    if (label.contactId) html += '<button type="button" data-menu="remove" class="' + item + '">Remove from this contact</button>';
    html += '<button type="button" data-menu="delete" class="' + item + ' text-red-600 dark:text-red-400">Delete label' +
      (label.count > 0 ? ' (' + label.count + ' ' + contactsWord(label.count) + ')' : '') + '</button>';
    menu.innerHTML = html;
    var x = Math.max(0, Math.min(e.clientX, window.innerWidth - MENU_WIDTH));
    var y = Math.max(0, Math.min(e.clientY, window.innerHeight - MENU_HEIGHT));
    menu.style.left = x + 'px';
    menu.style.top = y + 'px';
    menu.addEventListener('click', function (ev) {
      var b = ev.target.closest && ev.target.closest('[data-menu]');
      if (!b) return;
      closeContactLabelMenu();
      if (b.getAttribute('data-menu') === 'remove') removeFromContact(label);
      else deleteLabel(label);
    });
    document.body.appendChild(menu);
  }

  function removeFromContact(label) {
    post('/api/contacts/labels/remove', { contact_id: Number(label.contactId), label_id: Number(label.id) })
      .then(reload).catch(function (err) {
        if (err.status !== 401) core.notice('Failed to remove label');
      });
  }

  function deleteLabel(label) {
    var question = 'Delete label "' + label.name + '"?' +
      (label.count > 0 ? ' It will be removed from ' + label.count + ' ' + contactsWord(label.count) + '.' : '');
    core.confirm(question).then(function (yes) {
      if (!yes) return;
      post('/api/contacts/labels/delete?id=' + encodeURIComponent(label.id)).then(function () {
        var shown = new URLSearchParams(location.search).get('label');
        if (shown !== null && shown === label.slug) Q.shell.htmxNavigate('/contacts');
        else reload();
      }).catch(function (err) {
        if (err.status !== 401) core.notice('Failed to delete label');
      });
    });
  }

  document.addEventListener('click', function (e) {
    var menu = byId('contact-label-menu');
    if (menu && !menu.contains(e.target)) closeContactLabelMenu();
  });
  window.addEventListener('blur', closeContactLabelMenu);

  // ---- Actions of the markup -------------------------------------------------------

  core.delegate({
    click: {
      'add-contact': openAddContact,
      'close-contact-modal': closeAddContact,
      'new-contact-label': openContactLabelModal,
      'close-contact-label-modal': closeContactLabelModal,
      'pick-contact-label-color': function (el) { selectColor(el.getAttribute('data-color')); },
      'toggle-contact-label-dropdown': function (el) { toggleContactLabelDropdown(el.getAttribute('data-contact-id')); },
      'toggle-contact-label': function (el) {
        toggleContactLabel(el.getAttribute('data-contact-id'), el.getAttribute('data-label-id'), el);
      },
      'edit-contact': function (el) {
        editContact(core.num(el, 'id'), el.getAttribute('data-name'), el.getAttribute('data-email'),
          el.getAttribute('data-company'), el.getAttribute('data-phone'));
      },
      'delete-contact': function (el) { deleteContact(core.num(el, 'id')); }
    },
    submit: {
      'save-contact': function (el, e) { submitAddContact(e); },
      'save-contact-label': function (el, e) { submitContactLabel(e); }
    },
    contextmenu: {
      'contact-label-menu': openContactLabelMenu
    }
  });

  Q.contacts = {
    openAddContact: openAddContact,
    closeAddContact: closeAddContact,
    submitAddContact: submitAddContact,
    openContactLabelModal: openContactLabelModal,
    closeContactLabelModal: closeContactLabelModal,
    submitContactLabel: submitContactLabel,
    toggleContactLabel: toggleContactLabel,
    toggleContactLabelDropdown: toggleContactLabelDropdown,
    closeContactLabelMenu: closeContactLabelMenu,
    editContact: editContact,
    deleteContact: deleteContact
  };
})();
