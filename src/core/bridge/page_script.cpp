/*
 * Builds the JavaScript that connects the page with the program. The injected script defines
 * window.__corvanta, whose calls carry the nonce and answer with promises, and
 * window.__corvantaDispatch, which event_delivery_script's text calls to hand an event to the
 * page's listeners. The dispatcher loops over a copy of the listeners and logs what a callback
 * throws, so a callback may unlisten and one failure does not stop the rest.
 */
#include "bridge/page_script.hpp"

namespace corvanta {

namespace {

// Kept as one raw string so it reads as the JavaScript it is. NONCE is replaced once.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.corvanta;
  const nonce = 'NONCE';
  // Answers arrive as JSON text and become values here, off the program's main thread.
  const send = (message) =>
    handler.postMessage(JSON.stringify({ ...message, nonce })).then((text) => JSON.parse(text));
  const listeners = new Map();
  let nextId = 1;
  const externalSchemes = ['http:', 'https:', 'mailto:', 'tel:'];

  const api = Object.freeze({
    invoke(command, args) {
      return send({ kind: 'invoke', command: String(command), args: args ?? {} });
    },
    listen(event, callback) {
      if (typeof callback !== 'function') {
        return Promise.reject(new Error('listen 需要一个函数'));
      }
      const id = nextId++;
      listeners.set(id, { event: String(event), callback });
      return Promise.resolve(id);
    },
    unlisten(id) {
      listeners.delete(id);
      return Promise.resolve();
    },
    appVersion() {
      return send({ kind: 'version' });
    },
    openUrl(url) {
      return send({ kind: 'open', url: String(url) });
    },
  });

  const dispatch = (event, payload) => {
    for (const { event: name, callback } of [...listeners.values()]) {
      if (name !== event) continue;
      try {
        callback(payload);
      } catch (error) {
        console.error(error);
      }
    }
  };

  Object.defineProperty(window, '__corvanta', { value: api, enumerable: false });
  Object.defineProperty(window, '__corvantaDispatch', { value: dispatch, enumerable: false });

  // Links meant for a new window, or clicked with Control or Shift, open in the default
  // browser; the window itself never leaves the application's page.
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!link) return;
    const newWindow = (link.getAttribute('target') || '').toLowerCase() === '_blank';
    if (!newWindow && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch {
      return;
    }
    if (!externalSchemes.includes(url.protocol)) return;
    event.preventDefault();
    api.openUrl(url.href).catch((error) => console.error(error));
  });
})();
)JS";

}  // namespace

// The nonce goes unescaped into a single-quoted JavaScript literal, so it must hold no quote,
// backslash or line break; PageChannel passes hex digits.
std::string injected_page_script(std::string_view nonce) {
  std::string script(kScript);
  // The search is case-sensitive, so it passes over the constant's own name, nonce, and finds the
  // placeholder in its value.
  auto at = script.find("NONCE");
  script.replace(at, 5, nonce);
  return script;
}

// Both parameters are pasted in as JavaScript expressions, so they must already be JSON text, with
// the name in its quotes: "tick" and {"a":1} end up as the call's arguments ("tick", {"a":1}). The
// test before the call makes the script do nothing in a document where the dispatcher is not
// defined, where a plain call would raise a TypeError.
std::string event_delivery_script(std::string_view name_json, std::string_view payload_json) {
  return "window.__corvantaDispatch && window.__corvantaDispatch(" + std::string(name_json) + ", " +
         std::string(payload_json) + ");";
}

}  // namespace corvanta
