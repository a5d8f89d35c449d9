/*
 * Turns JSON text into values and values into typed fields, handing failures back as texts. The
 * three parse functions share read_text, which drives a Reader over nlohmann's SAX events and
 * folds depth, duplicate and syntax failures into one error. The typed readers look at the stored
 * kind before the range, so a wrong kind gives an invalid type and a number out of range an
 * invalid value. Records are read by walking a field list and letting each field's own reader
 * store its value. Error texts that quote a value get it from unexpected(), which obeys a
 * per-thread counter.
 */
#include "util/json_read.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <utility>

namespace json_read {

namespace {
// A count rather than a flag, so that nested ValuesUnquoted objects work: quoting resumes only
// when the outermost one is destroyed.
thread_local int values_unquoted = 0;

// The kind alone, as the quoting form names it without its value.
std::string kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::null: return "null";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}
}  // namespace

ValuesUnquoted::ValuesUnquoted() { ++values_unquoted; }
ValuesUnquoted::~ValuesUnquoted() { --values_unquoted; }

std::string unexpected(const Json& v) {
  if (values_unquoted > 0) return kind_of(v);
  switch (v.type()) {
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // Dumping through Json keeps the mark of a float on whole numbers: 80.0 is named `80.0`, not
      // `80`, which would read like an integer.
      std::string s = Json(d).dump();
      return fmt::format("floating point `{}`", s);
    }
    case Json::value_t::string: return fmt::format("string {}", Json(v.get<std::string>()).dump());
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::null: return "null";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}
std::string invalid_type_unquoted(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_of(v), expected);
}

std::string parse_error_text(const std::exception& e) {
  std::string text = e.what();
  // The cut runs to the end of the text, so a note about the expected token that follows the
  // quoted input goes as well. The position at the front stays.
  if (auto cut = text.find("; last read:"); cut != std::string::npos) text.erase(cut);
  return text;
}

std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected(v), expected);
}
std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }
std::string invalid_length(std::size_t len, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", len, expected);
}

std::expected<std::uint64_t, Error> read_unsigned(const Json& v, std::uint64_t max, std::string_view name) {
  // This test must come first: is_number_integer() is also true for unsigned values, and one above
  // INT64_MAX would turn negative if read as signed. With max 255, the value 300 gives "invalid
  // value: integer `300`, expected u8".
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(invalid_value(v, name));
    return n;
  }
  if (v.is_number_integer()) {  // a signed integer: values built in code may be non-negative
    auto n = v.get<std::int64_t>();
    // The sign is tested before the cast, because -1 would become UINT64_MAX and pass as a u64.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return std::unexpected(invalid_value(v, name));
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(invalid_type(v, name));
}

std::expected<std::int64_t, Error> read_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // Compared while still unsigned: 9223372036854775808 would otherwise wrap to a negative number
    // in the cast.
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
  // Integers are accepted too, so 5 reads as 5.0; beyond 2^53 an integer may be rounded.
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
    // The first bad element ends the read, and its error names the element but not its index.
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::expected<std::string, Error> read_path(const Json& v) {
  auto s = read_string(v);
  if (s && s->find('\0') != std::string::npos) return std::unexpected(invalid_value(v, "a path without NUL"));
  return s;
}

std::expected<std::vector<std::string>, Error> read_path_list(const Json& v) {
  auto list = read_string_list(v);
  if (!list) return list;
  // The list holds one string per element in the same order, so index i also finds the JSON value
  // to name in the error.
  for (std::size_t i = 0; i < list->size(); ++i)
    if ((*list)[i].find('\0') != std::string::npos)
      return std::unexpected(invalid_value(v[i], "a path without NUL"));
  return list;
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
    // With three fields and a min_len of 2, arrays of two or three values pass, and with two the
    // last field is left untouched. The optional flag of a field plays no part in this form.
    if (v.size() < min_len.value_or(fields.size()) || v.size() > fields.size())
      return invalid_length(v.size(), fmt::format("struct {} with {} elements", name, fields.size()));
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto e = fields[i].read(v[i])) return e;
    return std::nullopt;
  }
  if (!v.is_object()) return invalid_type(v, fmt::format("struct {}", name));
  // Walking the declared fields, not the members, makes the reported error the first in declared
  // order. Whatever earlier fields have stored stays stored when a later one fails.
  for (const auto& f : fields) {
    auto it = v.find(f.name);
    if (it == v.end()) {
      // Only an absent member is skipped. One that is present as null still goes to the field's
      // reader.
      if (f.optional) continue;
      return missing_field(f.name);
    }
    if (auto e = f.read(*it)) return e;
  }
  return std::nullopt;
}

namespace {

// Line and column of the byte at `offset`, counted as the parser counts them (both from 1,
// the column naming the byte itself).
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i <= offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// Offset of the bracket that opens level kMaxDepth + 1. The parser accepted every byte
// before it, so strings are well formed up to there.
std::size_t too_deep_offset(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skipping the byte after a backslash keeps an escaped quote from ending the string, so
      // brackets inside strings are not counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// Builds the value as nlohmann's DOM parser does, and adds what our readers need: nesting
// is bounded (every later walk over the value, a copy or a dump, recurses once per level),
// every failure becomes a text instead of an exception, and, when asked, the keys that an
// object repeats are noted per top-level member.
class Reader : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  // The parser is a template over the handler type, so the methods here hide those of Base without
  // being virtual and pass accepted events on to it.
  Reader(Json& out, Parsed* duplicates, bool refuse_duplicates)
      : Base(out, /*allow_exceptions=*/false), dup_(duplicates), refuse_(refuse_duplicates) {}

  bool start_object(std::size_t len) {
    // Depth is checked before Base sees the event, so a container that is too deep is never built.
    if (!enter()) return false;
    if (dup_ || refuse_) open_.emplace_back();
    return Base::start_object(len);
  }
  bool end_object() {
    --depth_;
    if ((dup_ || refuse_) && !open_.empty()) open_.pop_back();
    return Base::end_object();
  }
  // An array counts as a level but opens no key set; objects inside it bring their own.
  bool start_array(std::size_t len) { return enter() && Base::start_array(len); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool key(std::string& k) {
    // insert() reports whether the key was new to the innermost open object, so the same name in a
    // nested or sibling object is no repeat. Returning false stops the parser.
    if (refuse_ && !open_.empty() && !open_.back().insert(k).second) {
      error_ = fmt::format("duplicate field `{}`", k);
      return false;
    }
    if (dup_) note_key(k);
    return Base::key(k);
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    error_ = parse_error_text(e);
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::optional<Error>& error() const { return error_; }

  // Closes the notes of the last top-level member.
  void finish() {
    // Without a top-level key there is nothing to record, so a text whose root is an array leaves
    // no notes.
    if (dup_ && top_key_ && top_dup_) {
      dup_->keys_with_duplicates.push_back(*top_key_);
      dup_->duplicate_names.push_back(top_dup_name_);
    }
  }

 private:
  bool enter() {
    // The outermost container is level 1, so the bracket that would make level 513 is refused.
    if (++depth_ <= kMaxDepth) return true;
    too_deep_ = true;
    return false;
  }

  void note_key(const std::string& k) {
    // In {"a":{"x":1,"x":2},"b":3}, the second x marks a; reaching b then calls finish(), which
    // records a with x. That call must come before the key and flag are overwritten.
    if (depth_ == 1) {
      finish();
      top_key_ = k;
      top_dup_ = false;
    }
    // A repeated top-level key is taken as its last value; repeats further in are noted.
    if (!open_.empty() && !open_.back().insert(k).second && !top_dup_ && depth_ > 1) {
      top_dup_ = true;
      top_dup_name_ = k;
    }
  }

  // Borrowed from the caller, and null when no notes are wanted.
  Parsed* dup_;
  bool refuse_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::optional<Error> error_;
  std::vector<std::set<std::string>> open_;  // per open object: the keys seen so far
  std::optional<std::string> top_key_;
  bool top_dup_ = false;
  std::string top_dup_name_;
};

std::expected<Json, Error> read_text(std::string_view text, Parsed* duplicates,
                                     bool refuse_duplicates = false) {
  Json value;
  Reader reader(value, duplicates, refuse_duplicates);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const Json::exception& e) {
    return std::unexpected(parse_error_text(e));
  }
  // Stopping for depth sets no error text, so this case is told apart first. The callbacks receive
  // no offset, so the bracket is found by scanning the text again.
  if (reader.too_deep()) {
    auto [line, column] = position_of(text, too_deep_offset(text));
    return std::unexpected(fmt::format(
        "[json.exception.parse_error.101] parse error at line {}, column {}: syntax error while parsing "
        "value - nesting deeper than {} levels",
        line, column, kMaxDepth));
  }
  if (reader.error()) return std::unexpected(*reader.error());
  if (!ok) return std::unexpected(std::string("syntax error while parsing value"));
  // No further key follows the last top-level member, so its notes are closed here.
  reader.finish();
  return value;
}

}  // namespace

std::expected<Json, Error> parse(std::string_view text) { return read_text(text, nullptr); }

std::expected<Json, Error> parse_unique(std::string_view text) { return read_text(text, nullptr, true); }

std::expected<Parsed, Error> parse_checked(std::string_view text) {
  Parsed out;
  // The notes are gathered in out during the parse; the value joins them only on success.
  auto value = read_text(text, &out);
  if (!value) return std::unexpected(value.error());
  out.value = std::move(*value);
  return out;
}

}  // namespace json_read
