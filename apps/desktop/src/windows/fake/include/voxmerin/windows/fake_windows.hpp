/*
 * Keeps the state of each double in plain public members, so a test sets inputs and failures
 * before a call and reads the effects afterwards. The shell reaches a window by label or by native
 * handle, and both ways end at the same FakeWindow record. Work meant for later is only stored:
 * posted tasks, paint callbacks and timer bodies wait until the test calls run_posted,
 * finish_unseen or run, and then run on the calling thread. The shell and the timers therefore
 * take no locks; only the host guards its audio-level state with a mutex.
 */
#pragma once

// Doubles of the window side for unit tables: a window system kept in
// memory (FakeWindowShell: windows by label with their flags, emitted
// events, a main-thread queue run by hand), a host that records its log
// lines and reports (FakeWindowsHost) and timers whose threads run only when
// the test says so, on a clock the test moves (ManualTimers).

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "voxmerin/windows/window_shell.hpp"
#include "voxmerin/windows/windows_host.hpp"

namespace voxmerin::windows::testing {

// The record of one window. build keeps the request as it was given, while the fields below start
// from it or from their defaults and follow later calls.
struct FakeWindow {
  WindowBuild build;
  bool visible = false;
  bool ignores_cursor = false;
  bool focusable = false;
  // set_physical_size writes its pixels here unconverted, so the two units agree only at a scale
  // factor of 1.0, which the default monitor has.
  double width = 0, height = 0;  // logical
  LogicalPoint position;
  // Kept apart from width, height and position: set_bounds changes only this array, and
  // outer_position and inner_size do not reflect it.
  std::int32_t bounds[4] = {0, 0, 0, 0};  // physical x, y, width, height of the last set_bounds
  NativeHandle handle = 0;
  std::uint32_t style = kStyleAppWindow;
  // Moved out and run once by destroy; replacing the window through build drops them without a
  // call.
  std::vector<std::function<void()>> on_destroyed;
  // A paint_unseen in progress: its page condition and what ends it.
  std::optional<std::string> unseen_until;
  // Outlives unseen_until when show_without_activation comes first, so the outcome can still be
  // reported after the window is shown.
  std::function<void(bool)> unseen_done;
};

class FakeWindowShell final : public WindowShell {
 public:
  // The transparent comparator lets find take a string_view without building a string. Map nodes
  // do not move, so a FakeWindow pointer stays valid while other windows come and go, until its
  // own window is destroyed.
  std::map<std::string, FakeWindow, std::less<>> windows;
  std::vector<std::pair<std::string, std::string>> events;  // name, payload
  std::deque<std::function<void()>> posted;
  // Serves as the answer to every monitor query. Reset it to act out a system without monitors;
  // the queries then succeed with an empty value instead of an error.
  std::optional<Monitor> primary = Monitor{{0, 0, 1920, 1040}, 1.0};
  PhysicalPoint cursor{100, 100};
  // Failures to inject: labels whose build fails, the next posts refused.
  std::vector<std::string> failing_builds;
  bool refuse_posts = false;
  bool refuse_style_writes = false;
  // Counts up with each build, so a destroyed window's handle is not handed out again. If "a" gets
  // 100 and is rebuilt, it gets 101, and 100 no longer counts as alive.
  NativeHandle next_handle = 100;

  // Drops what is still queued (the tasks hold what they work on).
  void drop_posted() { posted.clear(); }
  // Runs the queued main-thread tasks (and those they queue) in order.
  void run_posted() {
    while (!posted.empty()) {
      // Taken off the queue before it runs, so the task itself may post more work or clear the
      // queue.
      auto task = std::move(posted.front());
      posted.pop_front();
      task();
    }
  }
  FakeWindow* window(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }
  // The payloads of one event in the order in which they were emitted.
  std::vector<std::string> payloads_of(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events) {
      if (name == event) out.push_back(payload);
    }
    return out;
  }

  bool on_main_thread() const override { return true; }
  // Stores the task even though on_main_thread answers true; nothing runs until run_posted. A
  // refused task is neither kept nor run.
  Result<void, std::string> post(std::function<void()> task) override {
    if (refuse_posts) return Err(std::string("the main loop has ended"));
    posted.push_back(std::move(task));
    return Ok{};
  }
  bool exists(std::string_view label) override { return window(label) != nullptr; }
  // Makes a hidden window with a fresh handle. Building a label that exists replaces the whole
  // record, so flags and bounds set earlier are lost.
  Result<void, std::string> build(const WindowBuild& build) override {
    for (const auto& failing : failing_builds) {
      if (failing == build.label) return Err(std::string("failed to create window"));
    }
    FakeWindow w;
    w.build = build;
    w.width = build.width;
    w.height = build.height;
    w.position = build.position;
    w.focusable = build.focusable;
    w.handle = next_handle++;
    windows.insert_or_assign(build.label, std::move(w));
    return Ok{};
  }
  Result<void, std::string> destroy(std::string_view label) override {
    auto it = windows.find(label);
    if (it == windows.end()) return missing(label);
    // The callbacks leave the record before it is erased, so they run when the label is already
    // gone and may build the same label again.
    auto callbacks = std::move(it->second.on_destroyed);
    windows.erase(it);
    for (auto& callback : callbacks) callback();
    return Ok{};
  }
  // Callbacks add up: several watchers of one window are called in the order in which they were
  // added.
  Result<void, std::string> watch_destroyed(std::string_view label, std::function<void()> on_destroyed) override {
    FakeWindow* w = window(label);
    if (!w) return missing(label);
    w->on_destroyed.push_back(std::move(on_destroyed));
    return Ok{};
  }
  Result<void, std::string> set_ignore_cursor_events(std::string_view label, bool ignore) override {
    return with(label, [&](FakeWindow& w) { w.ignores_cursor = ignore; });
  }
  Result<void, std::string> set_focusable(std::string_view label, bool focusable) override {
    return with(label, [&](FakeWindow& w) { w.focusable = focusable; });
  }
  Result<void, std::string> set_logical_size(std::string_view label, double width, double height) override {
    return with(label, [&](FakeWindow& w) { w.width = width, w.height = height; });
  }
  Result<void, std::string> set_physical_size(std::string_view label, PhysicalSize size) override {
    return with(label, [&](FakeWindow& w) { w.width = size.width, w.height = size.height; });
  }
  Result<void, std::string> set_logical_position(std::string_view label, LogicalPoint point) override {
    return with(label, [&](FakeWindow& w) { w.position = point; });
  }
  Result<void, std::string> set_physical_position(std::string_view label, PhysicalPoint point) override {
    return with(label, [&](FakeWindow& w) { w.position = {double(point.x), double(point.y)}; });
  }
  Result<void, std::string> show(std::string_view label) override {
    return with(label, [](FakeWindow& w) { w.visible = true; });
  }
  Result<void, std::string> hide(std::string_view label) override {
    return with(label, [](FakeWindow& w) { w.visible = false; });
  }
  Result<void, std::string> unminimize(std::string_view label) override {
    return with(label, [](FakeWindow&) {});
  }
  Result<void, std::string> focus(std::string_view label) override {
    return with(label, [](FakeWindow&) {});
  }
  std::vector<std::pair<std::string, std::string>> scripts;  // label, script
  // The script is only recorded, and only if the window exists; no result comes back from a page.
  Result<void, std::string> evaluate_script(std::string_view label, std::string script) override {
    return with(label, [&](FakeWindow&) { scripts.emplace_back(std::string(label), std::move(script)); });
  }
  // Needs no window: the event is recorded even when nobody could receive it.
  Result<void, std::string> emit(std::string_view event, std::string payload_json) override {
    events.emplace_back(std::string(event), std::move(payload_json));
    return Ok{};
  }
  Result<bool, std::string> is_visible(std::string_view label) override {
    FakeWindow* w = window(label);
    if (!w) return missing(label);
    return w->visible;
  }
  // Gives default flags for an existing window, whatever calls came before; unminimize and focus
  // leave no trace either.
  Result<WindowStateFlags, std::string> window_state(std::string_view label) override {
    if (!window(label)) return missing(label);
    return WindowStateFlags{};
  }
  Result<std::optional<Monitor>, std::string> current_monitor(std::string_view) override { return primary; }
  Result<std::optional<Monitor>, std::string> primary_monitor() override { return primary; }
  Result<std::optional<Monitor>, std::string> monitor_at(PhysicalPoint) override { return primary; }
  Result<PhysicalPoint, std::string> cursor_position() override { return cursor; }
  Result<PhysicalPoint, std::string> outer_position(std::string_view label) override {
    FakeWindow* w = window(label);
    if (!w) return missing(label);
    // The conversion cuts off fractions: a logical position of 10.7 is read back as 10.
    return PhysicalPoint{std::int32_t(w->position.x), std::int32_t(w->position.y)};
  }
  // The fake has no frame or title bar, so outer and inner size are the same.
  Result<PhysicalSize, std::string> outer_size(std::string_view label) override { return inner_size(label); }
  Result<PhysicalSize, std::string> inner_size(std::string_view label) override {
    FakeWindow* w = window(label);
    if (!w) return missing(label);
    return PhysicalSize{std::uint32_t(w->width), std::uint32_t(w->height)};
  }
  // Does not look at the label, so an unknown window gets a scale factor too; without a monitor it
  // is 1.0.
  Result<double, std::string> scale_factor(std::string_view) override { return primary ? primary->scale_factor : 1.0; }
  Result<NativeHandle, std::string> native_handle(std::string_view label) override {
    FakeWindow* w = window(label);
    if (!w) return missing(label);
    return w->handle;
  }
  bool native_window_alive(NativeHandle handle) override { return by_handle(handle) != nullptr; }
  Result<std::uint32_t, std::string> read_style(NativeHandle handle) override {
    FakeWindow* w = by_handle(handle);
    if (!w) return Err(std::string("invalid window handle"));
    return w->style;
  }
  Result<void, std::string> write_style(NativeHandle handle, std::uint32_t style) override {
    // Checked before the handle is looked up, so even a dead handle gets this error while the
    // switch is on.
    if (refuse_style_writes) return Err(std::string("Access is denied. (os error 5)"));
    return with_handle(handle, [&](FakeWindow& w) { w.style = style; });
  }
  Result<void, std::string> refresh_frame(NativeHandle handle) override {
    return with_handle(handle, [](FakeWindow&) {});
  }
  Result<void, std::string> raise_topmost(NativeHandle handle) override {
    return with_handle(handle, [](FakeWindow&) {});
  }
  // Returns nothing, so an unknown handle is silently ignored. Besides showing the window it
  // clears unseen_until, which marks the unseen phase as over.
  void show_without_activation(NativeHandle handle) override {
    (void)with_handle(handle, [](FakeWindow& w) {
      w.visible = true;
      w.unseen_until.reset();
    });
  }
  // Stores the page condition and the callback; the time limit is not used, as the test decides
  // the outcome through finish_unseen. A second call replaces the first callback without calling
  // it.
  Result<void, std::string> paint_unseen(std::string_view label, std::string page_ready, std::chrono::milliseconds,
                                         std::function<void(bool)> done) override {
    return with(label, [&](FakeWindow& w) {
      w.unseen_until = std::move(page_ready);
      w.unseen_done = std::move(done);
    });
  }
  // The unseen window's page drew (true) or ran out of time (false).
  void finish_unseen(std::string_view label, bool painted) {
    FakeWindow* w = window(label);
    if (!w || !w->unseen_done) return;
    // Moved out and cleared before the call, so the callback runs once and may itself start
    // another paint_unseen. Without a stored callback the function does nothing.
    auto done = std::move(w->unseen_done);
    w->unseen_done = nullptr;
    w->unseen_until.reset();
    done(painted);
  }
  void hide_native(NativeHandle handle) override {
    (void)with_handle(handle, [](FakeWindow& w) { w.visible = false; });
  }
  Result<void, std::string> redraw(NativeHandle handle) override {
    return with_handle(handle, [](FakeWindow&) {});
  }
  Result<void, std::string> set_bounds(NativeHandle handle, std::int32_t x, std::int32_t y, std::int32_t width,
                                       std::int32_t height) override {
    return with_handle(
        handle, [&](FakeWindow& w) { w.bounds[0] = x, w.bounds[1] = y, w.bounds[2] = width, w.bounds[3] = height; });
  }

 private:
  // Returns a bare Err, which converts to a Result of any value type with a string error, so the
  // queries can share it.
  static Err<std::string> missing(std::string_view label) {
    return Err("window `" + std::string(label) + "` not found");
  }
  // Common path of the label-based setters: look up, apply f to the record, or report the missing
  // window without calling f.
  template <class F>
  Result<void, std::string> with(std::string_view label, F&& f) {
    FakeWindow* w = window(label);
    if (!w) return missing(label);
    f(*w);
    return Ok{};
  }
  // A linear search, since windows are keyed by label. The pointer is valid until that window is
  // destroyed.
  FakeWindow* by_handle(NativeHandle handle) {
    for (auto& [label, w] : windows) {
      if (w.handle == handle) return &w;
    }
    return nullptr;
  }
  template <class F>
  Result<void, std::string> with_handle(NativeHandle handle, F&& f) {
    FakeWindow* w = by_handle(handle);
    if (!w) return Err(std::string("invalid window handle"));
    f(*w);
    return Ok{};
  }
};

// Fixed answers for the queries, and counters or lists for the calls that a test wants to check.
class FakeWindowsHost final : public WindowsHost {
 public:
  // Held by both audio-level methods, which other threads may call. A test that reads or sets
  // active_stream or stored_levels while such threads run must lock it too.
  std::mutex mutex;
  int restarts = 0;
  // Empty means that no stream is active; the test sets the id that the host should report.
  std::optional<std::uint64_t> active_stream;
  std::vector<WidgetAudioLevelSample> stored_levels;

  bool app_state_managed() override { return true; }
  std::string app_version() override { return "2026.1002.416"; }
  bool elevated() override { return false; }
  void show_native_error_dialog(std::string_view, const AppError&) override {}
  void restart_application_visible() override { ++restarts; }
  std::optional<std::uint64_t> active_audio_level_stream_id() override {
    std::lock_guard lock(mutex);
    return active_stream;
  }
  void store_latest_audio_level(const WidgetAudioLevelSample& sample) override {
    std::lock_guard lock(mutex);
    stored_levels.push_back(sample);
  }
  bool widget_audio_debug() override { return false; }
};

// Timer threads are held, not started: run_due() runs the bodies whose sleep
// has ended by the manual clock (a body's sleep_until returns at once once
// the clock passed its deadline; a body sleeping beyond it is kept).
class ManualTimers final : public WindowTimers {
 public:
  struct Pending {
    std::string name;
    std::function<void()> body;
  };
  // Starts one hour past the default time point, so subtracting a shorter span still gives a time
  // after it.
  MonotonicTime clock = MonotonicTime{} + std::chrono::hours(1);
  std::vector<Pending> pending;
  // While set, spawn fails and the body is dropped unrun, which acts out a system that cannot
  // create a thread.
  bool refuse_spawn = false;

  MonotonicTime now() override { return clock; }
  Result<void, std::string> spawn(std::string name, std::function<void()> body) override {
    if (refuse_spawn) return Err(std::string("Resource temporarily unavailable"));
    pending.push_back({std::move(name), std::move(body)});
    return Ok{};
  }
  // Bodies run synchronously; their sleeps move the clock forward.
  void sleep_until(MonotonicTime deadline) override {
    // The clock only moves forward: a deadline already passed leaves it unchanged, and a later one
    // is reached at once without real waiting.
    if (deadline > clock) clock = deadline;
  }
  // A signal raised beforehand returns true and leaves the clock alone. Otherwise the clock jumps
  // to the deadline and the result is false, as the body runs on the only thread and nothing could
  // raise the signal meanwhile.
  bool wait(OneShotSignal& signal, MonotonicTime deadline) override {
    if (signal.raised()) return true;
    sleep_until(deadline);
    return false;
  }
  // Drops the held bodies (they hold what they work on, often these timers too).
  void drop() { pending.clear(); }
  // Runs every held body named `name` (all when empty); true when one ran.
  bool run(std::string_view name = {}) {
    bool ran = false;
    for (std::size_t i = 0; i < pending.size();) {
      if (name.empty() || pending[i].name == name) {
        // Removed before it is called, because a body may spawn another one, and growing the
        // vector would move the elements.
        auto body = std::move(pending[i].body);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        // The index stays where it is, as the next body has slid into this place. Bodies spawned
        // by this one are appended and reached in the same run if their name matches.
        body();
        ran = true;
      } else {
        ++i;
      }
    }
    return ran;
  }
};

}  // namespace voxmerin::windows::testing
