#include "shell/gtk/window.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/navigation.hpp"
#include "shell/gtk/page_dialogs.hpp"

namespace shell::gtk {
namespace {

// Set once the program has begun to end: its window is closing, or a termination signal
// came. A web process that ends after that ends with the program (Ctrl+C reaches it too).
volatile std::sig_atomic_t g_ending = 0;
volatile std::sig_atomic_t g_signal = 0;  // the termination signal that came, if any
int g_signal_pipe[2] = {-1, -1};

void on_close_request(WebKitWebView*, gpointer data) {
  g_ending = 1;
  gtk_widget_destroy(static_cast<Window*>(data)->window);
}

void on_window_destroy(GtkWidget*, gpointer) { end_program(); }

// Only marks the end and wakes the main loop: the rest is not safe in a signal handler.
// The flag is set when the signal arrives, so before the main loop can hear of a web
// process that the same signal ended.
void on_termination_signal(int signal) {
  g_ending = 1;
  g_signal = signal;
  const char byte = 0;
  (void)!::write(g_signal_pipe[1], &byte, 1);
}

// Ends as the window's close does, then by the signal itself, so that whoever started the
// program still sees it ended by that signal.
gboolean on_signal_pipe(gint, GIOCondition, gpointer) {
  std::fflush(nullptr);
  const int signal = g_signal;
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  end_program();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  if (g_ending) {
    core::log::info(kWindowLog, "The web process ended with the program");
    return;
  }
  core::log::error(kWindowLog, "The web process ended unexpectedly (reason {})", static_cast<int>(reason));
}

// The window's own icon, for title bars, task switchers and docks that read it from the
// window rather than from the desktop entry. The pixels are the context's, which outlives
// every window.
void set_window_icon(GtkWindow* window, const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
    return;
  GOwned<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                    icon.height, icon.width * 4, nullptr, nullptr));
  gtk_window_set_icon(window, pixbuf.get());
}

}  // namespace

void end_program() {
  // Running tasks and pipelines are not awaited.
  g_ending = 1;
  std::fflush(nullptr);
  std::_Exit(0);
}

void end_on_termination_signals() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    core::log::warn(kWindowLog, "Termination signals end the program without a clean close: {}",
                    std::strerror(errno));
    return;
  }
  g_unix_fd_add(g_signal_pipe[0], G_IO_IN, on_signal_pipe, nullptr);
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

std::unique_ptr<Window> open_window(const WindowConfig& cfg) {
  auto w = std::make_unique<Window>();
  w->label = cfg.label;
  w->content = webkit_user_content_manager_new();
  attach_bridge(*w);

  w->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host().web, "user-content-manager",
                                   w->content, "is-controlled-by-automation", host().automation, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (host().paint_on_processor)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  guard_navigation(w->view);
  route_page_dialogs(w->view);
  g_signal_connect(w->view, "close", G_CALLBACK(on_close_request), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
  // Files dropped on the window are not handed to the page.
  gtk_drag_dest_unset(GTK_WIDGET(w->view));

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), cfg.title.c_str());
  set_window_icon(GTK_WINDOW(w->window), host().context->default_window_icon);
  gtk_window_set_default_size(GTK_WINDOW(w->window), static_cast<int>(cfg.width),
                              static_cast<int>(cfg.height));
  gtk_window_set_resizable(GTK_WINDOW(w->window), cfg.resizable);
  if (cfg.center) gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_window_destroy), nullptr);

  // "index.html" is served for the origin's root, where the page's router starts.
  std::string url = std::string(kOrigin) + "/";
  if (cfg.url != "index.html" && !cfg.url.empty()) url += cfg.url;
  webkit_web_view_load_uri(w->view, url.c_str());
  gtk_widget_show_all(w->window);
  return w;
}

}  // namespace shell::gtk
