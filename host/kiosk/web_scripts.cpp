/*
 * Builds JavaScript source for the UI pages by joining literals with values. Each bridge builder
 * opens a function and defines send for its transport, then appends kBridgeTail, which wraps send
 * in invoke and closes the function. The link opener calls that invoke when a click qualifies.
 */
#include "kiosk/web_scripts.h"

namespace vx {

std::string bootstrap_script(const std::string& local_base, const QueueInfo& queue_info,
                             const nlohmann::json& services) {
  // dump() writes each value as a literal with quotes and escapes, so /x comes out as "/x". It
  // throws on text that is not valid UTF-8.
  return "window.__VX_LOCAL_BASE__ = " + nlohmann::json(local_base).dump() +
         "; window.__VX_NATIVE__ = true; window.__VX_QUEUE_INFO__ = " + to_json(queue_info).dump() +
         "; window.__VX_SERVICES__ = " + services.dump() + ";";
}

namespace {

// Shared by both transports: `send` takes {cmd, args} and resolves with the reply text.
constexpr std::string_view kBridgeTail = R"JS(
  const invoke = (cmd, args) => {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject('arguments for command `' + String(cmd) + '` are not JSON');
    }
    return send(message).then((reply) => {
      const answer = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw String(answer.error);
      return answer.ok;
    }, (e) => { throw (e && e.message) ? String(e.message) : String(e); });
  };
  Object.defineProperty(window, '__VX_BRIDGE__', {
    value: Object.freeze({ invoke }), writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

}  // namespace

std::string window_bridge_script() {
  return std::string(R"JS((() => {
  const handler = window.webkit.messageHandlers[')JS") +
         std::string(kBridgeHandlerName) + R"JS('];
  const send = (message) => handler.postMessage(message);)JS" + std::string(kBridgeTail);
}

std::string http_bridge_script(std::string_view invoke_path) {
  // fetch rejects on a network failure but not on an error status, so the body of a 403 is read
  // like any other reply. invoke_path is pasted between single quotes unescaped and must hold no
  // quote or backslash.
  return std::string(R"JS((() => {
  const send = (message) => fetch(')JS") +
         std::string(invoke_path) + R"JS(', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: message,
    credentials: 'same-origin',
  }).then((r) => r.text());)JS" + std::string(kBridgeTail);
}

std::string link_opener_script() {
  // Plain clicks are left to the page. Links are resolved before the scheme is tested: /help on a
  // vellumox page becomes a vellumox: address, which is not in this set, and is left alone.
  return R"JS((() => {
  const open = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const start = e.target instanceof Element ? e.target : null;
    const a = start && start.closest('a[href]');
    if (!a) return;
    if (!(a.getAttribute('target') === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.getAttribute('href'), document.baseURI); } catch (_) { return; }
    if (!open.has(url.protocol)) return;
    e.preventDefault();
    window.__VX_BRIDGE__.invoke(')JS" +
         std::string(kOpenUrlCommand) + R"JS(', { url: url.href }).catch(() => {});
  });
})();
)JS";
}

}  // namespace vx
