#pragma once
// The update backend: the one owner of the update status and the one place
// where update actions run (check, download, install, channel switch), one at
// a time. A request of the kind that is running joins it and gets the same
// result; a request of another kind waits; a channel switch always waits.
//
//   auto backend = std::make_shared<UpdateBackend>(options, host);
//   auto snapshot = backend->check(UpdateCheckTrigger::Manual);   // blocks
//   backend->download(); backend->install(); backend->switch_channel();
//
// Every operation blocks its caller (network and file work): run it on a
// thread that may block. Every change of the status adds one to `revision`
// and is handed to the host (event desktop-update-changed and the recording
// gate) after the state lock is released. The host is the program around the
// backend: events, settings, notices, the log and the install preparation.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/app_update/feed.hpp"
#include "voxmerin/app_update/http.hpp"
#include "voxmerin/app_update/release.hpp"
#include "voxmerin/app_update/messages.hpp"
#include "voxmerin/app_update/notice.hpp"
#include "voxmerin/app_update/status.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/diagnostics/app_log.hpp"

namespace voxmerin::app_update {

enum class UpdateCheckTrigger : std::uint8_t { Manual, Startup, Recognition };
// "manual", "startup", "recognition"
std::string_view update_check_trigger_name(UpdateCheckTrigger trigger);

// Where updates come from and the key that vouches for them.
struct UpdateSources {
  Url policy_url;
  Url stable_url;
  Url preview_url;  // "preview/latest.json" beside the policy
  std::string public_key;
};
// From the build's settings and their environment overrides (config.hpp).
Result<UpdateSources, std::string> update_sources_from_config();

// The program around the backend. Every call may come from any thread; none
// is made while a backend lock is held.
class UpdateBackendHost {
 public:
  virtual ~UpdateBackendHost() = default;
  // The application log (none: nothing is logged or reported).
  virtual const AppLogHandle* log() = 0;
  // Emits desktop-update-changed with the snapshot's JSON form.
  virtual Result<void, std::string> emit_update_changed(const std::string& payload) = 0;
  // Reports a failure (report and error line) under `operation`.
  virtual void report_failure(std::string_view operation, std::string_view detail) = 0;
  // The recording update gate, with each publication: `required` (the
  // snapshot's requiredGate) refuses new starts, `installing` (the status
  // Installing) also ends the recording in progress.
  virtual void set_recording_gate(bool required, bool installing) = 0;
  virtual bool auto_download_enabled() = 0;
  virtual bool preview_updates_enabled() = 0;
  // Inverts and saves previewUpdatesEnabled: the new value or the store's error text.
  virtual Result<bool, std::string> toggle_preview_updates() = 0;
  // ---- the update notice and the update dialog
  // The main window's focus and visibility; none when there is no main window.
  struct MainWindowState {
    Result<bool, std::string> focused = false;
    Result<bool, std::string> visible = false;
  };
  virtual std::optional<MainWindowState> main_window_state() = 0;
  // Shows the main window, then emits desktop-update-dialog-requested {"version"}.
  virtual Result<void, std::string> open_update_dialog(const std::string& version) = 0;
  // Shows the notice as a persistent notification whose action opens the
  // update dialog; `ended` is called once, with the item id and whether the
  // item was shown (else it failed, or went before it was shown). None: no
  // notification can be shown.
  virtual std::optional<std::string> show_notification(
      const UpdateNoticeText& notice, std::function<void(const std::string& id, bool shown)> ended) = 0;
  // Hides the notification when it is still the one shown.
  virtual Result<void, std::string> hide_notification(const std::string& id) = 0;
  // Stops the desktop's work before an installation (within `budget`); after
  // a failure of the preparation or of the launch, `recover_after_failed_install`
  // gives back the hotkey listener and file transcription (its error text is
  // added to the installation's).
  virtual Result<void, std::string> prepare_install(std::chrono::milliseconds budget) = 0;
  virtual Result<void, std::string> recover_after_failed_install() = 0;
  // The program's own start-up arguments, handed on to the installer.
  virtual std::vector<std::string> startup_arguments() = 0;
  // The installer runs: clean up and end the process with code 0.
  virtual void exit_after_install() = 0;
};

struct UpdateBackendOptions {
  UpdateSources sources;
  std::filesystem::path cache_root;
  std::string current_version;
  UpdateNetwork network;
  // The first pause between attempts; the second is twice as long.
  std::chrono::milliseconds retry_pause{400};
  std::chrono::milliseconds install_budget{20'000};
  // Monotonic clock of the automatic-check throttle (tests move it).
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Today's local date, for the notice's once-a-day rule (default local_today).
  std::function<std::chrono::year_month_day()> today;
};

inline constexpr std::chrono::seconds kAutomaticCheckInterval{3600};

class UpdateBackend {
 public:
  UpdateBackend(UpdateBackendOptions options, std::shared_ptr<UpdateBackendHost> host);
  UpdateBackend(const UpdateBackend&) = delete;
  UpdateBackend& operator=(const UpdateBackend&) = delete;

  AppUpdateSnapshot snapshot() const;
  Result<AppUpdateSnapshot, std::string> check(UpdateCheckTrigger trigger);
  Result<AppUpdateSnapshot, std::string> download();
  Result<AppUpdateSnapshot, std::string> install();
  // Waits until no action runs; the new previewUpdatesEnabled or an error text.
  Result<bool, std::string> switch_channel();

  bool installing() const { return installing_.load(); }
  const UpdateBackendOptions& options() const { return options_; }

  // The update notice of the offered version (after a check or a download;
  // `required` is the snapshot's requiredGate): the dialog opens at once as
  // well when the main window has the focus and does not show the dialog.
  // At most one notice at a time; none for the rest of a day on which one was
  // shown. Withdrawn when what it says no longer holds.
  void show_update_notice(const std::string& version, bool ready, bool required);
  void withdraw_update_notice();
  // Opens the update dialog for the offered version; "no update is currently
  // available" without one. The recording start asks for it when an update
  // is required.
  Result<void, std::string> open_available_update_dialog();
  // The front end reports whether its update dialog is open.
  void set_update_dialog_open(bool open) { update_dialog_open_ = open; }
  const UpdateNoticeBoard& notices() const { return *notices_; }

  // The program closes: the network work of every running action fails
  // within 100 ms and retry pauses end at once; the actions then finish as
  // after any network failure. Nothing is sent afterwards.
  void cancel();

 private:
  enum class ActionKind : std::uint8_t { Check, Download, Install, SwitchChannel };
  struct ActionResult {
    AppUpdateSnapshot snapshot;
    std::optional<UpdateFailure> failure;
  };
  struct Outcome {
    std::optional<LogFields> fields;
    Result<AppUpdateSnapshot, std::string> result = Err(std::string());
    std::optional<UpdateFailure> failure;
  };
  struct Begun {
    bool joined = false;
    std::uint64_t id = 0;
    ActionResult result;
  };
  struct State {
    AppUpdateSnapshot snapshot;
    std::optional<ValidatedRelease> prepared;
    std::optional<UpdaterRelease> fresh;
  };

  // ---- action slot
  Begun begin_action(ActionKind kind);
  void complete_action(std::uint64_t id, ActionResult result);
  void release_action_result(std::uint64_t id);
  Result<AppUpdateSnapshot, std::string> run_action(ActionKind kind, std::optional<UpdateCheckTrigger> trigger,
                                                    const std::function<Outcome(std::uint64_t)>& body);

  // ---- publication and log
  template <class F>
  AppUpdateSnapshot change(F&& f);
  void publish(const AppUpdateSnapshot& snapshot);
  void log_action(std::uint64_t id, std::string_view message, LogFields fields);
  void log_record(AppLogLevel level, std::string_view event, std::string_view message,
                  std::optional<LogFields> fields = std::nullopt);
  AppError app_error(UpdateOperation operation, const UpdateFailure& failure, std::string_view event);

  // ---- bodies
  Outcome run_check(UpdateCheckTrigger trigger);
  Outcome finish_failed_check(UpdateCheckTrigger trigger, UpdateFailure failure, bool clean_pending);
  void estimate_download(const ValidatedRelease& release);
  Outcome run_download(std::uint64_t id);
  Outcome run_install(std::uint64_t id);
  Outcome finish_failed_feed_recheck(UpdateOperation operation, UpdateFailure failure);
  Result<std::optional<UpdaterRelease>, UpdateFailure> check_feed_with_retries();
  Result<bool, UpdateFailure> recheck_feed(const ValidatedRelease& prepared);
  Result<void, UpdateFailure> fetch_full_update(const ValidatedRelease& release, struct DownloadCounters& counters);
  Result<void, std::string> try_differential(const ValidatedRelease& release, struct DownloadCounters& counters);
  void publish_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total, bool cap);
  void forget_release();
  void pause(int attempt) const;
  void hide_update_notification(const std::string& id);

  UpdateBackendOptions options_;
  std::shared_ptr<UpdateBackendHost> host_;
  std::chrono::steady_clock::time_point created_at_;

  mutable std::mutex state_mutex_;
  State state_;

  std::mutex slot_mutex_;
  std::condition_variable slot_changed_;
  enum class SlotState : std::uint8_t { Idle, Running, Completed } slot_state_ = SlotState::Idle;
  std::uint64_t waiters_ = 0, readers_ = 0, current_id_ = 0, last_id_ = 0;
  ActionKind current_kind_ = ActionKind::Check;
  ActionResult completed_;

  std::mutex automatic_mutex_;
  std::optional<std::chrono::steady_clock::duration> last_automatic_check_;

  std::atomic<bool> installing_{false};
  std::atomic<bool> update_dialog_open_{false};
  std::shared_ptr<UpdateNoticeBoard> notices_ = std::make_shared<UpdateNoticeBoard>();

  mutable std::mutex cancel_mutex_;
  mutable std::condition_variable cancel_changed_;
};

// Checks started in the background: at start-up and after every finished
// dictation, each on a thread of its own, their results dropped (the backend
// publishes and logs what they find). The backend lets automatic checks run
// at most once an hour and returns at once from the others.
class BackgroundUpdateChecks {
 public:
  explicit BackgroundUpdateChecks(std::shared_ptr<UpdateBackend> backend);
  ~BackgroundUpdateChecks();
  BackgroundUpdateChecks(const BackgroundUpdateChecks&) = delete;
  BackgroundUpdateChecks& operator=(const BackgroundUpdateChecks&) = delete;

  void spawn(UpdateCheckTrigger trigger);
  // Refuses new checks, cancels the backend's network work and waits for
  // the running checks until `deadline`; those still running are let go
  // (they hold the backend).
  void stop(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<UpdateBackend> backend_;
  std::unique_ptr<State> state_;
};

}  // namespace voxmerin::app_update
