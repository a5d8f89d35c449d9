#include "shell/gtk/window_host.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/dialogs.hpp"
#include "shell/gtk/main_loop.hpp"
#include "core/log.hpp"
#include "shell/render_path.hpp"
#include "shell/router.hpp"
#include "shell/scripted_dialogs.hpp"
#include "util/json_read.hpp"

namespace shell::gtk {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::shell::window";
constexpr const char* kScheme = "app";
constexpr const char* kOrigin = "app://localhost";
constexpr const char* kHandler = "corvane";

bool is_our_page(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.starts_with(std::string(kOrigin) + "/") || u == kOrigin;
}

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
};

// The host's state for the life of the process (the run never returns while windows live).
struct Host {
  core::App* app = nullptr;
  const Context* context = nullptr;
  std::unique_ptr<Router> router;
  std::vector<std::unique_ptr<Window>> windows;
  WebKitWebContext* web = nullptr;
  bool automation = false;
  bool paint_on_processor = false;
};

Host& host() {
  static Host h;
  return h;
}

// ---- events native -> page ------------------------------------------------------------

class WebViewEventSink final : public core::EventSink {
 public:
  std::expected<void, std::string> emit(const std::string& event, const Json& payload) override {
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
};

// ---- the "app" scheme ------------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_our_page(uri)) {
    GOwned<GError, g_error_free> err(
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown origin: %s", uri ? uri : ""));
    webkit_uri_scheme_request_finish_error(request, err.get());
    return;
  }
  GOwned<gchar, g_free> path(g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr));
  std::string p = path ? path.get() : "/";
  const Context& ctx = *host().context;
  auto served = serve_asset(*ctx.assets, ctx.csp, p);
  if (!served) {
    GOwned<GError, g_error_free> err(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str()));
    webkit_uri_scheme_request_finish_error(request, err.get());
    return;
  }
  const auto size = static_cast<gint64>(served->body.size());
  GOwned<GBytes, g_bytes_unref> bytes(g_bytes_new(served->body.data(), served->body.size()));
  GOwned<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GOwned<WebKitURISchemeResponse> owned_response(webkit_uri_scheme_response_new(stream.get(), size));
  WebKitURISchemeResponse* response = owned_response.get();
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->mime.c_str());
  if (served->policy)
    soup_message_headers_append(headers, "Content-Security-Policy", served->policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
}

// ---- invoke bridge page -> native -------------------------------------------------------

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

// ---- navigation ------------------------------------------------------------------------

bool is_external_link(std::string_view uri) {
  return uri.starts_with("http:") || uri.starts_with("https:") || uri.starts_with("mailto:") ||
         uri.starts_with("tel:");
}

void hand_to_opener(const std::string& uri) {
  const auto& scopes = host().context->permissions.global_scopes;
  auto it = scopes.find("opener");
  if (it == scopes.end() || !url_in_scope(it->second, uri)) {
    core::log::warn(kLog, "Not allowed to open url {}", uri);
    return;
  }
  core::Launcher* launcher = host().app->launcher();
  if (!launcher) return;
  if (auto r = launcher->open_url(uri); !r)
    core::log::warn(kLog, "Failed to open url {}: {}", uri, r.error());
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // default handling
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = uri_c ? uri_c : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_our_page(uri.c_str()) || uri == "about:blank")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Every other origin stays out of the web view; a link the user clicked to a web, mail
  // or telephone address goes to the desktop's default handler instead.
  if (is_external_link(uri) &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    hand_to_opener(uri);
  } else {
    core::log::warn(kLog, "Refused navigation to {}", uri);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_close_request(WebKitWebView*, gpointer data) {
  gtk_widget_destroy(static_cast<Window*>(data)->window);
}

void on_window_destroy(GtkWidget*, gpointer) {
  // Closing the window ends the process; running tasks and pipelines are not awaited.
  std::fflush(nullptr);
  std::_Exit(0);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  core::log::error(kLog, "The web process ended unexpectedly (reason {})", static_cast<int>(reason));
}

// ---- automation ------------------------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
  // The driver gets the main window's view; the program opens no other.
  for (const auto& w : host().windows)
    if (w->label == Router::kMainWindow) return w->view;
  return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  GOwned<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), host().context->product_name.c_str());
  webkit_application_info_set_version(info.get(), 1, 0, 0);
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

// ---- how the web view draws --------------------------------------------------------------

// The extension list of each EGL device of the machine, or nothing when EGL cannot list its
// devices (the web view then keeps WebKit's own choice).
std::optional<std::vector<std::string>> egl_device_extensions() {
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!client || !has_extension(client, "EGL_EXT_device_enumeration") ||
      !has_extension(client, "EGL_EXT_device_query"))
    return std::nullopt;
  auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto device_string =
      reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  if (!query_devices || !device_string) return std::nullopt;
  EGLint count = 0;
  if (!query_devices(0, nullptr, &count) || count < 0) return std::nullopt;
  std::vector<EGLDeviceEXT> devices(static_cast<std::size_t>(count));
  if (count > 0 && !query_devices(count, devices.data(), &count)) return std::nullopt;
  devices.resize(static_cast<std::size_t>(std::max<EGLint>(count, 0)));
  std::vector<std::string> extensions;
  for (EGLDeviceEXT device : devices) {
    const char* e = device_string(device, EGL_EXTENSIONS);
    extensions.emplace_back(e ? e : "");
  }
  return extensions;
}

// ---- windows ---------------------------------------------------------------------------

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

std::unique_ptr<Window> open_window(const WindowConfig& cfg) {
  auto w = std::make_unique<Window>();
  w->label = cfg.label;
  w->content = webkit_user_content_manager_new();
  // The deployment's addresses, read at start, go to the page with the bridge.
  const std::string bridge = bridge_script(host().context->page_deployment.dump());
  GOwned<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(w->content, script.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kHandler, nullptr);
  g_signal_connect(w->content, "script-message-with-reply-received::corvane", G_CALLBACK(on_script_message),
                   w.get());

  w->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host().web, "user-content-manager",
                                   w->content, "is-controlled-by-automation", host().automation, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (host().paint_on_processor)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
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

}  // namespace

std::expected<void, std::string> GtkWindowHost::run(core::App& app, commands::Dispatcher& dispatcher,
                                                    const Context& context) {
  // The program's name on the desktop is its identifier, the name of its desktop entry, so
  // that docks and menus match the window (its Wayland app id and X11 class) to the entry.
  g_set_prgname(context.identifier.c_str());
  g_set_application_name(context.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  Host& h = host();
  h.app = &app;
  h.context = &context;
  h.router = std::make_unique<Router>(app, dispatcher, context);
  if (auto devices = egl_device_extensions()) {
    h.paint_on_processor =
        paint_on_processor(std::vector<std::string_view>(devices->begin(), devices->end()));
    if (h.paint_on_processor)
      core::log::info(kLog,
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
    core::log::warn(kLog, "No application data folder ({}); the page's storage lasts this run only",
                    dir.error());
    data = GOwned<WebKitWebsiteDataManager>(webkit_website_data_manager_new_ephemeral());
  }
  h.web = webkit_web_context_new_with_website_data_manager(data.get());
  webkit_web_context_register_uri_scheme(h.web, kScheme, on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(h.web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (h.automation) {
    webkit_web_context_set_automation_allowed(h.web, TRUE);
    g_signal_connect(h.web, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  app.set_event_sink(std::make_shared<WebViewEventSink>());
  for (const auto& cfg : context.windows) h.windows.push_back(open_window(cfg));
  GtkWindow* main_window = nullptr;
  for (const auto& w : h.windows)
    if (w->label == Router::kMainWindow) main_window = GTK_WINDOW(w->window);
  const char* scripted = std::getenv("CORVANE_TEST_DIALOGS");
  if (h.automation && scripted && *scripted)
    app.set_dialogs(std::make_shared<ScriptedDialogs>(scripted));
  else
    app.set_dialogs(std::make_shared<GtkDialogs>(main_window));

  gtk_main();
  return std::unexpected(std::string("the window event loop ended"));
}

}  // namespace shell::gtk
