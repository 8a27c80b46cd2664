// The relay half of the command bridge on WebKitGTK: it runs in the top document of the app's own
// origin, beside the page's script, and posts the page's calls with the function the web
// process's bridge module (bridge_module_linux.cpp) gives that document alone, before any script
// of the page runs. The function sends text to the shell (on the bridge's lane, or as a user
// message) and hands the reply's text back.
#include "shell/bridge_module_linux.hpp"
#include "shell/bridge_scripts.hpp"

namespace brisvane::shell {

char const bridge_relay_script[] = R"js((() => {
  'use strict';
  const native = window[')js" BRISVANE_BRIDGE_FUNCTION R"js('];
  delete window[')js" BRISVANE_BRIDGE_FUNCTION R"js('];
  // Tells this page load's calls from those of the page before it (see bridge_endpoint.hpp).
  const session = crypto.getRandomValues(new Uint32Array(2)).join('.');
  const toPage = (answers) =>
    document.dispatchEvent(new CustomEvent('brisvane:answer', { detail: answers }));
  const refuse = (calls, text) => {
    const answers = calls.split('\n').slice(1).map(
      (line) => ({ id: Number.parseInt(line, 10), ok: false, error: text }));
    if (answers.length > 0) toPage(JSON.stringify(answers));
  };
  // Every message lends the native end its reply: a flag ('+' asks for one more message to send
  // the rest with, '.' does not), then the answers ready by then. Any other text refuses the
  // message's calls, which fail with it; a reply dropped unanswered comes back empty.
  const post = typeof native !== 'function'
    ? (calls) => refuse(calls, 'The command bridge is not available in this page.')
    : (calls) => native(session + calls, (text) => {
      if (text[0] === '+' || text[0] === '.') {
        if (text.length > 1) toPage(text.slice(1));
        if (text[0] === '+') post('');
      } else if (text !== '') {
        refuse(calls, text);
      }
    });
  document.addEventListener('brisvane:call', (event) => {
    if (typeof event.detail === 'string' && event.detail.startsWith('\n')) post(event.detail);
  });
})();
)js";

}  // namespace brisvane::shell
