#pragma once

// A fake clipboard with one system on it, a fake clock, and a reporter that
// keeps what it is given.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "voxmerin/key_output/clipboard_routines.hpp"
#include "voxmerin/platform/fake_clipboard.hpp"

namespace voxmerin::testing {

inline platform::ClipboardData bytes_data(std::uint32_t type, std::vector<std::uint8_t> bytes, int bits = 8) {
  return platform::ClipboardData{type, bits, std::move(bytes)};
}

// What another application copied: text and a PNG image.
inline std::vector<platform::FakeClipboardFormat> previous_content() {
  return {{platform::FakeClipboard::kText, platform::fake_text_data("previous")},
          {49300, bytes_data(49300, {0x89, 'P', 'N', 'G', 0, 1, 2})}};
}

struct ReportLog {
  std::mutex mutex;
  std::vector<KeyOutputError> errors;

  OutcomeReporter reporter() {
    return [this](KeyOutputError e) {
      std::lock_guard lock(mutex);
      errors.push_back(std::move(e));
    };
  }
  std::vector<KeyOutputError> taken() {
    std::lock_guard lock(mutex);
    return errors;
  }
};

struct ClipboardFixture : ::testing::Test {
  FakeClock clock;
  platform::FakeClipboard clipboard{clock};
  std::unique_ptr<platform::ClipboardSystem> system = std::move(clipboard.factory()()).value();
  ReportLog reports;
  ClipboardPreparationContext context{reports.reporter(), system.get()};

  MonotonicTime later() { return clock.now_monotonic() + std::chrono::seconds(5); }
};

}  // namespace voxmerin::testing
