// The page-world half of the command bridge, the same on every platform. It talks to the
// platform's relay (bridge_relay_*.cpp), which runs in the same document, through CustomEvents on
// the document carrying text: the calls of one task travel as one event and one message, their
// answers as few as are ready together.
#include "shell/bridge_scripts.hpp"

namespace brisvane::shell {

char const page_bridge_script[] = R"js((() => {
  'use strict';
  const pending = new Map();
  let nextId = 0;
  // The calls made in the current task, one "\nID CALL" line each, sent as one event when the
  // task's microtasks run.
  let batch = '';
  const send = () => {
    const calls = batch;
    batch = '';
    document.dispatchEvent(new CustomEvent('brisvane:call', { detail: calls }));
  };
  document.addEventListener('brisvane:answer', (event) => {
    if (typeof event.detail !== 'string') return;
    let answers;
    try { answers = JSON.parse(event.detail); } catch { return; }
    if (!Array.isArray(answers)) return;
    for (const answer of answers) {
      const call = pending.get(answer?.id);
      if (!call) continue;
      pending.delete(answer.id);
      if (answer.ok) call.resolve(answer.value); else call.reject(answer.error);
    }
  });
  const invoke = (name, args = {}) => new Promise((resolve, reject) => {
    const id = ++nextId;
    // Arguments JSON cannot carry (a BigInt, a cycle) reject this call alone, here.
    const call = JSON.stringify({ name: String(name), args: args ?? {} });
    pending.set(id, { resolve, reject });
    if (batch === '') queueMicrotask(send);
    batch += '\n' + id + ' ' + call;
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
