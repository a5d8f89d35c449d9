/*
 * Works as a chain of two signals: a driver's session starting makes the first handler name the
 * program to it and connect the second, which hands over the view that already exists instead of
 * making one.
 */
#include "shell/gtk/automation.hpp"

#include "shell/gtk/host.hpp"
#include "shell/gtk/main_loop.hpp"

namespace shell::gtk {
namespace {

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
  // The driver gets the main window's view; the program opens no other.
  for (const auto& w : host().windows)
    if (w->label == Router::kMainWindow) return w->view;
  // Reached when the list holds no main window.
  return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  GOwned<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), host().context->product_name.c_str());
  webkit_application_info_set_version(info.get(), 1, 0, 0);
  // The session takes its own reference, so ours may go when this function returns.
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

}  // namespace

void allow_automation(WebKitWebContext* web) {
  webkit_web_context_set_automation_allowed(web, TRUE);
  g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), nullptr);
}

}  // namespace shell::gtk
