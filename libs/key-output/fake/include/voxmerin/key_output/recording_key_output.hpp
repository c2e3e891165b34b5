#pragma once

// A key output for unit tables: records what it is asked to do and answers
// the selection copy as scripted. Target voxmerin::key_output_fake.
//
//   auto log = std::make_shared<testing::KeyOutputLog>();
//   log->selection = "выделено";
//   auto handle = new_key_output_handle(std::make_unique<testing::RecordingKeyOutput>(log));

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "voxmerin/key_output/key_output.hpp"

namespace voxmerin::testing {

struct KeyOutputLog {
  std::mutex mutex;
  std::vector<KeyShortcut> shortcuts;
  std::vector<std::string> pasted, typed;
  int copies = 0;
  std::optional<std::string> selection;      // what a copy yields
  std::optional<KeyOutputError> copy_error;  // a copy fails with this
};

class RecordingKeyOutput final : public KeyOutputBackend {
 public:
  explicit RecordingKeyOutput(std::shared_ptr<KeyOutputLog> log) : log_(std::move(log)) {}
  KeyOutputResult check_modifiers(InsertionStrategy) override { return Ok{}; }
  KeyOutputResult send_shortcut(const KeyShortcut& shortcut) override {
    std::lock_guard lock(log_->mutex);
    log_->shortcuts.push_back(shortcut);
    return Ok{};
  }
  Result<std::optional<std::string>, KeyOutputError> copy_selection() override {
    std::lock_guard lock(log_->mutex);
    ++log_->copies;
    if (log_->copy_error) return Err(*log_->copy_error);
    return log_->selection;
  }
  KeyOutputResult prepare_clipboard_text(std::string_view) override { return Ok{}; }
  // The application takes a pasted text at once.
  KeyOutputResult paste_text(std::string_view text, std::optional<std::chrono::nanoseconds>, const OutcomeReporter&,
                             TextTakenNotice taken) override {
    {
      std::lock_guard lock(log_->mutex);
      log_->pasted.emplace_back(text);
    }
    taken.tell(std::chrono::steady_clock::now());
    return Ok{};
  }
  KeyOutputResult type_text(std::string_view text) override {
    std::lock_guard lock(log_->mutex);
    log_->typed.emplace_back(text);
    return Ok{};
  }

 private:
  std::shared_ptr<KeyOutputLog> log_;
};

}  // namespace voxmerin::testing
