// The notes view (Quillmar.notes): the list of the notes the user may see and
// a line-hybrid Markdown editor. The line being edited shows its Markdown
// source, every other line is rendered; changes save themselves. Notes can be
// shared with every user, so every rendering passes DOMPurify.
(function () {
  'use strict';
  var Q = window.Quillmar;
  var core = Q.core;
  var byId = core.byId;
  var escapeHtml = core.escapeHtml;

  var SAVE_DELAY_MS = 800;
  var RETRY_DELAY_MS = 3000;
  var SESSION_GAP_MS = 15 * 60 * 1000;
  var DEFAULT_COLOR = '#6366f1';

  var notes = [];
  var noteLabels = [];
  var current = null;
  var lines = [''];
  var activeLine = -1;
  var session = '';
  var lastEditTs = 0;
  var saveTimer = null;
  var retryTimer = null;
  var dirty = false;
  var saving = null;        // the save under way, if any
  var redrawing = false;    // blur events of a redraw are not the user leaving
  var rawGroup = null;      // { start, count } of the lines the raw element holds
  var countedSession = '';  // the editing session the version count already shows
  var selectedVersionID = 0;
  var versionList = [];
  var shareDraft = [];
  var labelColor = DEFAULT_COLOR;

  // ---- Rendering -------------------------------------------------------------

  // Only these schemes, or a relative address, survive in links and images.
  var SAFE_URI = /^(?:(?:https?|mailto):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i;
  var PURIFY = {
    USE_PROFILES: { html: true },
    FORBID_TAGS: ['style', 'svg', 'math', 'iframe', 'frame', 'object', 'embed', 'form', 'button', 'select',
      'textarea', 'link', 'meta', 'base'],
    FORBID_ATTR: ['style', 'srcset', 'action', 'formaction'],
    ALLOWED_URI_REGEXP: SAFE_URI
  };
  var purifyReady = false;

  // An image on this program's own host is fetched with the reader's session
  // (a note's image could start a sync or mark mail read), so only the
  // pasted note images may be shown from it. The address is read as the
  // browser will fetch it: every spelling of the host (letter case,
  // full-width, percent-encoded, a trailing dot, protocol-relative or
  // relative) comes out as the one host name, whatever the port. The
  // loopback network is the desktop program's own host.
  var NOTE_IMAGE_PATH = /^\/api\/notes\/image\/\d+$/;

  function bareHost(host) { return String(host || '').toLowerCase().replace(/\.+$/, ''); }

  function isLoopback(host) {
    return host === 'localhost' || /\.localhost$/.test(host) || /^127\./.test(host) || host === '0.0.0.0' ||
      host === '[::1]' || host === '[::]' || /^\[::ffff:(7f[0-9a-f]{2}:[0-9a-f]{1,4}|0:0)\]$/.test(host);
  }

  function dropsOwnImage(src) {
    var url;
    try {
      url = new URL(src, document.baseURI);
    } catch (e) {
      return true;
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return false;
    var host = bareHost(url.hostname);
    if (host !== bareHost(window.location.hostname) && !isLoopback(host)) return false;
    return !(url.origin === window.location.origin && NOTE_IMAGE_PATH.test(url.pathname));
  }

  function installPurifyHooks() {
    if (purifyReady) return;
    // A link to another site opens beside the note and learns nothing of it.
    window.DOMPurify.addHook('afterSanitizeAttributes', function (node) {
      if (node.tagName === 'A' && node.hasAttribute('href')) {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer');
      }
      if (node.tagName !== 'IMG' || !node.hasAttribute('src')) return;
      var src = node.getAttribute('src');
      if (/^data:/i.test(src)) node.removeAttribute('src');
      else if (dropsOwnImage(src) && node.parentNode) node.parentNode.removeChild(node);
    });
    purifyReady = true;
  }

  function purify(html) {
    installPurifyHooks();
    return window.DOMPurify.sanitize(html, PURIFY);
  }

  // The same pass answering the sanitised nodes themselves: a megabyte of
  // markup is then not written out as text and parsed again.
  var PURIFY_NODES = Object.assign({ RETURN_DOM_FRAGMENT: true }, PURIFY);
  function purifyNodes(html) {
    installPurifyHooks();
    return window.DOMPurify.sanitize(html, PURIFY_NODES);
  }

  // Raw HTML in a note shows as the text it is, and comments as nothing:
  // the browser reports every event-handler attribute it parses, even where
  // DOMPurify would drop it, so hostile markup never reaches a parser.
  var markdown = null;
  function markdownParser() {
    if (!markdown && window.marked && window.marked.Marked) {
      markdown = new window.marked.Marked({
        gfm: true,
        breaks: true,
        async: false,
        renderer: {
          html: function (html) {
            var text = typeof html === 'string' ? html : (html && html.text) || '';
            return /^\s*<!--[\s\S]*?-->\s*$/.test(text) ? '' : escapeHtml(text);
          }
        }
      });
    }
    return markdown;
  }

  // Lists and quotes nest no deeper than this: a shared note of thousands of
  // levels would otherwise be laid out as thousands of nested boxes.
  var MAX_NESTING = 16;
  var NESTING_LEAD = /^(?:[ \t]*(?:(?:[-*+]|\d{1,9}[.)])[ \t]+|>[ \t]?))+/;
  var NESTING_MARK = /[ \t]*(?:(?:[-*+]|\d{1,9}[.)])[ \t]+|>[ \t]?)/g;

  function boundNestingOfLine(line) {
    var indent = /^[ \t]*/.exec(line)[0];
    if (indent.length > MAX_NESTING * 2) line = line.slice(indent.length - MAX_NESTING * 2);
    var lead = NESTING_LEAD.exec(line);
    if (!lead) return line;
    var marks = lead[0].match(NESTING_MARK);
    if (marks.length <= MAX_NESTING) return line;
    return marks.slice(0, MAX_NESTING).join('') + line.slice(lead[0].length);
  }

  // The text with its nesting bounded, code blocks as written.
  function boundNesting(text) {
    var out = String(text).split('\n');
    var fenced = false;
    for (var i = 0; i < out.length; i++) {
      if (FENCE.test(out[i])) { fenced = !fenced; continue; }
      if (!fenced) out[i] = boundNestingOfLine(out[i]);
    }
    return out.join('\n');
  }

  // Markdown to HTML that still has to pass purify.
  function unsafeMarkdownHTML(parser, text, inline) {
    try {
      return inline ? parser.parseInline(text) : parser.parse(boundNesting(text));
    } catch (e) {
      return escapeHtml(text);
    }
  }

  function renderMarkdown(text, inline) {
    var parser = markdownParser();
    if (!parser || !window.DOMPurify) return escapeHtml(text);
    return purify(unsafeMarkdownHTML(parser, text, inline));
  }

  // A title another person may have written: its direction controls are
  // shown in the drawn text rather than in the Markdown, where the brackets
  // of "[U+202E]" could turn into a link.
  function showDirectionControls(el) {
    var walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (var node = walker.nextNode(); node; node = walker.nextNode()) {
      var shown = core.visibleDirectionControls(node.nodeValue);
      if (shown !== node.nodeValue) node.nodeValue = shown;
    }
  }

  function stripMarkdown(text) {
    return String(text || '')
      .replace(/!\[[^\]]*\]\([^)]*\)/g, '')
      .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
      .replace(/^[#>*\-+0-9.`~\s]+/, '')
      .replace(/[*_`]/g, '')
      .trim();
  }

  function safeColor(color) {
    return /^#[0-9a-fA-F]{3,8}$/.test(color || '') ? color : DEFAULT_COLOR;
  }

  function chip(label, title, action) {
    var el = document.createElement(action ? 'button' : 'span');
    if (action) {
      el.type = 'button';
      el.setAttribute('data-action', action);
      el.setAttribute('data-label-id', String(label.id));
    }
    el.className = 'inline-flex items-center rounded px-1.5 py-0.5 text-xs font-medium';
    var color = safeColor(label.color);
    el.style.backgroundColor = color + '20';
    el.style.color = color;
    el.textContent = label.name;
    if (title) el.title = title;
    return el;
  }

  function canEdit() { return !!(current && (current.is_owner || current.can_edit)); }
  function isOwner() { return !!(current && current.is_owner); }

  function ownerName(email) { return String(email || '').split('@')[0]; }

  // One formatter of each kind: making one per call cost most of the time
  // of drawing a list of thousands of notes.
  var timeFormat = new Intl.DateTimeFormat([], { hour: 'numeric', minute: '2-digit' });
  var dayFormat = new Intl.DateTimeFormat([], { month: 'short', day: 'numeric' });

  function formatWhen(iso, today) {
    var d = new Date(iso);
    if (isNaN(d.getTime())) return '';
    if (d.toDateString() === (today || new Date().toDateString())) return timeFormat.format(d);
    return dayFormat.format(d);
  }

  // The text after a note's first line, plain, as far as a row shows it.
  function snippetOf(lines) {
    var out = '';
    for (var i = 0; i < lines.length && out.length < 90; i++) {
      var t = stripMarkdown(lines[i]);
      if (t) out += (out ? ' ' : '') + t;
    }
    return stripMarkdown(out).slice(0, 90);
  }

  // ---- Note list -----------------------------------------------------------------

  function drawList() {
    var list = byId('note-list');
    byId('note-count').textContent = notes.length ? notes.length + (notes.length === 1 ? ' note' : ' notes') : '';
    if (!notes.length) {
      list.innerHTML = '<div class="p-6 text-center text-sm text-gray-500"><p>No notes here yet.</p>' +
        '<p class="mt-1">Click + Note to create one.</p></div>';
      return;
    }
    var today = new Date().toDateString();
    var rows = document.createDocumentFragment();
    notes.forEach(function (n) {
      var bodyLines = String(n.body || '').split('\n');
      var title = stripMarkdown(n.title) || stripMarkdown(bodyLines[0]) || 'Untitled';
      var rest = n.title ? bodyLines : bodyLines.slice(1);
      var snippet = snippetOf(rest);
      var row = document.createElement('div');
      row.setAttribute('data-action', 'select-note');
      row.setAttribute('data-id', String(n.id));
      row.className = 'note-row cursor-pointer border-b border-gray-100 px-4 py-3 hover:bg-gray-50 dark:border-gray-700 dark:hover:bg-gray-700' +
        (current && current.id === n.id ? ' bg-blue-50 dark:bg-gray-700' : '');
      var head = '<div class="flex items-baseline gap-2"><span class="note-row-title min-w-0 flex-1 truncate text-sm font-medium">' +
        '<bdi>' + escapeHtml(core.visibleDirectionControls(title)) + '</bdi></span><span class="flex-shrink-0 text-xs text-gray-400">' + escapeHtml(formatWhen(n.updated_at, today)) + '</span></div>';
      var snip = snippet ? '<div class="mt-0.5 truncate text-xs text-gray-500">' + escapeHtml(snippet) + '</div>' : '';
      row.innerHTML = head + snip;
      var meta = document.createElement('div');
      meta.className = 'mt-1 flex flex-wrap items-center gap-1';
      (n.labels || []).forEach(function (l) { meta.appendChild(chip(l)); });
      if (!n.is_owner) {
        var by = document.createElement('span');
        by.className = 'text-xs text-gray-400';
        by.textContent = 'shared by ' + ownerName(n.email);
        by.title = n.email;
        meta.appendChild(by);
      } else if (n.shared) {
        var sh = document.createElement('span');
        sh.className = 'text-xs text-gray-400';
        sh.textContent = 'shared';
        meta.appendChild(sh);
      }
      if (meta.childNodes.length) row.appendChild(meta);
      rows.appendChild(row);
    });
    list.textContent = '';
    list.appendChild(rows);
  }

  // ---- Body groups ---------------------------------------------------------------

  var FENCE = /^\s*(```|~~~)/;
  var LIST = /^(\s*)([-*+]|\d+\.)\s/;

  function groupsOf(all) {
    var groups = [];
    var i = 0;
    while (i < all.length) {
      var line = all[i];
      var start = i;
      var kind = 'line';
      if (FENCE.test(line)) {
        kind = 'fence';
        i++;
        while (i < all.length && !/^\s*(```|~~~)\s*$/.test(all[i])) i++;
        if (i >= all.length) i = all.length - 1;
      } else if (LIST.test(line)) {
        kind = 'list';
        while (i + 1 < all.length && all[i + 1].trim() !== '' && (LIST.test(all[i + 1]) || /^\s+\S/.test(all[i + 1]))) i++;
      } else if (/^>/.test(line)) {
        kind = 'quote';
        while (i + 1 < all.length && /^>/.test(all[i + 1])) i++;
      } else if (/^\|/.test(line)) {
        kind = 'table';
        while (i + 1 < all.length && /^\|/.test(all[i + 1])) i++;
      }
      groups.push({ start: start, end: i, kind: kind });
      i++;
    }
    return groups;
  }

  // ---- Editor ----------------------------------------------------------------------

  function rawElement() { return document.querySelector('#note-body-editor .qm-raw'); }

  function growRaw(el) {
    el.style.height = 'auto';
    el.style.height = el.scrollHeight + 'px';
  }

  var BLOCK_CLASS = 'qm-block prose prose-sm max-w-none dark:prose-invert';
  var EMPTY_LINE = '<p class="qm-empty-line">&nbsp;</p>';

  // The body is drawn in runs of about this many lines, which the browser
  // lays out and paints only near the screen; until then a run takes the
  // height the stylesheet gives such a run (.qm-chunk).
  var CHUNK_LINES = 50;

  // What the editor shows, group by group in order: { key (the group's text,
  // or null for the raw element), kind, start, end, el }. A redraw keeps the
  // elements of the groups that did not change, so that an edit in a long
  // note draws only what it touched and the runs keep their measured heights.
  var shown = null;

  // The element that Markdown of one block of these kinds makes.
  var BLOCK_TAG = {
    paragraph: /^P$/, heading: /^H[1-6]$/, code: /^PRE$/, blockquote: /^BLOCKQUOTE$/, list: /^[UO]L$/,
    table: /^TABLE$/, hr: /^HR$/
  };

  // A group's HTML that still has to pass purify, as one element: a group of
  // one block as that block's element, any other in a <div> of its own (the
  // fewer nodes the sanitiser walks, the sooner a long note shows); and the
  // tag that element has.
  function groupHTML(parser, text) {
    if (text.trim() === '') return { html: EMPTY_LINE, tag: /^P$/ };
    try {
      var tokens = parser.lexer(boundNesting(text));
      var blocks = tokens.filter(function (t) { return t.type !== 'space'; });
      var html = parser.parser(tokens).replace(/\s+$/, '');
      if (blocks.length === 1 && Object.prototype.hasOwnProperty.call(BLOCK_TAG, blocks[0].type)) {
        return { html: html, tag: BLOCK_TAG[blocks[0].type] };
      }
      return { html: '<div>' + html + '</div>', tag: null };
    } catch (e) {
      return { html: '<div>' + escapeHtml(text) + '</div>', tag: null };
    }
  }

  // The rendered groups' elements, made by one sanitising pass over all of
  // them (a pass per group cost a note of many lines seconds and hundreds of
  // megabytes). None when the pass does not give back one element a group.
  function renderedGroups(list) {
    var parser = markdownParser();
    if (!parser || !window.DOMPurify) return null;
    var parts = list.map(function (g) { return groupHTML(parser, g.key); });
    var els = Array.prototype.slice.call(purifyNodes(parts.map(function (p) { return p.html; }).join('')).children);
    if (els.length !== list.length) return null;
    var blocks = [];
    for (var k = 0; k < els.length; k++) {
      var tag = parts[k].tag;
      if (!(tag ? tag : /^DIV$/).test(els[k].tagName)) return null;
      if (tag) {
        var block = document.createElement('div');
        block.appendChild(els[k]);
        blocks.push(block);
      } else {
        blocks.push(els[k]);
      }
    }
    return blocks;
  }

  function makeRaw(text) {
    var raw = document.createElement('textarea');
    raw.className = 'qm-raw block w-full resize-none overflow-hidden rounded border border-blue-200 bg-blue-50/40 px-2 py-1 font-mono text-sm focus:outline-none dark:border-blue-800 dark:bg-gray-800';
    raw.setAttribute('data-action-keydown', 'note-raw-key');
    raw.setAttribute('data-action-input', 'note-raw-input');
    raw.setAttribute('data-action-paste', 'note-raw-paste');
    raw.setAttribute('data-action-focusout', 'note-raw-leave');
    raw.spellcheck = true;
    raw.value = text;
    return raw;
  }

  // Elements for the entries (each { key, kind, start, end }; key null for
  // the raw element), set into each entry's `el`.
  function drawEntries(list, rawText) {
    var blocks = list.filter(function (e) { return e.key !== null; });
    var rendered = renderedGroups(blocks);
    var k = 0;
    list.forEach(function (e) {
      if (e.key === null) {
        e.el = makeRaw(rawText);
        return;
      }
      var block = rendered ? rendered[k++] : document.createElement('div');
      block.className = BLOCK_CLASS + (canEdit() ? ' cursor-text' : '');
      block.setAttribute('data-action-mousedown', 'note-open-line');
      placeBlock(block, e);
      if (!rendered) block.innerHTML = e.key.trim() === '' ? EMPTY_LINE : renderMarkdown(e.key);
      if (e.kind === 'list' || e.kind === 'quote') tagLines(block, e);
      e.el = block;
    });
  }

  function placeBlock(block, g) {
    block.setAttribute('data-start', String(g.start));
    block.setAttribute('data-end', String(g.end));
  }

  // The entries' elements in runs of lines.
  function chunked(entries) {
    var out = document.createDocumentFragment();
    var chunk = null, count = 0;
    entries.forEach(function (e) {
      if (!chunk || count >= CHUNK_LINES) {
        chunk = document.createElement('div');
        chunk.className = 'qm-chunk';
        out.appendChild(chunk);
        count = 0;
      }
      chunk.appendChild(e.el);
      count += e.end - e.start + 1;
    });
    return out;
  }

  function newFiller() {
    var filler = document.createElement('div');
    filler.className = 'qm-filler min-h-[6rem]' + (canEdit() ? ' cursor-text' : '');
    filler.setAttribute('data-action-mousedown', 'note-filler');
    return filler;
  }

  // Redraws the body; `caret` places the caret in the raw element: 'end',
  // 'start', or { index, end, column } for a line of the note (its end, or
  // its start plus column).
  function drawBody(caret) {
    var editor = byId('note-body-editor');
    var scroller = byId('note-scroll');
    var top = scroller.scrollTop;
    redrawing = true;
    rawGroup = null;
    var rawText = '';
    var next = groupsOf(lines).map(function (g) {
      var text = lines.slice(g.start, g.end + 1).join('\n');
      if (activeLine >= g.start && activeLine <= g.end) {
        rawGroup = { start: g.start, count: g.end - g.start + 1 };
        rawText = text;
        text = null;
      }
      return { key: text, kind: g.kind, start: g.start, end: g.end, el: null };
    });
    if (!patchBody(editor, next, rawText)) {
      drawEntries(next, rawText);
      var drawn = chunked(next);
      drawn.appendChild(newFiller());
      editor.replaceChildren(drawn);
    }
    shown = next;
    var raw = rawElement();
    scroller.scrollTop = top;
    if (raw) {
      growRaw(raw);
      raw.focus({ preventScroll: true });
      var offset = caret === 'start' ? 0 : raw.value.length;
      if (caret && typeof caret === 'object') {
        offset = offsetOfLine(raw.value, caret.index - rawGroup.start, caret.end) + (caret.column || 0);
      }
      raw.setSelectionRange(offset, offset);
      var box = raw.getBoundingClientRect(), view = scroller.getBoundingClientRect();
      if (box.bottom < view.top || box.top > view.bottom) raw.scrollIntoView({ block: 'nearest' });
    }
    redrawing = false;
  }

  // Redraws only the groups between the unchanged ones at the start and at
  // the end of the body; false when there is nothing to keep.
  function patchBody(editor, next, rawText) {
    var old = shown;
    if (!old || !old.length || !editor.querySelector('.qm-chunk')) return false;
    var same = function (a, b) { return a.key !== null && a.key === b.key && a.kind === b.kind; };
    var head = 0;
    while (head < old.length && head < next.length && same(old[head], next[head])) head++;
    var tail = 0;
    while (tail < old.length - head && tail < next.length - head &&
      same(old[old.length - 1 - tail], next[next.length - 1 - tail])) tail++;
    if (!head && !tail) return false;
    for (var i = 0; i < head; i++) next[i].el = old[i].el;
    var changed = next.slice(head, next.length - tail);
    drawEntries(changed, rawText);
    var els = changed.map(function (e) { return e.el; });
    if (head) old[head - 1].el.after.apply(old[head - 1].el, els);
    else old[old.length - tail].el.before.apply(old[old.length - tail].el, els);
    old.slice(head, old.length - tail).forEach(function (e) {
      var chunk = e.el.parentNode;
      e.el.remove();
      if (chunk && !chunk.firstChild) chunk.remove();
    });
    // The groups after the change keep their elements, at their new lines.
    for (var k = 0; k < tail; k++) {
      var was = old[old.length - 1 - k], now = next[next.length - 1 - k];
      now.el = was.el;
      if (was.start === now.start) continue;
      placeBlock(now.el, now);
      if (now.kind === 'list' || now.kind === 'quote') tagLines(now.el, now);
    }
    return true;
  }

  // The offset of the start (or end) of line `n` of a text.
  function offsetOfLine(text, n, atEnd) {
    var parts = text.split('\n');
    var off = 0;
    for (var i = 0; i < n && i < parts.length; i++) off += parts[i].length + 1;
    if (atEnd && n < parts.length) off += parts[n].length;
    return Math.min(off, text.length);
  }

  // List items and quote paragraphs carry the line they came from, so that a
  // click opens that line. Children beyond the lines are left untagged.
  function tagLines(block, g) {
    var items = [];
    if (g.kind === 'list') {
      block.querySelectorAll('li').forEach(function (li) { items.push(li); });
    } else {
      var q = block.querySelector('blockquote');
      if (q) Array.prototype.forEach.call(q.children, function (c) { items.push(c); });
    }
    // Source lines that begin an item, in order.
    var starts = [];
    for (var i = g.start; i <= g.end; i++) if (g.kind === 'quote' || LIST.test(lines[i])) starts.push(i);
    items.forEach(function (el, k) { if (k < starts.length) el.setAttribute('data-line', String(starts[k])); });
  }

  // Copies the raw element's text back into the lines.
  function takeRaw() {
    var raw = rawElement();
    if (!raw || !rawGroup) return;
    var parts = raw.value.replace(/\u00a0/g, ' ').split('\n');
    lines.splice.apply(lines, [rawGroup.start, rawGroup.count].concat(parts));
    rawGroup.count = parts.length;
    if (!lines.length) lines = [''];
  }

  function openLine(index, caret) {
    if (!canEdit()) return;
    if (rawElement()) takeRaw();
    activeLine = Math.max(0, Math.min(index, lines.length - 1));
    drawBody(caret);
  }

  function leaveRaw() {
    if (!rawElement()) return;
    takeRaw();
    activeLine = -1;
    drawBody();
    saveNow();
  }

  function caretLine(raw) {
    return raw.value.slice(0, raw.selectionStart).split('\n').length - 1;
  }

  function onRawKey(raw, e) {
    if (e.isComposing) return;
    var value = raw.value;
    var pos = raw.selectionStart, posEnd = raw.selectionEnd;
    var line = caretLine(raw);
    var count = value.split('\n').length;
    if (e.key === 'ArrowUp' && line === 0 && rawGroup.start > 0) {
      e.preventDefault();
      openLine(rawGroup.start - 1, { index: rawGroup.start - 1, end: true });
    } else if (e.key === 'ArrowDown' && line === count - 1 && rawGroup.start + rawGroup.count < lines.length) {
      e.preventDefault();
      var next = rawGroup.start + rawGroup.count;
      openLine(next, { index: next, end: false });
    } else if (e.key === 'Enter' && !e.shiftKey) {
      if (count > 1) {
        if (continueListInRaw(raw, pos, posEnd)) e.preventDefault();
        return;  // otherwise a plain line break inside the group
      }
      e.preventDefault();
      enterInLine(value, pos, posEnd);
    } else if (e.key === 'Tab') {
      e.preventDefault();
      raw.setRangeText('  ', pos, posEnd, 'end');
      changed(raw);
    } else if (e.key === 'Backspace' && pos === posEnd && count === 1) {
      if (value === '') {
        e.preventDefault();
        if (lines.length <= 1) return;
        var at = rawGroup.start;
        lines.splice(at, 1);
        rawGroup = null;
        activeLine = Math.max(0, at - 1);
        drawBody({ index: activeLine, end: true });
        scheduleSave();
      } else if (pos === 0 && rawGroup.start > 0) {
        e.preventDefault();
        var prev = rawGroup.start - 1;
        var joinAt = lines[prev].length;
        lines[prev] += value;
        lines.splice(rawGroup.start, 1);
        rawGroup = null;
        activeLine = prev;
        drawBody({ index: prev, end: false, column: joinAt });
        scheduleSave();
      }
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      raw.blur();
    }
  }

  var ITEM = /^(\s*)([-*+]|\d+\.)(\s+)(\[[ xX]\]\s+)?/;

  // The marker a new item after this one starts with.
  function nextItemPrefix(m) {
    var marker = /^\d+\.$/.test(m[2]) ? (parseInt(m[2], 10) + 1) + '.' : m[2];
    return m[1] + marker + m[3] + (m[4] ? '[ ] ' : '');
  }

  // Enter on a list line of a group of several lines continues the list as
  // on a line of its own; true when it did.
  function continueListInRaw(raw, pos, posEnd) {
    var value = raw.value;
    var lineStart = value.lastIndexOf('\n', pos - 1) + 1;
    var lineEnd = value.indexOf('\n', posEnd);
    if (lineEnd === -1) lineEnd = value.length;
    var line = value.slice(lineStart, lineEnd);
    var m = line.match(ITEM);
    if (!m || pos - lineStart < m[0].length) return false;
    if (line.slice(m[0].length).trim() === '' && posEnd === lineEnd) raw.setRangeText('', lineStart, lineEnd, 'end');
    else raw.setRangeText('\n' + nextItemPrefix(m), pos, posEnd, 'end');
    changed(raw);
    return true;
  }

  // Enter in a one-line group: lists continue or end, any other line splits.
  function enterInLine(value, pos, posEnd) {
    var at = rawGroup.start;
    var m = value.match(ITEM);
    var before = value.slice(0, pos), after = value.slice(posEnd);
    var insert;
    if (m && pos >= m[0].length) {
      if (value.slice(m[0].length).trim() === '' && after === '') {
        lines[at] = '';  // an empty item leaves the list
        rawGroup = null;
        activeLine = at;
        drawBody('end');
        scheduleSave();
        return;
      }
      var prefix = nextItemPrefix(m);
      lines[at] = before;
      insert = prefix + after;
      lines.splice(at + 1, 0, insert);
      rawGroup = null;
      activeLine = at + 1;
      drawBody({ index: at + 1, end: false, column: prefix.length });
    } else {
      lines[at] = before;
      lines.splice(at + 1, 0, after);
      rawGroup = null;
      activeLine = at + 1;
      drawBody({ index: at + 1, end: false });
    }
    scheduleSave();
  }

  function changed(raw) {
    takeRaw();
    growRaw(raw);
    scheduleSave();
  }

  function onOpenLine(block, e) {
    if (!canEdit() || e.button !== 0) return;
    e.preventDefault();
    var start = Number(block.getAttribute('data-start'));
    var tagged = e.target.closest && e.target.closest('[data-line]');
    var index = tagged && block.contains(tagged) ? Number(tagged.getAttribute('data-line')) : start;
    openLine(index, { index: index, end: true });
  }

  function onFiller(el, e) {
    if (!canEdit() || e.button !== 0) return;
    e.preventDefault();
    if (rawElement()) takeRaw();
    if (lines[lines.length - 1].trim() !== '') {
      lines.push('');
      scheduleSave();
    }
    openLine(lines.length - 1, 'end');
  }

  function onRawLeave(raw) {
    if (redrawing) return;
    // Focus moving into the raw element of the next redraw is no leaving.
    setTimeout(function () { if (document.activeElement !== raw && raw.isConnected) leaveRaw(); }, 0);
  }

  // ---- Images ------------------------------------------------------------------------

  function onRawPaste(raw, e) {
    var items = Array.prototype.slice.call((e.clipboardData && e.clipboardData.items) || []);
    var images = items.filter(function (it) { return it.kind === 'file' && /^image\//.test(it.type); })
      .map(function (it) { return it.getAsFile(); }).filter(Boolean);
    if (!images.length) {
      var text = e.clipboardData && e.clipboardData.getData('text/plain');
      if (text === undefined || text === null) return;
      e.preventDefault();
      raw.setRangeText(text, raw.selectionStart, raw.selectionEnd, 'end');
      changed(raw);
      return;
    }
    e.preventDefault();
    takeRaw();
    var after = rawGroup.start + rawGroup.count - 1;
    setStatus('Uploading image…');
    images.reduce(function (chain, file) {
      return chain.then(function () {
        return uploadImage(file).then(function (url) {
          var name = String(file.name || '').replace(/[[\]()]/g, '') || 'image';
          after += 1;
          lines.splice(after, 0, '![' + name + '](' + url + ')');
          activeLine = after;
          drawBody('end');
          scheduleSave();
        });
      });
    }, Promise.resolve()).catch(function (err) {
      if (err && err.status === 401) return;
      setStatus('Image upload failed');
      core.toast(err && err.message ? 'Image upload failed: ' + err.message : 'Image upload failed', 'error');
    });
  }

  // The image is pasted into the open note: its readers may then see it.
  function uploadImage(file) {
    var form = new FormData();
    form.append('note_id', String(current.id));
    form.append('file', file, file.name || 'pasted.png');
    return core.request('/api/notes/image', { method: 'POST', body: form, account: false }).then(function (j) {
      if (!j || !j.success || !j.url) throw new Error((j && j.error) || 'Image upload failed');
      return j.url;
    });
  }

  // ---- Saving ----------------------------------------------------------------------

  function newSession() {
    var rand = '';
    for (var i = 0; i < 4; i++) rand += Math.floor(Math.random() * 36).toString(36);
    return 's' + Date.now().toString(36) + rand;
  }

  function setStatus(text) { byId('note-save-status').textContent = text; }

  function scheduleSave() {
    if (!canEdit()) return;
    var now = Date.now();
    if (lastEditTs && now - lastEditTs > SESSION_GAP_MS) session = newSession();
    lastEditTs = now;
    dirty = true;
    setStatus('Saving…');
    clearTimeout(saveTimer);
    saveTimer = setTimeout(save, SAVE_DELAY_MS);
  }

  function saveNow() {
    clearTimeout(saveTimer);
    return save();
  }

  function save(keepalive) {
    if (saving) return saving.then(function () { return save(keepalive); });
    if (!dirty || !current || !canEdit()) return Promise.resolve();
    clearTimeout(retryTimer);
    var note = current;
    var body = lines.join('\n');
    var title = note.title;
    var sent = session;
    dirty = false;
    saving = core.request('/api/notes/update', {
      json: { id: note.id, title: title, body: body, session: sent },
      account: false,
      keepalive: !!keepalive
    }).then(function (j) {
      saving = null;
      if (!j || !j.success) throw Object.assign(new Error('Save failed'), { status: 0 });
      note.body = body;
      note.updated_at = new Date().toISOString();
      // The first save of an editing session makes a new version.
      if (current === note && sent !== countedSession) {
        countedSession = sent;
        loadVersionCount();
      }
      if (current === note && !dirty) setStatus('Saved');
      drawList();
    }, function (err) {
      saving = null;
      if (err.status === 401) return;
      if (current === note) dirty = true;
      if (err.status === undefined) {
        setStatus('Save failed — retrying');
        retryTimer = setTimeout(save, RETRY_DELAY_MS);
      } else {
        setStatus('Save failed');
      }
    }).catch(function () {
      if (current === note) dirty = true;
      setStatus('Save failed');
    });
    return saving;
  }

  function flush(keepalive) {
    if (rawElement()) takeRaw();
    clearTimeout(saveTimer);
    return save(keepalive);
  }

  // ---- Title -----------------------------------------------------------------------

  function drawTitle() {
    var view = byId('note-title-view');
    if (current.title) {
      view.innerHTML = renderMarkdown(current.title, true);
      showDirectionControls(view);
    } else view.innerHTML = '<span class="text-gray-400">Untitled</span>';
    view.classList.toggle('cursor-text', canEdit());
  }

  function editTitle() {
    if (!canEdit()) return;
    var edit = byId('note-title-edit');
    edit.value = current.title || '';
    byId('note-title-view').classList.add('hidden');
    edit.classList.remove('hidden');
    growRaw(edit);
    edit.focus();
  }

  function finishTitle(commit) {
    var edit = byId('note-title-edit');
    if (edit.classList.contains('hidden')) return;
    edit.classList.add('hidden');
    byId('note-title-view').classList.remove('hidden');
    if (commit) {
      var value = edit.value.replace(/[\r\n]+$/, '').replace(/[\r\n]+/g, ' ');
      if (value !== current.title) {
        current.title = value;
        scheduleSave();
        drawList();
      }
    }
    drawTitle();
  }

  function onTitleKey(edit, e) {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      finishTitle(true);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      finishTitle(false);
    }
  }

  // ---- Selecting a note ---------------------------------------------------------------

  function showEditor(show) {
    byId('note-editor-wrap').classList.toggle('hidden', !show);
    byId('note-editor-wrap').classList.toggle('flex', show);
    byId('note-empty').classList.toggle('hidden', show);
    byId('note-empty').classList.toggle('flex', !show);
  }

  function drawToolbar() {
    var owner = isOwner();
    byId('note-share-btn').classList.toggle('hidden', !owner);
    byId('note-share-btn-label').textContent = current.shared ? 'Shared' : 'Share';
    byId('note-delete-btn').classList.toggle('hidden', !owner);
    byId('note-add-label-wrap').classList.toggle('hidden', !owner);
    var banner = byId('note-owner-banner');
    banner.classList.toggle('hidden', owner);
    if (!owner) {
      byId('note-owner-banner-text').textContent = current.can_edit ? 'You can edit this note'
        : 'Read-only — shared by ' + ownerName(current.email || current.owner_email);
    }
  }

  function drawChips() {
    var box = byId('note-label-chips');
    box.textContent = '';
    (current.labels || []).forEach(function (l) {
      box.appendChild(isOwner() ? chip(l, 'Click to remove', 'remove-note-label') : chip(l, 'Label (owner-managed)'));
    });
    var options = byId('note-label-options');
    if (!noteLabels.length) {
      options.innerHTML = '<p class="px-3 py-2 text-xs text-gray-500">No labels yet — create one from the sidebar.</p>';
      return;
    }
    options.textContent = '';
    var mine = {};
    (current.labels || []).forEach(function (l) { mine[l.id] = true; });
    noteLabels.forEach(function (l) {
      var b = document.createElement('button');
      b.type = 'button';
      b.setAttribute('data-action', 'toggle-note-label');
      b.setAttribute('data-label-id', String(l.id));
      b.className = 'flex w-full items-center gap-2 px-3 py-1.5 text-left text-sm hover:bg-gray-100 dark:hover:bg-gray-700';
      var dot = document.createElement('span');
      dot.className = 'inline-block h-2.5 w-2.5 flex-shrink-0 rounded-full';
      dot.style.backgroundColor = safeColor(l.color);
      var name = document.createElement('span');
      name.className = 'flex-1 truncate';
      name.textContent = l.name;
      var check = document.createElement('span');
      check.className = 'text-blue-600';
      check.textContent = mine[l.id] ? '✓' : '';
      b.appendChild(dot);
      b.appendChild(name);
      b.appendChild(check);
      options.appendChild(b);
    });
  }

  function loadVersionCount() {
    var note = current;
    core.request('/api/notes/versions?id=' + note.id, { account: false }).then(function (j) {
      if (current !== note) return;
      var n = (j && j.versions || []).length;
      byId('note-version-count').textContent = n ? n + (n === 1 ? ' version' : ' versions') : 'History';
    }, function () {});
  }

  // On a phone the open note takes the screen; the list comes back by its button.
  function showOpenNote(open) { byId('notes-view').classList.toggle('qm-note-open', open); }

  function select(note, byClick) {
    var previous = current;
    var go = function () {
      current = note;
      lines = String(note.body || '').split('\n');
      if (!lines.length) lines = [''];
      activeLine = -1;
      shown = null;
      session = newSession();
      lastEditTs = 0;
      dirty = false;
      showEditor(true);
      finishTitle(false);
      drawTitle();
      drawToolbar();
      drawChips();
      drawBody();
      drawList();
      setStatus(canEdit() ? '' : 'Read-only');
      byId('note-version-count').textContent = 'History';
      loadVersionCount();
      if (byClick) {
        var params = new URLSearchParams(location.search);
        var keep = new URLSearchParams();
        keep.set('id', String(note.id));
        ['label', 'q'].forEach(function (k) { if (params.get(k)) keep.set(k, params.get(k)); });
        history.replaceState(null, '', '/notes?' + keep.toString());
      }
    };
    if (previous && previous !== note) return flush().then(go, go);
    go();
    return Promise.resolve();
  }

  function findNote(id) {
    for (var i = 0; i < notes.length; i++) if (notes[i].id === id) return notes[i];
    return null;
  }

  // ---- Labels --------------------------------------------------------------------------

  function setLabels(ids) {
    return flush().then(function () {
      return core.request('/api/notes/update', { json: { id: current.id, label_ids: ids }, account: false });
    }).then(function (j) {
      if (!j || !j.success) throw new Error('Failed to update labels');
      current.labels = noteLabels.filter(function (l) { return ids.indexOf(l.id) !== -1; });
      drawChips();
      drawList();
      // The sidebar's counts come with the page.
      window.location.reload();
    }).catch(function (err) {
      if (err.status !== 401) core.toast(err.message || 'Failed to update labels', 'error');
    });
  }

  function toggleLabel(el) {
    var id = core.num(el, 'label-id');
    var ids = (current.labels || []).map(function (l) { return l.id; });
    var at = ids.indexOf(id);
    if (at === -1) ids.push(id); else ids.splice(at, 1);
    setLabels(ids);
  }

  function removeLabel(el) {
    var id = core.num(el, 'label-id');
    setLabels((current.labels || []).map(function (l) { return l.id; }).filter(function (x) { return x !== id; }));
  }

  function toggleNoteLabelDropdown() { byId('note-label-dropdown').classList.toggle('hidden'); }

  function showModal(id) {
    byId(id).classList.remove('hidden');
    byId(id).classList.add('flex');
  }

  function hideModal(id) {
    byId(id).classList.add('hidden');
    byId(id).classList.remove('flex');
  }

  function openNoteLabelModal() {
    labelColor = DEFAULT_COLOR;
    byId('note-label-name').value = '';
    markColor();
    showModal('note-label-modal');
    byId('note-label-name').focus();
  }

  function closeNoteLabelModal() { hideModal('note-label-modal'); }

  function markColor() {
    document.querySelectorAll('#note-label-colors [data-color]').forEach(function (b) {
      var on = b.getAttribute('data-color') === labelColor;
      b.classList.toggle('border-gray-800', on);
      b.classList.toggle('dark:border-white', on);
      b.classList.toggle('border-transparent', !on);
    });
  }

  function submitNoteLabel(form, e) {
    e.preventDefault();
    var name = byId('note-label-name').value.trim();
    if (!name) return;
    answer(core.request('/api/notes/labels/create', { json: { name: name, color: labelColor }, account: false }))
      .then(function (j) {
        if (j.success) return window.location.reload();
        core.toast(j.error || 'Failed to create label', 'error');
      });
  }

  // The answer's body whatever its status: these routes say why in it.
  function answer(promise) {
    return promise.then(function (j) { return j || {}; }, function (err) {
      if (err.status === 401) return new Promise(function () {});
      if (err.body && typeof err.body === 'object') return err.body;
      return { error: err.message };
    });
  }

  // ---- Versions ---------------------------------------------------------------------

  function openVersionHistory() {
    flush().then(function () {
      return core.request('/api/notes/versions?id=' + current.id, { account: false });
    }).then(function (j) {
      versionList = (j && j.versions || []).slice(0, 100);
      selectedVersionID = versionList.length ? versionList[0].id : 0;
      byId('note-version-preview').classList.add('hidden');
      byId('note-version-preview').classList.remove('flex');
      drawVersions();
      showModal('note-version-modal');
    }).catch(function (err) {
      if (err.status !== 401) core.toast(err.message || 'Could not load versions', 'error');
    });
  }

  function drawVersions() {
    var list = byId('note-version-list');
    if (!versionList.length) {
      list.innerHTML = '<p class="p-4 text-sm text-gray-500">No versions yet — every save creates one.</p>';
      return;
    }
    list.innerHTML = versionList.map(function (v) {
      var sel = v.id === selectedVersionID;
      return '<div data-action="select-note-version" data-id="' + v.id + '" class="note-version-row cursor-pointer border-b border-gray-100 px-4 py-2 hover:bg-gray-50 dark:border-gray-700 dark:hover:bg-gray-700' +
        (sel ? ' bg-blue-50 dark:bg-gray-700' : '') + '">' +
        '<div class="flex items-center gap-2"><span class="min-w-0 flex-1 truncate text-sm font-medium"><bdi>' + escapeHtml(core.visibleDirectionControls(stripMarkdown(v.title) || 'Untitled')) + '</bdi></span>' +
        (v.session === 'restore' ? '<span class="rounded bg-amber-100 px-1 text-xs text-amber-700 dark:bg-amber-900 dark:text-amber-200">restore</span>' : '') + '</div>' +
        '<div class="text-xs text-gray-400">' + escapeHtml(new Date(v.created_at).toLocaleString()) + '</div>' +
        '<div class="truncate text-xs text-gray-500">' + escapeHtml(stripMarkdown(String(v.body || '').split('\n').map(stripMarkdown).join(' ')).slice(0, 100)) + '</div></div>';
    }).join('');
  }

  function selectVersion(el) {
    var id = core.num(el, 'id');
    var v = versionList.filter(function (x) { return x.id === id; })[0];
    if (!v) return;
    selectedVersionID = id;
    drawVersions();
    var preview = byId('note-version-preview');
    preview.classList.remove('hidden');
    preview.classList.add('flex');
    byId('note-version-preview-label').textContent = 'Preview — ' + new Date(v.created_at).toLocaleString();
    byId('note-version-preview-body').innerHTML = renderMarkdown(v.body || '');
    byId('note-version-restore-btn').classList.toggle('hidden', !canEdit());
  }

  function closeVersionHistory() { hideModal('note-version-modal'); }

  function restoreVersion() {
    if (!selectedVersionID) return;
    answer(core.request('/api/notes/restore-version', {
      json: { note_id: current.id, version_id: selectedVersionID }, account: false
    })).then(function (j) {
      if (j.success) return window.location.reload();
      core.toast('Restore failed', 'error');
    });
  }

  // ---- Sharing ------------------------------------------------------------------------

  function openShareModal() {
    flush().then(function () {
      return core.request('/api/notes/shares?id=' + current.id, { account: false });
    }).then(function (j) {
      shareDraft = (j && j.shares || []).map(function (s) { return { shared_with: s.shared_with, can_edit: !!s.can_edit }; });
      var options = byId('note-share-user-options');
      options.textContent = '';
      (j && j.users || []).forEach(function (u) {
        var o = document.createElement('option');
        o.value = u;
        options.appendChild(o);
      });
      byId('note-share-input').value = '';
      drawShares();
      showModal('note-share-modal');
    }).catch(function (err) {
      if (err.status !== 401) core.toast('Could not load sharing info', 'error');
    });
  }

  function everyone() { return shareDraft.filter(function (s) { return s.shared_with === '*'; })[0]; }

  function drawShares() {
    var all = everyone();
    byId('note-share-everyone-check').checked = !!all;
    byId('note-share-everyone-perm').value = all && all.can_edit ? 'rw' : 'ro';
    var people = shareDraft.filter(function (s) { return s.shared_with !== '*'; });
    var box = byId('note-share-users');
    if (!people.length) {
      box.innerHTML = '<p class="text-sm text-gray-500">Not shared with anyone yet.</p>';
      return;
    }
    box.innerHTML = people.map(function (s) {
      var who = escapeHtml(s.shared_with);
      return '<div class="note-share-row flex items-center gap-2 rounded px-2 py-1 hover:bg-gray-50 dark:hover:bg-gray-700">' +
        '<span class="min-w-0 flex-1 truncate text-sm" title="' + who + '">' + who + '</span>' +
        '<select data-action-change="share-person-perm" data-email="' + who + '" class="rounded border border-gray-300 bg-transparent px-1 text-xs dark:border-gray-600">' +
        '<option value="ro"' + (s.can_edit ? '' : ' selected') + '>Can view</option>' +
        '<option value="rw"' + (s.can_edit ? ' selected' : '') + '>Can edit</option></select>' +
        '<button type="button" data-action="share-remove-person" data-email="' + who + '" title="Remove" class="px-1 text-gray-400 hover:text-red-600">&times;</button></div>';
    }).join('');
  }

  function shareToggleEveryone(box) {
    shareDraft = shareDraft.filter(function (s) { return s.shared_with !== '*'; });
    if (box.checked) shareDraft.unshift({ shared_with: '*', can_edit: byId('note-share-everyone-perm').value === 'rw' });
    drawShares();
  }

  function shareEveryonePermChange(sel) {
    var all = everyone();
    if (all) all.can_edit = sel.value === 'rw';
  }

  function shareAddPerson(form, e) {
    if (e) e.preventDefault();
    var email = byId('note-share-input').value.trim().toLowerCase();
    if (!/^[^@\s]+@[^@\s]+\.[^@\s]+$/.test(email)) return core.toast('Enter a valid email address', 'error');
    if (email === String(current.email || '').toLowerCase()) {
      return core.toast('That\u2019s you — you already own this note', 'error');
    }
    if (!shareDraft.some(function (s) { return s.shared_with === email; })) {
      shareDraft.push({ shared_with: email, can_edit: byId('note-share-perm').value === 'rw' });
    }
    byId('note-share-input').value = '';
    drawShares();
  }

  function sharePersonPerm(sel) {
    var email = sel.getAttribute('data-email');
    shareDraft.forEach(function (s) { if (s.shared_with === email) s.can_edit = sel.value === 'rw'; });
  }

  function shareRemovePerson(el) {
    var email = el.getAttribute('data-email');
    shareDraft = shareDraft.filter(function (s) { return s.shared_with !== email; });
    drawShares();
  }

  function closeShareModal() { hideModal('note-share-modal'); }

  function saveShares() {
    answer(core.request('/api/notes/set-shares', { json: { id: current.id, shares: shareDraft }, account: false }))
      .then(function (j) {
        if (!j.success) return core.toast(j.error || 'Failed to save sharing', 'error');
        current.shared = shareDraft.length > 0;
        closeShareModal();
        drawToolbar();
        drawList();
        core.toast('Sharing updated', 'success');
      });
  }

  // ---- New and delete ----------------------------------------------------------------

  function noteNew() {
    flush().then(function () {
      return answer(core.request('/api/notes/create', { json: { title: '', body: '' }, account: false }));
    }).then(function (j) {
      if (!j.success || !j.id) return core.toast(j.error || 'Failed to create note', 'error');
      var label = new URLSearchParams(location.search).get('label');
      window.location.href = '/notes?id=' + j.id + (label ? '&label=' + encodeURIComponent(label) : '');
    });
  }

  function noteDeleteCurrent() {
    if (!current) return;
    var note = current;
    core.confirm('Delete this note and all its versions? This cannot be undone.').then(function (yes) {
      if (!yes) return;
      dirty = false;
      clearTimeout(saveTimer);
      clearTimeout(retryTimer);
      answer(core.request('/api/notes/delete?id=' + note.id, { method: 'POST', account: false })).then(function (j) {
        if (j.success) window.location.href = '/notes';
        else core.toast('Delete failed', 'error');
      });
    });
  }

  // ---- Start -----------------------------------------------------------------------------

  function readData() {
    var el = byId('qm-notes-data');
    try { return JSON.parse((el && el.textContent) || '{}') || {}; } catch (e) {
      console.error('[notes] page data:', e);
      return {};
    }
  }

  function init() {
    if (!byId('notes-view')) return;
    var data = readData();
    notes = data.notes || [];
    noteLabels = data.labels || [];
    var wanted = Number(new URLSearchParams(location.search).get('id')) || 0;
    var first = wanted ? findNote(wanted) : notes[0];
    // A note the address names is open on a phone too; the first one is only
    // selected, behind the list.
    if (wanted) showOpenNote(true);
    // Selecting a note draws the list with its row marked.
    if (first) return select(first);
    drawList();
    if (!wanted) return showEditor(false);
    core.request('/api/notes/get?id=' + wanted, { account: false }).then(function (n) {
      if (!n || !n.id) return showEditor(false);
      notes.unshift(n);
      select(n);
    }, function (err) {
      if (err.status !== 401) showEditor(false);
    });
  }

  document.addEventListener('click', function (e) {
    var wrap = byId('note-add-label-wrap');
    if (wrap && !wrap.contains(e.target)) byId('note-label-dropdown').classList.add('hidden');
  });
  window.addEventListener('beforeunload', function () { if (current) flush(true); });

  core.delegate({
    click: {
      'select-note': function (el) {
        var n = findNote(core.num(el, 'id'));
        if (n && n !== current) select(n, true);
        if (n) showOpenNote(true);
      },
      'note-back-to-list': function () {
        flush();
        showOpenNote(false);
      },
      'new-note': noteNew,
      'new-note-label': openNoteLabelModal,
      'close-note-label-modal': closeNoteLabelModal,
      'pick-note-label-color': function (el) { labelColor = el.getAttribute('data-color'); markColor(); },
      'toggle-note-label-dropdown': toggleNoteLabelDropdown,
      'toggle-note-label': toggleLabel,
      'remove-note-label': removeLabel,
      'open-note-versions': openVersionHistory,
      'close-note-versions': closeVersionHistory,
      'select-note-version': selectVersion,
      'restore-note-version': restoreVersion,
      'open-note-share': openShareModal,
      'close-note-share': closeShareModal,
      'share-remove-person': shareRemovePerson,
      'save-note-shares': saveShares,
      'delete-note': noteDeleteCurrent,
      'edit-note-title': editTitle
    },
    change: {
      'share-toggle-everyone': shareToggleEveryone,
      'share-everyone-perm': shareEveryonePermChange,
      'share-person-perm': sharePersonPerm
    },
    submit: {
      'submit-note-label': submitNoteLabel,
      'share-add-person': shareAddPerson
    },
    mousedown: {
      'note-open-line': onOpenLine,
      'note-filler': onFiller
    },
    keydown: {
      'note-raw-key': onRawKey,
      'note-title-key': onTitleKey
    },
    input: {
      'note-raw-input': changed,
      'note-title-input': function (el) { growRaw(el); }
    },
    paste: { 'note-raw-paste': onRawPaste },
    focusout: {
      'note-raw-leave': onRawLeave,
      'note-title-leave': function () { finishTitle(true); }
    }
  });

  Q.notes = {
    noteNew: noteNew,
    noteDeleteCurrent: noteDeleteCurrent,
    toggleNoteLabelDropdown: toggleNoteLabelDropdown,
    openNoteLabelModal: openNoteLabelModal,
    closeNoteLabelModal: closeNoteLabelModal,
    submitNoteLabel: submitNoteLabel,
    openVersionHistory: openVersionHistory,
    closeVersionHistory: closeVersionHistory,
    restoreVersion: restoreVersion,
    openShareModal: openShareModal,
    closeShareModal: closeShareModal,
    shareToggleEveryone: shareToggleEveryone,
    shareEveryonePermChange: shareEveryonePermChange,
    shareAddPerson: shareAddPerson,
    saveShares: saveShares,
    renderMarkdown: renderMarkdown
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
