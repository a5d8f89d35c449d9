#pragma once
// Native dialogs: GtkFileChooserNative pickers and modal message boxes, transient for the
// main window. Callers on pool threads block until the user answers; the dialog itself
// lives on the main loop.
#include <gtk/gtk.h>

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

 private:
  GtkWindow* parent_;
};

}  // namespace shell::gtk
