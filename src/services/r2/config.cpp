/*
 * Turns the JSON text of a connection record into an R2Config, and writes back a form without the
 * credentials. The reader parses the whole text first, which settles that it is JSON and whether
 * it is an object or an array, then walks the same bytes again with a Scanner to cut out each
 * field. That second walk supplies the line and column for errors and meets repeated keys one by
 * one. Each field value cut out is then parsed on its own.
 */
#include "services/r2/config.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "util/json_read.hpp"

namespace services::r2 {
namespace {

// The order is that of the array form and must match slot(), since an index found here selects the
// member written there.
constexpr std::array<const char*, 6> kFields = {"endpoint",   "bucket", "access_key",
                                                "secret_key", "folder", "session_token"};

// Walks text that the JSON parser has already accepted, keeping the line and column of
// the last byte consumed, so that record errors can name where they arose.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) take();
  }
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  void take() {
    if (t_[i_] == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    ++i_;
  }
  // Skips one value and gives its text.
  std::string_view value() {
    std::size_t start = i_;
    char c = peek();
    if (c == '"') {
      take();
      while (peek() != '"') {
        // A backslash takes the next byte with it, so an escaped quote does not end the string.
        if (peek() == '\\') take();
        take();
      }
      take();
    } else if (c == '{' || c == '[') {
      int depth = 0;
      do {
        char d = peek();
        // Strings go through value() so that brackets inside them leave depth alone; continue
        // jumps to the depth test, which still holds here.
        if (d == '"') {
          value();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        take();
      } while (depth > 0);
    } else {
      while (i_ < t_.size() && std::string_view(",]} \t\r\n").find(peek()) == std::string_view::npos) take();
    }
    return t_.substr(start, i_ - start);
  }
  std::string at() const { return fmt::format(" at line {} column {}", line_, col_); }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t col_ = 0;
};

std::string* slot(R2Config& c, std::size_t i) {
  std::array<std::string*, 6> slots = {&c.endpoint,   &c.bucket, &c.access_key,
                                       &c.secret_key, &c.folder, &c.session_token};
  return slots[i];
}

}  // namespace

std::expected<R2Config, std::string> read_r2_config(std::string_view text) {
  auto parsed = json_read::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& whole = *parsed;
  R2Config out;
  Scanner s(text);
  s.ws();
  if (whole.is_object()) {
    std::array<bool, 6> seen{};
    s.take();  // {
    s.ws();
    while (s.peek() != '}') {
      std::string key = Json::parse(s.value()).get<std::string>();
      std::optional<std::size_t> idx;
      for (std::size_t i = 0; i < kFields.size(); ++i)
        if (key == kFields[i]) idx = i;
      if (idx && seen[*idx]) return std::unexpected(fmt::format("duplicate field `{}`{}", key, s.at()));
      s.ws();
      s.take();  // :
      s.ws();
      std::string_view raw = s.value();
      if (idx) {
        Json v = Json::parse(raw);
        if (!v.is_string()) return std::unexpected(json_read::invalid_type(v, "a string") + s.at());
        *slot(out, *idx) = v.get<std::string>();
        seen[*idx] = true;
      }
      s.ws();
      if (s.peek() == ',') {
        s.take();
        s.ws();
      }
    }
    s.take();  // }
    // An empty string counts as present. The first absent name in kFields order is reported, with
    // the position after the closing brace.
    for (std::size_t i = 0; i < kFields.size(); ++i)
      if (!seen[i]) return std::unexpected(json_read::missing_field(kFields[i]) + s.at());
    return out;
  }
  if (whole.is_array()) {
    s.take();  // [
    s.ws();
    std::size_t n = 0;
    while (s.peek() != ']') {
      std::string_view raw = s.value();
      // With eight elements this stops after the seventh, yet reports length 8, taken from the
      // parsed array.
      if (n >= kFields.size())
        return std::unexpected(
            fmt::format("invalid length {}, expected fewer elements in array{}", whole.size(), s.at()));
      Json v = Json::parse(raw);
      if (!v.is_string()) return std::unexpected(json_read::invalid_type(v, "a string") + s.at());
      *slot(out, n++) = v.get<std::string>();
      s.ws();
      if (s.peek() == ',') {
        s.take();
        s.ws();
      }
    }
    s.take();  // ]
    if (n < kFields.size())
      return std::unexpected(json_read::invalid_length(n, "struct R2Config with 6 elements") + s.at());
    return out;
  }
  s.value();
  return std::unexpected(json_read::invalid_type(whole, "struct R2Config") + s.at());
}

Json to_written_json(const R2Config& config) {
  Json j = Json::object();
  j["endpoint"] = config.endpoint;
  j["bucket"] = config.bucket;
  j["folder"] = config.folder;
  return j;
}

}  // namespace services::r2
