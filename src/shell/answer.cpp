#include "shell/answer.hpp"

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
  // several times over.
  std::string text;
  text.reserve(head.size() + util::compact_json_length(value) + 1);
  text += head;
  util::append_compact_json(text, value);
  text += '}';
  return text;
}

}  // namespace shell
