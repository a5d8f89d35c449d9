#include "shell/gtk/bridge.hpp"

#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/allocator.hpp"
#include "shell/answer.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/main_loop.hpp"
#include "util/json_read.hpp"

namespace shell::gtk {
namespace {

constexpr const char* kHandler = "corvane";

// An answer of this size or more (a history session's file rows, a file read) was built from
// many megabytes of small blocks on the thread that answered; once they are freed, the heaps
// give their free pages back (platform::release_free_memory), a moment after the answer went.
constexpr std::size_t kLargeAnswer = std::size_t{1} << 20;
// The answering thread frees what it built right after it handed the script over, well within
// this time. Answers that come meanwhile share the one release, so a run of large answers
// releases at most once in this time; a longer time lets several answers, each on a thread of
// its own, add up before the release.
constexpr guint kReleaseDelayMs = 500;
bool release_pending = false;  // main thread only

// The release runs here on the main loop (some tens of ms with many heaps). Run as a task, on a
// thread beside the one building the next answer, it made that answer slower.
gboolean release_now(gpointer) {
  release_pending = false;
  platform::release_free_memory();
  return G_SOURCE_REMOVE;
}

void release_after_large_answer() {
  if (release_pending) return;
  release_pending = true;
  g_timeout_add(kReleaseDelayMs, release_now, nullptr);
}

// Runs the answer's script in the window's page, on the main loop. A page that went away (a
// reload, another document) has another token, so the page now shown ignores the answer.
void deliver(Window* w, const std::string& script) {
  if (script.size() >= kLargeAnswer) release_after_large_answer();
  if (!w->view || !is_our_page(webkit_web_view_get_uri(w->view))) return;
  webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// One call of the page waiting for its answer. The answer goes back the way the events go: as
// a script in the page that hands the answer's text to the page's waiting promise of that call
// (bridge_script.hpp). No JavaScript value of the answer is made in this process: a value made
// here belongs to one of WebKit's script-message contexts, which WebKit drops after a few idle
// seconds and makes anew, while an answer may come minutes after its message. A command that
// ends without answering (its last resolve dropped unanswered: a task that threw, a queue that
// was let go) answers with an error, so the page's promise never waits forever.
class PendingCall {
 public:
  PendingCall(Window* w, std::string page, std::uint64_t id, std::string cmd)
      : window_(w), page_(std::move(page)), id_(id), cmd_(std::move(cmd)) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() { answer(std::unexpected(fmt::format("Command {} ended without an answer", cmd_))); }

  // The first answer is sent, any later one is dropped; from any thread. The script is made on
  // the thread that answers (a task's worker for most commands), so a large answer does not hold
  // up the main loop.
  void answer(const commands::Answer& a) {
    if (answered_.exchange(true)) return;
    run_on_main([w = window_, script = answer_script(page_, id_, answer_text(a))] { deliver(w, script); });
  }

 private:
  Window* window_;  // lives as long as the process
  std::string page_;
  std::uint64_t id_;
  std::string cmd_;
  std::atomic<bool> answered_ = false;
};

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    core::log::warn(kWindowLog, "An invoke message that is not a text was dropped");
    return;
  }
  GOwned<gchar, g_free> raw(jsc_value_to_string(value));
  Json msg = json_read::parse(raw ? raw.get() : "").value_or(Json());
  // Without its page's token and call id a message cannot be answered.
  const auto page = msg.is_object() ? msg.find("page") : msg.end();
  const auto id = msg.is_object() ? msg.find("id") : msg.end();
  if (page == msg.end() || !page->is_string() || !is_page_token(page->get_ref<const std::string&>()) ||
      id == msg.end() || !id->is_number_unsigned()) {
    core::log::warn(kWindowLog, "An invoke message without its call id was dropped");
    return;
  }
  const std::string token = page->get<std::string>();
  const auto call_id = id->get<std::uint64_t>();
  if (!msg.contains("cmd") || !msg["cmd"].is_string()) {
    deliver(w, answer_script(token, call_id, answer_text(std::unexpected(std::string("invalid invoke message")))));
    return;
  }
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

  auto call = std::make_shared<PendingCall>(w, token, call_id, cmd);
  Resolve resolve = [call](commands::Answer a) { call->answer(a); };
  host().router->invoke(origin, cmd, std::move(payload), std::move(resolve));
}

}  // namespace

void attach_bridge(Window& w) {
  // The deployment's addresses, read at start, go to the page with the bridge.
  const std::string bridge = bridge_script(host().context->page_deployment.dump());
  GOwned<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(w.content, script.get());
  webkit_user_content_manager_register_script_message_handler(w.content, kHandler);
  g_signal_connect(w.content, "script-message-received::corvane", G_CALLBACK(on_script_message), &w);
}

}  // namespace shell::gtk
