// Mail bodies are shown in the page, not in a frame: text colours written for
// a white page can vanish on the dark theme (and white text on the light
// one). Only colours whose contrast with what stands behind them is too low
// are rewritten, keeping their hue; text on the mail's own backgrounds stays.
(function () {
  'use strict';

  var DARK_THRESHOLD = 4.5;
  var LIGHT_THRESHOLD = 2.0;
  var MARGIN = 0.15;
  var L_HIGH = 0.95;
  var L_LOW = 0.05;
  var STEPS = 16;
  var SKIP = { SCRIPT: 1, STYLE: 1, META: 1, LINK: 1, TITLE: 1 };

  function isDark() { return document.documentElement.classList.contains('dark'); }
  function backdrop() { return isDark() ? { r: 17, g: 24, b: 39, a: 1 } : { r: 255, g: 255, b: 255, a: 1 }; }

  function parseColor(text) {
    if (!text) return null;
    text = String(text).trim();
    if (!/^rgba?\(/.test(text) || text.charAt(text.length - 1) !== ')') return null;
    var inner = text.slice(text.indexOf('(') + 1, -1);
    var parts = inner.split(/[\s,\/]+/).filter(function (p) { return p !== ''; });
    if (parts.length < 3) return null;
    var nums = [];
    for (var i = 0; i < parts.length; i++) {
      var n = Number(parts[i]);
      if (parts[i] === '' || isNaN(n)) return null;
      nums.push(n);
    }
    return { r: nums[0], g: nums[1], b: nums[2], a: nums.length > 3 ? nums[3] : 1 };
  }

  function channel(c) {
    c = c / 255;
    return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
  }
  function luminance(c) { return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b); }
  function contrast(l1, l2) {
    var hi = Math.max(l1, l2), lo = Math.min(l1, l2);
    return (hi + 0.05) / (lo + 0.05);
  }
  function over(fg, bg) {
    var a = fg.a;
    return { r: fg.r * a + bg.r * (1 - a), g: fg.g * a + bg.g * (1 - a), b: fg.b * a + bg.b * (1 - a), a: 1 };
  }

  function toHsl(c) {
    var r = c.r / 255, g = c.g / 255, b = c.b / 255;
    var max = Math.max(r, g, b), min = Math.min(r, g, b);
    var h = 0, s = 0, l = (max + min) / 2;
    if (max !== min) {
      var d = max - min;
      s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
      if (max === r) h = (g - b) / d + (g < b ? 6 : 0);
      else if (max === g) h = (b - r) / d + 2;
      else h = (r - g) / d + 4;
      h /= 6;
    }
    return { h: h, s: s, l: l };
  }
  function hue(p, q, t) {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1 / 6) return p + (q - p) * 6 * t;
    if (t < 1 / 2) return q;
    if (t < 2 / 3) return p + (q - p) * (2 / 3 - t) * 6;
    return p;
  }
  function fromHsl(h, s, l) {
    var r, g, b;
    if (s === 0) {
      r = g = b = l;
    } else {
      var q = l < 0.5 ? l * (1 + s) : l + s - l * s;
      var p = 2 * l - q;
      r = hue(p, q, h + 1 / 3);
      g = hue(p, q, h);
      b = hue(p, q, h - 1 / 3);
    }
    return { r: Math.round(r * 255), g: Math.round(g * 255), b: Math.round(b * 255), a: 1 };
  }
  function written(c) { return 'rgb(' + Math.round(c.r) + ', ' + Math.round(c.g) + ', ' + Math.round(c.b) + ')'; }

  function readable(color, bgLum, target) {
    var hsl = toHsl(color);
    var ends = [[L_HIGH, hsl.s], [L_LOW, hsl.s], [L_HIGH, 0], [L_LOW, 0]];
    var best = null, bestRatio = -1, chosen = null;
    for (var i = 0; i < ends.length; i++) {
      var c = fromHsl(hsl.h, ends[i][1], ends[i][0]);
      var ratio = contrast(luminance(c), bgLum);
      if (ratio >= target) { chosen = ends[i]; break; }
      if (ratio > bestRatio) { bestRatio = ratio; best = c; }
    }
    if (!chosen) return best;
    var sat = chosen[1], low = hsl.l, high = chosen[0];
    for (var step = 0; step < STEPS; step++) {
      var mid = (low + high) / 2;
      if (contrast(luminance(fromHsl(hsl.h, sat, mid)), bgLum) >= target) high = mid;
      else low = mid;
    }
    return fromHsl(hsl.h, sat, high);
  }

  var sheetAnswer = null;
  function sheetsSetTextFill() {
    if (sheetAnswer !== null) return sheetAnswer;
    sheetAnswer = false;
    try {
      var sets = function (rule) {
        var st = rule.style;
        return !!st && (!!st.getPropertyValue('-webkit-text-fill-color') || st.getPropertyValue('color') === 'unset');
      };
      for (var i = 0; i < document.styleSheets.length && !sheetAnswer; i++) {
        var rules;
        try { rules = document.styleSheets[i].cssRules; } catch (e) { continue; }
        if (!rules) continue;
        for (var j = 0; j < rules.length && !sheetAnswer; j++) {
          if (sets(rules[j])) sheetAnswer = true;
          var inner = rules[j].cssRules;
          if (inner) for (var k = 0; k < inner.length; k++) {
            if (inner[k].style && inner[k].style.getPropertyValue('-webkit-text-fill-color')) { sheetAnswer = true; break; }
          }
        }
      }
    } catch (e) {
      sheetAnswer = false;
    }
    return sheetAnswer;
  }

  function processBody(body) {
    if (body.dataset.qmContrastApplied) return;
    body.dataset.qmContrastApplied = '1';
    var dark = isDark();
    var threshold = dark ? DARK_THRESHOLD : LIGHT_THRESHOLD;
    var app = backdrop();
    var memo = new Map();
    var writtenOn = new Map();

    function effective(el) {
      if (memo.has(el)) return memo.get(el);
      var own = parseColor(getComputedStyle(el).backgroundColor);
      var result;
      if (el === body || !el.parentElement) {
        if (own && own.a > 0) result = { color: over(own, app), chrome: own.a < 1 };
        else result = { color: app, chrome: true };
      } else if (own && own.a >= 1) {
        result = { color: own, chrome: false };
      } else {
        var parent = effective(el.parentElement);
        result = own && own.a > 0 ? { color: over(own, parent.color), chrome: parent.chrome } : parent;
      }
      memo.set(el, result);
      return result;
    }

    var changed = 0;
    var all = body.querySelectorAll('*');
    for (var i = 0; i < all.length; i++) {
      var el = all[i];
      if (SKIP[el.tagName]) continue;
      var cs = getComputedStyle(el);
      var parentWritten = el.parentElement ? writtenOn.get(el.parentElement) : null;
      if (parentWritten) {
        var ownBg = parseColor(cs.backgroundColor);
        if (cs.color === parentWritten && (!ownBg || ownBg.a === 0)) continue;
      }
      var text = parseColor(cs.color);
      if (!text || text.a === 0) continue;
      var bg = effective(el);
      var fg = text.a < 1 ? over(text, bg.color) : text;
      var bgLum = luminance(bg.color);
      if (contrast(luminance(fg), bgLum) >= threshold) continue;
      if (!bg.chrome) continue;
      var next = written(readable(fg, bgLum, threshold + MARGIN));
      var saved = el.hasAttribute('data-qm-contrast-orig') ? null : {
        c: el.style.getPropertyValue('color'),
        cp: el.style.getPropertyPriority('color')
      };
      el.style.setProperty('color', next, 'important');
      writtenOn.set(el, next);
      var fill = parseColor(cs.webkitTextFillColor);
      if (fill && (Math.abs(fill.r - text.r) > 1 || Math.abs(fill.g - text.g) > 1 || Math.abs(fill.b - text.b) > 1 ||
          Math.abs(fill.a - text.a) > 0.01 || sheetsSetTextFill())) {
        if (saved) {
          saved.t = el.style.getPropertyValue('-webkit-text-fill-color');
          saved.tp = el.style.getPropertyPriority('-webkit-text-fill-color');
        }
        el.style.setProperty('-webkit-text-fill-color', next, 'important');
      }
      if (saved) el.setAttribute('data-qm-contrast-orig', JSON.stringify(saved));
      changed++;
    }
    if (changed) console.debug('[email-contrast] adjusted ' + changed + ' low-contrast element(s) for ' +
      (dark ? 'dark' : 'light') + ' mode');
  }

  function restoreBody(body) {
    if (!body.dataset.qmContrastApplied) return;
    body.querySelectorAll('[data-qm-contrast-orig]').forEach(function (el) {
      var saved = null;
      try { saved = JSON.parse(el.getAttribute('data-qm-contrast-orig')); } catch (e) { saved = null; }
      if (saved) {
        if (saved.c) el.style.setProperty('color', saved.c, saved.cp || '');
        else el.style.removeProperty('color');
        if ('t' in saved) {
          if (saved.t) el.style.setProperty('-webkit-text-fill-color', saved.t, saved.tp || '');
          else el.style.removeProperty('-webkit-text-fill-color');
        }
      }
      el.removeAttribute('data-qm-contrast-orig');
    });
    delete body.dataset.qmContrastApplied;
  }

  function applyAll() {
    sheetAnswer = null;
    document.querySelectorAll('.email-body').forEach(processBody);
  }

  window.Quillmar.emailContrast = {
    update: function () {
      document.querySelectorAll('.email-body').forEach(restoreBody);
      applyAll();
    }
  };

  var scheduled = false;
  function schedule() {
    if (scheduled) return;
    scheduled = true;
    requestAnimationFrame(function () { scheduled = false; applyAll(); });
  }

  function start() {
    applyAll();
    new MutationObserver(schedule).observe(document.body, { childList: true, subtree: true });
  }

  if (document.body) start();
  else document.addEventListener('DOMContentLoaded', start);
})();
