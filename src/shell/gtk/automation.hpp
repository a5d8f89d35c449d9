#pragma once
// Lets WebKitWebDriver drive the program: a driver's session gets the main window's view.
#include <webkit2/webkit2.h>

namespace shell::gtk {

void allow_automation(WebKitWebContext* web);

}  // namespace shell::gtk
