#pragma once

#include <string_view>
#include <vector>

namespace shell {

/// True when `extensions` (a space-separated list, as EGL gives them) names `name` exactly.
bool has_extension(std::string_view extensions, std::string_view name);

/// Whether the web view should paint on the processor: true when no GL device of the machine
/// is a hardware one. `devices` holds the extension list of each EGL device; Mesa marks its
/// software rasterizer with EGL_MESA_device_software. No device at all also paints on the
/// processor.
///
/// WebKit composites through GL by default. With a GPU that is the fast path; with only a
/// software rasterizer (a virtual machine without 3D, a virtual or remote X server) the GL
/// path runs the compositor, the tiles and their shaders on the processor through the
/// rasterizer's threads, which costs several times what painting the page directly does.
bool paint_on_processor(const std::vector<std::string_view>& devices);

}  // namespace shell
