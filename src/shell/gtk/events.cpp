/*
 * Builds a script that calls the page's emit function, then evaluates it from the main loop;
 * success is returned without waiting for a page to run it.
 */
#include "shell/gtk/events.hpp"

#include "shell/gtk/host.hpp"
#include "shell/gtk/main_loop.hpp"

namespace shell::gtk {

std::expected<void, std::string> WebViewEventSink::emit(const std::string& event, const Json& payload) {
  // The && skips pages without the internals object, and invalid UTF-8 in the payload is replaced.
  std::string script = "window.__CORVANE_INTERNALS__&&window.__CORVANE_INTERNALS__.emit(" +
                       Json(event).dump() + "," +
                       payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
  run_on_main([script = std::move(script)] {
    for (const auto& w : host().windows) {
      if (!w->view || !is_our_page(webkit_web_view_get_uri(w->view))) continue;
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
  return {};
}

}  // namespace shell::gtk
