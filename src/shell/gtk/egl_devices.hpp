#pragma once
// How the web view draws: the machine's EGL devices tell whether it has a hardware GL device
// (shell/render_path.hpp decides from them).
#include <optional>
#include <string>
#include <vector>

namespace shell::gtk {

// The extension list of each EGL device of the machine, or nothing when EGL cannot list its
// devices (the web view then keeps WebKit's own choice).
std::optional<std::vector<std::string>> egl_device_extensions();

}  // namespace shell::gtk
