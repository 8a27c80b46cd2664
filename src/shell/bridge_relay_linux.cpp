// The relay half of the command bridge on WebKitGTK: it runs in an isolated script world, the
// only one that reaches the native message handler, and shares only the DOM with the page.
#include "shell/bridge_scripts.hpp"

namespace brisvane::shell {

char const bridge_relay_script[] = R"js((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.brisvane;
  // Tells this page load's calls from those of the page before it (see bridge_endpoint.hpp).
  const session = crypto.getRandomValues(new Uint32Array(2)).join('.');
  const toPage = (answers) =>
    document.dispatchEvent(new CustomEvent('brisvane:answer', { detail: answers }));
  // Every message lends the native end its reply. The native end answers through the reply's
  // error message, text it can send without making a JavaScript value, so the answer arrives here
  // as the rejection's message: its flag ('+' asks for one more reply to send the rest with, '.'
  // does not), then the answers ready by then. Any other rejection is a refusal of the message's
  // calls, which fail with its text; a reply dropped unanswered resolves and carries nothing.
  const post = (calls) => handler.postMessage(session + calls).catch((error) => {
    const text = error instanceof Error ? error.message : String(error);
    if (text[0] === '+' || text[0] === '.') {
      if (text.length > 1) toPage(text.slice(1));
      if (text[0] === '+') post('');
      return;
    }
    const answers = calls.split('\n').slice(1).map(
      (line) => ({ id: Number.parseInt(line, 10), ok: false, error: text }));
    if (answers.length > 0) toPage(JSON.stringify(answers));
  });
  document.addEventListener('brisvane:call', (event) => {
    if (typeof event.detail === 'string' && event.detail.startsWith('\n')) post(event.detail);
  });
})();
)js";

}  // namespace brisvane::shell
