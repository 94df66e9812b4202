// Repairs a page that comes back from a frozen tab or a sleeping machine with
// its styles lost: first nudge the style engine, then re-insert broken
// stylesheet links, and only then reload, at most three times in a row and
// never twice within 15 seconds, so a page that cannot be fixed is left alone
// instead of reloading in a loop.
(function () {
  'use strict';

  if (window.__qmWakeWatchdog) {
    return;
  }

  var RELOAD_COOLDOWN_MS = 15000;
  var MAX_RELOADS = 3;
  var HEARTBEAT_MS = 5000;
  // Background throttling stretches timers, but never this far; a longer gap
  // means the timers were suspended.
  var HEARTBEAT_GAP_MS = 25000;

  var RELOAD_AT_KEY = 'qm-css-reload';
  var RELOAD_COUNT_KEY = 'qm-css-reload-count';

  var recovering = false;
  var lastTick = Date.now();

  function readStorage(key) {
    try {
      return window.sessionStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }

  function writeStorage(key, value) {
    try {
      window.sessionStorage.setItem(key, value);
    } catch (e) {
      // Storage may be disabled; the watchdog then simply cannot count.
    }
  }

  function readNumber(key) {
    var n = parseInt(readStorage(key) || '', 10);
    return isNaN(n) ? 0 : n;
  }

  function probe(className, expectedDisplay) {
    var el = document.createElement('div');
    el.className = className;
    el.setAttribute('aria-hidden', 'true');
    el.style.position = 'absolute';
    el.style.visibility = 'hidden';
    el.style.pointerEvents = 'none';
    document.body.appendChild(el);
    var display = window.getComputedStyle(el).display;
    document.body.removeChild(el);
    return display === expectedDisplay;
  }

  // Healthy when the utility classes still take effect.
  function applied() {
    if (!document.body) {
      return true;
    }
    if (probe('flex', 'flex')) {
      return true;
    }
    return probe('hidden', 'none');
  }

  // Ends the repair when the styles came back meanwhile.
  function healedMeanwhile() {
    if (applied()) {
      recovering = false;
      return true;
    }
    return false;
  }

  function recomputeStyles() {
    if (healedMeanwhile()) {
      return;
    }
    var head = document.head || document.getElementsByTagName('head')[0];
    if (head) {
      var nudge = document.createElement('style');
      nudge.appendChild(document.createTextNode('/* restyle */'));
      head.appendChild(nudge);
      var removeNudge = function () {
        if (nudge.parentNode) {
          nudge.parentNode.removeChild(nudge);
        }
      };
      if (window.requestAnimationFrame) {
        window.requestAnimationFrame(removeNudge);
      } else {
        setTimeout(removeNudge, 16);
      }
    }
    setTimeout(reinsertStylesheets, 350);
  }

  function reinsertStylesheets() {
    if (healedMeanwhile()) {
      return;
    }
    var links = document.querySelectorAll('link[rel~="stylesheet"]');
    for (var i = 0; i < links.length; i++) {
      var link = links[i];
      if (link.sheet && !link.disabled) {
        continue;
      }
      var fresh = document.createElement('link');
      fresh.rel = 'stylesheet';
      fresh.href = link.getAttribute('href') || link.href;
      if (link.media) {
        fresh.media = link.media;
      }
      if (link.parentNode) {
        link.parentNode.replaceChild(fresh, link);
      }
    }
    setTimeout(guardedReload, 1500);
  }

  function guardedReload() {
    if (healedMeanwhile()) {
      return;
    }
    var now = Date.now();
    var lastReload = readNumber(RELOAD_AT_KEY);
    var sinceReload = now - lastReload;
    if (lastReload > 0 && sinceReload < RELOAD_COOLDOWN_MS) {
      var wait = Math.min(RELOAD_COOLDOWN_MS - sinceReload, RELOAD_COOLDOWN_MS) + 500;
      setTimeout(function () {
        recovering = false;
        check();
      }, wait);
      return;
    }
    var count = readNumber(RELOAD_COUNT_KEY);
    if (count >= MAX_RELOADS) {
      // Give up: `recovering` stays set, so nothing runs until the next load.
      return;
    }
    writeStorage(RELOAD_AT_KEY, String(now));
    writeStorage(RELOAD_COUNT_KEY, String(count + 1));
    window.location.reload();
  }

  function check() {
    if (recovering) {
      return;
    }
    if (applied()) {
      if (readNumber(RELOAD_COUNT_KEY) > 0) {
        writeStorage(RELOAD_COUNT_KEY, '0');
      }
      return;
    }
    recovering = true;
    recomputeStyles();
  }

  window.__qmWakeWatchdog = { check: check, applied: applied };

  setInterval(function () {
    var now = Date.now();
    if (now - lastTick > HEARTBEAT_GAP_MS) {
      check();
    }
    lastTick = now;
  }, HEARTBEAT_MS);

  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'visible') {
      check();
    }
  });
  window.addEventListener('focus', check);
  window.addEventListener('pageshow', function (event) {
    check();
    if (event.persisted) {
      // A page restored from the back-forward cache may get its styles
      // back a moment later; look once more after the restore settled.
      setTimeout(check, 0);
    }
  });
  if (document.readyState === 'complete') {
    check();
  } else {
    window.addEventListener('load', check);
  }
})();
