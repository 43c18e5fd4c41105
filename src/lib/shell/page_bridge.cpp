/*
 * Builds the script the web view injects at document start, and the native half of its exchange
 * with the page. The page posts JSON messages that carry an id and a document token.
 * parse_page_message checks their shape. The replies built by resolve_script and reject_script
 * settle the pending promise with that id through window.__kalvoShellReceive, and event_script
 * hands payloads to the page's listeners. Every text that crosses to the page is embedded by
 * js_string as a quoted literal and is never spliced in raw.
 */
#include "shell/page_bridge.hpp"

#include "shell/capability.hpp"

namespace kalvo {

namespace {

// Replies and events travel as JS string literals, decoded by the page with JSON.parse, so
// no text of the native side is ever evaluated as code.
std::string js_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// page_bridge_script replaces @ORIGIN@ and @HANDLER@ with quoted literals. On the page, each call
// gets the next id and a pending entry that only settle removes, so a duplicate or unknown id is
// ignored. keysHandled resolves in four cases: its marker key arrives, the native side answers
// false, the call fails, or three seconds pass with no key at all.
constexpr std::string_view SCRIPT = R"JS((() => {
  "use strict";
  if (window.top !== window || window.location.protocol + "//" + window.location.host !== @ORIGIN@) return;
  // WebKitGTK's message handler; on Edge (WebView2) the web view's own message channel, which
  // wx also aliases under the handler's name.
  const port = (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[@HANDLER@])
    || window[@HANDLER@] || (window.chrome && window.chrome.webview);
  if (!port) return;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  // Names this document in its messages: the native side keeps the listeners of the document
  // that spoke last, whatever the web view reports of its navigations and when.
  const documentId = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16)).join("-");

  function call(message) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        port.postMessage(JSON.stringify(Object.assign({ id, document: documentId }, message)));
      } catch (error) {
        pending.delete(id);
        reject(error);
      }
    });
  }

  function invoke(command, args) {
    return call({ kind: "invoke", name: String(command), args: args === undefined ? {} : args });
  }

  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== "function") return Promise.reject(new TypeError("handler must be a function"));
    return call({ kind: "listen", name }).then(() => {
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (e) => handler(e);
      listeners.get(name).add(entry);
      return () => { const set = listeners.get(name); if (set) set.delete(entry); };
    });
  }

  function settle(id, ok, text) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(JSON.parse(text));
    else call.reject(new Error(text));
  }

  function dispatch(event, text) {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try {
        handler({ event, payload: JSON.parse(text) });
      } catch (error) {
        console.error(error);
      }
    }
  }

  // Whether the window has the focus, as the native side last said: null until it has.
  let windowFocused = null;
  function windowState(focused) {
    if (windowFocused === !!focused) return;
    windowFocused = !!focused;
    window.dispatchEvent(new Event("kalvoshell:windowfocus"));
  }

  // Whether the web view paints backdrop filters, as the native side last said: null until it has.
  let backdropBlur = null;
  function backdropState(painted) {
    if (backdropBlur === !!painted) return;
    backdropBlur = !!painted;
    window.dispatchEvent(new Event("kalvoshell:backdropblur"));
  }

  // Keys pressed before a call to keysHandled may still be on their way to the page (page_bridge.md):
  // the native side queues a marker key behind them, and the call settles when it arrives. The
  // marker (no key, with Shift, Ctrl, Alt and Meta held) never reaches the page's own handlers.
  let markersComing = 0;  // asked for and not yet seen, unless the native side said it queued none
  let markerUpsComing = 0;
  let markersSeen = 0;
  let markersQueued = 0;
  const markerWaits = [];
  let lastKeyAt = 0;
  const isMarker = (event) => event.key === "Unidentified" && event.shiftKey && event.ctrlKey && event.altKey &&
    event.metaKey;
  function onKey(event) {
    lastKeyAt = performance.now();
    if (event.type === "keyup") {
      if (markerUpsComing === 0 || !isMarker(event)) return;
      markerUpsComing--;
    } else {
      if (markersComing === 0 || !isMarker(event)) return;
      markersComing--;
      markerUpsComing++;
      markersSeen++;
      while (markerWaits.length > 0 && markerWaits[0].ordinal <= markersSeen) markerWaits.shift().resolve();
    }
    event.preventDefault();
    event.stopImmediatePropagation();
  }
  window.addEventListener("keydown", onKey, true);
  window.addEventListener("keyup", onKey, true);

  // Should a marker ever be lost, a wait ends once no key at all has reached the page for this
  // long: by then the keys before it have arrived, however slowly each one came.
  const KEYS_QUIET_MS = 3000;
  function whenKeysQuiet(done) {
    const check = () => {
      const quiet = performance.now() - lastKeyAt;
      if (quiet >= KEYS_QUIET_MS) done();
      else setTimeout(check, KEYS_QUIET_MS - quiet);
    };
    setTimeout(check, KEYS_QUIET_MS);
  }

  function keysHandled() {
    return new Promise((resolve) => {
      whenKeysQuiet(resolve);
      markersComing++;
      call({ kind: "keys", name: "keys" }).then((queued) => {
        if (!queued) {
          markersComing--;
          resolve();
          return;
        }
        const ordinal = ++markersQueued;
        if (markersSeen >= ordinal) resolve();
        else markerWaits.push({ ordinal, resolve });
      }, () => {
        markersComing--;
        resolve();
      });
    });
  }

  const shell = Object.freeze({
    invoke, listen, keysHandled,
    get windowFocused() { return windowFocused; },
    get backdropBlur() { return backdropBlur; },
  });
  const fixed = { enumerable: true, configurable: false, writable: false };
  Object.defineProperty(window, "kalvoShell", Object.assign({ value: shell }, fixed));
  Object.defineProperty(window, "__KALVO_IPC__", Object.assign({ value: shell }, fixed));
  Object.defineProperty(window, "__kalvoShellReceive",
    { value: Object.freeze({ settle, dispatch, windowState, backdropState }) });
})();
)JS";

// The search resumes after the inserted text, so a replacement that itself contains the
// placeholder is not expanded again. For example, replacing @A@ with x@A@ in "@A@@A@" gives
// "x@A@x@A@".
void replace_all(std::string& text, std::string_view from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

std::string page_bridge_script() {
    std::string script(SCRIPT);
    // The origin goes in quoted, so the script's check compares the page's protocol//host string
    // with it exactly.
    replace_all(script, "@ORIGIN@", js_string(APP_ORIGIN));
    // The handler name also becomes a quoted literal, so window[@HANDLER@] reads
    // window["kalvo_ipc"].
    replace_all(script, "@HANDLER@", js_string(MESSAGE_HANDLER_NAME));
    return script;
}

std::optional<PageMessage> parse_page_message(std::string_view text) {
    // With exceptions off, text that is not JSON yields a discarded value, which fails the object
    // check below instead of throwing.
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object()) return std::nullopt;
    const auto id = message.find("id");
    const auto kind = message.find("kind");
    const auto name = message.find("name");
    // id must be an integer, and kind and name must be strings. Any other shape, including a
    // fractional id, is not a message.
    if (id == message.end() || !id->is_number_integer() || kind == message.end() || !kind->is_string() ||
        name == message.end() || !name->is_string())
        return std::nullopt;
    const auto document = message.find("document");
    // A missing document leaves the field empty, but a document that is present and not a string
    // rejects the whole message.
    if (document != message.end() && !document->is_string()) return std::nullopt;
    PageMessage parsed;
    parsed.id = id->get<std::int64_t>();
    parsed.name = name->get<std::string>();
    if (document != message.end()) parsed.document = document->get<std::string>();
    if (*kind == "invoke") {
        parsed.kind = PageMessage::Kind::invoke;
        const auto args = message.find("args");
        // A missing args becomes an empty object, and a present one is taken whatever its JSON
        // type. For listen and keys, args stays a null value.
        parsed.args = args == message.end() ? nlohmann::json::object() : *args;
    } else if (*kind == "listen") {
        parsed.kind = PageMessage::Kind::listen;
    } else if (*kind == "keys") {
        parsed.kind = PageMessage::Kind::keys;
    } else {
        // A kind other than the three known ones is rejected even when the rest of the shape is
        // right.
        return std::nullopt;
    }
    return parsed;
}

std::string resolve_script(std::int64_t id, std::string_view reply_json) {
    // The reply travels as JSON text inside a string literal and is parsed by the page; an empty
    // reply stands for null. For id 7 and reply {"a":1}, the script is
    // window.__kalvoShellReceive.settle(7, true, "{\"a\":1}");.
    return "window.__kalvoShellReceive.settle(" + std::to_string(id) + ", true, " +
           js_string(reply_json.empty() ? "null" : reply_json) + ");";
}

// This text is not JSON: the page wraps it as it is in an Error for the rejected promise.
std::string reject_script(std::int64_t id, std::string_view message) {
    return "window.__kalvoShellReceive.settle(" + std::to_string(id) + ", false, " + js_string(message) + ");";
}

std::string event_script(std::string_view event, std::string_view payload_json) {
    // The page parses payload_json once per listener. If a payload fails to parse, the error is
    // logged with console.error for each handler, and the remaining handlers still run.
    return "window.__kalvoShellReceive.dispatch(" + js_string(event) + ", " + js_string(payload_json) + ");";
}

std::string window_focus_script(bool focused) {
    // Unlike the settle and dispatch scripts, this one first checks for __kalvoShellReceive, so a
    // document without the injected bridge evaluates it without an error. The page raises
    // kalvoshell:windowfocus only when the value changes.
    return std::string("window.__kalvoShellReceive && window.__kalvoShellReceive.windowState(") +
           (focused ? "true" : "false") + ");";
}

std::string backdrop_blur_script(bool painted) {
    // This is guarded the same way. The page reports null until the first such script arrives and
    // dispatches kalvoshell:backdropblur only on a change.
    return std::string("window.__kalvoShellReceive && window.__kalvoShellReceive.backdropState(") +
           (painted ? "true" : "false") + ");";
}

} // namespace kalvo
