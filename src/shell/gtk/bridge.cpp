#include "shell/gtk/bridge.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shell/answer.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/main_loop.hpp"
#include "util/json_read.hpp"

namespace shell::gtk {
namespace {

constexpr const char* kHandler = "corvane";

// Sends an answer's text (answer_text) back to the page's promise; always on the main loop. The
// page's wrapper resolves with `value` or rejects with the plain `error` text.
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

  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  auto once = std::make_shared<std::atomic<bool>>(false);
  Resolve resolve = [reply, js, once](commands::Answer a) {
    if (once->exchange(true)) return;
    // The text is made, and the answer freed after it is posted, on the thread that answers (a
    // task's worker for most commands), so a large answer does not hold up the main loop.
    run_on_main([reply, js, text = answer_text(a)]() mutable {
      // Adopts the references taken above, so they are dropped here, on the main loop.
      GOwned<WebKitScriptMessageReply, webkit_script_message_reply_unref> owned_reply(reply);
      GOwned<JSCContext> owned_js(js);
      answer_page(reply, js, std::move(text));
    });
  };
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
