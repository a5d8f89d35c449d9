#pragma once
// The page's files kept as Brotli streams, with the script hashes of the security policy,
// and the answer the shell gives to a page request for a path.
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

class AssetTable {
 public:
  // A stream that lives as long as the table (constant data of the executable).
  void add_compressed(std::string key, std::span<const unsigned char> brotli);
  // Compresses `bytes` and keeps the stream (tests build small tables this way).
  void add_plain(std::string key, std::string_view bytes);

  bool contains(std::string_view key) const { return files_.contains(key); }
  // The decompressed bytes of the file, or nothing when the key is not in the table (or
  // its stream is damaged).
  std::optional<std::string> get(std::string_view key) const;
  std::vector<std::string> keys() const;

  void set_global_hashes(std::vector<std::string> hashes) { global_ = std::move(hashes); }
  void set_document_hashes(std::string key, std::vector<std::string> hashes) {
    documents_[std::move(key)] = std::move(hashes);
  }
  // The global list followed by the document's own list (empty for non-documents).
  std::vector<std::string> script_hashes(std::string_view key) const;

 private:
  std::map<std::string, std::span<const unsigned char>, std::less<>> files_;
  std::vector<std::shared_ptr<const std::string>> owned_;
  std::vector<std::string> global_;
  std::map<std::string, std::vector<std::string>, std::less<>> documents_;
};

// The content security policy: directive name -> sources, in configuration order.
using Directives = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The policy text sent with the HTML document `key`: the directives, with "'self'" and the
// key's script hashes added to script-src (created when absent) when there are any.
std::string policy_header(const Directives& directives, const AssetTable& assets, std::string_view key);

struct ServedAsset {
  std::string key;  // the key that answered, after the fallbacks
  std::string mime;
  std::string body;
  std::optional<std::string> policy;  // "Content-Security-Policy" value, HTML only
};

// Looks `path` up with the three fallbacks (path.html, path/index.html, /index.html).
// Fails with "asset not found: {path}" when even the page document is absent.
std::expected<ServedAsset, std::string> serve_asset(const AssetTable& assets, const Directives& directives,
                                                    std::string_view path);

std::string mime_type(std::string_view key);

}  // namespace shell
