// corvane-assetgen PAGE_DIR CONFIG_DIR OUT.cpp [DEPLOYMENT.json]
// Turns the page's build output folder into constant data of the executable: every file as
// one Brotli stream under its key ("/" + path relative to PAGE_DIR, "/" separators), the
// SHA-256 script hashes of the security policy (one per ".js" file over its bytes, and one
// per script element of each HTML document over the element's text content), and the
// configuration texts of CONFIG_DIR ("app.json" and the capability files), and the default
// window icon (the first image of CONFIG_DIR/icons/icon.ico as RGBA). Output is
// written only when it changed, so an unchanged page does not rebuild the program.
// It prints the asset table: each file's bytes as stored (Brotli) and unpacked, the totals,
// and whether the stored total is within the page's size goal.
// The hosts that the security policy admits come from the deployment file (the same file
// the page's build reads), so the page and the policy always name the same hosts.
#include <openssl/evp.h>
#include <brotli/encode.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The page's files as the program stores them stay below this many bytes.
constexpr std::size_t kStoredGoal = 689315;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string script_hash(std::string_view text) {
  unsigned char md[32];
  unsigned int md_len = 0;
  EVP_Digest(text.data(), text.size(), md, &md_len, EVP_sha256(), nullptr);
  return "'sha256-" + base64(md, md_len) + "'";
}

std::string brotli(const std::string& in) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
  if (out_size == 0) out_size = in.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(out_size);
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The text content of every <script> element of an HTML document, an empty one included.
// Comments are skipped; the content of a script element runs to the next "</script".
std::vector<std::string> script_contents(const std::string& html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  std::size_t i = 0;
  while (i < low.size()) {
    std::size_t lt = low.find('<', i);
    if (lt == std::string::npos) break;
    if (low.compare(lt, 4, "<!--") == 0) {
      std::size_t end = low.find("-->", lt + 4);
      i = end == std::string::npos ? low.size() : end + 3;
      continue;
    }
    if (low.compare(lt, 7, "<script") == 0 &&
        (lt + 7 >= low.size() || std::isspace(static_cast<unsigned char>(low[lt + 7])) ||
         low[lt + 7] == '>' || low[lt + 7] == '/')) {
      std::size_t gt = low.find('>', lt);
      if (gt == std::string::npos) break;
      std::size_t close = low.find("</script", gt + 1);
      if (close == std::string::npos) close = low.size();
      out.push_back(html.substr(gt + 1, close - gt - 1));
      std::size_t after = low.find('>', close);
      i = after == std::string::npos ? low.size() : after + 1;
      continue;
    }
    i = lt + 1;
  }
  return out;
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void emit_bytes(std::ostringstream& o, const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    o << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    if (i % 32 == 31) o << '\n';
  }
}

// The scheme, host and port of a URL ("https://api.example.com/v1" -> "https://api.example.com").
std::string origin_of(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) throw std::runtime_error("not a URL in the deployment file: " + url);
  auto end = url.find('/', scheme + 3);
  return end == std::string::npos ? url : url.substr(0, end);
}

// app.json with its "hosts" taken from the deployment file when one is given.
std::string app_config(const fs::path& config, const std::string& deployment_file) {
  std::string text = read_file(config / "app.json");
  if (deployment_file.empty()) return text;
  auto cfg = nlohmann::ordered_json::parse(text);
  auto dep = nlohmann::json::parse(read_file(deployment_file));
  cfg["hosts"] = {{"objectStore", origin_of(dep.at("object_store_origin").get<std::string>())},
                  {"adminApi", origin_of(dep.at("admin_api_base_url").get<std::string>())},
                  {"backend", origin_of(dep.at("backend_base_url").get<std::string>())}};
  return cfg.dump(2);
}

std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
  if (at + static_cast<std::size_t>(bytes) > b.size()) throw std::runtime_error("icon file is cut short");
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

struct Rgba {
  std::uint32_t width = 0, height = 0;
  std::string bytes;  // four per pixel (red, green, blue, alpha), rows from top to bottom
};

// The first image of an ICO file, which must be an uncompressed 32-bit bitmap (BGRA rows
// from bottom to top, followed by an AND mask that the alpha channel makes redundant).
Rgba first_icon_image(const std::string& ico) {
  if (le(ico, 0, 2) != 0 || le(ico, 2, 2) != 1 || le(ico, 4, 2) == 0)
    throw std::runtime_error("not an icon file");
  Rgba out;
  out.width = le(ico, 6, 1) ? le(ico, 6, 1) : 256;
  out.height = le(ico, 7, 1) ? le(ico, 7, 1) : 256;
  const std::size_t at = le(ico, 18, 4);
  const std::size_t header = le(ico, at, 4);
  if (header < 40 || le(ico, at + 4, 4) != out.width || le(ico, at + 8, 4) != 2 * out.height ||
      le(ico, at + 14, 2) != 32 || le(ico, at + 16, 4) != 0)
    throw std::runtime_error("the first icon image is not a 32-bit bitmap of its listed size");
  const std::size_t row = out.width * 4;
  const std::size_t pixels = at + header;
  if (pixels + row * out.height > ico.size()) throw std::runtime_error("icon file is cut short");
  for (std::size_t y = 0; y < out.height; ++y) {
    const std::size_t src = pixels + (out.height - 1 - y) * row;
    for (std::size_t x = 0; x < row; x += 4)
      out.bytes += {ico[src + x + 2], ico[src + x + 1], ico[src + x], ico[src + x + 3]};
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: corvane-assetgen PAGE_DIR CONFIG_DIR OUT.cpp [DEPLOYMENT.json]\n");
    return 2;
  }
  const fs::path page = argv[1], config = argv[2], out_path = argv[3];

  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(page))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  if (files.empty()) throw std::runtime_error("no files in " + page.string());

  std::vector<std::string> global_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> doc_hashes;
  std::ostringstream o;
  o << "// Generated by corvane-assetgen from the page's build output; do not edit.\n"
       "#include \"shell/generated.hpp\"\n\nnamespace shell::generated {\nnamespace {\n";
  // Brotli at its highest quality is the slow part: the files compress at once, each on a
  // thread of its own (a page has a handful of files).
  std::vector<std::string> contents;
  std::vector<std::future<std::string>> packing;
  contents.reserve(files.size());
  packing.reserve(files.size());
  for (const auto& f : files) contents.push_back(read_file(f));
  for (const auto& bytes : contents)
    packing.push_back(std::async(std::launch::async, [&bytes] { return brotli(bytes); }));
  std::vector<std::pair<std::string, std::size_t>> entries;
  std::size_t stored = 0, unpacked = 0;
  for (std::size_t n = 0; n < files.size(); ++n) {
    std::string key = "/";
    key += fs::relative(files[n], page).generic_string();
    const std::string& bytes = contents[n];
    std::string ext = lower(files[n].extension().string());
    if (ext == ".js" || ext == ".mjs") global_hashes.push_back(script_hash(bytes));
    if (ext == ".html" || ext == ".htm") {
      std::vector<std::string> hashes;
      for (const auto& s : script_contents(bytes)) hashes.push_back(script_hash(s));
      doc_hashes.emplace_back(key, std::move(hashes));
    }
    std::string packed = packing[n].get();
    o << "const unsigned char kFile" << n << "[] = {\n";
    emit_bytes(o, packed);
    o << "};\n";
    std::printf("%-36s %9zu stored %9zu unpacked\n", key.c_str(), packed.size(), bytes.size());
    stored += packed.size();
    unpacked += bytes.size();
    entries.emplace_back(key, packed.size());
  }
  std::printf("asset table: %zu files, %zu bytes stored (Brotli), %zu bytes unpacked\n", files.size(), stored,
              unpacked);
  if (stored < kStoredGoal)
    std::printf("within the goal of less than %zu stored bytes\n", kStoredGoal);
  else
    std::printf("OVER the goal of %zu stored bytes\n", kStoredGoal);
  o << "const EmbeddedFile kFiles[] = {\n";
  for (std::size_t n = 0; n < entries.size(); ++n)
    o << "  {" << cpp_string(entries[n].first) << ", kFile" << n << ", " << entries[n].second << "},\n";
  o << "};\nconst std::string_view kGlobal[] = {\n";
  for (const auto& h : global_hashes) o << "  " << cpp_string(h) << ",\n";
  if (global_hashes.empty()) o << "  \"\",\n";
  o << "};\n";
  for (std::size_t d = 0; d < doc_hashes.size(); ++d) {
    o << "const std::string_view kDoc" << d << "[] = {\n";
    for (const auto& h : doc_hashes[d].second) o << "  " << cpp_string(h) << ",\n";
    if (doc_hashes[d].second.empty()) o << "  \"\",\n";
    o << "};\n";
  }
  o << "const DocumentHashes kDocs[] = {\n";
  for (std::size_t d = 0; d < doc_hashes.size(); ++d)
    o << "  {" << cpp_string(doc_hashes[d].first) << ", {kDoc" << d << ", " << doc_hashes[d].second.size()
      << "}},\n";
  if (doc_hashes.empty()) o << "  {\"\", {}},\n";
  o << "};\n}  // namespace\n\n"
    << "std::span<const EmbeddedFile> files() { return kFiles; }\n"
    << "std::span<const std::string_view> global_script_hashes() { return {kGlobal, " << global_hashes.size()
    << "}; }\n"
    << "std::span<const DocumentHashes> document_script_hashes() { return {kDocs, " << doc_hashes.size()
    << "}; }\n"
    << "std::string_view app_config_json() { return "
    << cpp_string(app_config(config, argc == 5 ? argv[4] : "")) << "; }\n";

  std::vector<fs::path> caps;
  if (fs::is_directory(config / "capabilities"))
    for (const auto& e : fs::directory_iterator(config / "capabilities"))
      if (e.is_regular_file() && e.path().extension() == ".json") caps.push_back(e.path());
  std::sort(caps.begin(), caps.end());
  o << "namespace {\nconst std::string_view kCaps[] = {\n";
  for (const auto& c : caps) o << "  " << cpp_string(read_file(c)) << ",\n";
  if (caps.empty()) o << "  \"\",\n";
  o << "};\n}  // namespace\nstd::span<const std::string_view> capability_json() { return {kCaps, "
    << caps.size() << "}; }\n";

  const Rgba icon = first_icon_image(read_file(config / "icons" / "icon.ico"));
  o << "namespace {\nconst unsigned char kIcon[] = {\n";
  emit_bytes(o, icon.bytes);
  o << "};\n}  // namespace\nWindowIcon window_icon() { return {" << icon.width << ", " << icon.height
    << ", kIcon}; }\n\n}  // namespace shell::generated\n";

  const std::string text = o.str();
  std::error_code ec;
  if (fs::exists(out_path, ec) && read_file(out_path) == text) return 0;
  fs::create_directories(out_path.parent_path());
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + out_path.string());
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "corvane-assetgen: %s\n", e.what());
  return 1;
}
