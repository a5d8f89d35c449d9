/*
 * Keeps the page's files as Brotli streams and turns a request path into a body, a MIME type and,
 * for HTML, a policy header. serve_asset settles on one key through its fallbacks, reads the body
 * through AssetTable::get, and has policy_header merge that key's script hashes into the
 * configured directives. Lookups only read the table and decompress afresh each time, so filling
 * it must be finished before threads share it.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/log.hpp"

namespace shell {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::shell::assets";

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a string shorter than the
  // suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_html(std::string_view key) { return ends_with(key, ".html") || ends_with(key, ".htm"); }

std::optional<std::string> decompress(std::span<const unsigned char> in) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!st) return std::nullopt;
  std::string out;
  const uint8_t* next_in = in.data();
  std::size_t avail_in = in.size();
  char buf[65536];
  // Each round offers the whole buffer again and appends only what was filled, while next_in and
  // avail_in carry the input position over. An output of 150,000 bytes needs at least three
  // rounds, as one yields at most 65,536.
  for (;;) {
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
    std::size_t avail_out = sizeof buf;
    auto r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(buf, sizeof buf - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    // All the input was handed over at the start, so a decoder asking for more has a truncated
    // stream and falls through to the failure below.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // damaged stream, or it ended early
  }
}

}  // namespace

void AssetTable::add_compressed(std::string key, std::span<const unsigned char> brotli) {
  files_[std::move(key)] = brotli;
}

void AssetTable::add_plain(std::string key, std::string_view bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                        reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  // The string reaches its final heap place before the span is taken, because moving a short
  // string afterwards could change the address of its bytes. Shared ownership also keeps the spans
  // valid in a copy of the table.
  auto kept = std::make_shared<const std::string>(std::move(out));
  owned_.push_back(kept);
  files_[std::move(key)] = {reinterpret_cast<const unsigned char*>(kept->data()), kept->size()};
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  auto it = files_.find(key);
  if (it == files_.end()) return std::nullopt;
  return decompress(it->second);
}

std::vector<std::string> AssetTable::keys() const {
  std::vector<std::string> out;
  out.reserve(files_.size());
  for (const auto& [k, v] : files_) out.push_back(k);
  return out;
}

std::vector<std::string> AssetTable::script_hashes(std::string_view key) const {
  std::vector<std::string> out = global_;
  if (auto it = documents_.find(key); it != documents_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::string policy_header(const Directives& directives, const AssetTable& assets, std::string_view key) {
  // The hashes go into a copy, since they belong to this document and the configured directives
  // serve the others too.
  Directives d = directives;
  auto hashes = assets.script_hashes(key);
  if (!hashes.empty()) {
    auto it = std::find_if(d.begin(), d.end(), [](const auto& e) { return e.first == "script-src"; });
    if (it == d.end()) {
      d.emplace_back("script-src", std::vector<std::string>{});
      it = d.end() - 1;
    }
    auto& sources = it->second;
    // A script-src created here replaces default-src for scripts, so without 'self' the page's own
    // script files would be blocked. A policy of just default-src 'self' becomes "default-src
    // 'self'; script-src 'self' " followed by the hashes.
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.push_back("'self'");
    sources.insert(sources.end(), hashes.begin(), hashes.end());
  }
  std::string out;
  for (const auto& [name, sources] : d) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

std::string mime_type(std::string_view key) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},       {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},          {".json", "application/json"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".webp", "image/webp"},       {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},     {".wasm", "application/wasm"}, {".woff", "font/woff"},
      {".woff2", "font/woff2"},     {".ttf", "font/ttf"},          {".txt", "text/plain"},
      {".map", "application/json"},
  };
  // Matching is case-sensitive, so "/a.PNG" gets the generic type. No listed extension is a suffix
  // of another, so the order of the table does not matter.
  for (const auto& [ext, type] : kTypes)
    if (ends_with(key, ext)) return std::string(type);
  return "application/octet-stream";
}

std::expected<ServedAsset, std::string> serve_asset(const AssetTable& assets, const Directives& directives,
                                                    std::string_view path) {
  std::string base(path);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The origin's root is the page document itself.
  std::string key = base.empty() ? std::string("/index.html") : base;
  if (!assets.contains(key)) {
    core::log::debug(kLog, "Asset `{}` not found; fallback to {}.html", base, base);
    // Each fallback starts from base, not from the key that just failed: "/docs/" tries "/docs",
    // "/docs.html", "/docs/index.html" and then "/index.html".
    key = base + ".html";
  }
  if (!assets.contains(key)) {
    core::log::debug(kLog, "Asset `{}` not found; fallback to {}/index.html", base, base);
    key = base + "/index.html";
  }
  if (!assets.contains(key)) {
    core::log::debug(kLog, "Asset `{}` not found; fallback to index.html", base);
    key = "/index.html";
  }
  auto body = assets.get(key);
  if (!body) return std::unexpected(fmt::format("asset not found: {}", path));
  // The type and policy follow the key that answered, so "/docs" served from "/docs.html" is sent
  // as HTML with that document's hashes.
  ServedAsset out{key, mime_type(key), std::move(*body), std::nullopt};
  if (is_html(key)) out.policy = policy_header(directives, assets, key);
  return out;
}

}  // namespace shell
