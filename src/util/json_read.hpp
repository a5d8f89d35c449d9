#pragma once
// Strict readers of JSON values into typed fields. Integers are told from floats (80.0
// and 8e1 are not integers), each width has its range, and the error texts follow one
// style: "invalid type: floating point `5.5`, expected u32".
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace json_read {

using Error = std::string;

// How a value is named in an error: integer `5`, floating point `5.5`, string "x",
// boolean `true`, null, sequence, map. While a ValuesUnquoted lives on the calling thread,
// only the kind: integer, floating point, string, boolean.
std::string unexpected(const Json& v);

// While one lives, the error texts made on its thread name the kind of a value but never the
// value itself: for replies of servers, which may echo back what they were sent (an API
// key, a password).
class ValuesUnquoted {
 public:
  ValuesUnquoted();
  ~ValuesUnquoted();
  ValuesUnquoted(const ValuesUnquoted&) = delete;
  ValuesUnquoted& operator=(const ValuesUnquoted&) = delete;
};

std::string invalid_type(const Json& v, std::string_view expected);
// The same without the value itself, for values that may be secrets.
std::string invalid_type_unquoted(const Json& v, std::string_view expected);

// The parser's description of malformed JSON text without the text it was reading (which
// may hold a password or a key).
std::string parse_error_text(const std::exception& e);
std::string invalid_value(const Json& v, std::string_view expected);
std::string missing_field(std::string_view field);
std::string invalid_length(std::size_t len, std::string_view expected);

// Unsigned integer no larger than `max`; `name` is the expected type ("u32", "u64", "usize").
std::expected<std::uint64_t, Error> read_unsigned(const Json& v, std::uint64_t max, std::string_view name);
inline std::expected<std::uint32_t, Error> read_u32(const Json& v) {
  auto r = read_unsigned(v, UINT32_MAX, "u32");
  if (!r) return std::unexpected(r.error());
  return static_cast<std::uint32_t>(*r);
}
inline std::expected<std::uint64_t, Error> read_u64(const Json& v) {
  return read_unsigned(v, UINT64_MAX, "u64");
}
inline std::expected<std::uint64_t, Error> read_usize(const Json& v) {
  return read_unsigned(v, UINT64_MAX, "usize");
}
std::expected<std::int64_t, Error> read_i64(const Json& v);
std::expected<std::int32_t, Error> read_i32(const Json& v);
std::expected<double, Error> read_f64(const Json& v);
std::expected<bool, Error> read_bool(const Json& v);
std::expected<std::string, Error> read_string(const Json& v);
std::expected<std::vector<std::string>, Error> read_string_list(const Json& v);
std::expected<std::vector<std::uint8_t>, Error> read_byte_list(const Json& v);
// A string that names a file or folder. Text holding a NUL is refused: the system would
// take the path only up to it, so a check made on the whole text would not hold for the
// file opened.
std::expected<std::string, Error> read_path(const Json& v);
std::expected<std::vector<std::string>, Error> read_path_list(const Json& v);

// One field of a record: its name, how a JSON value is read into it (an error text on a
// mismatch), and whether a missing member leaves the field as it is instead of failing.
struct Field {
  const char* name;
  std::function<std::optional<Error>(const Json&)> read;
  bool optional = false;
};

// Stores a read value into a field, or gives the reader's error.
template <class T, class R>
std::optional<Error> assign(T& slot, std::expected<R, Error> r) {
  if (!r) return r.error();
  slot = static_cast<T>(std::move(*r));
  return std::nullopt;
}

// Reads a record from an object (members in any order, unknown members skipped, a missing
// field that is not optional names itself) or from an array of the field values in
// declared order holding at least `min_len` (all fields unless given) and at most all of
// them. Anything else is an invalid type. Gives the first error, or nothing.
std::optional<Error> read_struct(const Json& v, std::string_view name, std::span<const Field> fields,
                                 std::optional<std::size_t> min_len = std::nullopt);

// Arrays and objects nested deeper than this are refused wherever JSON text is read: any
// later walk over a value (a copy, a dump) recurses once per level, so an unbounded depth
// would overflow the stack.
inline constexpr std::size_t kMaxDepth = 512;

// Parses JSON text. Malformed text, a number beyond the range of a double and nesting
// deeper than kMaxDepth give the parser's description (as parse_error_text), never an
// exception.
std::expected<Json, Error> parse(std::string_view text);

// Parses JSON text as parse() does and refuses an object, at any depth, that names a key
// twice: "duplicate field `key`". For replies of peers whose records allow no repeats.
std::expected<Json, Error> parse_unique(std::string_view text);

// Parses JSON text as parse() does and notes, for each top-level member, whether any object inside it
// (itself included) names a key twice. Records read from the page refuse such input.
struct Parsed {
  Json value;
  std::vector<std::string> keys_with_duplicates;  // top-level members whose subtree repeats a key
  std::vector<std::string> duplicate_names;       // the first repeated key of each, same order
};
std::expected<Parsed, Error> parse_checked(std::string_view text);

}  // namespace json_read
