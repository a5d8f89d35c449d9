#pragma once
// The page side of the invoke bridge, injected into our own page before its scripts run.
// It is a user script, so the page's security policy does not apply to it.
//
//   window.__CORVANE__.invoke(cmd, args)      -> Promise; rejects with the plain error text
//   window.__CORVANE__.listen(event, handler) -> Promise<unlisten()>; handler({event, id, payload})
//   window.__CORVANE__.app.version()
//   window.__CORVANE__.dialog.open(options)   options: {title, directory, multiple, recursive,
//                                                       defaultPath, filters: [{name, extensions}]}
//   window.__CORVANE__.dialog.save(options)   options: {title, defaultPath, filters}
//   window.__CORVANE__.dialog.message(text, {title, kind: "info"|"warning"|"error"})
//   window.__CORVANE__.fs.readFile(path)      -> Promise<Uint8Array>
//   window.__CORVANE__.fs.writeTextFile(path, text)
//   window.__CORVANE__.deployment             {backendBaseUrl, objectStoreEndpoint, websiteUrl}
//
// The script is a function of the deployment's addresses: the host calls it with them
// (bridge_script below). Calls are posted to the script message handler "corvane" as JSON text
// {cmd, args | bytes, id, page}; the host answers each by evaluating answer_script(...) in the
// page, which hands the answer's text to the call's promise.
// Typed arrays inside `args` travel as plain number arrays (a Uint8Array or ArrayBuffer
// written in one pass, see argsText); a Uint8Array or ArrayBuffer given as the whole `args`
// travels as a raw byte payload.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace shell::gtk {

inline constexpr const char* kBridgeFunction = R"JS(
((deployment) => {
  if (window.__CORVANE__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.corvane;
  if (!channel) return;
  const plain = (key, value) =>
    ArrayBuffer.isView(value) ? Array.from(value)
      : value instanceof ArrayBuffer ? Array.from(new Uint8Array(value)) : value;
  // Byte arrays (a Uint8Array or an ArrayBuffer inside `args`) are written on their own: the
  // digits go straight into a buffer of ASCII codes, which becomes one string. Through the
  // replacer, JSON.stringify would call it once per byte, which for an encoded photo of a few
  // MB takes most of a second of the page's thread. The text is the same as the replacer's.
  const ascii = new TextDecoder();
  const byteArrayText = (bytes) => {
    const n = bytes.length;
    if (n === 0) return "[]";
    const out = new Uint8Array(n * 4 + 1);  // "[" and at most "255," per byte
    let o = 0;
    out[o++] = 91;  // [
    for (let i = 0; i < n; i++) {
      const v = bytes[i];
      if (v >= 100) {
        out[o++] = 48 + ((v / 100) | 0);
        out[o++] = 48 + (((v / 10) | 0) % 10);
      } else if (v >= 10) {
        out[o++] = 48 + ((v / 10) | 0);
      }
      out[o++] = 48 + (v % 10);
      out[o++] = 44;  // ,
    }
    out[o - 1] = 93;  // ] in place of the last comma
    return ascii.decode(out.subarray(0, o));
  };
  // Each byte array is first written as a marker string and then replaced by its text. A
  // marker holds NUL characters, which JSON.stringify writes escaped, so no other string's
  // text can look like one; args whose own keys or strings hold the marker go the slow way.
  const marker = "\u0000corvane-bytes\u0000";
  const markerText = /"\\u0000corvane-bytes\\u0000(\d+)"/g;
  const argsText = (args) => {
    const arrays = [];
    let clash = false;
    const text = JSON.stringify(args, (key, value) => {
      if (key.includes(marker) || (typeof value === "string" && value.includes(marker))) clash = true;
      if (value instanceof Uint8Array) return marker + (arrays.push(value) - 1);
      if (value instanceof ArrayBuffer) return marker + (arrays.push(new Uint8Array(value)) - 1);
      return plain(key, value);
    });
    if (arrays.length === 0) return text;
    if (clash) return JSON.stringify(args, plain);
    return text.replace(markerText, (_, index) => byteArrayText(arrays[Number(index)]));
  };
  const toBase64 = (bytes) => {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000)
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  };
  const fromBase64 = (text) => {
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  };
  // Each call carries an id and this page's token; the host answers it later by calling
  // answer(token, id, text) below with the answer's JSON text, in the page that is shown then.
  // An answer meant for a page that went away carries that page's token and is ignored.
  const page = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, "0")).join("");
  const waiting = new Map();
  let lastId = 0;
  function invoke(cmd, args) {
    let message;
    const id = ++lastId;
    if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
      message = { cmd: String(cmd), bytes: toBase64(new Uint8Array(args)), id, page };
    } else {
      message = { cmd: String(cmd), args: argsText(args === undefined ? {} : args), id, page };
    }
    const text = JSON.stringify(message);
    let settle;
    const reply = new Promise((resolve) => { settle = resolve; });
    waiting.set(id, settle);
    try {
      channel.postMessage(text);
    } catch (e) {
      waiting.delete(id);
      throw e;
    }
    return reply.then((replyText) => {
      const answer = JSON.parse(replyText);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
  function answer(token, id, replyText) {
    if (token !== page) return;
    const settle = waiting.get(id);
    if (!settle) return;
    waiting.delete(id);
    settle(replyText);
  }
  const listeners = new Map();
  async function listen(event, handler) {
    const id = await invoke("plugin:event|listen", { event });
    listeners.set(id, { event, handler });
    return () => unlisten(event, id);
  }
  async function unlisten(event, id) {
    if (!listeners.delete(id)) return;
    await invoke("plugin:event|unlisten", { event, eventId: id });
  }
  function emit(event, payload) {
    for (const [id, l] of listeners) {
      if (l.event !== event) continue;
      try { l.handler({ event, id, payload }); } catch (e) { console.error(e); }
    }
  }
  const api = Object.freeze({
    invoke,
    listen,
    app: Object.freeze({ version: () => invoke("plugin:app|version") }),
    dialog: Object.freeze({
      open: (options) => invoke("plugin:dialog|open", { options: options || {} }),
      save: (options) => invoke("plugin:dialog|save", { options: options || {} }),
      message: (message, options) => {
        const o = typeof options === "string" ? { title: options } : options || {};
        return invoke("plugin:dialog|message", { message: String(message), title: o.title, kind: o.kind });
      },
    }),
    fs: Object.freeze({
      readFile: (path) => invoke("plugin:fs|read_file", { path }).then(fromBase64),
      writeTextFile: (path, contents) => invoke("plugin:fs|write_text_file", { path, contents }),
    }),
    deployment: Object.freeze(deployment),
  });
  Object.defineProperty(window, "__CORVANE__", { value: api });
  // The host's way in: events and answers. Not frozen, so that a recorder (the end-to-end
  // harness) may wrap them; the page's own scripts could post any message anyway.
  Object.defineProperty(window, "__CORVANE_INTERNALS__", { value: { emit, answer } });
})
)JS";

// True for a page token as the bridge makes it: 1 to 64 lowercase hex digits.
inline bool is_page_token(std::string_view token) {
  if (token.empty() || token.size() > 64) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// What a byte of an answer's text becomes in its script's literal; empty when it stays as it is.
inline std::string_view literal_escape(char c) {
  switch (c) {
    case '\\': return "\\\\";
    case '\'': return "\\'";
    case '\n': return "\\n";
    case '\r': return "\\r";
    default: return {};
  }
}

// The script that hands `text`, the answer of call `id` of the page with `token`, to that call's
// promise: the text goes in as a string literal, which the page reads with JSON.parse as it would
// read the text itself. Only what a single-quoted literal cannot hold as it is gets escaped: the
// backslash, the quote and the line terminators (the answer's JSON has no other control
// characters outside its strings' escapes).
// The script is made in the text's own buffer, which an answer's writer sizes with room to spare
// (shell::answer_text): the text is escaped from its end backwards, each byte moving right by
// the head's length and what the escapes before it add, and the head is written in front. So an
// answer of many MB is held once, not once as text and once as script (a buffer without room
// enough is moved once, when it grows).
inline std::string answer_script(std::string_view token, std::uint64_t id, std::string text) {
  constexpr std::string_view head = "window.__CORVANE_INTERNALS__&&window.__CORVANE_INTERNALS__.answer('";
  char digits[24];
  const std::string_view id_text(digits, std::to_chars(digits, digits + sizeof digits, id).ptr);
  // U+2028 and U+2029 (E2 80 A8, E2 80 A9) end a line in a script; a sequence ending at `end`.
  const auto separator_before = [](const char* b, std::size_t end) {
    return end >= 3 && b[end - 3] == '\xE2' && b[end - 2] == '\x80' &&
           (b[end - 1] == '\xA8' || b[end - 1] == '\xA9');
  };
  const std::size_t n = text.size();
  std::size_t grown = 0;  // what the escapes add
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (!literal_escape(c).empty())
      grown += 1;
    else if ((c == '\xA8' || c == '\xA9') && separator_before(text.data(), i + 1))
      grown += 3;
  }
  const std::size_t prefix = head.size() + token.size() + 2 + id_text.size() + 2;
  text.resize(prefix + n + grown + 2);
  char* b = text.data();
  std::size_t w = text.size();
  b[--w] = ')';
  b[--w] = '\'';
  const auto put = [&](std::string_view piece) {
    w -= piece.size();
    std::memcpy(b + w, piece.data(), piece.size());
  };
  for (std::size_t r = n; r > 0;) {
    // The run of bytes that stay as they are, moved in one go.
    std::size_t j = r;
    while (j > 0) {
      const char c = b[j - 1];
      if (!literal_escape(c).empty() || c == '\xA8' || c == '\xA9') break;
      --j;
    }
    w -= r - j;
    std::memmove(b + w, b + j, r - j);
    r = j;
    if (r == 0) break;
    const char c = b[r - 1];
    if (const std::string_view e = literal_escape(c); !e.empty()) {
      put(e);
    } else if (separator_before(b, r)) {
      put(c == '\xA8' ? "\\u2028" : "\\u2029");
      r -= 2;
    } else {
      b[--w] = c;
    }
    --r;
  }
  // What is left in front is the head's place.
  std::size_t o = 0;
  for (std::string_view piece : {head, token, std::string_view("',"), id_text, std::string_view(",'")}) {
    std::memcpy(b + o, piece.data(), piece.size());
    o += piece.size();
  }
  return text;
}

// The bridge for a page given `deployment_json`, the page's addresses as a JSON object.
inline std::string bridge_script(const std::string& deployment_json) {
  return std::string(kBridgeFunction) + "(" + deployment_json + ");";
}

}  // namespace shell::gtk
