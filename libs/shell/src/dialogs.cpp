/*
 * Answers requests for message boxes and for file or folder choices through three implementations
 * of one interface. The first shows GTK dialogs, with the work handed to run_on_main and the
 * result passed back through a captured local. ScriptedDialogs takes its replies from a queue in
 * memory and keeps the requests it was given. The last one exchanges file requests and answers
 * through two files in a folder and forwards message boxes to another implementation. In all three
 * an empty optional stands for no choice, and save() reduces a list of paths to its first entry.
 */
#include <voxmerin/shell/dialogs.hpp>
#include <voxmerin/shell/shell.hpp>

#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>

#include <voxmerin/json/json.hpp>

namespace voxmerin {

namespace {

// An empty label and a label without a native window both give null, and GTK then opens the dialog
// without a parent.
GtkWindow* parent_of(Shell& shell, const std::string& label) {
  if (label.empty()) return nullptr;
  GtkWidget* w = shell.native_window(label);
  return w ? GTK_WINDOW(w) : nullptr;
}

class GtkDialogs : public Dialogs {
 public:
  explicit GtkDialogs(Shell& shell) : shell_(shell) {}

  std::optional<int> message(const MessageDialogRequest& request) override {
    // Without a display no dialog can be built, so the text goes to stderr and the caller gets the
    // same empty result as when the dialog is closed without a button.
    if (!gdk_display_get_default()) {
      std::fprintf(stderr, "%s\n%s\n%s\n", request.title.c_str(), request.message.c_str(), request.details.c_str());
      return std::nullopt;
    }
    std::optional<int> pressed;
    shell_.run_on_main(
        [&] {
          const GtkMessageType type = request.kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                                      : request.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                                             : GTK_MESSAGE_INFO;
          // The message goes in as an argument of "%s", so a percent sign in it is shown as it is
          // and not read as a format.
          GtkWidget* dialog = gtk_message_dialog_new(parent_of(shell_, request.parent), GTK_DIALOG_MODAL, type,
                                                     GTK_BUTTONS_NONE, "%s", request.message.c_str());
          gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
          std::vector<std::string> buttons = request.buttons;
          if (buttons.empty()) buttons.push_back("OK");
          // The response id of a button is its position: with "Yes" and "No", pressing "No" gives
          // 1. GTK's own responses are negative, so closing the window (GTK_RESPONSE_DELETE_EVENT,
          // -4) fails the check below and leaves the result empty.
          for (size_t i = 0; i < buttons.size(); ++i) {
            gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<int>(i));
          }
          if (!request.details.empty()) {
            GtkWidget* expander = gtk_expander_new("Подробности");
            GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
            gtk_widget_set_size_request(scroll, 480, 200);
            GtkWidget* text = gtk_text_view_new();
            gtk_text_view_set_editable(GTK_TEXT_VIEW(text), FALSE);
            gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(text)), request.details.c_str(), -1);
            gtk_container_add(GTK_CONTAINER(scroll), text);
            gtk_container_add(GTK_CONTAINER(expander), scroll);
            gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), expander, TRUE,
                             TRUE, 0);
            // gtk_dialog_run shows the dialog itself but not widgets added to it by hand, so
            // without this call the details would stay invisible.
            gtk_widget_show_all(expander);
          }
          const int response = gtk_dialog_run(GTK_DIALOG(dialog));
          gtk_widget_destroy(dialog);
          if (response >= 0) pressed = response;
        },
        std::chrono::hours(24));
    return pressed;
  }

  std::optional<std::vector<std::string>> open(const FileDialogRequest& request) override {
    return choose(request, request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  }

  std::optional<std::string> save(const FileDialogRequest& request) override {
    auto paths = choose(request, GTK_FILE_CHOOSER_ACTION_SAVE);
    // A cancelled chooser and an empty list look the same to the caller.
    if (!paths || paths->empty()) return std::nullopt;
    return paths->front();
  }

 private:
  // Shared by open() and save(); the action alone decides between them. Any response other than
  // accept leaves the result empty.
  std::optional<std::vector<std::string>> choose(const FileDialogRequest& request, GtkFileChooserAction action) {
    if (!gdk_display_get_default()) return std::nullopt;
    std::optional<std::vector<std::string>> chosen;
    shell_.run_on_main(
        [&] {
          GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
              request.title.c_str(), parent_of(shell_, request.parent), action, nullptr, nullptr);
          GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
          gtk_file_chooser_set_select_multiple(fc, request.multiple);
          if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
          if (!request.default_path.empty()) {
            if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
              gtk_file_chooser_set_current_name(fc, request.default_path.c_str());
            } else {
              gtk_file_chooser_set_filename(fc, request.default_path.c_str());
            }
          }
          for (const auto& f : request.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
            // The chooser takes over the filter's floating reference, so it is not released here.
            gtk_file_chooser_add_filter(fc, filter);
          }
          if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
            std::vector<std::string> paths;
            // Both the list and its strings belong to the caller: each string is freed once
            // copied, then the nodes.
            GSList* files = gtk_file_chooser_get_filenames(fc);
            for (GSList* it = files; it; it = it->next) {
              paths.emplace_back(static_cast<char*>(it->data));
              g_free(it->data);
            }
            g_slist_free(files);
            chosen = std::move(paths);
          }
          // A native chooser is a plain GObject and not a widget, so it is released by unref and
          // not by gtk_widget_destroy.
          g_object_unref(chooser);
        },
        std::chrono::hours(24));
    return chosen;
  }

  Shell& shell_;
};

}  // namespace

std::unique_ptr<Dialogs> make_gtk_dialogs(Shell& shell) { return std::make_unique<GtkDialogs>(shell); }

void ScriptedDialogs::push(Answer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

// Takes no lock itself: the callers already hold mutex_. One queued answer serves one call of
// whatever kind, so a message() that comes first uses up an answer meant for open(), and its paths
// are lost. With an empty queue a default Answer is returned.
ScriptedDialogs::Answer ScriptedDialogs::next() {
  Answer a;
  if (!answers_.empty()) {
    a.button = answers_.front().button;
    a.paths.swap(answers_.front().paths);
    answers_.pop_front();
  }
  return a;
}

std::optional<int> ScriptedDialogs::message(const MessageDialogRequest& request) {
  std::lock_guard lock(mutex_);
  messages_.push_back(request);
  return next().button;
}

std::optional<std::vector<std::string>> ScriptedDialogs::open(const FileDialogRequest& request) {
  std::lock_guard lock(mutex_);
  files_.push_back(request);
  return next().paths;
}

std::optional<std::string> ScriptedDialogs::save(const FileDialogRequest& request) {
  std::lock_guard lock(mutex_);
  files_.push_back(request);
  auto paths = next().paths;
  if (!paths || paths->empty()) return std::nullopt;
  return paths->front();
}

// Returns a copy made under the lock, so requests that arrive later do not change what the caller
// holds.
std::vector<MessageDialogRequest> ScriptedDialogs::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<FileDialogRequest> ScriptedDialogs::file_requests() const {
  std::lock_guard lock(mutex_);
  return files_;
}

}  // namespace voxmerin

namespace voxmerin {

namespace {

// Only file choices are scripted here. Requests are appended to requests.jsonl and replies read
// from answers.jsonl, one JSON value per line; used_ counts the answer lines consumed so far.
class FileScriptedDialogs : public Dialogs {
 public:
  FileScriptedDialogs(std::string folder, std::unique_ptr<Dialogs> messages)
      : folder_(std::move(folder)), messages_(std::move(messages)) {}

  std::optional<int> message(const MessageDialogRequest& request) override { return messages_->message(request); }
  std::optional<std::vector<std::string>> open(const FileDialogRequest& request) override {
    return answer("open", request);
  }
  std::optional<std::string> save(const FileDialogRequest& request) override {
    auto paths = answer("save", request);
    if (!paths || paths->empty()) return std::nullopt;
    return paths->front();
  }

 private:
  // The lock covers the whole exchange, so two threads can neither mix their request lines nor
  // take the same answer.
  std::optional<std::vector<std::string>> answer(std::string_view kind, const FileDialogRequest& request) {
    std::lock_guard lock(mutex_);
    json::Writer w;
    w.begin_object();
    w.field("kind", std::string(kind));
    w.field("title", request.title);
    w.key("filters");
    w.begin_array();
    for (const FileFilter& filter : request.filters) {
      w.element();
      w.begin_object();
      w.field("name", filter.name);
      w.field("patterns", filter.patterns);
      w.end_object();
    }
    w.end_array();
    w.field("multiple", request.multiple);
    w.field("directory", request.directory);
    w.field("defaultPath", request.default_path);
    w.end_object();
    if (auto line = std::move(w).finish()) {
      // The stream is a temporary that closes at the end of this statement, so the request is on
      // file before the answers are read.
      std::ofstream(folder_ + "/requests.jsonl", std::ios::app) << *line << '\n';
    }
    // The file is opened anew and read from the top each time, so answers may be appended while
    // the program runs. With used_ at 2 the loop reads three lines and keeps the third. If that
    // line does not exist yet, used_ stays as it is and the next request looks for the same line
    // again.
    std::ifstream answers(folder_ + "/answers.jsonl");
    std::string line;
    for (std::size_t i = 0; i <= used_; ++i) {
      if (!std::getline(answers, line)) return std::nullopt;
    }
    // Counted before parsing, so a line that is malformed or not an array is still used up. A line
    // holding null therefore works as a cancelled dialog.
    ++used_;
    auto value = json::parse(line);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> paths;
    for (const json::Value& path : value->as_array()) {
      // Elements that are not strings are skipped: ["/a", 5] gives one path. An empty array
      // reaches open() as an empty list, but save() turns it into no choice.
      if (path.is_string()) paths.push_back(path.as_string());
    }
    return paths;
  }

  std::string folder_;
  std::unique_ptr<Dialogs> messages_;
  std::mutex mutex_;
  std::size_t used_ = 0;
};

}  // namespace

std::unique_ptr<Dialogs> make_file_scripted_dialogs(std::string folder, std::unique_ptr<Dialogs> messages) {
  return std::make_unique<FileScriptedDialogs>(std::move(folder), std::move(messages));
}

}  // namespace voxmerin
