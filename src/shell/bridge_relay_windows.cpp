// The relay half of the command bridge on WebView2. WebView2 has no isolated script world, so the
// relay runs in the page's own, in the top document only;
// each message it posts lends the native end one answer, which comes back as a posted string.
#include "shell/bridge_scripts.hpp"

namespace brisvane::shell {

char const bridge_relay_script[] = R"js((() => {
  'use strict';
  const webview = window.chrome && window.chrome.webview;
  if (!webview || window !== window.top) return;
  const postMessage = webview.postMessage.bind(webview);
  const addListener = webview.addEventListener.bind(webview);
  // Tells this page load's calls from those of the page before it (see bridge_endpoint.hpp).
  const session = crypto.getRandomValues(new Uint32Array(2)).join('.');
  const toPage = (answers) =>
    document.dispatchEvent(new CustomEvent('brisvane:answer', { detail: answers }));
  const post = (calls) => postMessage(session + calls);
  // An answer: its flag ('+' asks for one more message to send the rest with, '.' does not),
  // then the answers ready by then.
  addListener('message', (event) => {
    const text = event.data;
    if (typeof text !== 'string' || (text[0] !== '+' && text[0] !== '.')) return;
    if (text.length > 1) toPage(text.slice(1));
    if (text[0] === '+') post('');
  });
  document.addEventListener('brisvane:call', (event) => {
    if (typeof event.detail === 'string' && event.detail.startsWith('\n')) post(event.detail);
  });
})();
)js";

}  // namespace brisvane::shell
