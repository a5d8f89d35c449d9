#include "util/json_write.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>

namespace util {
namespace {

// A text that the serializer writes byte for byte between its quotes: printable ASCII other than
// the quote and the backslash. Other texts (escapes, UTF-8, invalid bytes) go through the
// serializer itself.
bool plain_text(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

// A writer that only adds up the length: write_json writes to a std::string or to this, so
// that the text can be allocated once at its full size.
struct Length {
  std::size_t n = 0;
  Length& operator+=(char) {
    ++n;
    return *this;
  }
  Length& operator+=(std::string_view s) {
    n += s.size();
    return *this;
  }
  void append(const char* b, const char* e) { n += static_cast<std::size_t>(e - b); }
};

template <class Out>
void write_text(Out& out, const std::string& s) {
  out += '"';
  out += std::string_view(s);
  out += '"';
}

template <class Out>
void write_json(Out& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (plain_text(it.key()))
          write_text(out, it.key());
        else
          out += std::string_view(Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace));
        out += ':';
        write_json(out, it.value());
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : value) {
        if (!first) out += ',';
        first = false;
        write_json(out, e);
      }
      out += ']';
      return;
    }
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (plain_text(s)) {
        write_text(out, s);
        return;
      }
      break;
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      char buf[24];
      auto r = value.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>())
                                          : std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::null: out += std::string_view("null"); return;
    case Json::value_t::boolean: out += std::string_view(value.get<bool>() ? "true" : "false"); return;
    default: break;
  }
  out += std::string_view(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

std::size_t compact_json_length(const Json& value) {
  Length length;
  write_json(length, value);
  return length.n;
}

void append_compact_json(std::string& out, const Json& value) { write_json(out, value); }

}  // namespace util
