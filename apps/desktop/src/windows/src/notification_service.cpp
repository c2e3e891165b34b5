/*
 * Shows one notice at a time in a page window at the lower right of a monitor and takes it from
 * request to hiding. show_notification stores the notice and posts prepare_window; the page's
 * ready call makes the window visible and starts the countdown; a timeout, dismissal or close
 * turns it to Closing, and finish_closing ends it. State is shared between callers, timer threads
 * and steps posted to the shell, under one mutex. generation marks outdated steps, token outdated
 * timers. A failing window goes to recover, which moves the notice to another one, or to
 * fail_terminally.
 */
#include "voxmerin/windows/notification_service.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "voxmerin/frontend_contract/event_table.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/json/json.hpp"

namespace voxmerin::windows {

using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kReadyDeadline = std::chrono::seconds(5);
// A page still loading when its first notice comes is given this long from
// its window's creation to start listening (a busy computer may take many
// seconds to start a web process); the ready deadline counts from then.
constexpr auto kPageLoadTime = std::chrono::seconds(30);
// How long a closing notice waits for the page to report itself hidden before start_hide_thread
// finishes it anyway.
constexpr auto kHideAfter = std::chrono::milliseconds(1500);
// Tied to two other places: create_window makes the window opaque when two attempts lie behind it,
// and recover picks from a list of three labels.
constexpr std::size_t kMaxWindows = 3;

// Stops at the maximum instead of wrapping to 0, so an old number cannot come round again. The
// return value is the new one.
std::uint64_t bump(std::uint64_t& value) {
  if (value != std::numeric_limits<std::uint64_t>::max()) ++value;
  return value;
}

// Cuts off fractions, so 6999.9 ms gives 6999, and turns a negative time into 0 rather than a huge
// unsigned number.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::chrono::milliseconds notification_display_duration(std::optional<std::chrono::milliseconds> requested) {
  using std::chrono::milliseconds;
  // No request means 7 s; otherwise 2 s is raised to 5 s and 60 s cut to 30 s.
  if (!requested) return milliseconds(7000);
  return std::clamp(*requested, milliseconds(5000), milliseconds(30000));
}

double notification_content_height(double height) {
  // Checked first because std::clamp lets a NaN through. Finite heights are rounded and then
  // limited: 150.6 becomes 151, 40 becomes 96.
  if (!std::isfinite(height)) return kNotificationContentHeight;
  return std::clamp(std::round(height), 96.0, 360.0);
}

// Gives the window's top left corner in logical units, with its right and bottom edges on those of
// the work area. At scale 2, an area 2000 pixels high at y 0 and a content height of 150 give 1000
// - 182 = 818. The 32 is the same extra height that the window gets wherever it is sized, so the
// values must change together.
Result<LogicalPoint, std::string> notification_position_in_work_area(const WorkArea& area, double scale,
                                                                     double content_height) {
  if (!std::isfinite(scale) || scale <= 0) return Err(std::string("monitor scale factor must be positive"));
  const double x = std::round(area.width / scale + area.x / scale - kNotificationWidth);
  const double y = std::round(area.height / scale + area.y / scale - (content_height + 32));
  return LogicalPoint{x, y};
}

std::optional<std::string> notification_settings_target(const NotificationItem& item) {
  // Only this error code leads to a particular setting; for other notices the settings section
  // opens without a target.
  if (item.error && item.error->code == "speech_not_detected") return std::string("notify-on-empty-result");
  return std::nullopt;
}

std::string section_request_json(std::string_view section, const std::optional<std::string>& settings_target) {
  return *json::to_compact(SectionRequest{std::string(section), settings_target});
}

// ---- the state ------------------------------------------------------------------------------------

struct ActiveNotice {
  NotificationItem item;
  std::chrono::milliseconds duration{0};
  // Counts while deadline is empty, that is before the countdown starts or while hovering pauses
  // it. While it runs, the time left is derived from deadline and this value is out of date.
  std::chrono::nanoseconds remaining{0};
  // Having a value means the countdown is running. A persistent notice never gets one.
  std::optional<Clock::time_point> deadline;
  NotificationOutcomeCallback callback;
  // Names the one timer that may act on this notice. Timers are not cancelled; giving the notice a
  // new token makes the older ones do nothing when they wake.
  std::uint64_t token = 0;
  bool page_ready = false;
  // Set by prepare_window while the window is laid out but still hidden. Calls from the page are
  // accepted from then on; ready_step is what makes the window visible.
  bool window_shown = false;
  // When the ready step showed the window, until the page's first painted
  // frame moved the countdown's start there.
  std::optional<Clock::time_point> shown_unpainted;
  NotificationWindowStatus status = NotificationWindowStatus::Visible;
};

struct NotificationService::State {
  // Not recursive, so it is released before shell calls and outcome callbacks, which could
  // otherwise lock it a second time. Methods therefore check the state again after such a call.
  std::mutex mutex;
  bool cleanup_phase = false;  // a failed window is being taken down
  std::size_t attempts = 0;    // windows created for this notice sequence
  // Text of the first window failure in this sequence. It is logged if a later window works, or
  // put before the last failure if none does.
  std::optional<std::string> primary_failure;
  std::optional<ActiveNotice> active;
  std::optional<Clock::time_point> ready_deadline;
  // Position chosen for the first window built in a sequence; replacement windows reuse it, so the
  // notice does not jump.
  std::optional<LogicalPoint> placement;
  std::string label = kNotificationLabel;
  // The window with the current label: when it was built, and since when its
  // page listens (it asked for its snapshot).
  std::optional<Clock::time_point> window_built;
  std::optional<Clock::time_point> page_listening;
  // The content height the window was last sized for (the page's last resize).
  double content_height = kNotificationContentHeight;
  // Raised with each change of the notice, so the page can tell a newer snapshot from an older
  // one.
  std::uint64_t revision = 0;
  // Raised by a new notice, by a recovery and at shutdown. Steps and page calls carry the value
  // they were made for and are dropped when it no longer matches.
  std::uint64_t generation = 0;
  std::uint64_t id_counter = 1;
  std::uint64_t timer_epoch = 1;
  bool closed = false;  // the service is gone: timer threads do nothing

  // Needs an active notice. It hands out the current epoch and then advances it: at epoch 1 the
  // token is 1 and the epoch becomes 2.
  std::uint64_t new_token() {
    active->token = timer_epoch;
    bump(timer_epoch);
    return active->token;
  }

  // The caller holds the mutex. With no notice, only revision and generation are filled in and the
  // rest keeps its defaults.
  NotificationSnapshot snapshot(Clock::time_point now) const {
    NotificationSnapshot s;
    s.revision = revision;
    s.generation = generation;
    if (!active) return s;
    s.item = active->item;
    s.status = active->status;
    s.totalDurationMs = whole_ms(active->duration);
    const bool running = active->deadline.has_value();
    // A deadline already passed gives 0, which can happen between the expiry and the step that
    // handles it.
    s.remainingMs = running ? whole_ms(*active->deadline > now ? *active->deadline - now : Clock::duration(0))
                            : whole_ms(active->remaining);
    const bool visible = active->status == NotificationWindowStatus::Visible;
    s.progressVisible = visible && !active->item.persistent;
    s.progressRunning = visible && active->page_ready && running;
    return s;
  }

  bool item_is(std::string_view id) const { return active && active->item.id == id; }

  // Turns a visible notice into a closing one.
  void start_closing() {
    // Retires the timer still running for the countdown, which would otherwise find this notice by
    // its id.
    new_token();
    active->status = NotificationWindowStatus::Closing;
    active->remaining = std::chrono::nanoseconds(0);
    active->deadline.reset();
    cleanup_phase = false;
    ready_deadline.reset();
    bump(revision);
  }
};

NotificationService::NotificationService(WindowDisplay display, std::shared_ptr<MainWindow> main_window)
    : display_(std::move(display)), main_window_(std::move(main_window)), state_(std::make_shared<State>()) {}

NotificationService::~NotificationService() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
}

// ---- posting --------------------------------------------------------------------------------------

void NotificationService::post_step(std::uint64_t generation, std::function<void()> step) {
  auto posted = display_.shell().post(std::move(step));
  // Ends the notice instead of trying another window, since recovery would need to post a step as
  // well.
  if (!posted) fail_terminally(generation, Failure{Stage::dispatch, posted.error()});
}

// Each posted step asks this first, because the notice may have been replaced while the step
// waited. During shutdown it also ends the active notice, so no window work starts any more.
bool NotificationService::step_applies(std::uint64_t generation) {
  if (display_.core().shutting_down()) {
    clear_for_shutdown();
    return false;
  }
  std::lock_guard lock(state_->mutex);
  return state_->generation == generation;
}

void NotificationService::clear_for_shutdown() {
  NotificationOutcomeCallback callback;
  std::string id;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (s.active) {
      callback = std::move(s.active->callback);
      id = s.active->item.id;
    }
    s.active.reset();
    s.cleanup_phase = false;
    s.ready_deadline.reset();
    s.primary_failure.reset();
    // Makes the steps still waiting stale, even those of the notice just removed.
    bump(s.generation);
    bump(s.revision);
  }
  // Called after the mutex is released, so the callback may use the service again.
  if (callback) callback(id, NotificationOutcome::dismissed);
}

// ---- show -----------------------------------------------------------------------------------------

std::string NotificationService::show_notification(const NotificationRequest& request,
                                                   NotificationOutcomeCallback callback) {
  // Stores the notice under the lock and leaves the window work to a posted step, so it can return
  // the id before anything is visible. A notice still active is replaced; if its callback is still
  // waiting, it is told dismissed.
  NotificationOutcomeCallback previous;
  std::string previous_id, id;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (s.active && s.active->callback) {
      previous = std::move(s.active->callback);
      previous_id = s.active->item.id;
    }
    generation = bump(s.generation);
    // When a recovery is taking a window down at this moment, the attempts already used, the
    // position and the first failure carry over to the new notice. Otherwise it starts with its
    // full number of windows.
    if (!s.cleanup_phase) {
      s.attempts = 0;
      s.placement.reset();
      s.primary_failure.reset();
    }
    s.ready_deadline = display_.timers().now() + kReadyDeadline;
    id = "notification-" + std::to_string(s.id_counter);
    bump(s.id_counter);
    ActiveNotice notice;
    notice.item.id = id;
    notice.item.message = request.message;
    notice.item.error = request.error;
    notice.item.action = request.action;
    notice.item.persistent = request.persistent;
    notice.item.severity = request.severity;
    notice.duration = notification_display_duration(request.duration);
    notice.remaining = notice.duration;
    notice.callback = std::move(callback);
    s.active = std::move(notice);
    // Must follow the assignment above, because new_token writes into the active notice.
    s.new_token();
    bump(s.revision);
  }
  if (previous) previous(previous_id, NotificationOutcome::dismissed);
  auto self = shared_from_this();
  post_step(generation, [self, generation] {
    if (self->step_applies(generation)) self->prepare_window(generation);
  });
  return id;
}

void NotificationService::dismiss_notification_by_id(std::string_view id) {
  NotificationOutcomeCallback callback;
  NotificationSnapshot snapshot;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    // An unknown id or a notice that is already closing is ignored, so a repeated dismissal does
    // nothing.
    if (!s.item_is(id) || s.active->status != NotificationWindowStatus::Visible) return;
    s.start_closing();
    snapshot = s.snapshot(display_.timers().now());
    callback = std::move(s.active->callback);
  }
  if (callback) callback(std::string(id), NotificationOutcome::dismissed);
  auto self = shared_from_this();
  // The step runs after this call has returned, when the caller's string may be gone, so it needs
  // its own copy.
  const std::string item_id(id);
  post_step(snapshot.generation, [self, item_id, snapshot] {
    if (self->step_applies(snapshot.generation)) self->closing_step(item_id, snapshot.generation, snapshot);
  });
}

// ---- the window -----------------------------------------------------------------------------------

std::optional<NotificationService::Failure> NotificationService::emit_state(const NotificationSnapshot& snapshot) {
  std::string label;
  {
    std::lock_guard lock(state_->mutex);
    label = state_->label;
  }
  // The emit below names no window, so a missing one is detected here and reported as a failure.
  if (!display_.shell().exists(label)) return Failure{Stage::emit, "the underlying handle is not available"};
  if (auto sent = display_.shell().emit(frontend_contract::events::notification_state,
                                        serialize_notification_snapshot(snapshot));
      !sent) {
    return Failure{Stage::emit, sent.error()};
  }
  return std::nullopt;
}

// Puts the window on the monitor under the mouse pointer, or on the primary one when no monitor is
// there. The stage of a failure matters to prepare_window's caller: route_failure ends the notice
// for position, but tries another window for resize.
std::optional<NotificationService::Failure> NotificationService::place_window(const std::string& label,
                                                                              double content_height) {
  WindowShell& shell = display_.shell();
  auto cursor = shell.cursor_position();
  if (!cursor) return Failure{Stage::position, cursor.error()};
  auto at = shell.monitor_at(*cursor);
  if (!at) return Failure{Stage::position, at.error()};
  std::optional<Monitor> monitor = *at;
  if (!monitor) {
    auto primary = shell.primary_monitor();
    if (primary) monitor = *primary;
  }
  if (!monitor) return Failure{Stage::position, "notification monitor is unavailable"};
  auto point = notification_position_in_work_area(monitor->work_area, monitor->scale_factor, content_height);
  if (!point) return Failure{Stage::position, point.error()};
  auto handle = shell.native_handle(label);
  if (!handle) return Failure{Stage::resize, handle.error()};
  const double s = monitor->scale_factor;
  // The point is logical and set_bounds takes physical pixels, so everything is multiplied by that
  // monitor's scale: a logical y of 818 at scale 2 becomes 1636.
  if (auto set = shell.set_bounds(*handle, round_to_i32(point->x * s), round_to_i32(point->y * s),
                                  round_to_i32(kNotificationWidth * s), round_to_i32((content_height + 32) * s));
      !set) {
    return Failure{Stage::resize, set.error()};
  }
  return std::nullopt;
}

// Used when a window is created, with the default content height. place_window follows the pointer
// instead and serves windows that already exist.
Result<LogicalPoint, NotificationService::Failure> NotificationService::primary_position() {
  auto primary = display_.shell().primary_monitor();
  if (!primary) return Err(Failure{Stage::position, primary.error()});
  if (!*primary) return Err(Failure{Stage::position, "primary monitor is unavailable"});
  auto computed =
      notification_position_in_work_area((*primary)->work_area, (*primary)->scale_factor, kNotificationContentHeight);
  if (!computed) return Err(Failure{Stage::position, computed.error()});
  return *computed;
}

std::optional<NotificationService::Failure> NotificationService::create_window(std::uint64_t generation,
                                                                               const std::string& label) {
  std::optional<LogicalPoint> cached;
  {
    std::lock_guard lock(state_->mutex);
    cached = state_->placement;
  }
  LogicalPoint point;
  if (cached) {
    point = *cached;
  } else {
    auto computed = primary_position();
    if (!computed) return computed.error();
    point = *computed;
  }
  bool opaque = false;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    // Checked again because the position was worked out without the mutex, and another thread may
    // have dismissed or replaced the notice in that time.
    if (s.generation != generation || s.attempts >= kMaxWindows || s.cleanup_phase || !s.active ||
        s.active->status != NotificationWindowStatus::Visible) {
      return Failure{Stage::create, "cancelled notification creation"};
    }
    // The first position stored wins and is then read back, so this window and its successors
    // agree on it.
    if (!s.placement) s.placement = point;
    point = *s.placement;
    // Evaluated before the increment: attempts 0 and 1 build transparent windows, attempt 2 the
    // opaque one.
    opaque = s.attempts == 2;
    ++s.attempts;
  }
  return build_window(label, point, opaque);
}

std::optional<NotificationService::Failure> NotificationService::build_window(const std::string& label,
                                                                              LogicalPoint point, bool opaque) {
  {
    std::lock_guard lock(state_->mutex);
    // The load clock is reset before the build. Doing it afterwards could erase the mark of a page
    // that had already started to listen. A label that is no longer current leaves the times
    // alone.
    if (state_->label == label) {
      state_->window_built = display_.timers().now();
      state_->page_listening.reset();
    }
  }
  WindowShell& shell = display_.shell();
  WindowBuild build;
  build.label = label;
  build.route = "notification";
  build.width = kNotificationWidth;
  build.height = kNotificationContentHeight + 32;
  build.position = point;
  build.focusable = true;
  build.transparent = !opaque;
  if (opaque) build.background = {5, 20, 17, 255};
  // Painted at once when shown, its first showing included (see WindowBuild).
  build.hardware_acceleration = false;
  if (auto built = shell.build(build); !built) return Failure{Stage::create, built.error()};
  // Outside the taskbar and the switcher, never activated, the mouse passes
  // through until the page is ready.
  auto handle = shell.native_handle(label);
  if (!handle) return Failure{Stage::configure, handle.error()};
  auto style = shell.read_style(*handle);
  if (!style) return Failure{Stage::configure, style.error()};
  // Clears both flags and sets the tool window one; the other style bits stay as they were read.
  if (auto written = shell.write_style(*handle, (*style & ~(kStyleAppWindow | kStyleToolWindow)) | kStyleToolWindow);
      !written) {
    return Failure{Stage::configure, written.error()};
  }
  if (auto ignored = shell.set_ignore_cursor_events(label, true); !ignored) {
    return Failure{Stage::configure, ignored.error()};
  }
  return std::nullopt;
}

// Builds the window before the first notice, so that notice need not wait for the page to load. It
// is not counted as an attempt, and prepare_window later finds the window by its label and reuses
// it.
void NotificationService::preload_window() {
  auto self = shared_from_this();
  (void)display_.shell().post([self] {
    if (self->display_.core().shutting_down()) return;
    std::string label;
    {
      std::lock_guard lock(self->state_->mutex);
      const State& s = *self->state_;
      // A notice under way takes care of its window itself.
      if (s.active || s.cleanup_phase) return;
      label = s.label;
    }
    WindowShell& shell = self->display_.shell();
    if (shell.exists(label)) return;
    std::optional<Failure> failure;
    if (auto point = self->primary_position(); !point) {
      failure = point.error();
    } else {
      failure = self->build_window(label, *point, false);
    }
    if (!failure) return;
    // The first notice builds its window the usual way, with its recovery.
    self->display_.core().log(AppLogLevel::warning, "notification_window_preload_failed", failure->text);
    // A window left over from a failed configuration must go, because prepare_window builds one
    // only if the label does not exist and would take this one as it is.
    if (shell.exists(label)) (void)shell.destroy(label);
  });
}

// Creates or reuses the window, hides and positions it, sends the page its snapshot and starts the
// ready timer. The window stays hidden until the page answers with ready. A step that comes when
// the window is already prepared returns early.
void NotificationService::prepare_window(std::uint64_t generation) {
  std::optional<std::pair<std::string, std::chrono::nanoseconds>> ready_timer;
  std::uint64_t token = 0;
  NotificationSnapshot snapshot;
  std::string label, id;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (s.generation != generation || s.cleanup_phase || !s.active ||
        s.active->status != NotificationWindowStatus::Visible || s.active->window_shown) {
      return;
    }
    const auto now = display_.timers().now();
    if (s.ready_deadline) {
      // The ready time counts from show_notification, so time spent waiting for this step is taken
      // off; if it is used up the timer gets 0.
      ready_timer.emplace(s.active->item.id, *s.ready_deadline > now ? *s.ready_deadline - now : Clock::duration(0));
      token = s.active->token;
    }
    snapshot = s.snapshot(now);
    label = s.label;
    id = s.active->item.id;
  }
  auto failed = [&](Failure failure) { route_failure(id, generation, failure); };

  if (!display_.shell().exists(label)) {
    if (auto failure = create_window(generation, label)) return failed(*failure);
  }
  // A reused window may still show the previous notice, so it is hidden before it is moved and
  // filled.
  if (auto hidden = display_.hide_window(label); !hidden) return failed(Failure{Stage::prepare, hidden.error()});
  std::optional<LogicalPoint> cached;
  {
    std::lock_guard lock(state_->mutex);
    cached = state_->placement;
  }
  {
    std::lock_guard lock(state_->mutex);
    // Forgets the height the previous notice asked for, since ready_step would otherwise show this
    // one at that size.
    state_->content_height = kNotificationContentHeight;
  }
  // placement is empty if no window was built in this sequence, so a preloaded or reused one goes
  // to the pointer's monitor. A window just built keeps the stored position, converted with its
  // own scale factor.
  if (!cached) {
    if (auto failure = place_window(label, kNotificationContentHeight)) return failed(*failure);
  } else {
    auto scale = display_.shell().scale_factor(label);
    if (!scale) return failed(Failure{Stage::prepare, scale.error()});
    auto handle = display_.shell().native_handle(label);
    if (!handle) return failed(Failure{Stage::prepare, handle.error()});
    const double f = *scale;
    if (auto set = display_.shell().set_bounds(*handle, round_to_i32(cached->x * f), round_to_i32(cached->y * f),
                                               round_to_i32(kNotificationWidth * f),
                                               round_to_i32((kNotificationContentHeight + 32) * f));
        !set) {
      return failed(Failure{Stage::prepare, set.error()});
    }
  }
  bool send = false;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    // The shell calls above ran without the mutex, so the notice may have been closed or replaced.
    // In that case the snapshot taken earlier is not sent.
    if (s.generation == generation && !s.cleanup_phase && s.active &&
        s.active->status == NotificationWindowStatus::Visible) {
      // Set before the snapshot goes out, because the page may answer at once and its calls are
      // refused while this is false.
      s.active->window_shown = true;
      send = true;
    }
  }
  if (send) {
    if (auto failure = emit_state(snapshot)) return failed(*failure);
  }
  if (ready_timer) {
    if (auto failure = start_timeout_thread(ready_timer->first, ready_timer->second, token)) return failed(*failure);
  }
}

// ---- timers ---------------------------------------------------------------------------------------

std::optional<NotificationService::Failure> NotificationService::start_timeout_thread(const std::string& id,
                                                                                      std::chrono::nanoseconds after,
                                                                                      std::uint64_t token) {
  // Held weakly so that a sleeping timer does not keep the service alive.
  std::weak_ptr<NotificationService> weak = weak_from_this();
  WindowTimers& timers = display_.timers();
  // Counted from now: a thread may start late on a busy computer.
  const MonotonicTime due = timers.now() + after;
  auto started = timers.spawn("voxmerin-notification-timeout", [weak, id, due, token, &timers] {
    timers.sleep_until(due);
    auto self = weak.lock();
    if (!self) return;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(self->state_->mutex);
      if (self->state_->closed) return;
      // Read on waking, not when the timer was started. It only guards the short wait between
      // posting and running; whether the timer itself is outdated is decided by the token.
      generation = self->state_->generation;
    }
    self->post_step(generation, [self, id, token, generation] {
      if (self->step_applies(generation)) self->timeout_step(id, token, generation);
    });
  });
  if (!started) return Failure{Stage::timer, "failed to spawn notification timeout timer: " + started.error()};
  return std::nullopt;
}

// Ends the closing even if the page never reports back. It passes no generation or label, so
// finish_closing goes by the id and the Closing status.
std::optional<NotificationService::Failure> NotificationService::start_hide_thread(const std::string& id) {
  std::weak_ptr<NotificationService> weak = weak_from_this();
  WindowTimers& timers = display_.timers();
  auto started = timers.spawn("voxmerin-notification-hide", [weak, id, &timers] {
    timers.sleep_for(kHideAfter);
    if (auto self = weak.lock()) self->finish_closing(id, std::nullopt, {});
  });
  if (!started) return Failure{Stage::timer, "failed to spawn notification force-finish timer: " + started.error()};
  return std::nullopt;
}

// Serves both uses of the timer: before the page is ready it checks the ready deadline, afterwards
// it ends the countdown. A token that no longer matches belongs to a paused, extended or replaced
// timer and is ignored.
void NotificationService::timeout_step(const std::string& id, std::uint64_t token, std::uint64_t generation) {
  NotificationSnapshot snapshot;
  {
    std::unique_lock lock(state_->mutex);
    State& s = *state_;
    if (!s.item_is(id) || s.active->token != token || s.active->status != NotificationWindowStatus::Visible) return;
    if (!s.active->page_ready && s.ready_deadline) {
      // A page that listens has the ready time from when it began to; one
      // still loading has the load time first.
      Clock::time_point limit = *s.ready_deadline;
      // Say the notice is shown at 0 s and its window built at 0.2 s. At 5 s a page still loading
      // gets until 30.2 s. If it began to listen at 28 s, the check at 30.2 s extends the limit to
      // 33 s; if it began at 8 s, 13 s lies before 30.2 s and the window is given up.
      if (s.page_listening) {
        limit = std::max(limit, *s.page_listening + kReadyDeadline);
      } else if (s.window_built) {
        limit = std::max(limit, *s.window_built + kPageLoadTime);
      }
      const auto now = display_.timers().now();
      if (now < limit) {
        s.ready_deadline = limit;
        // Unlocked by hand because fail_terminally takes the same mutex, as recover does below.
        // The token is kept, so the new timer continues the old one.
        lock.unlock();
        if (auto failure = start_timeout_thread(id, limit - now, token)) fail_terminally(generation, *failure);
        return;
      }
      lock.unlock();
      return recover(id, generation, Failure{Stage::ready_timeout, "notification ready timed out"});
    }
    if (!s.active->page_ready) return;
    s.start_closing();
    snapshot = s.snapshot(display_.timers().now());
  }
  closing_step(id, generation, snapshot);
}

// ---- page reports ---------------------------------------------------------------------------------

bool NotificationService::notification_call_is_current(std::string_view id, std::uint64_t generation,
                                                       std::string_view label) {
  std::lock_guard lock(state_->mutex);
  const State& s = *state_;
  // Accepts a call only from the current window about the current notice. After a recovery the old
  // page fails on label and generation, even though the notice's id has not changed.
  return label == s.label && generation == s.generation && !s.cleanup_phase && s.item_is(id) && s.active->window_shown;
}

// Like painted, resize and hover, this only copies its arguments and posts a step. The id is
// copied because the page's string need not outlive the call, and the generation is checked when
// the step runs.
void NotificationService::ready(std::string_view id, std::uint64_t generation) {
  auto self = shared_from_this();
  post_step(generation, [self, id = std::string(id), generation] {
    if (self->step_applies(generation)) self->ready_step(id, generation);
  });
}

void NotificationService::painted(std::string_view id, std::uint64_t generation) {
  auto self = shared_from_this();
  post_step(generation, [self, id = std::string(id), generation] {
    if (self->step_applies(generation)) self->painted_step(id, generation);
  });
}

void NotificationService::resize(std::string_view id, std::uint64_t generation, double height) {
  auto self = shared_from_this();
  post_step(generation, [self, id = std::string(id), generation, height] {
    if (self->step_applies(generation)) self->resize_step(id, generation, height);
  });
}

void NotificationService::hover(std::string_view id, std::uint64_t generation, bool hovering) {
  auto self = shared_from_this();
  post_step(generation, [self, id = std::string(id), generation, hovering] {
    if (self->step_applies(generation)) self->hover_step(id, generation, hovering);
  });
}

// Makes the window visible, then starts the countdown, sends the new state and reports the
// outcome. The countdown starts here and not at the request, so loading time does not shorten the
// notice. A second ready call is ignored through page_ready.
void NotificationService::ready_step(const std::string& id, std::uint64_t generation) {
  std::string label;
  {
    std::lock_guard lock(state_->mutex);
    const State& s = *state_;
    if (s.generation != generation || !s.item_is(id) || !s.active->window_shown || s.active->page_ready ||
        s.active->status != NotificationWindowStatus::Visible || s.cleanup_phase) {
      return;
    }
    label = s.label;
  }
  WindowShell& shell = display_.shell();
  if (!shell.exists(label))
    return recover(id, generation, Failure{Stage::show, "the underlying handle is not available"});
  // The size the service gave the window, not the one read back from it: a
  // repaint's one-pixel nudge may still be in effect for a few milliseconds.
  double content_height = kNotificationContentHeight;
  {
    std::lock_guard lock(state_->mutex);
    content_height = state_->content_height;
  }
  if (auto shown = display_.show_window_interactive(label, kNotificationWidth, content_height + 32); !shown) {
    return recover(id, generation, Failure{Stage::show, shown.error()});
  }
  NotificationSnapshot snapshot;
  std::optional<std::pair<std::chrono::nanoseconds, std::uint64_t>> countdown;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    // Checked once more, since the notice may have been dismissed while the window was being shown
    // without the mutex.
    if (!s.item_is(id) || s.active->status != NotificationWindowStatus::Visible || s.active->page_ready ||
        s.cleanup_phase) {
      return;
    }
    s.active->page_ready = true;
    s.active->shown_unpainted = display_.timers().now();
    // Also retires the ready timer, which carries the former token.
    const std::uint64_t token = s.new_token();
    // A persistent notice gets no deadline and no timer, so it stays until it is closed, dismissed
    // or replaced.
    if (!s.active->item.persistent) {
      s.active->deadline = display_.timers().now() + s.active->remaining;
      countdown.emplace(s.active->remaining, token);
    }
    s.ready_deadline.reset();
    bump(s.revision);
    snapshot = s.snapshot(display_.timers().now());
  }
  if (auto failure = emit_state(snapshot)) return recover(id, generation, *failure);
  if (countdown) {
    if (auto failure = start_timeout_thread(id, countdown->first, countdown->second)) {
      return fail_terminally(generation, *failure);
    }
  }
  NotificationOutcomeCallback callback;
  std::optional<std::string> recovered;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    // Sending the state released the mutex; a notice posted in between makes this one stale, and
    // it then reports nothing.
    if (s.generation != generation || !s.item_is(id)) return;
    // A failure kept from an earlier window is taken out here, so it is logged as recovered once
    // and does not turn up in a later error.
    recovered = std::exchange(s.primary_failure, std::nullopt);
    callback = std::move(s.active->callback);
  }
  std::string shown = snapshot.item ? snapshot.item->message : std::string();
  if (snapshot.item && snapshot.item->error) shown += "; code=" + snapshot.item->error->code;
  display_.core().log(AppLogLevel::info, "desktop_notice_shown", shown);
  if (recovered) {
    display_.core().log(AppLogLevel::warning, "notification_recovered", *recovered);
  }
  if (callback) callback(id, NotificationOutcome::shown);
}

// The time the window stayed unpainted after the showing is given back to
// the running countdown (a paused one froze before the page painted).
void NotificationService::painted_step(const std::string& id, std::uint64_t generation) {
  NotificationSnapshot snapshot;
  std::pair<std::chrono::nanoseconds, std::uint64_t> countdown;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (!s.item_is(id) || s.active->status != NotificationWindowStatus::Visible || !s.active->page_ready) return;
    // Taking the mark out makes a second painted report do nothing. It is also dropped if the
    // countdown is paused at this point.
    const auto shown = std::exchange(s.active->shown_unpainted, std::nullopt);
    if (!shown || !s.active->deadline) return;
    const auto now = display_.timers().now();
    // With a 7 s notice shown at 10.0 s and painted at 10.4 s, the deadline moves from 17.0 to
    // 17.4 s and a new timer runs for the full 7 s. The new token is needed because the first
    // timer would still fire at 17.0 s.
    const std::uint64_t token = s.new_token();
    *s.active->deadline += now - *shown;
    countdown = {*s.active->deadline - now, token};
    bump(s.revision);
    snapshot = s.snapshot(now);
  }
  if (auto failure = emit_state(snapshot)) return recover(id, generation, *failure);
  if (auto failure = start_timeout_thread(id, countdown.first, countdown.second)) fail_terminally(generation, *failure);
}

void NotificationService::resize_step(const std::string& id, std::uint64_t generation, double height) {
  bool page_ready = false;
  std::string label;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->item_is(id)) return;
    page_ready = state_->active->page_ready;
    label = state_->label;
  }
  const double h = notification_content_height(height);
  {
    std::lock_guard lock(state_->mutex);
    // Kept for ready_step, which shows the window at this height when the page asked for a size
    // before it was ready.
    state_->content_height = h;
  }
  if (!display_.shell().exists(label)) {
    return recover(id, generation, Failure{Stage::resize, "the underlying handle is not available"});
  }
  if (auto failure = place_window(label, h)) return recover(id, generation, *failure);
  // Before the page is ready the window is still hidden, so there is nothing to repaint.
  if (page_ready) {
    if (auto painted = display_.repaint_window(label, kNotificationWidth, h + 32); !painted) {
      return recover(id, generation, Failure{Stage::repaint, painted.error()});
    }
  }
}

// Pauses the countdown while the pointer is over the notice. A 7 s notice entered after 3 s keeps
// 4 s in remaining, and leaving it sets the deadline 4 s ahead. A repeated report of the same
// state falls into the last branch and changes nothing.
void NotificationService::hover_step(const std::string& id, std::uint64_t generation, bool hovering) {
  NotificationSnapshot snapshot;
  std::optional<std::pair<std::chrono::nanoseconds, std::uint64_t>> countdown;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (!s.item_is(id) || s.active->item.persistent || s.active->status != NotificationWindowStatus::Visible ||
        !s.active->page_ready) {
      return;
    }
    const auto now = display_.timers().now();
    if (hovering && s.active->deadline) {
      // The running timer cannot be stopped, so it is made outdated; without this it would close
      // the notice under the pointer.
      s.new_token();
      s.active->remaining = *s.active->deadline > now ? *s.active->deadline - now : Clock::duration(0);
      s.active->deadline.reset();
    } else if (!hovering && !s.active->deadline) {
      const std::uint64_t token = s.new_token();
      s.active->deadline = now + s.active->remaining;
      countdown.emplace(s.active->remaining, token);
    } else {
      return;
    }
    bump(s.revision);
    snapshot = s.snapshot(now);
  }
  if (auto failure = emit_state(snapshot)) return recover(id, generation, *failure);
  if (countdown) {
    if (auto failure = start_timeout_thread(id, countdown->first, countdown->second)) {
      fail_terminally(generation, *failure);
    }
  }
}

// ---- closing --------------------------------------------------------------------------------------

void NotificationService::close(std::string_view id, std::uint64_t generation, std::string_view label) {
  NotificationOutcomeCallback callback;
  NotificationSnapshot snapshot;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    // The check and start_closing happen under one lock, so if the page's close, a dismissal and a
    // timeout meet, the first one wins and the others no longer find a visible notice.
    if (s.generation != generation || s.label != label || s.cleanup_phase || !s.item_is(id) ||
        !s.active->window_shown || s.active->status != NotificationWindowStatus::Visible) {
      return;
    }
    s.start_closing();
    snapshot = s.snapshot(display_.timers().now());
    callback = std::move(s.active->callback);
  }
  if (callback) callback(std::string(id), NotificationOutcome::dismissed);
  auto self = shared_from_this();
  post_step(generation, [self, id = std::string(id), snapshot] {
    if (self->step_applies(snapshot.generation)) self->closing_step(id, snapshot.generation, snapshot);
  });
}

// Tells the page to close and starts the fallback timer. The page's hidden call and that timer
// then both lead to finish_closing, and whichever comes second finds nothing to do.
void NotificationService::closing_step(const std::string& id, std::uint64_t generation,
                                       const NotificationSnapshot& snapshot) {
  if (auto failure = emit_state(snapshot)) return closing_failed(id, generation, *failure);
  if (auto failure = start_hide_thread(id)) closing_failed(id, generation, *failure);
}

void NotificationService::hidden(std::string_view id, std::uint64_t generation, std::string_view label) {
  finish_closing(std::string(id), generation, label);
}

// `generation` and `label` come with the page's call; the hide thread has neither.
void NotificationService::finish_closing(const std::string& id, std::optional<std::uint64_t> generation,
                                         std::string_view label) {
  NotificationSnapshot snapshot;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (s.closed) return;
    // A page call must match in full; with no generation, as from the hide thread, this check is
    // skipped.
    if (generation && (s.generation != *generation || s.label != label || s.cleanup_phase || !s.item_is(id) ||
                       !s.active->window_shown)) {
      return;
    }
    // Applies to both callers, so a page cannot end a notice that has not begun to close.
    if (!s.item_is(id) || s.active->status != NotificationWindowStatus::Closing) return;
    s.active.reset();
    bump(s.timer_epoch);
    bump(s.revision);
    snapshot = s.snapshot(display_.timers().now());
  }
  auto self = shared_from_this();
  (void)display_.shell().post([self, snapshot] {
    // A notice shown in the meantime has raised the generation, so this step is dropped and does
    // not hide the window the new notice is using.
    if (self->step_applies(snapshot.generation)) self->finished_step(snapshot);
  });
}

// Sends the empty state and hides the window. Hiding is tried even if sending failed, and both
// texts end up in one report.
void NotificationService::finished_step(const NotificationSnapshot& snapshot) {
  std::optional<std::string> problem;
  if (auto failure = emit_state(snapshot)) problem = failure->text;
  std::string label;
  {
    std::lock_guard lock(state_->mutex);
    label = state_->label;
  }
  if (display_.shell().exists(label)) {
    if (auto hidden = display_.hide_window(label); !hidden) problem = join_window_errors(problem, hidden.error());
  }
  if (problem) (void)display_.core().report_failure("notification_close_failed", *problem);
}

void NotificationService::closing_failed(const std::string& id, std::uint64_t generation, const Failure& failure) {
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (s.generation != generation || !s.item_is(id)) return;
    // A notice still visible is first put through start_closing, which clears its deadlines. It is
    // then removed without a replacement window, since it was about to end anyway.
    if (s.active->status == NotificationWindowStatus::Visible) s.start_closing();
    s.active.reset();
    bump(s.timer_epoch);
    bump(s.revision);
  }
  std::optional<std::string> text = failure.text;
  std::string label = current_label();
  if (display_.shell().exists(label)) {
    if (auto hidden = display_.hide_window(label); !hidden) text = join_window_errors(text, hidden.error());
  }
  (void)display_.core().report_failure("notification_close_failed", *text);
}

// ---- failures -------------------------------------------------------------------------------------

void NotificationService::route_failure(const std::string& id, std::uint64_t generation, const Failure& failure) {
  // These failures come from finding a monitor position or starting a thread, not from the window,
  // so building another window would not help.
  if (failure.stage == Stage::position || failure.stage == Stage::timer) return fail_terminally(generation, failure);
  recover(id, generation, failure);
}

// The failed window is destroyed and the notice moves to the next free label;
// after the third window the notice ends.
void NotificationService::recover(const std::string& id, std::uint64_t generation, const Failure& failure) {
  std::string old_label;
  std::uint64_t next = 0;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (s.generation != generation || !s.item_is(id) || s.active->status != NotificationWindowStatus::Visible) return;
    if (s.attempts >= kMaxWindows) {
      // fall through to the terminal failure below, outside the lock
    } else {
      // Only the first failure is kept, as later ones may just follow from it.
      if (!s.primary_failure) s.primary_failure = failure.text;
      old_label = s.label;
      // Until the new label is set, this keeps page calls and window creation out. It is set under
      // the lock together with the raised generation, which makes steps meant for the old window
      // stale.
      s.cleanup_phase = true;
      next = bump(s.generation);
    }
  }
  // old_label is still empty only if the window limit was reached above.
  if (old_label.empty()) return fail_terminally(generation, failure);
  display_.core().log(AppLogLevel::warning, "notification_window_failed", failure.text);
  WindowShell& shell = display_.shell();
  if (shell.exists(old_label)) (void)shell.destroy(old_label);
  std::string label;
  // Takes the first label that is not the failed one and has no window. Whether the new window is
  // opaque depends on the attempt count, not on the label chosen here.
  for (std::string_view choice : {kNotificationLabel, kNotificationRecoveryLabel, kNotificationOpaqueLabel}) {
    if (choice != old_label && !shell.exists(choice)) {
      label = choice;
      break;
    }
  }
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    // Cleared before the early return below; a notice that arrived during the teardown would
    // otherwise be blocked from preparing its window.
    s.cleanup_phase = false;
    if (s.generation != next || !s.active) return;
    if (label.empty()) label = old_label;
    s.label = label;
    s.window_built.reset();
    s.page_listening.reset();
    // The replacement page has to go through prepare and ready again, with a fresh 5 s and a new
    // token that retires the old window's timer.
    s.active->window_shown = false;
    s.active->page_ready = false;
    s.ready_deadline = display_.timers().now() + kReadyDeadline;
    s.new_token();
    bump(s.revision);
  }
  auto self = shared_from_this();
  post_step(next, [self, next] {
    if (self->step_applies(next)) self->prepare_window(next);
  });
}

// Ends a visible notice without a further attempt: it is removed first, then the window is hidden,
// the failure reported and the callback told failed. A notice that is already closing is left to
// its own path.
void NotificationService::fail_terminally(std::uint64_t generation, const Failure& failure) {
  NotificationOutcomeCallback callback;
  std::string id;
  std::optional<std::string> primary;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (s.closed || s.generation != generation || !s.active || s.active->status != NotificationWindowStatus::Visible) {
      return;
    }
    callback = std::move(s.active->callback);
    id = s.active->item.id;
    primary = std::exchange(s.primary_failure, std::nullopt);
    s.active.reset();
    s.cleanup_phase = false;
    s.ready_deadline.reset();
    bump(s.timer_epoch);
    bump(s.revision);
  }
  hide_current_window();
  std::string text = failure.text;
  // Puts the first failure before the last, as in "A; B", and avoids printing the same text twice.
  if (primary && *primary != text) text = *primary + "; " + text;
  (void)display_.core().report_failure("notification_recovery_failed", text);
  if (callback) callback(id, NotificationOutcome::failed);
}

void NotificationService::hide_current_window() {
  const std::string label = current_label();
  // The result is ignored because the notice has already failed and that failure is what gets
  // reported.
  if (display_.shell().exists(label)) (void)display_.hide_window(label);
}

// ---- the action -----------------------------------------------------------------------------------

Result<void, AppError> NotificationService::activate(std::string_view id, std::uint64_t generation,
                                                     std::string_view label) {
  // A call from an outdated page is answered with success and no action, so a late click does not
  // produce an error.
  if (!notification_call_is_current(id, generation, label)) return Ok{};
  const NotificationSnapshot snapshot = notification_snapshot();
  // The mutex was free between the two calls, so the snapshot is compared again before anything is
  // done with it.
  if (snapshot.generation != generation || snapshot.status != NotificationWindowStatus::Visible) return Ok{};
  core::CoreServices& core = display_.core();
  if (!snapshot.item || snapshot.item->id != id) {
    core.log(AppLogLevel::error, "notification_action_stale", "notification is no longer active");
    return Err(app_error_with_diagnostic(
        expected_app_error("notification_stale", "Уведомление уже закрыто."),
        diagnostic_from_message("notification_action_stale", "notification is no longer active")));
  }
  // Reports the failure first, because the returned error carries the event id that the report
  // yields, which links what the user sees to the log.
  auto unexpected = [&](std::string_view event, std::string_view code, std::string_view detail) {
    auto event_id = core.report_failure(event, detail);
    AppError error = unexpected_app_error(code, "Не удалось выполнить действие уведомления.", event_id);
    error = app_error_with_diagnostic(std::move(error), diagnostic_from_message(event, detail));
    return app_error_with_recovery(std::move(error), "Откройте главное окно Voxmerin.");
  };
  const NotificationItem& item = *snapshot.item;
  if (!item.action) {
    return Err(unexpected("notification_action_missing", "notification_action_missing",
                          "active notification does not have an action"));
  }
  std::optional<std::string> failed;
  switch (item.action->type) {
    case NotificationActionKind::openAppUpdate:
      // The main window is shown before the request is sent; if showing fails, nothing is sent.
      if (auto shown = main_window_->show_main_window(); !shown) {
        failed = shown.error().display();
      } else {
        const std::string request = *json::to_compact(UpdateDialogRequest{item.action->version.value_or("")});
        if (auto sent = display_.shell().emit(frontend_contract::events::update_dialog_requested, request); !sent) {
          failed = sent.error();
        }
      }
      break;
    case NotificationActionKind::openMain:
      if (auto shown = main_window_->show_main_window(); !shown) failed = shown.error().display();
      break;
    case NotificationActionKind::openSettings:
      if (auto shown = main_window_->show_main_window(); !shown) {
        failed = shown.error().display();
      } else if (auto sent =
                     display_.shell().emit(frontend_contract::events::section_requested,
                                           section_request_json("settings", notification_settings_target(item)));
                 !sent) {
        failed = "failed to open desktop settings: " + sent.error();
      }
      break;
    case NotificationActionKind::restartApp: display_.host().restart_application_visible(); break;
  }
  // Returning here skips the close below, so after a failed action the notice stays and can be
  // tried again.
  if (failed) return Err(unexpected("notification_action_failed", "notification_action_failed", *failed));
  close(id, generation, label);
  return Ok{};
}

// ---- snapshots ------------------------------------------------------------------------------------

NotificationSnapshot NotificationService::notification_snapshot() {
  std::lock_guard lock(state_->mutex);
  return state_->snapshot(display_.timers().now());
}

NotificationSnapshot NotificationService::notification_snapshot_for_window(std::string_view label) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  // The page asks once it listens to "notification-state".
  if (label == s.label && !s.page_listening) s.page_listening = display_.timers().now();
  // Another window, or one not prepared yet, gets an empty snapshot instead of a notice it should
  // not draw. The page receives the real one when prepare_window sends it.
  if (label != s.label || s.cleanup_phase || !s.active || !s.active->window_shown) return NotificationSnapshot{};
  return s.snapshot(display_.timers().now());
}

std::string NotificationService::current_label() {
  std::lock_guard lock(state_->mutex);
  return state_->label;
}

// Counts the windows create_window began for the current sequence; a preloaded window is not
// included.
std::size_t NotificationService::attempt_count() {
  std::lock_guard lock(state_->mutex);
  return state_->attempts;
}

}  // namespace voxmerin::windows
