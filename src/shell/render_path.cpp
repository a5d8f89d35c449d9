/*
 * Chooses between GL and processor painting by looking for whole names in each device's extension
 * list.
 */
#include "shell/render_path.hpp"

#include <algorithm>

namespace shell {

bool has_extension(std::string_view extensions, std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t at = extensions.find(name); at != std::string_view::npos; at = extensions.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    // A hit counts only between spaces or the ends of the list: "EGL_EXT_device_drm" found inside
    // "EGL_EXT_device_drm_render_node" is followed by "_", so the search goes on.
    if ((at == 0 || extensions[at - 1] == ' ') && (end == extensions.size() || extensions[end] == ' ')) return true;
  }
  return false;
}

bool paint_on_processor(const std::vector<std::string_view>& devices) {
  return std::ranges::all_of(devices, [](std::string_view d) { return has_extension(d, "EGL_MESA_device_software"); });
}

}  // namespace shell
