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
  std::string details;               // shown in an expander when not empty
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
