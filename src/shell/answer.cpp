#include "shell/answer.hpp"

#include <cstddef>
#include <string_view>

#include "util/json_write.hpp"

namespace shell {

std::string answer_text(const commands::Answer& answer) {
  // The envelope's text is written around the value's, so the value (a session's file rows) is
  // neither copied nor moved into an envelope object, and its owner frees it after sending.
  const std::string_view head = answer ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  const Json error = answer ? Json() : Json(answer.error());
  const Json& value = answer ? *answer : error;
  // Sized first: a text of many megabytes grown by doubling is copied and its pages touched
  // several times over. The room beyond the text is for the script that the bridge makes of
  // it in the same buffer (its head and the escapes of quotes and backslashes); pages of it
  // that are not used are never touched.
  const std::size_t length = head.size() + util::compact_json_length(value) + 1;
  std::string text;
  text.reserve(length + length / 32 + 256);
  text += head;
  util::append_compact_json(text, value);
  text += '}';
  return text;
}

}  // namespace shell
