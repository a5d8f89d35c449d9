#pragma once
// The window host's state for the life of the process (the run never returns while windows
// live), shared by its parts: the windows, the router and the web context they use.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "shell/context.hpp"
#include "shell/router.hpp"

namespace shell::gtk {

inline constexpr std::string_view kWindowLog = "lumenpost_lib::shell::window";
// Our page's origin, served by the "app" scheme.
inline constexpr const char* kOrigin = "app://localhost";

// True when `uri` is on our page's origin.
inline bool is_our_page(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.starts_with(std::string(kOrigin) + "/") || u == kOrigin;
}

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
};

struct Host {
  core::App* app = nullptr;
  const Context* context = nullptr;
  std::unique_ptr<Router> router;
  std::vector<std::unique_ptr<Window>> windows;
  WebKitWebContext* web = nullptr;
  bool automation = false;
  bool paint_on_processor = false;
};

inline Host& host() {
  static Host h;
  return h;
}

}  // namespace shell::gtk
