#pragma once
// The "app" scheme: serves the page's files from the program's assets to the web views, as
// a secure, CORS-enabled origin.
#include <webkit2/webkit2.h>

namespace shell::gtk {

void register_app_scheme(WebKitWebContext* web);

}  // namespace shell::gtk
