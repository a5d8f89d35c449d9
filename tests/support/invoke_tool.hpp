#pragma once
// Runs build/corvane-invoke as a child process and collects its output lines.
#include <string>
#include <vector>

#include <sys/types.h>

#include "util/json.hpp"

namespace testing_support {

struct InvokeResult {
  int exit_code = -1;
  std::vector<Json> events;  // {"event": ..., "payload": ...} lines, in order
  Json answer;               // the last line: {"ok": ..., "value"|"error": ...}
  std::string stderr_text;
  bool ok() const { return answer.is_object() && answer.value("ok", false); }
  std::string error() const { return answer.is_object() ? answer.value("error", "") : ""; }
};

// Runs the tool with XDG_DATA_HOME set to `data_home` (and TZ or other variables from `env`,
// each "NAME=value"). `args_json` is the tool's argument as given: JSON text, "@FILE" or
// "-"; standard input comes from `stdin_path` when one is given.
InvokeResult run_invoke(const std::string& data_home, const std::string& command,
                        const std::string& args_json, const std::vector<std::string>& env = {},
                        const std::string& stdin_path = {});

// Starts the tool like run_invoke without waiting for it, its output discarded; the caller
// signals and reaps the child by the pid answered.
pid_t start_invoke(const std::string& data_home, const std::string& command, const std::string& args_json);

}  // namespace testing_support
