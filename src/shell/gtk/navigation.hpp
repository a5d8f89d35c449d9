#pragma once
// What a web view may load: our page's origin (and about:blank) only. A link the user
// clicks to a web, mail or telephone address goes to the desktop's default handler when the
// opener scope allows it; every other navigation is refused.
//
// The view does not show itself as a browser: its context menu keeps only Cut, Copy and
// Paste (none opens where none of them fits), the keys and mouse buttons that browsers bind
// to Reload, Back and Forward do nothing, and its own tooltips give way to the page's.
#include <webkit2/webkit2.h>

namespace shell::gtk {

void guard_navigation(WebKitWebView* view);

// The name of a context-menu entry the view keeps, or null for one it drops.
const char* kept_menu_action(WebKitContextMenuAction action);

}  // namespace shell::gtk
