/*
 * Asks EGL for the machine's devices through its client extensions, which need no open display,
 * and collects the extension string of each.
 */
#include "shell/gtk/egl_devices.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <algorithm>

#include "shell/render_path.hpp"

namespace shell::gtk {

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
  // The first call passes no buffer and only learns the count; the second fills the array and may
  // lower the count, so the vector is cut to it below.
  if (!query_devices(0, nullptr, &count) || count < 0) return std::nullopt;
  std::vector<EGLDeviceEXT> devices(static_cast<std::size_t>(count));
  if (count > 0 && !query_devices(count, devices.data(), &count)) return std::nullopt;
  devices.resize(static_cast<std::size_t>(std::max<EGLint>(count, 0)));
  std::vector<std::string> extensions;
  for (EGLDeviceEXT device : devices) {
    const char* e = device_string(device, EGL_EXTENSIONS);
    // An unreadable string still gets an empty entry, keeping one per device.
    extensions.emplace_back(e ? e : "");
  }
  return extensions;
}

}  // namespace shell::gtk
