#include "util/json_read.hpp"

#include <fmt/format.h>

#include <set>

namespace json_read {

std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      std::string s = Json(d).dump();
      return fmt::format("floating point `{}`", s);
    }
    case Json::value_t::string:
      return fmt::format("string {}", Json(v.get<std::string>()).dump());
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::null:
      return "null";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}
std::string invalid_type_unquoted(const Json& v, std::string_view expected) {
  std::string kind = unexpected(v);
  if (auto tick = kind.find_first_of("`\""); tick != std::string::npos) kind.erase(tick == 0 ? 0 : tick - 1);
  return fmt::format("invalid type: {}, expected {}", kind, expected);
}

std::string parse_error_text(const std::exception& e) {
  std::string text = e.what();
  if (auto cut = text.find("; last read:"); cut != std::string::npos) text.erase(cut);
  return text;
}

std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected(v), expected);
}
std::string missing_field(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}
std::string invalid_length(std::size_t len, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", len, expected);
}

std::expected<std::uint64_t, Error> read_unsigned(const Json& v, std::uint64_t max,
                                                  std::string_view name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(invalid_value(v, name));
    return n;
  }
  if (v.is_number_integer()) {  // a signed integer: values built in code may be non-negative
    auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return std::unexpected(invalid_value(v, name));
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(invalid_type(v, name));
}

std::expected<std::int64_t, Error> read_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(invalid_value(v, "i64"));
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected(invalid_type(v, "i64"));
}

std::expected<std::int32_t, Error> read_i32(const Json& v) {
  if (v.is_number_integer()) {
    bool neg = !v.is_number_unsigned();
    if (neg) {
      auto n = v.get<std::int64_t>();
      if (n >= INT32_MIN) return static_cast<std::int32_t>(n);
    } else {
      auto n = v.get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(INT32_MAX)) return static_cast<std::int32_t>(n);
    }
    return std::unexpected(invalid_value(v, "i32"));
  }
  return std::unexpected(invalid_type(v, "i32"));
}

std::expected<double, Error> read_f64(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::unexpected(invalid_type(v, "f64"));
}

std::expected<bool, Error> read_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(invalid_type(v, "a boolean"));
}

std::expected<std::string, Error> read_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(invalid_type(v, "a string"));
}

std::expected<std::vector<std::string>, Error> read_string_list(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto s = read_string(e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, Error> read_byte_list(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto n = read_unsigned(e, 255, "u8");
    if (!n) return std::unexpected(n.error());
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

std::optional<Error> read_struct(const Json& v, std::string_view name, std::span<const Field> fields,
                                 std::optional<std::size_t> min_len) {
  if (v.is_array()) {
    if (v.size() < min_len.value_or(fields.size()) || v.size() > fields.size())
      return invalid_length(v.size(), fmt::format("struct {} with {} elements", name, fields.size()));
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto e = fields[i].read(v[i])) return e;
    return std::nullopt;
  }
  if (!v.is_object()) return invalid_type(v, fmt::format("struct {}", name));
  for (const auto& f : fields) {
    auto it = v.find(f.name);
    if (it == v.end()) {
      if (f.optional) continue;
      return missing_field(f.name);
    }
    if (auto e = f.read(*it)) return e;
  }
  return std::nullopt;
}

std::expected<Parsed, Error> parse_checked(std::string_view text) {
  Parsed out;
  // Per open object: the keys seen so far. Depth 1 is the top-level object.
  std::vector<std::set<std::string>> open;
  std::string top_key;
  bool top_dup = false;
  std::string top_dup_name;
  auto cb = [&](int depth, nlohmann::detail::parse_event_t event, Json& parsed) {
    using E = nlohmann::detail::parse_event_t;
    switch (event) {
      case E::object_start:
        open.emplace_back();
        break;
      case E::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case E::key: {
        std::string k = parsed.get<std::string>();
        if (depth == 1) {
          if (!top_key.empty() && top_dup) {
            out.keys_with_duplicates.push_back(top_key);
            out.duplicate_names.push_back(top_dup_name);
          }
          top_key = k;
          top_dup = false;
        }
        if (!open.empty() && !open.back().insert(k).second && !top_dup && depth > 1) {
          top_dup = true;
          top_dup_name = k;
        } else if (depth == 1 && !open.empty()) {
          // a repeated top-level key is taken as its last value
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    out.value = Json::parse(text.begin(), text.end(), cb);
  } catch (const Json::parse_error& e) {
    return std::unexpected(parse_error_text(e));
  }
  if (!top_key.empty() && top_dup) {
    out.keys_with_duplicates.push_back(top_key);
    out.duplicate_names.push_back(top_dup_name);
  }
  return out;
}

}  // namespace json_read
