/*
 * Simulates the system clipboard in memory, so that a worker can be tested without a desktop.
 * Systems made by the factory hold no clipboard state themselves: they read and change the
 * FakeClipboard they refer to, under its mutex, while the test scripts failures and inspects
 * results from the other side. Waits poll that state and a separate wake flag, and time comes from
 * the fake clock. Since the systems, their wakers and the factory refer to the FakeClipboard
 * without owning it, it has to outlive them.
 */
#include "voxmerin/platform/fake_clipboard.hpp"
#include "voxmerin/common/result.hpp"

#include <utility>

namespace voxmerin::platform {

class FakeClipboardSystem;

namespace {

// Has its own mutex for the wake flag, apart from the clipboard's. The code here never holds both
// at once, so no lock order has to be kept between them.
struct FakeWaker final : ClipboardWaker {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;
  FakeClipboard* clipboard = nullptr;
  Result<void, ClipboardSystemError> wake() override;
};

}  // namespace

class FakeClipboardSystem final : public ClipboardSystem {
 public:
  explicit FakeClipboardSystem(FakeClipboard& clipboard)
      : clipboard_(clipboard), waker_(std::make_shared<FakeWaker>()) {
    waker_->clipboard = &clipboard;
  }
  ~FakeClipboardSystem() override {
    std::lock_guard lock(clipboard_.mutex_);
    ++clipboard_.counters_.systems_destroyed;
  }

  const Clock& clock() const override { return clipboard_.clock_; }
  std::shared_ptr<ClipboardWaker> waker() override { return waker_; }

  ClipboardWait wait(std::optional<MonotonicTime> until) override {
    {
      // Counted in before the first check, so a test that sees waiting() become true may wake at
      // once: the flag is kept even if the thread is not asleep yet.
      std::lock_guard lock(clipboard_.mutex_);
      ++clipboard_.waiting_;
    }
    ClipboardWait result = wait_inner(until);
    std::lock_guard lock(clipboard_.mutex_);
    --clipboard_.waiting_;
    return result;
  }

  // Each round checks in a fixed order: wake, closed connection, paste target, deadline. A pending
  // wake therefore wins over a connection that has closed or a deadline that has passed.
  ClipboardWait wait_inner(std::optional<MonotonicTime> until) {
    for (;;) {
      {
        std::unique_lock lock(waker_->mutex);
        if (waker_->woken) {
          // Taking the flag down makes one wait() use it up; several wakes before that wait()
          // count as one.
          waker_->woken = false;
          return ClipboardWait::woken;
        }
      }
      {
        std::lock_guard lock(clipboard_.mutex_);
        if (clipboard_.closed_) return ClipboardWait::closed;
        // The exchange reports a change once, so the next wait() does not return for the same one.
        if (std::exchange(clipboard_.paste_target_changed_, false)) return ClipboardWait::paste_target;
      }
      // The deadline is in fake time, so it passes only when something advances the clock, however
      // long the loop really runs.
      if (until && clipboard_.clock_.now_monotonic() >= *until) return ClipboardWait::timed_out;
      std::unique_lock lock(waker_->mutex);
      // A wake ends this sleep early. Closing, settling and clock changes do not notify, so the
      // short real-time limit is what gets them noticed, on the next round.
      waker_->cv.wait_for(lock, std::chrono::milliseconds(2), [&] { return waker_->woken; });
    }
  }

  void serve_for(std::chrono::nanoseconds duration) override {
    // Moves fake time without sleeping and leaves the wake flag alone, so a wake that arrives now
    // still ends the next wait().
    clipboard_.clock_.advance(duration);
    std::function<void()> action;
    {
      std::lock_guard lock(clipboard_.mutex_);
      ++clipboard_.counters_.serve_waits;
      // Copied under the lock but run after its release, because the action may call FakeClipboard
      // methods that take the same mutex. The copy also lets an action replace itself through
      // on_serve().
      action = clipboard_.on_serve_;
    }
    if (action) action();
  }

  void follow_paste_target() override {
    std::lock_guard lock(clipboard_.mutex_);
    ++clipboard_.counters_.paste_targets_followed;
    clipboard_.following_paste_target_ = true;
    clipboard_.paste_target_settled_.reset();
    // Unless scripted as busy, the target takes the text immediately and is settled as of now. A
    // busy one has no settled time until settle_paste_target() or empty() sets it.
    clipboard_.paste_target_took_text_ = !clipboard_.script_.paste_target_busy;
    if (!clipboard_.script_.paste_target_busy) clipboard_.paste_target_settled_ = clipboard_.clock_.now_monotonic();
  }

  std::optional<MonotonicTime> paste_target_settled() override {
    std::lock_guard lock(clipboard_.mutex_);
    return clipboard_.paste_target_settled_;
  }

  bool paste_target_took_text() override {
    std::lock_guard lock(clipboard_.mutex_);
    return clipboard_.paste_target_took_text_;
  }

  Result<void, ClipboardSystemError> open() override {
    std::lock_guard lock(clipboard_.mutex_);
    ++clipboard_.counters_.open_attempts;
    // A scripted failure uses up one count and leaves the open state as it was; with fail_opens at
    // 2, two attempts fail and the third succeeds, giving three open_attempts but one opens.
    if (clipboard_.script_.fail_opens > 0) {
      --clipboard_.script_.fail_opens;
      return Err(ClipboardSystemError{"clipboard is busy", clipboard_.script_.open_code});
    }
    if (clipboard_.open_) clipboard_.counters_.double_open = true;
    clipboard_.open_ = true;
    ++clipboard_.counters_.opens;
    return Ok{};
  }

  void close() override {
    std::lock_guard lock(clipboard_.mutex_);
    clipboard_.open_ = false;
  }

  Result<void, ClipboardSystemError> empty() override {
    std::lock_guard lock(clipboard_.mutex_);
    if (clipboard_.script_.fail_empties > 0) {
      --clipboard_.script_.fail_empties;
      return Err(ClipboardSystemError{"empty refused", 6});
    }
    ++clipboard_.counters_.empties;
    // Emptying ends the following and settles it now, but does not touch whether the text was
    // taken, so a target still busy at this point stays recorded as not having taken it.
    if (clipboard_.following_paste_target_) {
      clipboard_.following_paste_target_ = false;
      clipboard_.paste_target_settled_ = clipboard_.clock_.now_monotonic();
    }
    clipboard_.formats_.clear();
    clipboard_.owned_by_us_ = true;
    return Ok{};
  }

  Result<std::vector<std::uint32_t>, ClipboardSystemError> formats() override {
    std::lock_guard lock(clipboard_.mutex_);
    if (clipboard_.script_.enumerate_failure) {
      return Err(ClipboardSystemError{"enumeration failed", clipboard_.script_.enumerate_failure});
    }
    std::vector<std::uint32_t> list;
    for (const auto& f : clipboard_.formats_) list.push_back(f.format);
    return list;
  }

  ClipboardFormatStorage storage(std::uint32_t format, const std::vector<std::uint32_t>&) override {
    std::lock_guard lock(clipboard_.mutex_);
    // Skip is checked first, so it wins for a format listed in both sets.
    if (clipboard_.script_.skip_formats.count(format)) return ClipboardFormatStorage::skip;
    if (clipboard_.script_.handle_formats.count(format)) return ClipboardFormatStorage::handle;
    return ClipboardFormatStorage::memory;
  }

  Result<ClipboardData, ClipboardReadError> read(std::uint32_t format, std::uint64_t budget) override {
    std::lock_guard lock(clipboard_.mutex_);
    return read_locked(format, budget);
  }

  Result<void, ClipboardSystemError> write(std::uint32_t format, const ClipboardData& data) override {
    std::lock_guard lock(clipboard_.mutex_);
    if (clipboard_.script_.failing_writes.count(format)) {
      return Err(ClipboardSystemError{"write refused", 1418});
    }
    ++clipboard_.counters_.writes;
    clipboard_.formats_.push_back({format, data});
    return Ok{};
  }

  std::uint32_t text_format() const override { return FakeClipboard::kText; }

  Result<std::optional<ClipboardData>, ClipboardReadError> read_text(std::uint64_t budget) override {
    std::lock_guard lock(clipboard_.mutex_);
    if (clipboard_.script_.fail_text_reads > 0) {
      --clipboard_.script_.fail_text_reads;
      return Err(ClipboardReadError{ClipboardReadStatus::lock, {"text is locked", 33}});
    }
    // Looked up before reading so that absent text gives an empty optional, not the unavailable
    // error read_locked() would return.
    bool present = false;
    for (const auto& f : clipboard_.formats_) present = present || f.format == FakeClipboard::kText;
    if (!present) return std::optional<ClipboardData>();
    auto data = read_locked(FakeClipboard::kText, budget);
    VOXMERIN_TRY(data);
    return std::optional<ClipboardData>(std::move(data).value());
  }

  Result<void, ClipboardSystemError> write_text(std::string_view utf8) override {
    std::lock_guard lock(clipboard_.mutex_);
    if (clipboard_.script_.fail_text_writes > 0) {
      --clipboard_.script_.fail_text_writes;
      return Err(ClipboardSystemError{"write refused", 1418});
    }
    ++clipboard_.counters_.writes;
    std::string shown = clipboard_.script_.text_written_as.value_or(std::string(utf8));
    // The substitute serves one write; the next shows its own text again.
    clipboard_.script_.text_written_as.reset();
    clipboard_.formats_.push_back({FakeClipboard::kText, fake_text_data(shown)});
    return Ok{};
  }

  std::optional<std::string> format_name(std::uint32_t format) override {
    std::lock_guard lock(clipboard_.mutex_);
    auto it = clipboard_.script_.names.find(format);
    if (it == clipboard_.script_.names.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Expects the caller to hold the clipboard's mutex, which is not recursive; that is why
  // read_text() calls this and not read(). Scripted failures come before the stored data, so they
  // apply even to a format that is not on the clipboard.
  Result<ClipboardData, ClipboardReadError> read_locked(std::uint32_t format, std::uint64_t budget) {
    auto& script = clipboard_.script_;
    if (auto it = script.read_failures.find(format); it != script.read_failures.end()) {
      return Err(ClipboardReadError{it->second, {"read failed", 1}});
    }
    if (auto it = script.unavailable_reads.find(format); it != script.unavailable_reads.end() && it->second != 0) {
      // Only positive counts go down: 2 fails two reads and then lets them through, while -1 never
      // changes and fails each time.
      if (it->second > 0) --it->second;
      return Err(ClipboardReadError{ClipboardReadStatus::unavailable, {"no data for the format", 1168}});
    }
    for (const auto& f : clipboard_.formats_) {
      if (f.format != format) continue;
      if (f.data.bytes.empty()) return Err(ClipboardReadError{ClipboardReadStatus::empty, {"no bytes", {}}});
      // Data of exactly the budget's size still passes: with a budget of 4, four bytes are
      // returned and five are too large.
      if (f.data.bytes.size() > budget) {
        return Err(ClipboardReadError{ClipboardReadStatus::too_large, {"too large", {}}});
      }
      return f.data;
    }
    return Err(ClipboardReadError{ClipboardReadStatus::unavailable, {"format not on the clipboard", 1168}});
  }

  FakeClipboard& clipboard_;
  std::shared_ptr<FakeWaker> waker_;
};

namespace {

Result<void, ClipboardSystemError> FakeWaker::wake() {
  // Asked through the public method, which takes and releases the clipboard's mutex before the
  // waker's own is locked. A refused wake leaves the flag unset, so the waiting thread goes on
  // waiting.
  if (clipboard->wake_refused()) return Err(ClipboardSystemError{"wake refused", 1444});
  {
    std::lock_guard lock(mutex);
    woken = true;
  }
  cv.notify_all();
  return Ok{};
}

}  // namespace

FakeClipboard::FakeClipboard(FakeClock& clock) : clock_(clock) {}

ClipboardSystemFactory FakeClipboard::factory() {
  return [this]() -> Result<std::unique_ptr<ClipboardSystem>, ClipboardSystemError> {
    // Held while the system is constructed, so the FakeClipboardSystem constructor must not lock
    // this mutex.
    std::lock_guard lock(mutex_);
    if (script_.fail_create) return Err(ClipboardSystemError{"no window for you", 1400});
    ++counters_.systems_created;
    return std::unique_ptr<ClipboardSystem>(new FakeClipboardSystem(*this));
  };
}

void FakeClipboard::set_contents(std::vector<FakeClipboardFormat> formats) {
  std::lock_guard lock(mutex_);
  formats_ = std::move(formats);
  // Only empty() sets ownership again; writing a format alone does not.
  owned_by_us_ = false;
}

std::vector<FakeClipboardFormat> FakeClipboard::contents() const {
  std::lock_guard lock(mutex_);
  return formats_;
}

std::optional<std::string> FakeClipboard::text() const {
  std::lock_guard lock(mutex_);
  for (const auto& f : formats_) {
    if (f.format == kText) return std::string(f.data.bytes.begin(), f.data.bytes.end());
  }
  return std::nullopt;
}

bool FakeClipboard::owned_by_us() const {
  std::lock_guard lock(mutex_);
  return owned_by_us_;
}

void FakeClipboard::script(const std::function<void(Script&)>& change) {
  std::lock_guard lock(mutex_);
  // Runs with the mutex held, so the callback should touch only the script it is given; calling
  // another locking method of this clipboard from it would lock the same mutex twice.
  change(script_);
}

void FakeClipboard::on_serve(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  on_serve_ = std::move(action);
}

FakeClipboard::Counters FakeClipboard::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

bool FakeClipboard::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_ > 0;
}

bool FakeClipboard::wake_refused() const {
  std::lock_guard lock(mutex_);
  return script_.fail_wake;
}

void FakeClipboard::close_connections() {
  std::lock_guard lock(mutex_);
  // Stays set, so later waits report closed as well, once a pending wake has been used up.
  closed_ = true;
}

void FakeClipboard::settle_paste_target() {
  std::lock_guard lock(mutex_);
  paste_target_settled_ = clock_.now_monotonic();
  // After the following has ended, only the settled time and the change flag are updated; a late
  // settle does not count as having taken the text.
  if (following_paste_target_) paste_target_took_text_ = true;
  paste_target_changed_ = true;
}

}  // namespace voxmerin::platform
