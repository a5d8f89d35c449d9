/*
 * Plays back dialog answers from a queue file and logs what was shown. A picker or confirmation
 * takes the mutex, removes one answer with next_answer, records itself with seen and then converts
 * the answer to its result. The lock spans these steps, so calls from several threads neither take
 * the same answer nor mix their records.
 */
#include "shell/scripted_dialogs.hpp"

#include <fstream>
#include <sstream>

namespace shell {

ScriptedDialogs::ScriptedDialogs(std::filesystem::path queue) : queue_(std::move(queue)) {}

// The caller must hold mutex_, because the file is read whole and then rewritten without its first
// answer. Blank lines are skipped and dropped: a queue of "/a", a blank line and null returns "/a"
// and leaves only null.
Json ScriptedDialogs::next_answer() {
  std::ifstream in(queue_);
  std::string line, first, rest;
  bool have_first = false;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (!have_first) {
      first = line;
      have_first = true;
    } else {
      rest += line + "\n";
    }
  }
  in.close();
  // Returns before the file is opened for writing, so an empty or missing queue is left as it is.
  if (!have_first) return nullptr;
  std::ofstream out(queue_, std::ios::trunc);
  out << rest;
  // With exceptions off, a bad line gives a discarded value, which is neither text, list nor true.
  return Json::parse(first, nullptr, false);  // a malformed line counts as cancelled
}

void ScriptedDialogs::seen(const Json& record) {
  // The stream is opened and closed for each record, so the line is written out before the dialog
  // call returns.
  std::ofstream out(queue_.string() + ".seen", std::ios::app);
  out << record.dump() << "\n";
}

namespace {

std::vector<std::string> as_paths(const Json& v) {
  std::vector<std::string> out;
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

const char* kind_name(core::MessageKind k) {
  switch (k) {
    case core::MessageKind::Warning: return "warning";
    case core::MessageKind::Error: return "error";
    default: return "info";
  }
}

}  // namespace

std::optional<std::string> ScriptedDialogs::pick_folder(const std::string& title) {
  std::lock_guard lock(mutex_);
  auto paths = as_paths(next_answer());
  // Recorded before the cancel check, so cancelled dialogs are logged too.
  seen({{"dialog", "pick_folder"}, {"title", title}});
  if (paths.empty()) return std::nullopt;
  return paths.front();
}

std::optional<std::vector<std::string>> ScriptedDialogs::open(const core::OpenDialogOptions& o) {
  std::lock_guard lock(mutex_);
  auto paths = as_paths(next_answer());
  seen({{"dialog", "open"}, {"title", o.title}, {"directory", o.directory}, {"multiple", o.multiple}});
  if (paths.empty()) return std::nullopt;
  // The list is not empty here, so this only trims it to its first path.
  if (!o.multiple) paths.resize(1);
  return paths;
}

std::optional<std::string> ScriptedDialogs::save(const core::SaveDialogOptions& o) {
  std::lock_guard lock(mutex_);
  auto paths = as_paths(next_answer());
  seen({{"dialog", "save"}, {"title", o.title}, {"defaultPath", o.default_path.value_or("")}});
  if (paths.empty()) return std::nullopt;
  return paths.front();
}

bool ScriptedDialogs::confirm(const std::string& title, const std::string& text) {
  std::lock_guard lock(mutex_);
  // Only the JSON value true confirms; the text "true" or the number 1 counts as Cancel.
  const bool ok = next_answer() == Json(true);
  seen({{"dialog", "confirm"}, {"title", title}, {"message", text}, {"answer", ok}});
  return ok;
}

void ScriptedDialogs::message(const std::string& title, const std::string& text, core::MessageKind kind) {
  // Takes no line from the queue, so a script needs no answer for a message box.
  std::lock_guard lock(mutex_);
  seen({{"dialog", "message"}, {"title", title}, {"message", text}, {"kind", kind_name(kind)}});
}

}  // namespace shell
