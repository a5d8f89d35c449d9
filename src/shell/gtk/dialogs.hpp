#pragma once
// Native dialogs: GtkFileChooserNative pickers and modal message boxes, transient for the
// main window. Callers on pool threads block until the user answers; the dialog itself
// lives on the main loop.
#include <gtk/gtk.h>

#include <memory>

#include "core/app.hpp"

namespace shell::gtk {

class GtkDialogs final : public core::Dialogs {
 public:
  // `parent` is the main window; it outlives the dialogs (the process ends with it).
  explicit GtkDialogs(GtkWindow* parent) : parent_(parent) {}

  std::optional<std::string> pick_folder(const std::string& title) override;
  std::optional<std::vector<std::string>> open(const core::OpenDialogOptions& options) override;
  std::optional<std::string> save(const core::SaveDialogOptions& options) override;
  void message(const std::string& title, const std::string& text, core::MessageKind kind) override;
  bool confirm(const std::string& title, const std::string& text) override;

 private:
  GtkWindow* parent_;
};

// The dialogs of the program: the queue of scripted answers that CORVANE_TEST_DIALOGS names
// when the program runs under automation, otherwise the native dialogs over `main_window`.
std::shared_ptr<core::Dialogs> host_dialogs(bool automation, GtkWindow* main_window);

}  // namespace shell::gtk
