#include "shell/gtk/page_dialogs.hpp"

#include <string>

#include "shell/gtk/host.hpp"
#include "shell/gtk/main_loop.hpp"

namespace shell::gtk {
namespace {

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  const bool question = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  // Prompts and the before-unload question keep WebKit's own dialogs; the page uses neither.
  if (!question && type != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
  core::Dialogs* dialogs = host().app ? host().app->dialogs() : nullptr;
  if (!dialogs) return FALSE;
  std::string title = host().context->product_name;
  std::string text = webkit_script_dialog_get_message(dialog);
  // The boxes wait for their answer on a pool thread; the page's script waits until the
  // dialog is closed on the main loop with that answer.
  webkit_script_dialog_ref(dialog);
  host().app->tasks().spawn("page dialog",
                            [dialogs, dialog, question, title = std::move(title), text = std::move(text)] {
                              bool confirmed = false;
                              if (question)
                                confirmed = dialogs->confirm(title, text);
                              else
                                dialogs->message(title, text, core::MessageKind::Info);
                              run_on_main([dialog, question, confirmed] {
                                if (question) webkit_script_dialog_confirm_set_confirmed(dialog, confirmed);
                                webkit_script_dialog_close(dialog);
                                webkit_script_dialog_unref(dialog);
                              });
                            });
  return TRUE;
}

}  // namespace

void route_page_dialogs(WebKitWebView* view) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
}

}  // namespace shell::gtk
