#pragma once
// The application context the shell runs with: configuration, security policy, the
// permissions granted to the page and the embedded asset table.
#include <cstdint>
#include <string>
#include <vector>

namespace shell {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Corvane";
  int width = 900;
  int height = 700;
  bool center = true;
};

struct Context {
  std::string product_name = "Corvane";
  std::string identifier = "com.tessalylabs.corvane";
  std::string version = "1.0.0";
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
};

// Builds the whole context from data made at build time. Throws when that fails.
Context build_generated_context();

}  // namespace shell
