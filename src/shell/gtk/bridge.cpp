#include "shell/gtk/bridge.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shell/answer.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/main_loop.hpp"
#include "util/json_read.hpp"

namespace shell::gtk {
namespace {

constexpr const char* kHandler = "corvane";

using OwnedReply = GOwned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

// Sends an answer's text (answer_text) back to the page's promise; always on the main loop. The
// page's wrapper resolves with `value` or rejects with the plain `error` text. WebKit copies the
// value into its reply at once, so the reply may be released right after.
void answer_page(WebKitScriptMessageReply* reply, JSCContext* js, std::string text) {
  // From bytes of a known length: several times faster than from a C string for an answer of
  // many megabytes (a session's file rows), and the same value (the text holds no NUL). The
  // bytes take the text itself rather than a copy: copying tens of megabytes into fresh pages
  // costs most of a tenth of a second.
  auto* kept = new std::string(std::move(text));
  GOwned<GBytes, g_bytes_unref> bytes(g_bytes_new_with_free_func(
      kept->data(), kept->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, kept));
  GOwned<JSCValue> value(jsc_value_new_string_from_bytes(js, bytes.get()));
  webkit_script_message_reply_return_value(reply, value.get());
}

// One call of the page waiting for its answer: it holds references to WebKit's reply and to the
// message's context (the answer's value is made there) until the answer is sent on the main loop,
// where they are dropped. A command that ends without answering (its last resolve dropped
// unanswered: a task that threw, a queue that was let go) answers with an error, so the page's
// promise never waits forever.
class PendingCall {
 public:
  PendingCall(WebKitScriptMessageReply* reply, JSCContext* js, std::string cmd)
      : reply_(webkit_script_message_reply_ref(reply)),
        js_(JSC_CONTEXT(g_object_ref(js))),
        cmd_(std::move(cmd)) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() { answer(std::unexpected(fmt::format("Command {} ended without an answer", cmd_))); }

  // The first answer is sent, any later one is dropped; from any thread. The text is made, and the
  // answer freed after it is posted, on the thread that answers (a task's worker for most
  // commands), so a large answer does not hold up the main loop.
  void answer(const commands::Answer& a) {
    if (answered_.exchange(true)) return;
    run_on_main([reply = std::exchange(reply_, nullptr), js = std::exchange(js_, nullptr),
                 text = answer_text(a)]() mutable {
      OwnedReply owned_reply(reply);
      GOwned<JSCContext> owned_js(js);
      answer_page(reply, js, std::move(text));
    });
  }

 private:
  // Both adopted on the main loop by the one answer.
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  std::string cmd_;
  std::atomic<bool> answered_ = false;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<Window*>(data);
  JSCContext* js = jsc_value_get_context(value);
  auto refuse = [&](const std::string& text) {
    answer_page(reply, js, answer_text(std::unexpected(text)));
    return TRUE;
  };
  if (!jsc_value_is_string(value)) return refuse("invalid invoke message");
  GOwned<gchar, g_free> raw(jsc_value_to_string(value));
  Json msg = json_read::parse(raw ? raw.get() : "").value_or(Json());
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string())
    return refuse("invalid invoke message");
  const std::string cmd = msg["cmd"].get<std::string>();

  CallOrigin origin{w->label, is_our_page(webkit_web_view_get_uri(w->view))};
  Payload payload;
  if (auto b = msg.find("bytes"); b != msg.end() && b->is_string()) {
    gsize n = 0;
    GOwned<guchar, g_free> data_bytes(g_base64_decode(b->get_ref<const std::string&>().c_str(), &n));
    payload = std::vector<std::uint8_t>(data_bytes.get(), data_bytes.get() + n);
  } else if (auto a = msg.find("args"); a != msg.end() && a->is_string()) {
    payload = a->get<std::string>();
  } else {
    payload = std::string("{}");
  }

  auto call = std::make_shared<PendingCall>(reply, js, cmd);
  Resolve resolve = [call](commands::Answer a) { call->answer(a); };
  host().router->invoke(origin, cmd, std::move(payload), std::move(resolve));
  return TRUE;
}

}  // namespace

void attach_bridge(Window& w) {
  // The deployment's addresses, read at start, go to the page with the bridge.
  const std::string bridge = bridge_script(host().context->page_deployment.dump());
  GOwned<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(w.content, script.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(w.content, kHandler, nullptr);
  g_signal_connect(w.content, "script-message-with-reply-received::corvane", G_CALLBACK(on_script_message),
                   &w);
}

}  // namespace shell::gtk
