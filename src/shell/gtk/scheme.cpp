/*
 * Answers the web views' requests for the page's files from the program's assets.
 * register_app_scheme installs the handler on a web context; for each request the handler checks
 * the origin, looks up the path and finishes with either a response or an error. It reads the
 * context through host(), so that must be set before the first page loads.
 */
#include "shell/gtk/scheme.hpp"

#include <string>

#include "shell/assets.hpp"
#include "shell/gtk/host.hpp"
#include "shell/gtk/main_loop.hpp"

namespace shell::gtk {
namespace {

constexpr const char* kScheme = "app";

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_our_page(uri)) {
    GOwned<GError, g_error_free> err(
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown origin: %s", uri ? uri : ""));
    webkit_uri_scheme_request_finish_error(request, err.get());
    return;
  }
  // "/a%20b.js" is looked up as "/a b.js". A malformed escape makes the result null, and the root
  // is requested instead.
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
  // g_bytes_new copies the body, because WebKit may read the stream after this function has
  // returned and the served asset is gone.
  GOwned<GBytes, g_bytes_unref> bytes(g_bytes_new(served->body.data(), served->body.size()));
  GOwned<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GOwned<WebKitURISchemeResponse> owned_response(webkit_uri_scheme_response_new(stream.get(), size));
  WebKitURISchemeResponse* response = owned_response.get();
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
  // Held as a plain pointer because the response takes it over below; freeing it here too would
  // free it twice.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->mime.c_str());
  if (served->policy)
    soup_message_headers_append(headers, "Content-Security-Policy", served->policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace

void register_app_scheme(WebKitWebContext* web) {
  webkit_web_context_register_uri_scheme(web, kScheme, on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace shell::gtk
