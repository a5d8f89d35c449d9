#pragma once
// Dialogs answered by an end-to-end test instead of a person. Only the automation mode of
// the window host uses them. The test hands over a queue file with one JSON answer a line:
// null (the user cancelled), a path text, or a list of path texts. Every picker takes the
// first line and removes it; an empty queue answers "cancelled". Every dialog shown, the
// message boxes included, is appended as one JSON line to "<queue>.seen", so the test can
// check what the user would have seen.
#include <filesystem>
#include <mutex>

#include "core/app.hpp"

namespace shell {

class ScriptedDialogs final : public core::Dialogs {
 public:
  explicit ScriptedDialogs(std::filesystem::path queue);

  std::optional<std::string> pick_folder(const std::string& title) override;
  std::optional<std::vector<std::string>> open(const core::OpenDialogOptions& options) override;
  std::optional<std::string> save(const core::SaveDialogOptions& options) override;
  void message(const std::string& title, const std::string& text, core::MessageKind kind) override;
  // Takes the first line as the answer: true is OK, anything else (an empty queue too) Cancel.
  bool confirm(const std::string& title, const std::string& text) override;

 private:
  Json next_answer();
  void seen(const Json& record);

  std::mutex mutex_;
  std::filesystem::path queue_;
};

}  // namespace shell
