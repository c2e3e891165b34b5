#pragma once

// Quick add of a replacement rule: on its hotkey the text selected in the
// focused application is copied (once the user let go of the keys) and
// handed to the replacement page of the main window, which fetches it with
// "get_quick_add_replacement_request" and confirms it with
// "acknowledge_quick_add_replacement_request". While the keys are awaited and
// the selection copied, the dictation record holds the text-selection claim (no
// dictation, repeat or AI step starts meanwhile).
//
//   auto quick_add = std::make_shared<QuickAddReplacement>(std::move(deps));
//   quick_add->start();                 // hotkey press, main thread
//   quick_add->set_hotkey_released();   // hotkey release
//   register_quick_add_commands(dispatcher);   // the page's two commands

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/core/core_services.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/key_output/key_output_error.hpp"
#include "voxmerin/platform/desktop_input_state.hpp"
#include "voxmerin/records/app_error.hpp"
#include "voxmerin/records/frontend_results.hpp"

namespace voxmerin::core {
class CommandDispatcher;
}  // namespace voxmerin::core

namespace voxmerin::recording {

// The QuickAddReplacementRequest's compact form.
std::string serialize_quick_add_replacement_request(const QuickAddReplacementRequest& request);

class RecordingHost;

struct QuickAddDeps {
  std::shared_ptr<core::CoreServices> core;
  // The dictation record, the blocking pool, the main window and the copy
  // of the selection.
  std::shared_ptr<RecordingHost> host;
  std::shared_ptr<platform::DesktopInputState> desktop;
  // A fresh request id (null: a random version-4 UUID).
  std::function<Result<std::string, std::string>()> new_id;
  // How long held keys may delay the copy, and how often they are looked at.
  std::chrono::milliseconds key_release_limit{2000};
  std::chrono::milliseconds key_poll{10};
};

class QuickAddReplacement : public std::enable_shared_from_this<QuickAddReplacement> {
 public:
  explicit QuickAddReplacement(QuickAddDeps deps) : deps_(std::move(deps)) {}

  // The hotkey's press (main thread).
  void start();
  // The hotkey's release (the hotkey dispatch).
  void set_hotkey_released() { hotkey_released_.store(true); }

  // Command get_quick_add_replacement_request: the pending request.
  std::optional<QuickAddReplacementRequest> read_request();
  // Command acknowledge_quick_add_replacement_request: the pending request
  // with this id is done (another id changes nothing).
  void acknowledge(std::string_view id);

  bool busy() const { return busy_.load(); }

 private:
  Result<std::string, AppError> read_selection(std::optional<std::uint64_t> target);
  std::optional<std::string> wait_for_released_keys(std::optional<std::uint64_t> target);
  void complete(Result<std::string, AppError> selection);
  void show_request(const std::string& text);
  void fail(const AppError& error);
  AppError failure_error(std::string_view detail, std::string_view message);
  bool app_shutting_down();

  QuickAddDeps deps_;
  std::mutex mutex_;
  std::optional<QuickAddReplacementRequest> pending_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> hotkey_released_{false};
};

// The handlers of the replacement page's two commands, over the
// QuickAddReplacement managed by the shell.
void register_quick_add_commands(core::CommandDispatcher& dispatcher);

}  // namespace voxmerin::recording
