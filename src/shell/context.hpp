#pragma once
// The application context the shell runs with: configuration, security policy, the
// permissions granted to the page and the embedded asset table. Built once at start-up and
// read-only afterwards, so every thread may read it without a lock.
#include <memory>
#include <string>
#include <vector>

#include "shell/assets.hpp"
#include "shell/permissions.hpp"
#include "util/json.hpp"

namespace shell {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Corvane";
  double width = 900;
  double height = 700;
  bool center = true;
  bool resizable = true;
  bool incognito = false;         // false: the web view keeps its storage between runs
  bool drag_drop_enabled = true;  // the shell, not the page, receives dropped files
  bool zoom_hotkeys_enabled = false;
};

// An RGBA picture: four bytes per pixel (red, green, blue, alpha), rows from top to bottom.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
};

struct Context {
  std::string product_name = "Corvane";
  std::string identifier = "com.tessalylabs.corvane";
  std::string version = "1.0.0";
  std::vector<WindowConfig> windows;
  Directives csp;
  PermissionSet permissions;
  Icon default_window_icon;  // the maker's mark at 32 x 32, given to every window
  // The addresses the page uses, from the deployment read at start (page_deployment); given to
  // the page before its scripts run. Empty when none was read.
  Json page_deployment = Json::object();
  std::shared_ptr<const AssetTable> assets = std::make_shared<AssetTable>();
};

// Builds a context from the configuration and capability texts and an asset table.
// Throws std::runtime_error when a text is malformed.
Context make_context(std::string_view app_config, const std::vector<std::string_view>& capabilities,
                     std::shared_ptr<const AssetTable> assets);

// Builds the whole context from the data made at build time. Throws when that fails.
Context build_generated_context();

}  // namespace shell
