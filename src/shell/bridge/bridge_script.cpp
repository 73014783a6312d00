/*
 * Holds the JavaScript that gives a page its window.brindell object, through which it calls
 * services, emits events and listens for them. When it runs, the script picks one of two
 * transports: the WebKit message handler if the window has one, otherwise fetch requests and an
 * EventSource under /_brindell. Over the handler a reply finds its call by a sequence number kept
 * in pending; over HTTP the response itself is the answer. Events from both transports go through
 * receive to dispatch, and from there to the functions added with on.
 */
#include "shell/bridge/bridge.h"

namespace brindell::shell {

// The script returns at once if window.brindell exists, so a page that loads it twice keeps its
// first listeners and pending calls. Over HTTP, calls, emits and the event stream wait on session,
// so the trade of key for cookie has ended before they go out. A network failure in that trade is
// swallowed there, and the requests after it get their own answers.
std::string_view BridgeScript() {
  // The text reaches the page exactly as it stands here, since a raw string processes no C++
  // escapes. The member names and kinds in its messages are a contract with HandleBridgeMessage
  // and BridgeEventMessage, so both sides change together. The first call over the handler gets id
  // 1, and its reply removes pending[1] before settling it, so a second reply with id 1 is
  // ignored. Undefined args are sent as null because JSON.stringify would drop the member.
  static constexpr std::string_view kScript = R"js((function () {
  if (window.brindell) return;
  var listeners = {};
  var seq = 0;
  var pending = {};
  function dispatch(name, data) {
    var fns = (listeners[name] || []).slice();
    for (var i = 0; i < fns.length; i++) {
      try { fns[i](data); } catch (e) { console.error(e); }
    }
  }
  // A coded error arrives as its JSON form; the Error's message is that
  // form's text, and code and details are on the Error as well.
  function callError(e) {
    if (e && typeof e === 'object') {
      var err = new Error(JSON.stringify(e));
      err.code = e.code;
      err.details = e.details;
      return err;
    }
    return new Error(e);
  }
  function receive(msg) {
    if (msg.kind === 'event') {
      dispatch(msg.name, msg.data);
    } else if (msg.kind === 'reply' && pending[msg.id]) {
      var p = pending[msg.id];
      delete pending[msg.id];
      if ('error' in msg) p.reject(callError(msg.error)); else p.resolve(msg.result);
    }
  }
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brindell;
  var call, emit, ready, services;
  if (handler) {
    window.__brindellReceive = receive;
    call = function (service, method, args) {
      return new Promise(function (resolve, reject) {
        var id = ++seq;
        pending[id] = { resolve: resolve, reject: reject };
        handler.postMessage(JSON.stringify({ kind: 'call', id: id, service: service, method: method,
                                             args: args === undefined ? null : args }));
      });
    };
    services = function () {
      return new Promise(function (resolve, reject) {
        var id = ++seq;
        pending[id] = { resolve: resolve, reject: reject };
        handler.postMessage(JSON.stringify({ kind: 'services', id: id }));
      });
    };
    emit = function (name, data) {
      handler.postMessage(JSON.stringify({ kind: 'emit', name: name, data: data === undefined ? null : data }));
    };
    ready = Promise.resolve();
  } else {
    var base = '/_brindell';
    // The address the program hands out carries its key in the fragment,
    // which reaches neither a server nor a log. The page trades it once for
    // a cookie and only then takes it out of the address bar and the
    // history; a reload without it gets in through the cookie.
    var found = /^#key=([0-9A-Za-z]+)$/.exec(location.hash);
    var session = !found ? Promise.resolve() : fetch(base + '/session', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ key: found[1] })
    }).then(function (r) {
      // A page that has moved on since keeps the address it moved to.
      if (r.ok && location.hash === found[0]) {
        history.replaceState(history.state, '', location.pathname + location.search);
      }
    }, function () {});
    // A refused call keeps its status: 403 says the page holds no key.
    function answer(r) {
      return r.json().then(function (body) {
        if (!r.ok) {
          var err = callError(body.error || ('bridge call failed: ' + r.status));
          err.status = r.status;
          throw err;
        }
        return body.result;
      });
    }
    call = function (service, method, args) {
      return session.then(function () {
        return fetch(base + '/call', {
          method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ service: service, method: method, args: args === undefined ? null : args })
        });
      }).then(answer);
    };
    services = function () {
      return session.then(function () { return fetch(base + '/services'); }).then(answer);
    };
    emit = function (name, data) {
      return session.then(function () {
        return fetch(base + '/emit', {
          method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ name: name, data: data === undefined ? null : data })
        });
      });
    };
    ready = session.then(function () {
      return new Promise(function (resolve) {
        var source = new EventSource(base + '/events');
        // The browser opens the stream again after a break; what was sent
        // meanwhile is lost, so the page hears that it should ask again.
        var opened = false;
        source.onopen = function () {
          if (opened) dispatch('bridge:reopened', null);
          opened = true;
          resolve();
        };
        source.onmessage = function (m) { receive(JSON.parse(m.data)); };
      });
    });
  }
  window.brindell = {
    call: call,
    emit: emit,
    ready: ready,
    services: services,
    on: function (name, fn) {
      (listeners[name] = listeners[name] || []).push(fn);
      return function () {
        listeners[name] = (listeners[name] || []).filter(function (f) { return f !== fn; });
      };
    }
  };
})();
)js";
  // kScript has static storage, so the view stays valid after the return and for the rest of the
  // program.
  return kScript;
}

}  // namespace brindell::shell
