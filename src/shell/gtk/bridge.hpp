#pragma once
// The invoke bridge from the page to native code: the bridge script in every page of the
// window, and the script messages it posts, each handed to the router and answered once.
#include "shell/gtk/host.hpp"

namespace shell::gtk {

// Installs the bridge in the window's content manager (before its view is made).
void attach_bridge(Window& w);

}  // namespace shell::gtk
