/*
 * Lets a worker thread ask the user something and wait, while GTK shows the chooser or message box
 * on the main loop. A call puts a promise in a heap job, keeps its future and posts a closure that
 * builds and shows the dialog. The dialog's response handler then takes the job back, fulfils the
 * promise and so wakes the caller. GtkDialogs' methods turn their options into such a call and its
 * result into a path, a list or a yes or no. host_dialogs chooses between them and scripted
 * answers.
 */
#include "shell/gtk/dialogs.hpp"

#include <cstdlib>
#include <future>

#include "shell/gtk/main_loop.hpp"
#include "core/log.hpp"
#include "shell/scripted_dialogs.hpp"

namespace shell::gtk {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::shell::dialog";

using Paths = std::optional<std::vector<std::string>>;

// Carries one answer from the main loop to the waiting thread. It belongs to run_chooser until
// released into the closure, and to on_chooser_response from then on.
struct ChooserJob {
  std::promise<Paths> answer;
};

void add_filters(GtkFileChooser* chooser, const std::vector<core::FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // "png" gives the patterns "*.png" and "*.PNG", so files with either spelling are listed;
      // "*" stays a single pattern that matches every name.
      std::string pattern = ext == "*" ? "*" : "*." + ext;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
      if (ext != "*") {
        std::string upper = pattern;
        for (auto& c : upper) c = static_cast<char>(g_ascii_toupper(c));
        gtk_file_filter_add_pattern(filter, upper.c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Runs on the main loop when the user answers. Anything but ACCEPT leaves the result empty, which
// callers read as cancelled.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<ChooserJob> job(static_cast<ChooserJob*>(data));
  GOwned<GtkNativeDialog> owned_dialog(dialog);  // the reference gtk_file_chooser_native_new gave
  Paths out;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    // GTK gives the caller both the list and its strings, so each string is freed once copied and
    // the list cells afterwards.
    for (GSList* l = files; l; l = l->next) {
      paths.emplace_back(static_cast<char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(files);
    // An accepted answer without a single local file name also counts as cancelled. A result that
    // holds a value therefore has at least one path, which pick_folder and save rely on when they
    // call front().
    if (!paths.empty()) out = std::move(paths);
  }
  job->answer.set_value(std::move(out));
}

// Shows a chooser on the main loop and waits for its answer on the calling thread.
Paths run_chooser(GtkWindow* parent, GtkFileChooserAction action, std::string title, bool multiple,
                  std::optional<std::string> default_path, std::vector<core::FileFilter> filters) {
  // The future is fulfilled by a handler on the main loop, so waiting for it on that same thread
  // would block forever.
  if (on_main_thread()) {
    core::log::error(kLog, "A dialog was asked for on the UI thread; answering cancelled");
    return std::nullopt;
  }
  auto job = std::make_unique<ChooserJob>();
  auto future = job->answer.get_future();
  // The job travels as a raw pointer because std::function needs a copyable closure, which a
  // captured unique_ptr would prevent. The future has to be taken first, since release() leaves
  // the unique_ptr empty.
  run_on_main([parent, action, title = std::move(title), multiple, default_path = std::move(default_path),
               filters = std::move(filters), job = job.release()]() mutable {
    const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE            ? "_Save"
                         : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select"
                                                                           : "_Open";
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                                               parent, action, accept, "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // A directory becomes the starting folder. For a save, a path such as "/data/out.csv" that is
    // no directory is split: the chooser starts in "/data" if that exists, and "out.csv" is
    // suggested either way. For the other actions such a path is ignored.
    if (default_path) {
      if (g_file_test(default_path->c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, default_path->c_str());
      } else if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        GOwned<gchar, g_free> dir(g_path_get_dirname(default_path->c_str()));
        GOwned<gchar, g_free> base(g_path_get_basename(default_path->c_str()));
        if (g_file_test(dir.get(), G_FILE_TEST_IS_DIR))
          gtk_file_chooser_set_current_folder(chooser, dir.get());
        gtk_file_chooser_set_current_name(chooser, base.get());
      }
    }
    add_filters(chooser, filters);
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), job);
    // Showing does not wait for the answer. The closure ends here, and the dialog lives on by the
    // reference that on_chooser_response drops.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  return future.get();
}

struct MessageJob {
  std::promise<gint> response;
};

// Takes the job back and removes the box before waking the caller, so the box is already destroyed
// when run_message_box returns.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<MessageJob> job(static_cast<MessageJob*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  job->response.set_value(response);
}

// Shows a modal message box on the main loop and waits on the calling thread for the button
// that closed it. On the UI thread it shows nothing and answers GTK_RESPONSE_NONE.
gint run_message_box(GtkWindow* parent, std::string title, std::string text, GtkMessageType type,
                     GtkButtonsType buttons) {
  if (on_main_thread()) {
    core::log::error(kLog, "A message box was asked for on the UI thread; not shown");
    return GTK_RESPONSE_NONE;
  }
  auto job = std::make_unique<MessageJob>();
  auto response = job->response.get_future();
  run_on_main([parent, title = std::move(title), text = std::move(text), type, buttons, job = job.release()] {
    // The text goes in as an argument to "%s", so a percent sign in it, as in "50% done", is shown
    // as written and not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, buttons,
        "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), job);
    gtk_widget_show(dialog);
  });
  return response.get();
}

}  // namespace

std::optional<std::string> GtkDialogs::pick_folder(const std::string& title) {
  auto r = run_chooser(parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, false, std::nullopt, {});
  if (!r) return std::nullopt;
  return r->front();
}

std::optional<std::vector<std::string>> GtkDialogs::open(const core::OpenDialogOptions& o) {
  return run_chooser(parent_,
                     o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                     o.title, o.multiple, o.default_path, o.filters);
}

std::optional<std::string> GtkDialogs::save(const core::SaveDialogOptions& o) {
  auto r = run_chooser(parent_, GTK_FILE_CHOOSER_ACTION_SAVE, o.title, false, o.default_path, o.filters);
  if (!r) return std::nullopt;
  return r->front();
}

void GtkDialogs::message(const std::string& title, const std::string& text, core::MessageKind kind) {
  // Kinds other than Error and Warning are shown as information.
  GtkMessageType type = kind == core::MessageKind::Error     ? GTK_MESSAGE_ERROR
                        : kind == core::MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                             : GTK_MESSAGE_INFO;
  run_message_box(parent_, title, text, type, GTK_BUTTONS_OK);
}

// True only for the OK button. Cancel, closing the box and the GTK_RESPONSE_NONE given on the UI
// thread all count as no.
bool GtkDialogs::confirm(const std::string& title, const std::string& text) {
  return run_message_box(parent_, title, text, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL) ==
         GTK_RESPONSE_OK;
}

std::shared_ptr<core::Dialogs> host_dialogs(bool automation, GtkWindow* main_window) {
  const char* scripted = std::getenv("CORVANE_TEST_DIALOGS");
  // The variable has no effect without automation, and an empty value counts as unset.
  if (automation && scripted && *scripted) return std::make_shared<ScriptedDialogs>(scripted);
  return std::make_shared<GtkDialogs>(main_window);
}

}  // namespace shell::gtk
