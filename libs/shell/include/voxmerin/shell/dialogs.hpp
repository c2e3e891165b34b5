#pragma once

// Message dialogs and file pickers. The GTK implementation runs them on the
// main thread (callers on other threads wait for it); tests install
// ScriptedDialogs, which answers from a queue and records every request, so
// that no test waits on a person.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace voxmerin {

class Shell;

enum class MessageKind { info, warning, error };

struct MessageDialogRequest {
  std::string title;
  std::string message;
  std::string details;  // shown in an expander when not empty
  MessageKind kind = MessageKind::info;
  std::vector<std::string> buttons;  // empty: one "OK"
  std::string parent;                // window label, may be empty
};

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*.wav", ...
};

struct FileDialogRequest {
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directory = false;
  std::string default_path;
  std::string parent;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Index of the pressed button; nullopt when the dialog was closed.
  virtual std::optional<int> message(const MessageDialogRequest& request) = 0;
  // Chosen paths; nullopt when cancelled.
  virtual std::optional<std::vector<std::string>> open(const FileDialogRequest& request) = 0;
  virtual std::optional<std::string> save(const FileDialogRequest& request) = 0;
};

// GTK dialogs, modal on the main thread. Without a display the message goes
// to standard error and counts as closed.
std::unique_ptr<Dialogs> make_gtk_dialogs(Shell& shell);

// Test seam of black-box tests: when this variable names a folder, the shell
// answers its file dialogs from `<folder>/answers.jsonl`, one line per dialog
// in order (a JSON array of the chosen paths, or null for a cancelled
// dialog; a dialog without a line left is cancelled), and appends each file
// dialog request to `<folder>/requests.jsonl` as
// {"kind":"open"|"save","title","filters":[{"name","patterns"}],"multiple","directory","defaultPath"}.
// Message dialogs go to `messages`.
inline constexpr const char* kFileDialogsVariable = "VOXMERIN_FILE_DIALOGS";
std::unique_ptr<Dialogs> make_file_scripted_dialogs(std::string folder, std::unique_ptr<Dialogs> messages);

class ScriptedDialogs : public Dialogs {
 public:
  struct Answer {
    std::optional<int> button;
    std::optional<std::vector<std::string>> paths;
  };
  void push(Answer answer);
  std::optional<int> message(const MessageDialogRequest& request) override;
  std::optional<std::vector<std::string>> open(const FileDialogRequest& request) override;
  std::optional<std::string> save(const FileDialogRequest& request) override;

  std::vector<MessageDialogRequest> messages() const;
  std::vector<FileDialogRequest> file_requests() const;

 private:
  Answer next();
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<MessageDialogRequest> messages_;
  std::vector<FileDialogRequest> files_;
};

}  // namespace voxmerin
