/*
 * Records startup events as text lines, first in memory and later in startup.log. Lines wait in a
 * pending list until commit_startup_diagnostics empties the file and writes them, or
 * flush_pending_startup_lines appends them after an early failure; from then on each new line goes
 * to the file at once. A failed write moves the log from its primary path to the temporary folder,
 * and from there to memory only. The mode lock guards the mode and the pending list, the log lock
 * guards the ring and the file status, and the mode lock is taken first when both are needed.
 */
#include "voxmerin/diagnostics/startup_diagnostics.hpp"

#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "owned_mutex.hpp"
#include "small_helpers.hpp"
#include "startup_internal.hpp"
#include "voxmerin/common/user_temp.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/common/uuid.hpp"

namespace voxmerin {
namespace {

constexpr std::size_t kRingLines = 256;
// Counted in characters, not bytes: valid UTF-8 needs at most 4 bytes each, so a full line can
// take 16,384 bytes and a full list of 256 such lines about 4 MiB.
constexpr std::size_t kLineChars = 4096;

std::string display_path(const std::optional<std::filesystem::path>& p) {
  return p ? repair_utf8(p->native()) : std::string("unresolved");
}

void fill_defaults(StartupDiagnosticsOptions& o) {
  if (!o.getenv) o.getenv = diagnostics_detail::process_getenv;
  if (!o.known_local_data) {
    // Copied so that the lambda owns its function and does not refer to the options object, which
    // is moved after the defaults are filled in.
    auto getenv = o.getenv;
    o.known_local_data = [getenv]() -> std::optional<std::filesystem::path> {
      if (auto xdg = getenv("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') return *xdg;
      if (auto home = getenv("HOME"); home && !home->empty() && (*home)[0] == '/') {
        return std::filesystem::path(*home) / ".local" / "share";
      }
      return std::nullopt;
    };
  }
  if (!o.temp_folder) {
    o.temp_folder = []() -> std::optional<std::filesystem::path> {
      auto folder = user_temp_folder();
      if (!folder) return std::nullopt;
      return *folder;
    };
  }
  if (!o.current_exe) {
    o.current_exe = []() -> std::optional<std::filesystem::path> {
      std::error_code ec;
      auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (ec) return std::nullopt;
      return p;
    };
  }
  if (!o.write_stderr) {
    o.write_stderr = [](std::string_view text) {
      // A short write continues with the remaining bytes; an error or a zero result drops the
      // rest.
      while (!text.empty()) {
        const ssize_t n = ::write(2, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
      }
    };
  }
}

// The number of characters (UTF-8 lead bytes) and the byte length of the
// first `max_chars` characters.
std::size_t prefix_bytes(std::string_view s, std::size_t max_chars, bool* longer) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes have the form 10xxxxxx, so only other bytes count as characters. The cut
    // falls just before a counted byte and never splits a character: for "éa" and a limit of 1 it
    // is at byte 2.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) {
        *longer = true;
        return i;
      }
      ++chars;
    }
  }
  *longer = false;
  return s.size();
}

}  // namespace

// Returns true when text was lost, either because the oldest line had to go (the 257th line pushes
// out the first) or because this line was cut to kLineChars.
bool push_capped_line(std::deque<std::string>& list, std::string_view line) {
  bool flag = false;
  bool longer = false;
  const std::size_t bytes = prefix_bytes(line, kLineChars, &longer);
  if (list.size() >= kRingLines) {
    list.pop_front();
    flag = true;
  } else {
    flag = longer;
  }
  list.emplace_back(line.substr(0, bytes));
  return flag;
}

// Works on whole days and the remainder within the day: 90,061,001 ms is day 1 with 3,661,001 ms
// left, which gives the time 01:01:01.001.
std::string format_utc_millis(std::uint64_t ms) {
  const std::uint64_t day = ms / 86'400'000;
  const std::uint64_t in_day = ms % 86'400'000;
  return fmt::format("{}T{:02}:{:02}:{:02}.{:03}Z", utc_date_text(static_cast<std::int64_t>(day)), in_day / 3'600'000,
                     in_day / 60'000 % 60, in_day / 1000 % 60, in_day % 1000);
}

// Line breaks in the message become the two-character sequences \n and \r, so one event always
// takes one line of the file.
std::string format_startup_line(std::uint64_t now_ms, std::string_view session_id, std::string_view event,
                                std::string_view message) {
  std::string escaped;
  escaped.reserve(message.size());
  for (char c : message) {
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else {
      escaped.push_back(c);
    }
  }
  return fmt::format("[{}] session_id={} {} {}", now_ms, session_id, event, escaped);
}

// Settles where the lines will go without touching a file. The defaults are filled into the
// parameter before it is moved to options_, so the functions called below are all set. The root is
// the known data folder, else an absolute LOCALAPPDATA, else the temporary folder.
StartupDiagnostics::StartupDiagnostics(std::string identifier, StartupDiagnosticsOptions options)
    : impl_(std::make_unique<Impl>()),
      identifier_(std::move(identifier)),
      options_((fill_defaults(options), std::move(options))),
      clock_(options_.clock ? *options_.clock : system_clock()) {
  session_start_ms_ = unix_millis(clock_.now_system());
  session_start_ = clock_.now_monotonic();
  current_exe_ = options_.current_exe();
  const auto env_local = options_.getenv("LOCALAPPDATA");
  std::optional<std::filesystem::path> environment;
  if (env_local && std::filesystem::path(*env_local).is_absolute()) environment = *env_local;
  const auto known = options_.known_local_data();
  // Set only when both folders exist and differ by components, so a trailing slash or a doubled
  // separator does not count as a difference.
  log_root_.environment_differs = known && environment && !diagnostics_detail::same_path(*known, *environment);
  const auto temp = options_.temp_folder();
  std::filesystem::path root;
  if (known) {
    root = *known;
    log_root_.source = LogRootSource::KnownFolder;
  } else if (environment) {
    root = *environment;
    log_root_.source = LogRootSource::Environment;
  } else {
    // Without a temporary folder the root is empty and startup_log_path_ becomes relative; the
    // status below then drops its path, so nothing is written there.
    root = temp.value_or(std::filesystem::path());
    log_root_.source = LogRootSource::Temp;
  }
  startup_log_path_ = root / identifier_ / "logs" / "startup.log";
  auto uuid = Uuid::new_v4();
  // If no UUID can be generated the session still starts, but with this fixed id, which other such
  // sessions would share.
  session_id_ = uuid ? uuid->to_string() : std::string("00000000-0000-4000-8000-000000000000");
  if (current_exe_) runtime_root_ = current_exe_->parent_path();
  started_at_utc_ = format_utc_millis(session_start_ms_);
  if (temp) {
    temp_logs_folder_ = *temp / identifier_ / "logs";
    impl_->fallback = *temp_logs_folder_ / "startup.log";
  }
  impl_->status.path = startup_log_path_;
  impl_->status.sink = LogSink::Primary;
  // The primary path already lies in the temporary folder, so a fallback there would be the same
  // file.
  if (log_root_.source == LogRootSource::Temp) {
    impl_->status.sink = LogSink::Temp;
    impl_->fallback.reset();
    if (!temp) {
      // No usable temporary folder either: the lines live in memory only.
      impl_->status.sink = LogSink::Memory;
      impl_->status.path.reset();
    }
  }
}

// Frees the handle that log_app_session_started allocated; deleting a null pointer is harmless
// when none was attached.
StartupDiagnostics::~StartupDiagnostics() { delete app_log_.load(); }

StartupLogMode StartupDiagnostics::mode() {
  std::lock_guard lock(impl_->mode_mutex);
  return impl_->mode;
}

std::optional<std::string> StartupDiagnostics::failed_step() {
  std::lock_guard lock(impl_->failed_step_mutex);
  return impl_->failed_step;
}

// The flag and the lines are read under one lock, so they describe the same moment. The flag may
// be requested or left out with a null pointer.
std::vector<std::string> StartupDiagnostics::ring_lines(bool* truncated) {
  std::lock_guard lock(impl_->log_mutex);
  if (truncated) *truncated = impl_->truncated;
  return {impl_->ring.begin(), impl_->ring.end()};
}

void StartupDiagnostics::write_stderr(std::string_view text) const { options_.write_stderr(text); }

// Lets code that can run inside a panic hook give up instead of waiting for a lock its own thread
// holds.
bool StartupDiagnostics::locks_held_by_this_thread() const {
  return impl_->mode_mutex.held_by_this_thread() || impl_->log_mutex.held_by_this_thread();
}

// Reset empties the file even when there are no lines; Append with no lines succeeds without
// creating the folder or the file.
Result<void, IoError> StartupDiagnostics::write_file(WriteMode mode, const std::filesystem::path& path,
                                                     const std::vector<std::string>& lines) {
  const LogFileFaults& faults = options_.faults;
  if (mode == WriteMode::Reset) {
    if (auto r = log_files::create_folder(faults, path.parent_path()); !r) return r;
    VOXMERIN_TRY(log_files::open_append(faults, path, true));  // truncates; closed at once
  }
  if (lines.empty()) return Ok{};
  if (auto r = log_files::create_folder(faults, path.parent_path()); !r) return r;
  auto fd = VOXMERIN_TRY(log_files::open_append(faults, path));
  // The lines are gathered into one buffer and handed over in a single call, each ending in a line
  // feed.
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text.push_back('\n');
  }
  return log_files::write_all(faults, fd.get(), path, text);
}

// Writes to the current path and, on failure, fails over at most once. Ok means that the primary
// or the fallback file took the lines. Takes the log lock itself, so the caller must not hold it.
Result<void, IoError> StartupDiagnostics::append_lines(WriteMode mode, const std::vector<std::string>& lines) {
  std::lock_guard lock(impl_->log_mutex);
  LogStatus& status = impl_->status;
  if (!status.path) return Err(IoError::custom(IoErrorKind::Other, "startup file logging is unavailable"));
  const std::string_view stage = mode == WriteMode::Reset ? "reset" : "append";
  auto r = write_file(mode, *status.path, lines);
  if (r) {
    status.written = status.written || !lines.empty();
    return r;
  }
  record_log_failure(status, stage, r.error());
  // Picked up by record_startup_line once it has released its locks.
  impl_->loss_untold = true;
  // Taken out of the shared state, so a later failure in the temporary folder finds no fallback
  // and ends in memory.
  std::optional<std::filesystem::path> fallback = std::move(impl_->fallback);
  impl_->fallback.reset();
  if (!fallback) {
    status.sink = LogSink::Memory;
    status.path.reset();
    status.written = false;
    return r;
  }
  status.sink = LogSink::Temp;
  status.path = *fallback;
  status.written = false;
  // An append moves the whole ring, not just the given lines, so the new file also has the earlier
  // history. The current line is in it because record_startup_line fills the ring before it
  // writes. A reset leaves the new file empty for the append that follows.
  const std::vector<std::string> fallback_lines =
      mode == WriteMode::Reset ? std::vector<std::string>{}
                               : std::vector<std::string>(impl_->ring.begin(), impl_->ring.end());
  auto second = write_file(mode, *fallback, fallback_lines);
  if (second) {
    status.written = !fallback_lines.empty();
    return Ok{};
  }
  record_log_failure(status, stage, second.error());
  status.sink = LogSink::Memory;
  status.path.reset();
  // The caller gets the error of the first path; the fallback's own error is kept in the status.
  return r;
}

SharedStartupDiagnostics create_startup_diagnostics(std::string identifier, StartupDiagnosticsOptions options) {
  return std::make_shared<StartupDiagnostics>(std::move(identifier), std::move(options));
}

// Puts the line into the ring first and then handles it by mode: kept while buffering, written
// with everything still pending after an early failure, or written alone once committed. A line
// that reaches no file can still be read from the ring.
void record_startup_line(StartupDiagnostics& d, std::string_view event, std::string_view message) {
  // The panic hook may run on a thread that already holds one of these locks.
  if (d.locks_held_by_this_thread()) return;
  const std::string line = format_startup_line(unix_millis(d.clock_.now_system()), d.session_id_, event, message);
  {
    std::lock_guard lock(d.impl_->log_mutex);
    if (push_capped_line(d.impl_->ring, line)) d.impl_->truncated = true;
  }
  {
    std::lock_guard lock(d.impl_->mode_mutex);
    auto& impl = *d.impl_;
    switch (impl.mode) {
      case StartupLogMode::Buffering: push_capped_line(impl.pending, line); break;
      case StartupLogMode::PreBuildFailure:
        push_capped_line(impl.pending, line);
        if (d.append_lines(StartupDiagnostics::WriteMode::Append, {impl.pending.begin(), impl.pending.end()})) {
          // Cleared only after a successful write, so unwritten lines are tried again together
          // with the next one.
          impl.pending.clear();
        }
        break;
      case StartupLogMode::Committed: (void)d.append_lines(StartupDiagnostics::WriteMode::Append, {line}); break;
    }
  }
  bool lost = false;
  {
    std::lock_guard lock(d.impl_->log_mutex);
    // The exchange hands each loss to one caller. The message is sent after the locks are
    // released, because telling takes the log lock and records a line of its own.
    lost = std::exchange(d.impl_->loss_untold, false);
  }
  if (lost && d.app_log()) tell_when_logging_is_off(d);
}

// Moves from buffering to direct writing. A second call after success returns Ok and changes
// nothing, while a call after an early failure returns an error. The caller must hold neither the
// mode lock nor the log lock, since neither can be taken twice by one thread.
Result<void, IoError> commit_startup_diagnostics(StartupDiagnostics& d) {
  std::lock_guard lock(d.impl_->mode_mutex);
  auto& impl = *d.impl_;
  using WriteMode = StartupDiagnostics::WriteMode;
  switch (impl.mode) {
    case StartupLogMode::Committed: return Ok{};
    case StartupLogMode::PreBuildFailure:
      return Err(
          IoError::custom(IoErrorKind::Other, "startup diagnostics were already committed as a pre-build failure"));
    case StartupLogMode::Buffering: break;
  }
  const std::vector<std::string> pending(impl.pending.begin(), impl.pending.end());
  // The old file is emptied in a step of its own, so that the pending lines are then appended to
  // whichever file the reset ended up with.
  if (auto reset = d.append_lines(WriteMode::Reset, {}); !reset) {
    (void)d.append_lines(WriteMode::Append, pending);
    impl.mode = StartupLogMode::PreBuildFailure;
    return reset;
  }
  auto appended = d.append_lines(WriteMode::Append, pending);
  if (!appended) {
    // The pending list stays filled, and the next recorded line tries to write it again.
    impl.mode = StartupLogMode::PreBuildFailure;
    return appended;
  }
  impl.mode = StartupLogMode::Committed;
  impl.pending.clear();
  return Ok{};
}

// Saves the buffered lines when startup fails before the commit. It appends without a reset, so
// earlier contents of the file remain. It acts only while buffering and leaves that mode even if
// the write fails, so a later commit returns an error.
void flush_pending_startup_lines(StartupDiagnostics& d) {
  if (d.locks_held_by_this_thread()) return;
  std::lock_guard lock(d.impl_->mode_mutex);
  auto& impl = *d.impl_;
  if (impl.mode != StartupLogMode::Buffering) return;
  auto r = d.append_lines(StartupDiagnostics::WriteMode::Append, {impl.pending.begin(), impl.pending.end()});
  impl.mode = StartupLogMode::PreBuildFailure;
  if (r) {
    impl.pending.clear();
  } else {
    d.write_stderr(fmt::format("failed to append startup diagnostics to {}: {}\n",
                               repair_utf8(d.startup_log_path_.native()), r.error().display()));
  }
}

std::string format_startup_identity_line(const StartupDiagnostics& d) {
  return fmt::format("identifier={}; current_exe={}; runtime_root={}; startup_log={}", d.identifier(),
                     display_path(d.current_exe()), display_path(d.runtime_root()), display_path(d.startup_log_path()));
}

LogStatus startup_log_state_snapshot(StartupDiagnostics& d) {
  std::lock_guard lock(d.impl_->log_mutex);
  return d.impl_->status;
}

void log_app_session_started(StartupDiagnostics& d, AppLogHandle log) {
  auto* handle = new AppLogHandle(std::move(log));
  AppLogHandle* expected = nullptr;
  // The first caller attaches its log for the life of d; a later caller's handle is freed and
  // nothing is logged.
  if (!d.app_log_.compare_exchange_strong(expected, handle, std::memory_order_acq_rel)) {
    delete handle;
    return;
  }
  // This record carries the session's start time, not the time at which the log was attached.
  LogFields fields;
  fields.emplace("started_at_utc", d.started_at_utc_);
  fields.emplace("identifier", d.identifier_);
  fields.emplace("pid", static_cast<std::int64_t>(::getpid()));
  fields.emplace("os", kOsName);
  fields.emplace("arch", kArchName);
  (void)write_app_log_record(*handle, d.session_start_ms_, AppLogLevel::info, "app_session_started", "session started",
                             fields);
  // d owns the handle, so a strong reference in this callback could keep d alive for good. With
  // the weak one, a loss reported after d is gone does nothing.
  watch_app_log_losses(*handle, [weak = d.weak_from_this()] {
    if (auto shared = weak.lock()) tell_when_logging_is_off(*shared);
  });
  // Catches up on losses from before this point, when no application log was attached and nothing
  // could be told.
  tell_when_logging_is_off(d);
}

namespace {

// Where one log is: written where it belongs, or off, or moved.
struct LogPlace {
  std::string_view name;
  LogStatus status;
  bool off() const { return status.sink == LogSink::Memory; }
  // Failed over to the temporary folder (a log whose root was the
  // temporary folder from the start did not move).
  bool moved() const { return status.sink == LogSink::Temp && !status.failures.empty(); }
};

}  // namespace

void tell_when_logging_is_off(StartupDiagnostics& d) {
  const AppLogHandle* app_log = d.app_log();
  // A cheap early exit; the exchange further down decides which thread really sends the message.
  if (app_log == nullptr || d.logging_off_told_.load()) return;
  const LogPlace places[] = {{"startup.log", startup_log_state_snapshot(d)},
                             {"voxmerin.jsonl", app_log_state_snapshot(*app_log)}};
  std::vector<std::string> reasons, off, moved;
  std::optional<std::filesystem::path> moved_to;
  bool all_off = true;
  for (const LogPlace& place : places) {
    all_off = all_off && place.off();
    if (!place.off() && !place.moved()) continue;
    (place.off() ? off : moved).emplace_back(place.name);
    if (place.moved() && place.status.path) moved_to = place.status.path->parent_path();
    for (const LogFailureEntry& f : place.status.failures) {
      reasons.push_back(
          fmt::format("{}: {}", f.path ? repair_utf8(f.path->native()) : std::string(place.name), f.text));
    }
    // A log that is in memory without a recorded failure never had a folder to write to.
    if (place.status.failures.empty()) reasons.push_back(fmt::format("{}: no folder for the logs", place.name));
  }
  // The flag is set only when there is something to tell, and before the event is written: that
  // write can fail too and lead back into this function, which then returns at once.
  if (reasons.empty() || d.logging_off_told_.exchange(true)) return;
  // One name gives "startup.log is", two give "startup.log and voxmerin.jsonl are".
  const auto names = [](const std::vector<std::string>& logs) {
    return fmt::format("{} {}", fmt::join(logs, " and "), logs.size() == 1 ? "is" : "are");
  };
  std::string message;
  if (all_off) {
    message = fmt::format("logging is off: {}", fmt::join(reasons, "; "));
  } else {
    message =
        fmt::format("logging to {} is off: {}", repair_utf8(d.app_log_folder().native()), fmt::join(reasons, "; "));
    if (!moved.empty() && moved_to) {
      message += fmt::format("; {} written to {} instead", names(moved), repair_utf8(moved_to->native()));
    }
    if (!off.empty()) message += fmt::format("; {} not written at all", names(off));
  }
  // Standard error comes first, since it works even when both logs are off.
  d.write_stderr("voxmerin: " + message + "\n");
  write_startup_event(d, AppLogLevel::warning, "logging_off", message);
}

}  // namespace voxmerin
