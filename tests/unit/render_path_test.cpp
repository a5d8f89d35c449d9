#include <gtest/gtest.h>

#include "shell/render_path.hpp"

namespace {

constexpr const char* kSoftware = "EGL_MESA_device_software EGL_EXT_device_drm_render_node";
constexpr const char* kGpu = "EGL_EXT_device_drm EGL_EXT_device_drm_render_node";

TEST(RenderPath, ExtensionNamesMatchWhole) {
  struct Case {
    const char* list;
    const char* name;
    bool found;
  } cases[] = {
      {"EGL_A EGL_B EGL_C", "EGL_A", true},
      {"EGL_A EGL_B EGL_C", "EGL_B", true},
      {"EGL_A EGL_B EGL_C", "EGL_C", true},
      {"EGL_AB EGL_B", "EGL_A", false},
      {"EGL_XA EGL_AX", "EGL_A", false},
      {"EGL_AX EGL_A", "EGL_A", true},
      {"EGL_A", "EGL_A", true},
      {"", "EGL_A", false},
      {"EGL_A", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::has_extension(c.list, c.name), c.found) << c.name << " in '" << c.list << "'";
}

TEST(RenderPath, PaintsOnTheProcessorOnlyWithoutAHardwareDevice) {
  struct Case {
    std::vector<std::string_view> devices;
    bool processor;
  } cases[] = {
      {{kSoftware}, true},           // Mesa's rasterizer alone: a virtual X server, a VM without 3D
      {{}, true},                    // no GL device at all
      {{kGpu}, false},
      {{kSoftware, kGpu}, false},    // Mesa lists its rasterizer beside the GPU
      {{kGpu, kSoftware}, false},
      {{""}, false},                 // a device that names nothing is taken as hardware
      {{"EGL_MESA_device_software_x"}, false},
  };
  for (const auto& c : cases) {
    std::string listed;
    for (auto d : c.devices) listed += "[" + std::string(d) + "]";
    EXPECT_EQ(shell::paint_on_processor(c.devices), c.processor) << listed;
  }
}

}  // namespace
