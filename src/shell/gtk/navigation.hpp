#pragma once
// What a web view may load: our page's origin (and about:blank) only. A link the user
// clicks to a web, mail or telephone address goes to the desktop's default handler when the
// opener scope allows it; every other navigation is refused.
#include <webkit2/webkit2.h>

namespace shell::gtk {

void guard_navigation(WebKitWebView* view);

}  // namespace shell::gtk
