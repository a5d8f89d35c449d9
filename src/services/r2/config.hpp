#pragma once
// The object-store connection data of one signed-in event, as the page sends it.
#include <expected>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace services::r2 {

struct R2Config {
  std::string endpoint;
  std::string bucket;
  std::string access_key;
  std::string secret_key;
  std::string folder;
  std::string session_token;
};

// Reads the JSON text of an R2Config: an object with the six keys above, each a string
// (unknown keys ignored), or an array of the six strings in field order. Errors are the
// reader's texts with the position appended (" at line L column C"): "missing field `x`",
// "duplicate field `x`", "invalid type: integer `5`, expected a string", or the parser's
// message for text that is not JSON.
std::expected<R2Config, std::string> read_r2_config(std::string_view text);

// The form kept with an upload's history session: {"endpoint","bucket","folder"} only.
// The three credentials are never written.
Json to_written_json(const R2Config& config);

}  // namespace services::r2
