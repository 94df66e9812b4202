/*
 * Holds the JavaScript that gives a page its qmHost object. A call is packed as JSON and goes to
 * the native message handler if there is one, otherwise by POST to the headless port; either way
 * the page gets a promise. Events reach listeners through one deliver function, exposed as
 * __qmHostEmit and fed by a polling loop when there is no native handler.
 */
#include "platform/webview/host.h"

namespace quillmar::webview {

// The first poll sends -1 and just learns the count. If that is 5, the next asks after=5 and
// delivers events from position 5 on. A failed poll keeps its position and retries a second later.
// Loading the script twice keeps the first listeners, and delivery walks a copy of the list, so a
// listener may unsubscribe while running.
std::string_view runtimeScript() {
    // The native window answers through a script message handler with reply;
    // the headless form through plain requests on its own port, where pages
    // also poll for the native events.
    static constexpr std::string_view script = R"JS((function () {
  if (window.qmHost) return;
  var listeners = {};
  var handlers = window.webkit && window.webkit.messageHandlers;
  var nativeCall = handlers && handlers.qmhost;

  function deliver(name, argument) {
    (listeners[name] || []).slice().forEach(function (cb) {
      try { cb(argument); } catch (e) { console.error('[qm-host] listener of ' + name + ' failed:', e); }
    });
  }

  function call(service, method) {
    var args = Array.prototype.slice.call(arguments, 2);
    var message = JSON.stringify({ service: service, method: method, args: args });
    if (nativeCall) {
      return nativeCall.postMessage(message).then(function (reply) {
        return reply === undefined || reply === null || reply === '' ? null : JSON.parse(reply);
      });
    }
    return fetch('/qm-host/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: message })
      .then(function (res) {
        return res.json().then(function (j) {
          if (!res.ok) throw new Error(j.error || res.statusText);
          return j.result === undefined ? null : j.result;
        });
      });
  }

  function on(name, cb) {
    (listeners[name] = listeners[name] || []).push(cb);
    return function () {
      listeners[name] = (listeners[name] || []).filter(function (x) { return x !== cb; });
    };
  }

  window.__qmHostEmit = deliver;
  window.qmHost = { call: call, on: on };
  // Pages ask this flag whether they are inside the host; the native window
  // sets it before any page script, the headless form here, ahead of the
  // page's start (the runtime runs before DOMContentLoaded).
  window.__qmDesktopHost = true;

  if (!nativeCall) {
    var next = -1;
    var poll = function () {
      fetch('/qm-host/events?after=' + next).then(function (res) { return res.json(); }).then(function (j) {
        if (next >= 0) j.events.forEach(function (e) { deliver(e[0], e[1]); });
        next = j.next;
      }).catch(function () {}).then(function () { setTimeout(poll, 1000); });
    };
    poll();
  }
  window.dispatchEvent(new Event('qm-host-ready'));
})();
)JS";
    // The literal has static storage, so the returned view stays valid.
    return script;
}

}  // namespace quillmar::webview
