// The calendar page: month, week and day grids of the events of the
// calendars the account sees, the event editor, calendars, shares and each
// calendar's display colour and visibility. Quillmar.calendar.
(function () {
  'use strict';

  var Q = window.Quillmar = window.Quillmar || {};
  var core = Q.core;
  var byId = core.byId;
  var esc = core.escapeHtml;
  // Names and titles others write (shared calendars, invitations): their
  // direction controls shown, not acting, and isolated from the text beside.
  function named(t) { return '<bdi>' + esc(core.visibleDirectionControls(t)) + '</bdi>'; }
  function plainNamed(t) { return esc(core.visibleDirectionControls(t)); }

  var SWATCHES = ['#03a9f4', '#ef4444', '#f97316', '#eab308', '#22c55e', '#8b5cf6', '#ec4899', '#6b7280'];
  var MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October',
    'November', 'December'];
  var DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
  var WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
  var HOUR_REM = 4;

  var state = {
    date: new Date(),
    view: 'month',
    calendars: [],
    events: [],
    visible: {},
    search: '',
    nowTimer: null,
    scrolled: false
  };

  // ---- Dates ------------------------------------------------------------------

  function pad(n) { return (n < 10 ? '0' : '') + n; }
  function dateKey(d) { return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()); }
  function fieldDateTime(d) { return dateKey(d) + 'T' + pad(d.getHours()) + ':' + pad(d.getMinutes()); }
  function startOfDay(d) { return new Date(d.getFullYear(), d.getMonth(), d.getDate()); }
  function addDays(d, n) { return new Date(d.getFullYear(), d.getMonth(), d.getDate() + n); }
  function sameDay(a, b) { return dateKey(a) === dateKey(b); }
  function weekStart(d) { return addDays(startOfDay(d), -d.getDay()); }
  function hourLabel(h) {
    if (h === 0) return '12 AM';
    if (h === 12) return '12 PM';
    return (h % 12) + (h < 12 ? ' AM' : ' PM');
  }
  function timeText(d) { return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }); }
  function parseDateKey(text) {
    var p = String(text || '').split('-');
    return new Date(Number(p[0]), Number(p[1]) - 1, Number(p[2]));
  }
  // "+01:00" for a browser one hour east of UTC at that date.
  function offsetText(d) {
    var m = -d.getTimezoneOffset();
    var sign = m < 0 ? '-' : '+';
    m = Math.abs(m);
    return sign + pad(Math.floor(m / 60)) + ':' + pad(m % 60);
  }
  // A date-time field's text with the browser's offset, so that the server
  // stores the instant the user meant whatever its own zone. All-day dates
  // are days, not instants, and go as they are.
  function sendTime(text, allDay) {
    if (allDay || !/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}$/.test(text)) return text;
    var d = new Date(Number(text.slice(0, 4)), Number(text.slice(5, 7)) - 1, Number(text.slice(8, 10)),
      Number(text.slice(11, 13)), Number(text.slice(14, 16)));
    return fieldDateTime(d) + ':00' + offsetText(d);
  }
  // The calendar day of an all-day event's bound. The server keeps it as
  // midnight of its own zone; that lies within twelve hours of the day's UTC
  // midnight, so the nearest UTC midnight names the day in any browser.
  function allDayDate(text) {
    var t = new Date(text).getTime();
    var near = new Date(Math.floor((t + 43200000) / 86400000) * 86400000);
    return new Date(near.getUTCFullYear(), near.getUTCMonth(), near.getUTCDate());
  }
  function eventStart(e) { return e.is_all_day ? allDayDate(e.start_at) : new Date(e.start_at); }

  // ---- Records ----------------------------------------------------------------

  function calendarColor(c) { return c.color_override || c.color || '#616161'; }
  function eventColor(e) { return e.calendar_color || '#616161'; }
  function findEvent(id) {
    for (var i = 0; i < state.events.length; i++) if (state.events[i].id === id) return state.events[i];
    return null;
  }
  function findCalendar(id) {
    for (var i = 0; i < state.calendars.length; i++) if (state.calendars[i].id === id) return state.calendars[i];
    return null;
  }
  function matches(e) {
    if (!state.visible[e.calendar_id]) return false;
    if (!state.search) return true;
    return [e.title, e.description, e.location, e.calendar_name].some(function (t) {
      return String(t || '').toLowerCase().indexOf(state.search) !== -1;
    });
  }
  function shownEvents() { return state.events.filter(matches); }
  function eventsOn(day, list) {
    return list.filter(function (e) { return sameDay(eventStart(e), day); });
  }
  function makeVisible(onlyEnabled) {
    state.visible = {};
    state.calendars.forEach(function (c) { if (!onlyEnabled || c.is_enabled !== false) state.visible[c.id] = true; });
  }

  // ---- Drawing ----------------------------------------------------------------

  function render() {
    ['month', 'week', 'day'].forEach(function (v) {
      var b = byId('cal-view-' + v);
      if (!b) return;
      b.classList.toggle('bg-blue-600', v === state.view);
      b.classList.toggle('text-white', v === state.view);
      b.classList.toggle('hover:bg-gray-100', v !== state.view);
      b.classList.toggle('dark:hover:bg-gray-700', v !== state.view);
      b.setAttribute('aria-pressed', v === state.view ? 'true' : 'false');
    });
    if (state.view === 'month') renderMonth();
    else renderTimeGrid(state.view === 'week' ? 7 : 1);
    renderSidebar();
  }

  function chip(e) {
    var color = esc(eventColor(e));
    return '<div class="cal-event mb-0.5 truncate rounded px-1 text-xs text-white" data-action-dblclick="cal-edit-event" ' +
      'data-id="' + e.id + '" title="' + plainNamed(e.title) + '" style="background-color: ' + color + '">' + named(e.title) + '</div>';
  }

  function timedLine(e) {
    var color = esc(eventColor(e));
    return '<div class="cal-event mb-0.5 truncate rounded-sm px-1 text-xs" data-action-dblclick="cal-edit-event" data-id="' +
      e.id + '" title="' + plainNamed(e.title) + '" style="background-color: ' + color + '20; border-left: 2px solid ' + color +
      '"><span class="hidden text-gray-500 sm:inline dark:text-gray-400">' + esc(timeText(new Date(e.start_at))) + ' </span>' +
      named(e.title) + '</div>';
  }

  function renderMonth() {
    var d = state.date;
    byId('cal-title').textContent = MONTHS[d.getMonth()] + ' ' + d.getFullYear();
    var first = new Date(d.getFullYear(), d.getMonth(), 1);
    var start = weekStart(first);
    var today = new Date();
    var list = shownEvents();
    var html = '<div class="grid grid-cols-7 border-b border-gray-200 text-center text-xs font-semibold uppercase text-gray-500 dark:border-gray-700">';
    DAYS.forEach(function (n) { html += '<div class="py-2">' + n + '</div>'; });
    html += '</div><div class="grid grid-cols-7">';
    for (var i = 0; i < 42; i++) {
      var day = addDays(start, i);
      var inMonth = day.getMonth() === d.getMonth();
      var dayEvents = eventsOn(day, list);
      var allDay = dayEvents.filter(function (e) { return e.is_all_day; });
      var timed = dayEvents.filter(function (e) { return !e.is_all_day; });
      var num = '<button type="button" data-action="cal-open-day" data-date="' + dateKey(day) + '" title="' +
        WEEKDAYS[day.getDay()] + ', ' + MONTHS[day.getMonth()] + ' ' + day.getDate() +
        '" class="inline-flex h-6 w-6 items-center justify-center rounded-full' +
        (sameDay(day, today) ? ' bg-blue-600 text-white' : ' hover:bg-gray-200 dark:hover:bg-gray-700') + '">' + day.getDate() + '</button>';
      html += '<div class="cal-day min-h-[100px] min-w-0 overflow-hidden border-b border-r border-gray-200 p-1 dark:border-gray-700' +
        (inMonth ? '' : ' bg-gray-50 text-gray-400 dark:bg-gray-800/50') + '" data-date="' + dateKey(day) +
        '" data-action-dblclick="cal-open-on-date"><div class="mb-1 text-xs">' + num + '</div>';
      var shownAllDay = allDay.slice(0, 3), shownTimed = timed.slice(0, 2);
      shownAllDay.forEach(function (e) { html += chip(e); });
      shownTimed.forEach(function (e) { html += timedLine(e); });
      var hidden = dayEvents.length - shownAllDay.length - shownTimed.length;
      if (hidden > 0) {
        html += '<button type="button" data-action="cal-open-day" data-date="' + dateKey(day) +
          '" class="block w-full truncate px-1 text-left text-xs text-gray-500 hover:text-blue-600 hover:underline dark:text-gray-400">+' +
          hidden + ' more</button>';
      }
      html += '</div>';
    }
    html += '</div>';
    byId('cal-grid').innerHTML = html;
    stopNowLine();
  }

  // Timed events of one day in side-by-side lanes where they overlap.
  function layOut(dayEvents) {
    var items = dayEvents.map(function (e) {
      var s = new Date(e.start_at), en = new Date(e.end_at);
      var startMin = s.getHours() * 60 + s.getMinutes();
      var endMin = sameDay(s, en) ? en.getHours() * 60 + en.getMinutes() : startMin;
      if (endMin <= startMin) endMin = startMin + 60;
      return { e: e, start: startMin, end: endMin, lane: 0, lanes: 1 };
    }).sort(function (a, b) { return a.start - b.start || b.end - a.end; });
    var cluster = [], laneEnds = [], clusterEnd = -1;
    function close() {
      cluster.forEach(function (it) { it.lanes = laneEnds.length; });
      cluster = [];
      laneEnds = [];
    }
    items.forEach(function (it) {
      if (it.start >= clusterEnd) close();
      var lane = 0;
      while (lane < laneEnds.length && laneEnds[lane] > it.start) lane++;
      laneEnds[lane] = it.end;
      it.lane = lane;
      cluster.push(it);
      clusterEnd = Math.max(clusterEnd, it.end);
    });
    close();
    return items;
  }

  function renderTimeGrid(days) {
    var d = state.date;
    var start = days === 7 ? weekStart(d) : startOfDay(d);
    if (days === 7) {
      var end = addDays(start, 6);
      byId('cal-title').textContent = MONTHS[start.getMonth()].slice(0, 3) + ' ' + start.getDate() + ' \u2013 ' +
        MONTHS[end.getMonth()].slice(0, 3) + ' ' + end.getDate() + ', ' + end.getFullYear();
    } else {
      byId('cal-title').textContent = WEEKDAYS[d.getDay()] + ', ' + MONTHS[d.getMonth()] + ' ' + d.getDate() + ', ' +
        d.getFullYear();
    }
    var today = new Date();
    var list = shownEvents();
    var cols = 'grid-template-columns: 4rem repeat(' + days + ', minmax(0, 1fr))';
    var html = '<div class="sticky top-0 z-20 grid border-b border-gray-200 bg-white dark:border-gray-700 dark:bg-gray-900" style="' + cols + '">' +
      '<div class="self-end p-1 text-right text-xs text-gray-500">All day</div>';
    for (var i = 0; i < days; i++) {
      var day = addDays(start, i);
      var isToday = sameDay(day, today);
      html += '<div class="min-w-0 border-l border-gray-200 p-1 dark:border-gray-700"><div class="text-center text-xs uppercase text-gray-500">' +
        DAYS[day.getDay()] + '</div><div class="mb-1 text-center"><span class="inline-flex h-7 w-7 items-center justify-center rounded-full text-sm' +
        (isToday ? ' bg-blue-600 text-white' : '') + '">' + day.getDate() + '</span></div>';
      eventsOn(day, list).filter(function (e) { return e.is_all_day; }).forEach(function (e) { html += chip(e); });
      html += '</div>';
    }
    html += '</div><div class="relative grid" style="' + cols + '">';
    html += '<div>';
    for (var h = 0; h < 24; h++) {
      html += '<div class="relative border-b border-gray-100 pr-1 text-right text-xs text-gray-400 dark:border-gray-800" style="height: ' +
        HOUR_REM + 'rem"><span class="relative ' + (h ? '-top-2' : 'top-0') + '">' + hourLabel(h) + '</span></div>';
    }
    html += '</div>';
    for (var c = 0; c < days; c++) {
      var colDay = addDays(start, c);
      var tint = sameDay(colDay, today) ? ' bg-blue-50/50 dark:bg-blue-900/10' : '';
      html += '<div class="cal-col relative min-w-0 border-l border-gray-200 dark:border-gray-700' + tint + '" data-day-index="' + c + '">';
      for (var hr = 0; hr < 24; hr++) {
        html += '<div class="cal-hour border-b border-gray-100 dark:border-gray-800" style="height: ' + HOUR_REM +
          'rem" data-action-dblclick="cal-open-on-time" data-day="' + c + '" data-hour="' + hr + '"></div>';
      }
      layOut(eventsOn(colDay, list).filter(function (e) { return !e.is_all_day; })).forEach(function (it) {
        var color = esc(eventColor(it.e));
        var top = it.start / 60 * HOUR_REM, height = (it.end - it.start) / 60 * HOUR_REM;
        var width = 100 / it.lanes;
        html += '<div class="cal-event absolute overflow-hidden rounded px-1 text-xs" data-action-dblclick="cal-edit-event" data-id="' +
          it.e.id + '" title="' + plainNamed(it.e.title) + '" style="top: ' + top + 'rem; height: ' + height + 'rem; left: calc(' +
          (it.lane * width) + '% + 2px); width: calc(' + width + '% - 4px); background-color: ' + color +
          '20; border-left: 3px solid ' + color + '"><div class="truncate font-medium">' + named(it.e.title) +
          '</div><div class="truncate text-gray-500 dark:text-gray-400">' + esc(timeText(new Date(it.e.start_at))) + '</div></div>';
      });
      html += '</div>';
    }
    html += '</div>';
    byId('cal-grid').innerHTML = html;
    drawNowLine(start, days);
    if (!state.nowTimer) state.nowTimer = setInterval(function () { drawNowLine(gridStart(), gridDays()); }, 60000);
  }

  function gridDays() { return state.view === 'week' ? 7 : 1; }
  function gridStart() { return state.view === 'week' ? weekStart(state.date) : startOfDay(state.date); }

  function stopNowLine() {
    if (state.nowTimer) clearInterval(state.nowTimer);
    state.nowTimer = null;
  }

  function drawNowLine(start, days) {
    var old = byId('cal-now-line');
    if (old) old.remove();
    var now = new Date();
    var index = Math.round((startOfDay(now) - start) / 86400000);
    if (index < 0 || index >= days) return;
    var col = document.querySelector('#cal-grid .cal-col[data-day-index="' + index + '"]');
    if (!col) return;
    var top = (now.getHours() * 60 + now.getMinutes()) / 60 * HOUR_REM;
    var line = document.createElement('div');
    line.id = 'cal-now-line';
    line.className = 'pointer-events-none absolute left-0 right-0 z-10';
    line.style.top = top + 'rem';
    line.style.borderTop = '2px solid #ef4444';
    line.innerHTML = '<span class="absolute rounded-full" style="left: -5px; top: -6px; width: 10px; height: 10px; background-color: #ef4444"></span>';
    col.appendChild(line);
    if (!state.scrolled) {
      state.scrolled = true;
      var container = byId('cal-grid-container');
      container.scrollTop = Math.max(0, line.offsetTop - container.clientHeight / 3);
    }
  }

  function renderSidebar() {
    var el = byId('cal-sidebar-list');
    if (!el) return;
    var own = state.calendars.filter(function (c) { return !c.is_shared; });
    var shared = state.calendars.filter(function (c) { return c.is_shared; });
    function row(c) {
      var on = !!state.visible[c.id];
      var html = '<div class="cal-side-row group flex items-center gap-2 rounded px-2 py-1 text-sm hover:bg-gray-100 dark:hover:bg-gray-700" data-cal-id="' + c.id + '">' +
        '<button type="button" class="flex min-w-0 flex-1 items-center gap-2 text-left" data-action="cal-toggle-calendar" data-id="' + c.id + '">' +
        '<span class="inline-block h-3 w-3 flex-shrink-0 rounded-full" style="background-color: ' + esc(calendarColor(c)) +
        (on ? '' : '; opacity: 0.3') + '"></span><span class="min-w-0 truncate' + (on ? '' : ' text-gray-400 line-through') + '">' +
        named(c.name) + '</span></button>' +
        '<span class="hidden flex-shrink-0 gap-1 group-hover:flex group-focus-within:flex">' +
        '<button type="button" title="Settings" data-action="cal-open-settings" data-id="' + c.id + '" class="text-gray-400 hover:text-gray-700 dark:hover:text-gray-200">&#9881;</button>';
      if (!c.is_shared) {
        html += '<button type="button" title="Share" data-action="cal-open-share" data-id="' + c.id + '" class="text-gray-400 hover:text-gray-700 dark:hover:text-gray-200">&#8599;</button>' +
          '<button type="button" title="Delete" data-action="cal-delete-calendar" data-id="' + c.id + '" class="text-gray-400 hover:text-red-600">&times;</button>';
      }
      html += '</span></div>';
      if (c.is_shared) {
        html += '<div class="truncate pl-7 text-xs text-gray-400">shared by ' + named(c.owner_name || c.owner_email) + '</div>';
      }
      return html;
    }
    var html = '<div class="px-2 pb-1 text-xs font-semibold uppercase text-gray-400">My Calendars</div>';
    html += own.length ? own.map(row).join('') : '<div class="px-2 text-xs text-gray-400">No calendars yet</div>';
    if (shared.length) {
      html += '<div class="mt-3 px-2 pb-1 text-xs font-semibold uppercase text-gray-400">Shared with me</div>' + shared.map(row).join('');
    }
    el.innerHTML = html;
  }

  // ---- Loading ----------------------------------------------------------------

  var fetchSeq = 0;

  function fetchEvents() {
    var d = state.date;
    var params = new URLSearchParams();
    params.set('year', String(d.getFullYear()));
    params.set('month', String(d.getMonth() + 1));
    params.set('_t', String(Date.now()));
    if (state.view === 'week') {
      var ws = weekStart(d);
      var we = new Date(ws.getFullYear(), ws.getMonth(), ws.getDate() + 6, 23, 59, 59, 999);
      params.set('view', 'week');
      params.set('start', ws.toISOString());
      params.set('end', we.toISOString());
    } else if (state.view === 'day') {
      params.set('view', 'day');
      params.set('start', startOfDay(d).toISOString());
    }
    var seq = ++fetchSeq;
    return core.request('/calendar/events?' + params.toString(), { account: false }).then(function (data) {
      if (seq !== fetchSeq) return;  // a later request answers for the view now shown
      data = data || {};
      state.events = data.events || [];
      if (data.calendars) {
        var known = {};
        state.calendars.forEach(function (c) { known[c.id] = true; });
        state.calendars = data.calendars;
        state.calendars.forEach(function (c) { if (!known[c.id] && c.is_enabled !== false) state.visible[c.id] = true; });
      }
      render();
    }).catch(function (err) {
      if (err && err.status === 401) return;
      console.warn('Failed to fetch calendar events', err && err.message);
    });
  }

  function fetchCalendars() {
    return core.request('/calendar/list', { account: false }).then(function (data) {
      data = data || {};
      if (data.error) core.toast('Failed to load calendars: ' + data.error, 'error');
      state.calendars = data.calendars || [];
      makeVisible(true);
      if (!byId('cal-event-modal').classList.contains('hidden')) fillCalendarChoice(byId('cal-event-calendar').value);
      return fetchEvents();
    }).catch(function (err) {
      if (err && err.status !== 401) core.toast('Failed to load calendars: ' + err.message, 'error');
    });
  }

  // ---- Navigation -------------------------------------------------------------

  function setView(mode) {
    if (['month', 'week', 'day'].indexOf(mode) === -1) return;
    state.view = mode;
    try { localStorage.setItem('cal-view-mode', mode); } catch (e) {}
    state.scrolled = false;
    if (mode === 'month') stopNowLine();
    render();
    // Each view has its own window: a week after a month change starts in the month before.
    fetchEvents();
  }

  function openDay(key) {
    state.date = parseDateKey(key);
    setView('day');
  }

  function navigate(dir) {
    var d = state.date;
    if (state.view === 'month') state.date = new Date(d.getFullYear(), d.getMonth() + dir, 1);
    else state.date = addDays(d, state.view === 'week' ? 7 * dir : dir);
    fetchEvents();
  }

  function today() {
    state.date = new Date();
    fetchEvents();
  }

  // ---- Dialogs ----------------------------------------------------------------

  function show(id) { var m = byId(id); m.classList.remove('hidden'); m.classList.add('flex'); }
  function hide(id) { var m = byId(id); m.classList.add('hidden'); m.classList.remove('flex'); }

  function setAllDayFields(allDay, startText, endText) {
    var s = byId('cal-event-start'), e = byId('cal-event-end');
    s.type = e.type = allDay ? 'date' : 'datetime-local';
    s.value = startText;
    e.value = endText;
  }

  // The editor's calendar choice; without any calendar the editor says that
  // one is needed and offers to make it.
  function fillCalendarChoice(selected) {
    var select = byId('cal-event-calendar');
    select.innerHTML = state.calendars.map(function (c) {
      return '<option value="' + c.id + '">' + plainNamed(c.name) + (c.is_shared ? ' (' + plainNamed(c.owner_name || c.owner_email) + ')' : '') + '</option>';
    }).join('');
    var none = !state.calendars.length;
    byId('cal-event-no-calendar').classList.toggle('hidden', !none);
    byId('cal-event-calendar-row').classList.toggle('hidden', none);
    byId('cal-event-save').disabled = none;
    if (selected && findCalendar(Number(selected))) {
      select.value = String(selected);
    } else {
      var firstOwn = state.calendars.filter(function (c) { return !c.is_shared; })[0];
      if (firstOwn) select.value = String(firstOwn.id);
    }
    return select;
  }

  function openEventModal(id, date) {
    var select = fillCalendarChoice(null);
    if (id) {
      var ev = findEvent(id);
      if (!ev) return;
      byId('cal-event-modal-title').textContent = 'Edit Event';
      byId('cal-event-id').value = String(ev.id);
      byId('cal-event-title').value = ev.title;
      select.value = String(ev.calendar_id);
      byId('cal-event-allday').checked = !!ev.is_all_day;
      if (ev.is_all_day) setAllDayFields(true, dateKey(allDayDate(ev.start_at)), dateKey(allDayDate(ev.end_at)));
      else setAllDayFields(false, fieldDateTime(new Date(ev.start_at)), fieldDateTime(new Date(ev.end_at)));
      byId('cal-event-location').value = ev.location || '';
      byId('cal-event-desc').value = ev.description || '';
      byId('cal-event-delete-btn').classList.remove('hidden');
    } else {
      var start = date ? new Date(date) : new Date(state.date);
      if (!date || start.getHours() === 0) start.setHours(9, 0, 0, 0);
      var end = new Date(start.getTime() + 3600000);
      byId('cal-event-modal-title').textContent = 'New Event';
      byId('cal-event-id').value = '';
      byId('cal-event-title').value = '';
      byId('cal-event-allday').checked = false;
      setAllDayFields(false, fieldDateTime(start), fieldDateTime(end));
      byId('cal-event-location').value = '';
      byId('cal-event-desc').value = '';
      byId('cal-event-delete-btn').classList.add('hidden');
    }
    show('cal-event-modal');
    byId('cal-event-title').focus();
  }

  function toggleAllDay(allDay) {
    var s = byId('cal-event-start').value.slice(0, 10), e = byId('cal-event-end').value.slice(0, 10);
    if (allDay) setAllDayFields(true, s, e || s);
    else setAllDayFields(false, s + 'T09:00', (e || s) + 'T10:00');
  }

  function saveEvent(ev) {
    if (ev) ev.preventDefault();
    var title = byId('cal-event-title').value.trim();
    if (!title) return;
    var id = Number(byId('cal-event-id').value) || 0;
    var allDay = byId('cal-event-allday').checked;
    var body = {
      calendar_id: parseInt(byId('cal-event-calendar').value, 10) || 0,
      title: title,
      description: byId('cal-event-desc').value,
      location: byId('cal-event-location').value,
      start_at: sendTime(byId('cal-event-start').value, allDay),
      end_at: sendTime(byId('cal-event-end').value, allDay),
      is_all_day: allDay
    };
    if (id) body.id = id;
    core.request(id ? '/calendar/update-event' : '/calendar/create-event', { json: body, account: false }).then(function (data) {
      if (!data || !data.success) throw new Error((data && data.error) || '');
      hide('cal-event-modal');
      return fetchEvents();
    }).catch(function (err) {
      if (err && err.status === 401) return;
      core.toast(err && err.message ? 'Failed to save event: ' + err.message : 'Failed to save event', 'error');
    });
  }

  function deleteEvent() {
    var id = Number(byId('cal-event-id').value) || 0;
    if (!id) return;
    core.request('/calendar/delete-event?id=' + id, { method: 'POST', account: false }).then(function (data) {
      if (!data || !data.success) throw new Error((data && data.error) || '');
      hide('cal-event-modal');
      return fetchEvents();
    }).catch(function (err) {
      if (err && err.status === 401) return;
      core.toast(err && err.message ? 'Failed to delete event: ' + err.message : 'Failed to delete event', 'error');
    });
  }

  function swatches(containerId, selected) {
    var box = byId(containerId);
    var colors = box.getAttribute('data-auto') === 'true' ? [''].concat(SWATCHES) : SWATCHES;
    box.innerHTML = colors.map(function (c) {
      var chosen = c === selected;
      var look = c ? 'background-color: ' + c : 'background: linear-gradient(135deg, #fff 45%, #9ca3af 50%, #fff 55%)';
      return '<button type="button" data-action="cal-swatch" data-color="' + esc(c) + '" title="' + (c ? esc(c) : "Use owner's color") +
        '" aria-label="' + (c ? esc(c) : 'Auto') + '" class="h-7 w-7 rounded-full border-2" style="' + look + '; border-color: ' +
        (chosen ? '#3b82f6' : 'transparent') + '"></button>';
    }).join('');
    byId(box.getAttribute('data-target')).value = selected;
  }

  function pickSwatch(el) {
    var box = el.parentElement;
    var color = el.getAttribute('data-color') || '';
    byId(box.getAttribute('data-target')).value = color;
    Array.prototype.forEach.call(box.children, function (b) {
      b.style.borderColor = b === el ? '#3b82f6' : 'transparent';
    });
  }

  function openCalModal() {
    byId('cal-cal-name').value = '';
    swatches('cal-color-swatches', SWATCHES[0]);
    show('cal-cal-modal');
    byId('cal-cal-name').focus();
  }

  function createCalendar(ev) {
    if (ev) ev.preventDefault();
    var name = byId('cal-cal-name').value.trim();
    if (!name) return;
    core.request('/calendar/create', { json: { name: name, color: byId('cal-cal-color').value }, account: false }).then(function (data) {
      if (!data || !data.success) throw new Error((data && data.error) || '');
      hide('cal-cal-modal');
      byId('cal-cal-name').value = '';
      return fetchCalendars();
    }).catch(function (err) {
      if (err && err.status === 401) return;
      core.toast(err && err.message ? 'Failed to create calendar: ' + err.message : 'Failed to create calendar', 'error');
    });
  }

  function deleteCalendar(id) {
    var c = findCalendar(id);
    if (!c) return;
    core.confirm('Delete calendar "' + core.visibleDirectionControls(c.name) + '"? All events will be deleted.').then(function (ok) {
      if (!ok) return;
      return core.request('/calendar/delete?id=' + id, { method: 'POST', account: false }).then(function (data) {
        if (data && data.success) return fetchCalendars();
      });
    }).catch(function (err) {
      if (err && err.status !== 401) core.toast('Failed to delete calendar: ' + err.message, 'error');
    });
  }

  function toggleCalendar(id) {
    if (state.visible[id]) delete state.visible[id];
    else state.visible[id] = true;
    render();
  }

  function openShareModal(id) {
    var c = findCalendar(id);
    if (!c) return;
    byId('cal-share-title').textContent = 'Share: ' + core.visibleDirectionControls(c.name);
    byId('cal-share-cal-id').value = String(id);
    var select = byId('cal-share-user');
    select.innerHTML = '<option value="">Select user...</option>';
    core.request('/calendar/sharable-users', { account: false }).then(function (data) {
      select.innerHTML = '<option value="">Select user...</option>' + ((data && data.users) || []).map(function (u) {
        return '<option value="' + esc(u.Email) + '">' + esc(u.DisplayName) + ' (' + esc(u.Email) + ')</option>';
      }).join('');
    }).catch(function (err) {
      if (err && err.status !== 401) core.toast('Failed to load users: ' + err.message, 'error');
    });
    loadShares(id);
    show('cal-share-modal');
  }

  function loadShares(id) {
    var list = byId('cal-share-list');
    return core.request('/calendar/shares?id=' + id, { account: false }).then(function (data) {
      var shares = (data && data.shares) || [];
      if (!shares.length) {
        list.innerHTML = '<li class="text-gray-400">Not shared with anyone</li>';
        return;
      }
      list.innerHTML = shares.map(function (s) {
        var rights = (s.can_read ? 'R' : '') + (s.can_create ? 'C' : '') + (s.can_update ? 'U' : '') + (s.can_delete ? 'D' : '');
        return '<li class="flex items-center gap-2"><span class="min-w-0 flex-1 truncate">' + esc(s.shared_with_email) +
          ' <span class="text-gray-400">[' + rights + ']</span></span><button type="button" data-action="cal-remove-share" data-id="' +
          s.calendar_id + '" data-email="' + esc(s.shared_with_email) + '" class="text-gray-400 hover:text-red-600" title="Remove">&times;</button></li>';
      }).join('');
    }).catch(function (err) {
      if (err && err.status !== 401) list.innerHTML = '<li class="text-red-600">' + esc(err.message) + '</li>';
    });
  }

  function submitShare() {
    var id = Number(byId('cal-share-cal-id').value) || 0;
    var user = byId('cal-share-user').value;
    if (!user) { window.alert('Select a user'); return; }
    core.request('/calendar/share', { account: false, json: {
      calendar_id: id, shared_with: user,
      can_read: byId('cal-share-read').checked, can_create: byId('cal-share-create').checked,
      can_update: byId('cal-share-update').checked, can_delete: byId('cal-share-delete').checked
    } }).then(function (data) {
      if (!data || !data.success) throw new Error((data && data.error) || '');
      byId('cal-share-user').value = '';
      return loadShares(id);
    }).catch(function (err) {
      if (err && err.status !== 401) window.alert(err.message || 'Failed to share');
    });
  }

  function removeShare(id, email) {
    core.request('/calendar/unshare', { account: false, json: { calendar_id: id, shared_with: email } }).then(function (data) {
      if (data && data.success) return loadShares(id);
    }).catch(function (err) {
      if (err && err.status !== 401) core.toast('Failed to remove share: ' + err.message, 'error');
    });
  }

  function openSettingsModal(id) {
    var c = findCalendar(id);
    if (!c) return;
    byId('cal-settings-cal-id').value = String(id);
    byId('cal-settings-name').textContent = core.visibleDirectionControls(c.name);
    swatches('cal-settings-swatches', c.color_override || '');
    byId('cal-settings-enabled').checked = c.is_enabled !== false;
    show('cal-settings-modal');
  }

  function saveSettings() {
    var id = Number(byId('cal-settings-cal-id').value) || 0;
    core.request('/calendar/update-settings', { account: false, json: {
      calendar_id: id, color_override: byId('cal-settings-color').value, is_enabled: byId('cal-settings-enabled').checked
    } }).then(function (data) {
      if (!data || !data.success) throw new Error((data && data.error) || '');
      hide('cal-settings-modal');
      return fetchCalendars();
    }).catch(function (err) {
      if (err && err.status !== 401) window.alert(err.message || 'Failed to save settings');
    });
  }

  function search(text) {
    state.search = text ? String(text).toLowerCase() : '';
    render();
  }

  // ---- Start --------------------------------------------------------------------

  function init() {
    var seed = {};
    try { seed = JSON.parse((byId('cal-seed') || {}).textContent || '{}') || {}; } catch (e) { seed = {}; }
    state.calendars = seed.calendars || [];
    state.events = seed.events || [];
    makeVisible(true);
    try {
      var stored = localStorage.getItem('cal-view-mode');
      if (['month', 'week', 'day'].indexOf(stored) !== -1) state.view = stored;
    } catch (e) {}
    render();
  }

  core.delegate({
    click: {
      'cal-today': today,
      'cal-prev': function () { navigate(-1); },
      'cal-next': function () { navigate(1); },
      'cal-view': function (el) { setView(el.getAttribute('data-view')); },
      'cal-open-day': function (el) { openDay(el.getAttribute('data-date')); },
      'new-event': function () { openEventModal(null); },
      'new-calendar': openCalModal,
      'cal-close-event': function () { hide('cal-event-modal'); },
      'cal-delete-event': deleteEvent,
      'cal-close-cal': function () { hide('cal-cal-modal'); },
      'cal-swatch': pickSwatch,
      'cal-toggle-calendar': function (el) { toggleCalendar(core.num(el, 'id')); },
      'cal-open-settings': function (el) { openSettingsModal(core.num(el, 'id')); },
      'cal-open-share': function (el) { openShareModal(core.num(el, 'id')); },
      'cal-delete-calendar': function (el) { deleteCalendar(core.num(el, 'id')); },
      'cal-submit-share': submitShare,
      'cal-remove-share': function (el) { removeShare(core.num(el, 'id'), el.getAttribute('data-email')); },
      'cal-close-share': function () { hide('cal-share-modal'); },
      'cal-save-settings': saveSettings,
      'cal-close-settings': function () { hide('cal-settings-modal'); },
      'cal-modal-backdrop': function (el, e) { if (e.target === el) hide(el.id); }
    },
    dblclick: {
      'cal-edit-event': function (el, e) { e.stopPropagation(); openEventModal(core.num(el, 'id')); },
      'cal-open-on-date': function (el, e) {
        if (e.target.closest('.cal-event')) return;
        openEventModal(null, parseDateKey(el.getAttribute('data-date')));
      },
      'cal-open-on-time': function (el) {
        var day = addDays(gridStart(), core.num(el, 'day'));
        day.setHours(core.num(el, 'hour'), 0, 0, 0);
        openEventModal(null, day);
      }
    },
    change: {
      'cal-toggle-allday': function (el) { toggleAllDay(el.checked); }
    },
    submit: {
      'cal-save-event': function (el, e) { saveEvent(e); },
      'cal-create-calendar': function (el, e) { createCalendar(e); }
    }
  });

  Q.calendar = {
    fetchEvents: fetchEvents,
    fetchCalendars: fetchCalendars,
    search: search,
    setView: setView,
    navigate: navigate,
    today: today,
    openEventModal: openEventModal,
    editEvent: openEventModal
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
