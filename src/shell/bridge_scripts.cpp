// Page-side halves of the command bridge. The two script worlds share only the DOM, so they talk
// through CustomEvents on the document carrying JSON text (strings cross worlds unchanged).
#include "shell/bridge_scripts.hpp"

namespace brisvane::shell {

const char bridge_relay_script[] = R"js((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.brisvane;
  const answer = (id, envelope) => document.dispatchEvent(
    new CustomEvent('brisvane:answer', { detail: JSON.stringify({ id, envelope }) }));
  document.addEventListener('brisvane:call', (event) => {
    if (typeof event.detail !== 'string') return;
    let call;
    try { call = JSON.parse(event.detail); } catch { return; }
    handler.postMessage(call.request).then(
      (envelope) => answer(call.id, envelope),
      // WebKit hands a native refusal over as an Error: keep only its text.
      (error) => answer(call.id, JSON.stringify(
        { ok: false, error: error instanceof Error ? error.message : String(error) })));
  });
})();
)js";

const char page_bridge_script[] = R"js((() => {
  'use strict';
  const pending = new Map();
  let nextId = 0;
  document.addEventListener('brisvane:answer', (event) => {
    if (typeof event.detail !== 'string') return;
    const { id, envelope } = JSON.parse(event.detail);
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let outcome;
    try { outcome = JSON.parse(envelope); } catch { outcome = { ok: false, error: String(envelope) }; }
    if (outcome.ok) call.resolve(outcome.value); else call.reject(outcome.error);
  });
  const invoke = (name, args = {}) => new Promise((resolve, reject) => {
    const id = ++nextId;
    pending.set(id, { resolve, reject });
    const request = JSON.stringify({ name: String(name), args: args ?? {} });
    document.dispatchEvent(new CustomEvent('brisvane:call', { detail: JSON.stringify({ id, request }) }));
  });
  Object.defineProperty(window, 'brisvane', {
    value: Object.freeze({ invoke }), enumerable: true, configurable: false, writable: false });

  // Opener: a main-button click on a link to a new window, or on any link with Ctrl or Shift, that
  // leads outside this origin to an http, https, mailto or tel address goes to the desktop.
  const inScope = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!link) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(link.href, document.baseURI); } catch { return; }
    if (url.href.startsWith(location.protocol + '//' + location.host + '/')) return;
    if (!inScope.includes(url.protocol)) return;
    event.preventDefault();
    invoke('shell:opener.open', { address: url.href }).catch(() => {});
  });
})();
)js";

}  // namespace brisvane::shell
