/*
 * Brings up GTK, fills the shared Host record, opens the configured windows and then gives the
 * calling thread to the GTK main loop. The order matters: the router, the paint choice and the
 * automation flag are stored in Host first, and the web context gets its storage and scheme next,
 * so they are in place when the first window opens. The dialogs come after the windows because
 * they take the main window as an argument.
 */
#include "shell/gtk/window_host.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "shell/gtk/automation.hpp"
#include "shell/gtk/dialogs.hpp"
#include "shell/gtk/egl_devices.hpp"
#include "shell/gtk/events.hpp"
#include "shell/gtk/host.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/scheme.hpp"
#include "shell/gtk/window.hpp"
#include "shell/render_path.hpp"

namespace shell::gtk {

std::expected<void, std::string> GtkWindowHost::run(core::App& app, commands::Dispatcher& dispatcher,
                                                    const Context& context) {
  // The program's name on the desktop is its identifier, the name of its desktop entry, so
  // that docks and menus match the window (its Wayland app id and X11 class) to the entry.
  g_set_prgname(context.identifier.c_str());
  g_set_application_name(context.product_name.c_str());
  // Unlike gtk_init, gtk_init_check reports a missing display by its result instead of ending the
  // process, so the caller gets a reason to print.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  Host& h = host();
  // Host keeps the addresses of `app` and `context`, so both must stay alive while the main loop
  // runs.
  h.app = &app;
  h.context = &context;
  h.router = std::make_unique<Router>(app, dispatcher, context);
  // A failed query leaves the flag as Host had it. An empty list is a different case: it counts as
  // no hardware device and turns processor painting on.
  if (auto devices = egl_device_extensions()) {
    h.paint_on_processor =
        paint_on_processor(std::vector<std::string_view>(devices->begin(), devices->end()));
    if (h.paint_on_processor)
      core::log::info(kWindowLog,
                      "No hardware GL device: the web view paints on the processor, without GL compositing");
  }
  const char* automation = std::getenv("CORVANE_AUTOMATION");
  h.automation = automation && std::string_view(automation) == "1";

  // The web view's storage (local storage among it) lives in the application data folder
  // and so survives a restart.
  GOwned<WebKitWebsiteDataManager> data;
  if (auto dir = app.data_dir()) {
    const auto base = (*dir / "webview").string();
    const auto cache = (*dir / "webview" / "cache").string();
    data = GOwned<WebKitWebsiteDataManager>(webkit_website_data_manager_new(
        "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  } else {
    core::log::warn(kWindowLog, "No application data folder ({}); the page's storage lasts this run only",
                    dir.error());
    data = GOwned<WebKitWebsiteDataManager>(webkit_website_data_manager_new_ephemeral());
  }
  h.web = webkit_web_context_new_with_website_data_manager(data.get());
  register_app_scheme(h.web);
  if (h.automation) allow_automation(h.web);

  app.set_event_sink(std::make_shared<WebViewEventSink>());
  for (const auto& cfg : context.windows) h.windows.push_back(open_window(cfg));
  // Stays null when no configured window carries the main label, and the dialogs are then made
  // with a null window.
  GtkWindow* main_window = nullptr;
  for (const auto& w : h.windows)
    if (w->label == Router::kMainWindow) main_window = GTK_WINDOW(w->window);
  app.set_dialogs(host_dialogs(h.automation, main_window));

  end_on_termination_signals();
  // Blocks until gtk_main_quit is called. Even an ordinary end is returned as an error text, so
  // run has no success result.
  gtk_main();
  return std::unexpected(std::string("the window event loop ended"));
}

}  // namespace shell::gtk
