#pragma once
// Constant data made at build time by tools/asset_gen.cpp from the page's build output and
// the configuration folder. The definitions live in the generated source of the build.
#include <cstddef>
#include <span>
#include <string_view>

namespace shell::generated {

struct EmbeddedFile {
  std::string_view key;       // "/" + path in the output folder
  const unsigned char* data;  // one Brotli stream
  std::size_t size;
};

struct DocumentHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;  // one per script element, in document order
};

std::span<const EmbeddedFile> files();
// One "'sha256-...'" per script file of the build, over the file's bytes.
std::span<const std::string_view> global_script_hashes();
std::span<const DocumentHashes> document_script_hashes();
// The texts of config/app.json and of each config/capabilities/*.json.
std::string_view app_config_json();
std::span<const std::string_view> capability_json();

// The default window icon: the first image of config/icons/icon.ico, four bytes per pixel
// (red, green, blue, alpha), rows from top to bottom.
struct WindowIcon {
  int width;
  int height;
  std::span<const unsigned char> rgba;
};
WindowIcon window_icon();

}  // namespace shell::generated
