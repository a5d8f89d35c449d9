#pragma once
// The page's alert() and confirm() shown through the program's own message boxes (the
// dialogs of core::App), titled with the product name, instead of WebKit's built-in ones
// that are titled with the page's address.
#include <webkit2/webkit2.h>

namespace shell::gtk {

void route_page_dialogs(WebKitWebView* view);

}  // namespace shell::gtk
