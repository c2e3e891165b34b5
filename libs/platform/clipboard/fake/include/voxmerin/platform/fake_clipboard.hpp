#pragma once

// An in-memory clipboard for tests, shared by every FakeClipboardSystem its
// factory creates (the "system" side), with failures a test scripts and a
// FakeClock that the waits advance.
//
//   FakeClock clock;
//   FakeClipboard clipboard(clock);
//   clipboard.set_contents({{FakeClipboard::kText, text_data("old")}});
//   auto factory = clipboard.factory();

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "voxmerin/common/clock.hpp"
#include "voxmerin/platform/clipboard_system.hpp"

namespace voxmerin::platform {

struct FakeClipboardFormat {
  std::uint32_t format = 0;
  ClipboardData data;
  bool operator==(const FakeClipboardFormat&) const = default;
};

class FakeClipboard {
 public:
  static constexpr std::uint32_t kText = 13;

  explicit FakeClipboard(FakeClock& clock);

  ClipboardSystemFactory factory();

  // What another application puts on the clipboard.
  void set_contents(std::vector<FakeClipboardFormat> formats);
  std::vector<FakeClipboardFormat> contents() const;
  // The text format's bytes as a string, when present.
  std::optional<std::string> text() const;
  // True when the last change was made by one of our systems.
  bool owned_by_us() const;

  FakeClock& clock() { return clock_; }

  // Failure script. Counts are consumed one per call.
  struct Script {
    bool fail_create = false;
    bool fail_wake = false;
    int fail_opens = 0;  // next opens that fail
    std::int32_t open_code = 5;
    int fail_empties = 0;  // next empties that fail
    std::optional<std::int32_t> enumerate_failure;
    // format → number of next reads that give `unavailable` (-1: always)
    std::map<std::uint32_t, int> unavailable_reads;
    std::map<std::uint32_t, ClipboardReadStatus> read_failures;  // always
    std::set<std::uint32_t> handle_formats;
    std::set<std::uint32_t> skip_formats;
    std::set<std::uint32_t> failing_writes;  // formats whose write fails
    int fail_text_writes = 0;
    int fail_text_reads = 0;  // next text reads that fail with `lock`
    // Bytes the clipboard shows for the text instead of what was written.
    std::optional<std::string> text_written_as;
    std::map<std::uint32_t, std::string> names;
    // The application asked to paste stays busy (has not taken the text)
    // until settle_paste_target(); otherwise it takes it at once.
    bool paste_target_busy = false;
  };
  // Changes the script under the clipboard's lock.
  void script(const std::function<void(Script&)>& change);
  // Runs during every serve_for() (after the clock moved): another
  // application acting while our worker waits.
  void on_serve(std::function<void()> action);

  struct Counters {
    int open_attempts = 0;
    int opens = 0;
    int empties = 0;
    int writes = 0;
    int serve_waits = 0;
    int systems_created = 0;
    int systems_destroyed = 0;
    int paste_targets_followed = 0;
    bool double_open = false;  // an open while already open
  };
  Counters counters() const;

  bool wake_refused() const;
  // True while a system sits in wait() (the worker is idle).
  bool waiting() const;

  // Ends every system's wait() with `closed` (a lost connection).
  void close_connections();

  // The application asked to paste has taken all it asked for, now (the
  // text, when it is still following one).
  void settle_paste_target();

 private:
  friend class FakeClipboardSystem;
  FakeClock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FakeClipboardFormat> formats_;
  bool owned_by_us_ = false;
  bool open_ = false;
  bool closed_ = false;
  int waiting_ = 0;
  Script script_;
  Counters counters_;
  std::function<void()> on_serve_;
  bool following_paste_target_ = false;
  std::optional<MonotonicTime> paste_target_settled_;
  bool paste_target_took_text_ = false;
  bool paste_target_changed_ = false;
};

inline ClipboardData fake_text_data(std::string_view text) {
  return ClipboardData{FakeClipboard::kText, 8, std::vector<std::uint8_t>(text.begin(), text.end())};
}

}  // namespace voxmerin::platform
