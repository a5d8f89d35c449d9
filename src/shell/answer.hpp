#pragma once
// The text the page's wrapper reads for an answer.
#include <string>

#include "commands/registry.hpp"

namespace shell {

// {"ok":true,"value":...} or {"ok":false,"error":"..."}, with invalid UTF-8 replaced.
std::string answer_text(const commands::Answer& answer);

}  // namespace shell
