/*
 * Runs the desktop app's update work: it checks the feed, downloads a release, launches its
 * installer and switches channels. Public calls pass through one action slot, so one action runs
 * at a time and a second request of the same kind can wait for the running one's result. Actions
 * edit the snapshot under state_mutex_ and publish a copy after releasing it. A check stores the
 * validated release that a later download and install need, and both ask the feed again before
 * they use it. BackgroundUpdateChecks runs automatic checks on threads and cancels the backend's
 * network work when it stops.
 */
#include "voxmerin/app_update/backend.hpp"

#include <fmt/format.h>

#include <cmath>
#include <list>
#include <thread>

#include "voxmerin/app_update/cache.hpp"
#include "voxmerin/app_update/config.hpp"
#include "voxmerin/app_update/differential.hpp"
#include "voxmerin/app_update/failure.hpp"
#include "voxmerin/app_update/installer.hpp"
#include "voxmerin/app_update/messages.hpp"
#include "voxmerin/app_update/policy.hpp"
#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/common/thread_priority.hpp"

namespace voxmerin::app_update {

namespace {
// "full" is the starting method; try_differential changes it to "differential" once it has a plan,
// and its fallbacks set it back.
DownloadStatistics full_statistics() {
  DownloadStatistics statistics;
  statistics.method = "full";
  return statistics;
}
}  // namespace

// The counters of one download.
struct DownloadCounters {
  // One object lives through the differential attempt and the repeated full attempts of a
  // download, so the network bytes of failed tries stay in the total that is logged.
  DownloadStatistics statistics = full_statistics();
};

namespace {

// Upper limit for the saturating counters here: action ids, waiters, the reconcile count and the
// download estimate stop at it instead of wrapping to 0.
constexpr std::uint64_t kMaxRevision = std::numeric_limits<std::uint64_t>::max();

// Wraps plain error text from cache work as an Io failure, because finish_failed_check and
// run_download work with a typed UpdateFailure.
UpdateFailure io_failure(std::string text) {
  return update_failure_from_string(failure_kind(UpdateFailureVariant::Io), std::move(text));
}

// The status of a failed action.
void set_error_status(AppUpdateSnapshot& s, AppError error) {
  // Also drops the offered version, its byte figures and the required gate, so a failed action
  // cannot leave recording blocked by a release that is no longer on offer.
  clear_offered_release(s, AppUpdateStatus::Error, std::move(error));
}

// Builds the completion record of a check. A failure decides the outcome first, then the presence
// of a version: no failure and no availableVersion gives "no_update".
LogFields check_completion_fields(UpdateCheckTrigger trigger, const AppUpdateSnapshot& s,
                                  const std::optional<UpdateFailure>& failure,
                                  const std::optional<std::string>& event_id) {
  LogFields f = new_update_action_fields("check", failure ? "failed" : s.availableVersion ? "available" : "no_update");
  put_update_field_text(f, "trigger", update_check_trigger_name(trigger));
  put_update_field_text(f, "current_version", s.currentVersion);
  if (s.availableVersion) {
    put_update_field_text(f, "target_version", *s.availableVersion);
    if (failure) {
      put_update_field_text(f, "failure_kind", update_failure_kind_log_name(failure->kind));
    } else {
      // The gate and size describe a release that was really offered, so they are written for a
      // successful check; totalBytes may still be empty when no estimate could be made.
      f["required"] = json::Value(s.requiredGate);
      if (s.totalBytes) f["total_bytes"] = json::Value(*s.totalBytes);
    }
  } else if (failure) {
    put_update_field_text(f, "failure_kind", update_failure_kind_log_name(failure->kind));
  }
  // Links the log record to the reported error when app_error produced an event id.
  if (event_id) put_update_field_text(f, "sentry_event_id", *event_id);
  return f;
}

}  // namespace

std::string_view update_check_trigger_name(UpdateCheckTrigger trigger) {
  switch (trigger) {
    case UpdateCheckTrigger::Manual: return "manual";
    case UpdateCheckTrigger::Startup: return "startup";
    case UpdateCheckTrigger::Recognition: return "recognition";
  }
  // Reached when the value matches no enumerator; the switch has no default.
  return "manual";
}

// Gathers the key and the three addresses a backend needs. The first one that fails ends the call
// with a text naming it, so no partly filled UpdateSources is returned.
Result<UpdateSources, std::string> update_sources_from_config() {
  auto key = VOXMERIN_TRY(updater_public_key());
  auto policy = Url::parse(update_policy_url());
  if (!policy) return Err("invalid stable update policy URL: " + policy.error());
  // Resolved against the policy address, so the preview manifest lives beside the policy: a policy
  // at /updates/policy.json gives /updates/preview/latest.json. This has to come before policy is
  // moved into the result.
  auto preview = Url::parse("preview/latest.json", &*policy);
  if (!preview) return Err("invalid preview update URL: " + preview.error());
  auto stable = Url::parse(update_stable_manifest_url());
  if (!stable) return Err("invalid stable update URL: " + stable.error());
  return UpdateSources{std::move(policy).value(), std::move(stable).value(), std::move(preview).value(),
                       std::move(key)};
}

// The defaults for clock and today must be filled in before created_at_ is read, since that read
// already calls the clock. The parameter options has been moved from, so the body uses options_
// throughout.
UpdateBackend::UpdateBackend(UpdateBackendOptions options, std::shared_ptr<UpdateBackendHost> host)
    : options_(std::move(options)), host_(std::move(host)) {
  if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
  if (!options_.today) options_.today = local_today;
  // Zero point for the spacing of automatic checks; check() stores times as distances from it.
  created_at_ = options_.clock();
  state_.snapshot.currentVersion = options_.current_version;
}

// ---- publication and log ---------------------------------------------------------------------

AppUpdateSnapshot UpdateBackend::snapshot() const {
  std::lock_guard lock(state_mutex_);
  return state_.snapshot;
}

// Edits the snapshot and publishes the result. f runs with state_mutex_ held, so it must not call
// snapshot(), forget_release() or anything else that takes that lock. The copy is made in the same
// locked section, so what is published and returned is the state f left behind, even if another
// thread changes it right after.
template <class F>
AppUpdateSnapshot UpdateBackend::change(F&& f) {
  AppUpdateSnapshot copy;
  {
    std::lock_guard lock(state_mutex_);
    f(state_.snapshot);
    copy = state_.snapshot;
  }
  // Done after the lock is released, so host code that reads snapshot() in response does not wait
  // for a lock its own caller holds.
  publish(copy);
  return copy;
}

// Sends one snapshot to the front end and then sets the recording gate from the same copy. A
// failed event is reported and does not stop the gate from being updated. Callers must not hold
// state_mutex_.
void UpdateBackend::publish(const AppUpdateSnapshot& snapshot) {
  if (auto emitted = host_->emit_update_changed(serialize_app_update_snapshot(snapshot)); !emitted) {
    host_->report_failure("desktop_update_event_failed", emitted.error());
  }
  // Two separate reasons to hold back recording: a required update, and an installation in
  // progress. Both are recomputed at each publication, so leaving Installing clears the second one
  // without a separate call.
  host_->set_recording_gate(snapshot.requiredGate, snapshot.status == AppUpdateStatus::Installing);
}

// Logging is best effort: without a log handle or a readable time the record is dropped, and a
// failed write is ignored, so an update action does not fail because of its log.
void UpdateBackend::log_record(AppLogLevel level, std::string_view event, std::string_view message,
                               std::optional<LogFields> fields) {
  const AppLogHandle* log = host_->log();
  if (log == nullptr) return;
  auto now = app_log_time_ms_now(*log);
  if (!now) return;
  (void)write_app_log_record(*log, *now, level, event, message, fields);
}

// Adds the id that ties together the records of one action, then picks the level from the
// "outcome" field: "failed" and "preflight_failed" are errors, while others such as "started" or
// "launched", or a missing outcome, are info.
void UpdateBackend::log_action(std::uint64_t id, std::string_view message, LogFields fields) {
  fields["action_id"] = json::Value(id);
  const json::Value* outcome = fields.contains("outcome") ? &fields.at("outcome") : nullptr;
  // Worked out before fields is moved below, because outcome points into it.
  const bool failed = outcome != nullptr && outcome->is_string() &&
                      (outcome->as_string() == "failed" || outcome->as_string() == "preflight_failed");
  log_record(failed ? AppLogLevel::error : AppLogLevel::info, "app_update_action", message, std::move(fields));
}

AppError UpdateBackend::app_error(UpdateOperation operation, const UpdateFailure& failure, std::string_view event) {
  return app_error_for_update_step(operation, failure, host_->log(), event);
}

// Drops the release data behind the snapshot but leaves the snapshot alone; callers change that
// separately. Afterwards run_download and run_install refuse until a new check has stored a
// release.
void UpdateBackend::forget_release() {
  std::lock_guard lock(state_mutex_);
  state_.prepared.reset();
  state_.fresh.reset();
}

// Waits between attempts for retry_pause times the attempt number: one unit after the first
// failure, two after the second. Cancellation ends the wait early; the caller's loop still goes on
// to its next attempt, which uses the same cancelled network options.
void UpdateBackend::pause(int attempt) const {
  std::unique_lock lock(cancel_mutex_);
  cancel_changed_.wait_for(lock, options_.retry_pause * attempt,
                           [&] { return options_.network.cancelled.is_requested(); });
}

void UpdateBackend::cancel() {
  {
    // The flag is set under the mutex that pause() waits with. Otherwise it could change between
    // pause() testing it and going to sleep, and the wake-up would be missed until the time ran
    // out.
    std::lock_guard lock(cancel_mutex_);
    options_.network.cancelled.request();
  }
  cancel_changed_.notify_all();
}

// ---- the notice and the dialog --------------------------------------------------------------

void UpdateBackend::show_update_notice(const std::string& version, bool ready, bool required) {
  // The dialog opens at once when the main window has the focus (and does not show the dialog already).
  bool open_now = false;
  // Without window state the dialog stays closed and the notification alone tells the user. A
  // failed focus query counts as not focused; a failed visibility query leaves the decision to the
  // focus.
  if (auto window = host_->main_window_state()) {
    if (!window->focused) host_->report_failure("update_window_focus_query_failed", window->focused.error());
    open_now = window->focused && *window->focused;
    if (!window->visible) {
      host_->report_failure("update_window_visibility_query_failed", window->visible.error());
    } else if (*window->visible && update_dialog_open_) {
      open_now = false;
    }
  }
  // The notice board decides whether this version and readiness get a notice. An entry it replaces
  // has its notification hidden first, and an empty answer means that neither dialog nor
  // notification is shown.
  auto recorded = notices_->record(version, ready, options_.today());
  if (recorded && recorded->replaced_id) hide_update_notification(*recorded->replaced_id);
  if (!recorded) return;
  if (open_now) {
    if (auto opened = host_->open_update_dialog(version); !opened) {
      host_->report_failure("update_dialog_open_failed", opened.error());
    }
  }
  // Holds copies of the board pointer and the date function, not `this`, since the host may call
  // it long after this method has returned. The sequence number tells the board which notice
  // ended.
  auto ended = [board = notices_, today = options_.today, sequence = recorded->sequence](
                   const std::string& id, bool shown) { board->ended(sequence, id, shown, today()); };
  // Without a notification id the board entry is dropped again, so it does not stand for something
  // that was not shown.
  auto id = host_->show_notification(update_notice_text(version, ready, required), std::move(ended));
  if (!id) {
    notices_->drop_unshown(version, ready);
    return;
  }
  // When the board does not accept the id for this sequence, the notification just shown is
  // hidden, because no entry remains through which withdraw_update_notice could find it.
  if (!notices_->attach(recorded->sequence, version, ready, *id)) hide_update_notification(*id);
}

// Safe to call with no notice outstanding: withdraw() then gives no id and nothing is hidden.
void UpdateBackend::withdraw_update_notice() {
  if (auto id = notices_->withdraw()) hide_update_notification(*id);
}

void UpdateBackend::hide_update_notification(const std::string& id) {
  if (auto hidden = host_->hide_notification(id); !hidden) {
    host_->report_failure("update_notification_hide_failed", hidden.error());
  }
}

// Works on a copied snapshot, so the state lock is not held while the host opens the window.
Result<void, std::string> UpdateBackend::open_available_update_dialog() {
  const AppUpdateSnapshot s = snapshot();
  if (!s.availableVersion) return Err(std::string("no update is currently available"));
  return host_->open_update_dialog(*s.availableVersion);
}

// ---- action slot -----------------------------------------------------------------------------

UpdateBackend::Begun UpdateBackend::begin_action(ActionKind kind) {
  // Takes the slot or joins the action that holds it. An idle slot is claimed and the caller must
  // later call complete_action with the returned id. A request of the same kind waits for the
  // running action and returns its result with joined set; that caller must then call
  // release_action_result. A request of another kind waits until the slot is idle and then runs
  // its own action.
  std::unique_lock lock(slot_mutex_);
  for (;;) {
    if (slot_state_ == SlotState::Idle) {
      // Ids start a new value per action, so a joiner can tell its own action's completion from a
      // later one.
      if (last_id_ != kMaxRevision) ++last_id_;
      slot_state_ = SlotState::Running;
      waiters_ = 0;
      current_id_ = last_id_;
      current_kind_ = kind;
      return Begun{false, current_id_, {}};
    }
    // Channel switches do not join: each one toggles the setting, so two requests folded into one
    // would lose a toggle.
    if (slot_state_ == SlotState::Running && current_kind_ == kind && kind != ActionKind::SwitchChannel) {
      // Counted under slot_mutex_ before waiting, so complete_action knows that someone will
      // collect the result.
      if (waiters_ != kMaxRevision) ++waiters_;
      const std::uint64_t id = current_id_;
      // The awaited Completed state cannot slip past: the slot stays there until the counted
      // joiners have released it.
      slot_changed_.wait(lock, [&] { return slot_state_ == SlotState::Completed && current_id_ == id; });
      return Begun{true, id, completed_};
    }
    // Either another kind is running or a finished result is still being collected. After any
    // change of the slot the loop looks again from the start.
    slot_changed_.wait(lock);
  }
}

// Ends the running action. With no joiners the slot goes straight to Idle and the result is
// dropped; otherwise it becomes Completed and keeps the result until it has been read by as many
// callers as were waiting.
void UpdateBackend::complete_action(std::uint64_t id, ActionResult result) {
  {
    std::lock_guard lock(slot_mutex_);
    // A call whose id is not the running action's has no effect, so it cannot end somebody else's
    // action.
    if (slot_state_ != SlotState::Running || current_id_ != id) return;
    if (waiters_ == 0) {
      slot_state_ = SlotState::Idle;
    } else {
      slot_state_ = SlotState::Completed;
      completed_ = std::move(result);
      readers_ = waiters_;
    }
  }
  // Wakes joiners and requests of other kinds alike, which is why notify_one would not do: it
  // could wake a thread that cannot proceed yet.
  slot_changed_.notify_all();
}

// Called once by each joiner after it has its copy of the result. The last one frees the slot:
// with two joiners the first sees 2 and leaves, the second sees 1, clears the result and sets
// Idle.
void UpdateBackend::release_action_result(std::uint64_t id) {
  {
    std::lock_guard lock(slot_mutex_);
    if (slot_state_ != SlotState::Completed || current_id_ != id) return;
    const std::uint64_t before = readers_;
    if (readers_ > 0) --readers_;
    if (before >= 2) return;
    completed_ = {};
    slot_state_ = SlotState::Idle;
  }
  // Reached by the last reader alone; it lets the requests that waited for an idle slot compete
  // for it.
  slot_changed_.notify_all();
}

// Common frame of check, download and install: claim or join the slot, log the start, run body,
// log the completion and hand the result to joiners. Body runs while the slot is held, so it must
// not call check(), download(), install() or switch_channel(), which would wait for the slot their
// own caller occupies; the run_ methods are called directly instead.
Result<AppUpdateSnapshot, std::string> UpdateBackend::run_action(ActionKind kind,
                                                                 std::optional<UpdateCheckTrigger> trigger,
                                                                 const std::function<Outcome(std::uint64_t)>& body) {
  // Read before waiting for the slot, so the start record shows the versions as they were at the
  // request.
  const AppUpdateSnapshot start = snapshot();
  // The last arm stands for Install; a channel switch uses the slot directly and does not come
  // through here.
  const std::string_view operation = kind == ActionKind::Check      ? "check"
                                     : kind == ActionKind::Download ? "download"
                                                                    : "install";
  LogFields fields = new_update_action_fields(operation, "started");
  if (trigger) put_update_field_text(fields, "trigger", update_check_trigger_name(*trigger));
  put_update_field_text(fields, "current_version", start.currentVersion);
  if (start.availableVersion) put_update_field_text(fields, "target_version", *start.availableVersion);

  Begun begun = begin_action(kind);
  if (begun.joined) {
    // The result has already been copied into begun, so the slot can be freed before it is
    // examined.
    release_action_result(begun.id);
    // An automatic check that joined a failed one gets the failure text as an error. A manual
    // joiner gets the snapshot instead, as do joined downloads and installs.
    if (kind == ActionKind::Check && trigger != UpdateCheckTrigger::Manual && begun.result.failure) {
      return Err(begun.result.failure->message);
    }
    return begun.result.snapshot;
  }
  log_action(begun.id, "update action started", std::move(fields));
  Outcome outcome;
  try {
    outcome = body(begun.id);
  } catch (const std::exception& e) {
    // An internal fault: the slot is still completed so that waiting requests go on.
    outcome.result = Err(fmt::format("internal error: {}", e.what()));
  }
  // Joiners receive a snapshot even when the action was refused with an error text; they then get
  // the current state.
  const AppUpdateSnapshot handed = outcome.result ? *outcome.result : snapshot();
  // Bodies that leave fields empty get no completion record, such as a failed feed recheck or an
  // installer launch that has already logged itself.
  if (outcome.fields) log_action(begun.id, "update action completed", std::move(*outcome.fields));
  // Comes after the log call, so the completion record is written before the next action can
  // start.
  complete_action(begun.id, ActionResult{handed, outcome.failure});
  return std::move(outcome.result);
}

// ---- check -----------------------------------------------------------------------------------

Result<AppUpdateSnapshot, std::string> UpdateBackend::check(UpdateCheckTrigger trigger) {
  // Manual checks skip the interval and do not restart it. For the others the time is recorded
  // before the check runs, so a failed check also uses up the interval, and two triggers arriving
  // together cannot both pass.
  if (trigger != UpdateCheckTrigger::Manual) {
    std::unique_lock lock(automatic_mutex_);
    // Clamped at zero in case the clock reads earlier than at construction. A time before the last
    // recorded check is treated as too soon, like one inside the interval.
    const auto since = std::max(options_.clock() - created_at_, std::chrono::steady_clock::duration::zero());
    if (last_automatic_check_ &&
        (since < *last_automatic_check_ || since - *last_automatic_check_ < kAutomaticCheckInterval)) {
      lock.unlock();
      return snapshot();
    }
    last_automatic_check_ = since;
  }
  // The slot is free again when this returns, which is what lets the code below call download(),
  // itself a slot action.
  auto result = run_action(ActionKind::Check, trigger, [&](std::uint64_t) { return run_check(trigger); });
  if (!result) return result;
  if (result->status == AppUpdateStatus::Available) {
    // With automatic download on, no "available" notice appears; download() shows the "ready" one
    // when it succeeds, and its result replaces that of the check.
    if (host_->auto_download_enabled()) return download();
    if (result->availableVersion) show_update_notice(*result->availableVersion, false, result->requiredGate);
  } else if (result->status == AppUpdateStatus::Downloaded && result->availableVersion) {
    show_update_notice(*result->availableVersion, true, result->requiredGate);
  }
  return result;
}

// Asks the feed of the selected channel, chosen once before the loop. Only a transient failure is
// tried again, with three attempts in all and pauses of one and two units between them. An empty
// optional is a successful answer meaning that there is no update.
Result<std::optional<UpdaterRelease>, UpdateFailure> UpdateBackend::check_feed_with_retries() {
  const Url& url = host_->preview_updates_enabled() ? options_.sources.preview_url : options_.sources.stable_url;
  Result<std::optional<UpdaterRelease>, UpdateFailure> answer = Err(UpdateFailure{});
  for (int attempt = 1; attempt <= 3; ++attempt) {
    answer = check_release_feed(options_.network, url, options_.current_version);
    if (answer || !is_transient_update_failure(answer.error().kind) || attempt == 3) return answer;
    pause(attempt);
  }
  return answer;
}

// Body of a check, also called directly by download and install when the feed no longer offers the
// same release. It tidies the cache, asks the feed, validates the release, reads the policy and
// looks for an already downloaded copy before it publishes Available or Downloaded.
UpdateBackend::Outcome UpdateBackend::run_check(UpdateCheckTrigger trigger) {
  change([](AppUpdateSnapshot& s) {
    s.status = AppUpdateStatus::Checking;
    s.error.reset();
    bump_revision(s);
  });
  const std::string running = snapshot().currentVersion;
  const std::filesystem::path& root = options_.cache_root;

  // Stays false when the cache could not be brought in order. The check continues, but it then
  // neither accepts nor deletes a pending download, so an update found this way has to be
  // downloaded again.
  bool reconciled = false;
  if (auto outcome = reconcile_update_cache(root, running); !outcome) {
    LogFields f = new_update_action_fields("reconcile_startup", "failed");
    put_update_field_text(f, "failure_kind", "cache_reconcile_failed");
    log_record(AppLogLevel::error, "app_update_action", "update cache reconciliation failed", std::move(f));
  } else {
    reconciled = true;
    // Part files plus one for the action itself: two removed part files and an action give a count
    // of 3. When nothing was done the count is 0 and no record is written.
    std::uint64_t n = outcome->removedPartFiles;
    if (outcome->action != CacheReconcileAction::None && n != kMaxRevision) ++n;
    if (n > 0) {
      LogFields f = new_update_action_fields("reconcile_startup", "completed");
      put_update_field_text(f, "action", cache_reconcile_action_name(outcome->action));
      f["count"] = json::Value(n);
      put_update_field_text(f, "version", running);
      log_record(AppLogLevel::info, "app_update_action", "update cache reconciled", std::move(f));
    }
  }

  auto offered = check_feed_with_retries();
  if (!offered) return finish_failed_check(trigger, std::move(offered).error(), reconciled);
  // No release on offer: a leftover download is obsolete and is removed, and the notice, the
  // stored release and the offered version go with it.
  if (!*offered) {
    if (reconciled) {
      if (auto removed = remove_pending_update_cache(root); !removed) {
        // A cache that cannot be emptied turns the check into a failure, and finish_failed_check
        // tries the removal once more.
        return finish_failed_check(trigger, io_failure(removed.error()), true);
      }
    }
    withdraw_update_notice();
    forget_release();
    AppUpdateSnapshot s =
        change([](AppUpdateSnapshot& s) { clear_offered_release(s, AppUpdateStatus::Idle, std::nullopt); });
    return Outcome{check_completion_fields(trigger, s, std::nullopt, std::nullopt), s, std::nullopt};
  }
  // Kept beside the validated form, because run_download and run_install want both present before
  // they act.
  UpdaterRelease fresh = std::move(**offered);
  auto release = validate_release_manifest(fresh);
  if (!release) return finish_failed_check(trigger, std::move(release).error(), reconciled);

  // The policy: three attempts whatever the failure, then as if nothing were required.
  std::optional<DateVer> required_below;
  bool policy_read = false;
  std::optional<UpdateFailure> policy_failure;
  const UpdateHttpClient policy_client = make_update_http_client(options_.network, std::chrono::seconds(5));
  // Unlike the feed loop this repeats after a parse error too, since a later answer may be well
  // formed. There is no pause after the third attempt.
  for (int attempt = 1; attempt <= 3 && !policy_read; ++attempt) {
    auto body = fetch_update_policy(policy_client, options_.sources.policy_url, kUpdatePolicyLimit);
    if (body) {
      auto policy = parse_update_policy(*body);
      if (policy) {
        required_below = *policy;
        policy_read = true;
        break;
      }
      policy_failure = update_failure_from_string(failure_kind(UpdateFailureVariant::InvalidPolicy), policy.error());
    } else {
      policy_failure = std::move(body).error();
    }
    if (attempt < 3) pause(attempt);
  }
  // Called for its logging and reporting; the returned error is dropped. An unreadable policy
  // leaves required false, so it cannot block recording.
  if (!policy_read && policy_failure)
    (void)app_error(UpdateOperation::Check, *policy_failure, "update_policy_failed_open");
  bool required = false;
  if (required_below) {
    // Strictly below: a running version equal to required_below is not forced to update. A running
    // version that does not parse leaves the gate off.
    if (auto current = parse_date_ver(running)) required = compare_date_ver(*current, *required_below) < 0;
  }

  // A pending download counts only if it matches this release's version, signature and size and
  // verifies against the public key. An error ends the check and removes the cached copy; an empty
  // result means that there is nothing to reuse.
  std::optional<VerifiedCachedUpdate> pending;
  if (reconciled) {
    InstallerVerificationContext verification{options_.sources.public_key, release->installer_file_name, std::nullopt};
    auto confirmed =
        confirm_pending_update(root, {release->version, release->signature, release->installer_size}, verification);
    if (!confirmed) {
      return finish_failed_check(
          trigger, update_failure_from_string(failure_kind(UpdateFailureVariant::InvalidSignature), confirmed.error()),
          true);
    }
    pending = std::move(confirmed).value();
  }

  {
    // Stored before Available is published, so the version is not offered ahead of the release
    // data a download needs.
    std::lock_guard lock(state_mutex_);
    state_.prepared = *release;
    state_.fresh = fresh;
  }
  // Clears byte figures and errors left from an earlier release before the new version becomes
  // visible.
  AppUpdateSnapshot s = change([&](AppUpdateSnapshot& s) {
    s.status = AppUpdateStatus::Available;
    s.availableVersion = release->version;
    s.requiredGate = required;
    s.downloadedBytes = 0;
    s.totalBytes.reset();
    s.progress.reset();
    s.error.reset();
    bump_revision(s);
  });
  if (pending) {
    const std::uint64_t size = release->installer_size;
    // A confirmed copy goes straight on to Downloaded. The change above has just cleared
    // totalBytes, so both counts normally become the installer size.
    s = change([&](AppUpdateSnapshot& s) {
      const std::uint64_t b = s.totalBytes.value_or(size);
      s.status = AppUpdateStatus::Downloaded;
      s.downloadedBytes = b;
      s.totalBytes = b;
      s.progress = 100.0;
      s.error.reset();
      bump_revision(s);
    });
  } else {
    estimate_download(*release);
    s = snapshot();
  }
  return Outcome{check_completion_fields(trigger, s, std::nullopt, std::nullopt), s, std::nullopt};
}

// Predicts how many bytes a download will transfer, for display before it starts. Without a block
// map or a local base it is the whole installer; with both it is the changed data plus the block
// map itself. A failed load or fetch leaves totalBytes empty and does not fail the check.
void UpdateBackend::estimate_download(const ValidatedRelease& release) {
  std::optional<std::uint64_t> estimate;
  if (!release.blockmap_size) {
    estimate = release.installer_size;
  } else if (auto base = load_current_update_base(options_.cache_root, options_.current_version); base) {
    if (!*base) {
      estimate = release.installer_size;
    } else if (auto map =
                   fetch_blockmap(options_.network, release.installer_url, *release.blockmap_size, kBlockMapSizeLimit);
               map) {
      auto plan = plan_differential_download(release.installer_size, **base, *map);
      if (auto* planned = std::get_if<DifferentialPlan>(&plan)) {
        const std::uint64_t delta = planned->stats.delta_bytes;
        // Saturating sum: a delta of 5,000,000 bytes and a block map of 100,000 give 5,100,000,
        // and a sum beyond the largest value stays at that value.
        estimate = delta > kMaxRevision - map->size() ? kMaxRevision : delta + map->size();
      } else if (std::holds_alternative<FullDownloadDecision>(plan)) {
        estimate = release.installer_size;
      }
    }
  }
  AppUpdateSnapshot copy;
  {
    std::lock_guard lock(state_mutex_);
    // The size is written only while the status is still Available, so it cannot overwrite the
    // figures of another state.
    if (estimate && state_.snapshot.status == AppUpdateStatus::Available) {
      state_.snapshot.totalBytes = estimate;
      bump_revision(state_.snapshot);
    }
    copy = state_.snapshot;
  }
  publish(copy);
}

// Common end of a failed check. A manual one shows the error; an automatic one returns to Idle
// without it, so a background failure does not disturb the user. In both cases the failure is
// passed to app_error and travels in the Outcome for joiners and the log.
UpdateBackend::Outcome UpdateBackend::finish_failed_check(UpdateCheckTrigger trigger, UpdateFailure failure,
                                                          bool clean_pending) {
  // Done before app_error so that a failed cleanup is part of the reported message. Callers pass
  // false when the cache was not reconciled.
  if (clean_pending) {
    if (auto removed = remove_pending_update_cache(options_.cache_root); !removed) {
      failure.message += "; pending cleanup failed: " + removed.error();
    }
  }
  forget_release();
  const bool manual = trigger == UpdateCheckTrigger::Manual;
  AppError error = app_error(UpdateOperation::Check, failure,
                             manual ? "manual_update_check_failed" : "background_update_check_failed");
  // Copied here because error is moved into the snapshot below.
  const std::optional<std::string> event_id = error.eventId;
  AppUpdateSnapshot s = change([&](AppUpdateSnapshot& s) {
    if (manual)
      set_error_status(s, std::move(error));
    else
      clear_offered_release(s, AppUpdateStatus::Idle, std::nullopt);
  });
  withdraw_update_notice();
  // Braced initialisers are evaluated from left to right, so the fields read failure before the
  // last element moves it away.
  return Outcome{check_completion_fields(trigger, s, failure, event_id), s, std::move(failure)};
}

// The feed could not be asked again before a download or an installation.
UpdateBackend::Outcome UpdateBackend::finish_failed_feed_recheck(UpdateOperation operation, UpdateFailure failure) {
  // The pending download is left on disk, since an unreachable feed says nothing against it; the
  // next successful check can confirm it again. The stored release is forgotten, so that check is
  // required.
  AppError error = app_error(operation, failure, "update_feed_recheck_failed");
  withdraw_update_notice();
  forget_release();
  AppUpdateSnapshot s = change([&](AppUpdateSnapshot& s) { set_error_status(s, std::move(error)); });
  return Outcome{std::nullopt, s, std::move(failure)};
}

// ---- download --------------------------------------------------------------------------------

Result<AppUpdateSnapshot, std::string> UpdateBackend::download() {
  auto result = run_action(ActionKind::Download, std::nullopt, [&](std::uint64_t id) { return run_download(id); });
  // Uses the returned status, not the mere success of the call: a failed transfer also returns a
  // snapshot, with another status, and must not announce a ready update.
  if (result && result->status == AppUpdateStatus::Downloaded && result->availableVersion) {
    show_update_notice(*result->availableVersion, true, result->requiredGate);
  }
  return result;
}

// Tells whether the feed still offers exactly the prepared release. False covers both no offer and
// any difference in the validated data; an error means that the question could not be answered.
// Callers answer false with a new check and an error with finish_failed_feed_recheck.
Result<bool, UpdateFailure> UpdateBackend::recheck_feed(const ValidatedRelease& prepared) {
  auto offered = VOXMERIN_TRY(check_feed_with_retries());
  if (!offered) return false;
  auto fresh = validate_release_manifest(*offered);
  if (!fresh) return Err(std::move(fresh).error());
  return *fresh == prepared;
}

// Records transfer progress and publishes it. An empty total keeps the known one, and an unknown
// or zero total gives no percentage, which avoids a division by zero. With cap the value stops at
// 99: 995 of 1000 bytes is 99.5 and shows as 99, because a rebuilt installer still has to be
// verified and stored.
void UpdateBackend::publish_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total, bool cap) {
  AppUpdateSnapshot copy;
  {
    std::lock_guard lock(state_mutex_);
    AppUpdateSnapshot& s = state_.snapshot;
    // A report that arrives in another status changes nothing; the current snapshot is just
    // published again.
    if (s.status == AppUpdateStatus::Downloading) {
      s.downloadedBytes = downloaded;
      if (total) s.totalBytes = total;
      const std::uint64_t whole = s.totalBytes.value_or(0);
      if (whole == 0) {
        s.progress.reset();
      } else {
        double percent = static_cast<double>(downloaded) / static_cast<double>(whole) * 100.0;
        s.progress = std::min(percent, cap ? 99.0 : 100.0);
      }
      bump_revision(s);
    }
    copy = s;
  }
  publish(copy);
}

// Tries to rebuild the new installer from the current one plus the changed ranges. An error here
// is not the end of the download: run_download then fetches the whole installer, and stats keeps
// why. "planned" marks cases where a full download is the expected choice, "error" those where
// something failed.
Result<void, std::string> UpdateBackend::try_differential(const ValidatedRelease& release, DownloadCounters& counters) {
  DownloadStatistics& stats = counters.statistics;
  auto fallback = [&](std::string_view kind, std::string_view reason) {
    stats.method = "full";
    stats.fallback_kind = std::string(kind);
    stats.full_reason = std::string(reason);
  };
  // An error fallback is logged and reported, then the whole installer is fetched.
  auto error_fallback = [&](std::string_view reason, const std::string& detail) -> Result<void, std::string> {
    fallback("error", reason);
    if (host_->log() != nullptr)
      host_->report_failure("differential_update_failed", fmt::format("{}: {}", reason, detail));
    return Err(detail);
  };
  if (!release.blockmap_size) {
    fallback("planned", "missing_blockmap_metadata");
    return Err(std::string("missing_blockmap_metadata"));
  }
  auto base = load_current_update_base(options_.cache_root, options_.current_version);
  if (!base) return error_fallback("current_base_load_failed", base.error());
  if (!*base) {
    fallback("planned", "missing_current_base");
    return Err(std::string("missing_current_base"));
  }
  // The bytes of the block map are added to the counters even if a later step falls back.
  auto map = fetch_blockmap(options_.network, release.installer_url, *release.blockmap_size, kBlockMapSizeLimit,
                            &stats.network_bytes);
  if (!map) return error_fallback("target_blockmap_fetch_failed", map.error().message);
  auto planned = plan_differential_download(release.installer_size, **base, *map);
  if (auto* failed = std::get_if<DifferentialFallback>(&planned)) return error_fallback(failed->reason, failed->detail);
  if (auto* full = std::get_if<FullDownloadDecision>(&planned)) {
    // The plan's figures are kept for the log although the plan is not carried out.
    stats.plan = full->stats;
    fallback("planned", plan_fallback_reason_name(full->reason));
    return Err(std::string(plan_fallback_reason_name(full->reason)));
  }
  DifferentialPlan plan = std::get<DifferentialPlan>(std::move(planned));
  stats.plan = plan.stats;
  stats.method = "differential";
  const std::uint64_t base_bytes = map->size();
  // The block map is already here, so it counts as done: with a map of 200,000 bytes and a delta
  // of 3,800,000, progress starts at 5 percent of 4,000,000.
  const std::uint64_t total = base_bytes + plan.stats.delta_bytes;
  publish_progress(base_bytes, total, true);

  ReconstructionContext context;
  context.network = options_.network;
  context.installer_url = release.installer_url;
  context.installer_size = release.installer_size;
  // Seeded with the bytes counted so far and copied back after the attempt, so the total includes
  // both the block map and the ranges.
  context.network_bytes = stats.network_bytes;
  context.progress_base = base_bytes;
  context.progress = [&](std::uint64_t progress_base, std::uint64_t completed, std::uint64_t current) {
    publish_progress(progress_base + completed + current, total, true);
  };
  InstallerVerificationContext verification{options_.sources.public_key, release.installer_file_name, std::nullopt};
  const CachedUpdateManifest manifest{release.version, release.signature, release.installer_size, base_bytes};
  // Reads unchanged parts from the base installer and writes the result to a part file through the
  // callback; the verification context goes along so that the rebuilt file is checked against the
  // release's signature.
  auto stored = store_differential_update(
      options_.cache_root, manifest, *map, (*base)->installer_path,
      [&](int current_fd, int part_fd) { return reconstruct_installer(plan, current_fd, part_fd, context); },
      verification);
  // Copied back before success is tested, so failed attempts are counted too.
  stats.network_bytes = context.network_bytes;
  stats.range_requests = context.range_requests;
  if (stored) return Ok{};
  // The most specific cause goes first: a range request that failed, then a bad signature, then
  // any other trouble in rebuilding or storing.
  if (context.last_failure) return error_fallback("differential_range_failed", context.last_failure->message);
  if (verification.failure) return error_fallback("reconstructed_signature_invalid", *verification.failure);
  return error_fallback("differential_reconstruction_failed", stored.error());
}

// One attempt at fetching the whole installer and storing it. The typed failure it returns drives
// the retry loop in run_download.
Result<void, UpdateFailure> UpdateBackend::fetch_full_update(const ValidatedRelease& release,
                                                             DownloadCounters& counters) {
  const std::uint64_t size = release.installer_size;
  {
    AppUpdateSnapshot copy;
    {
      std::lock_guard lock(state_mutex_);
      AppUpdateSnapshot& s = state_.snapshot;
      // Puts the figures back to the start, because a differential try or an earlier full attempt
      // may have moved them and set a smaller total.
      if (s.status == AppUpdateStatus::Downloading) {
        s.downloadedBytes = 0;
        s.totalBytes = size;
        // An installer size of 0 has no meaningful percentage, so progress is left empty as in
        // publish_progress.
        s.progress = size == 0 ? std::nullopt : std::optional<double>(0.0);
        bump_revision(s);
      }
      copy = s;
    }
    publish(copy);
  }
  DownloadStatistics& stats = counters.statistics;
  std::optional<std::string> blockmap;
  // The block map is an extra here: if it cannot be fetched, the failure is reported and the
  // installer is stored without one.
  if (release.blockmap_size) {
    auto map = fetch_blockmap(options_.network, release.installer_url, *release.blockmap_size, kBlockMapSizeLimit,
                              &stats.network_bytes);
    if (map)
      blockmap = std::move(map).value();
    else
      (void)app_error(UpdateOperation::Download, map.error(), "update_blockmap_fetch_failed");
  }
  // Uncapped, unlike the differential path, so the display can reach 100 while the status is still
  // Downloading.
  FullDownloadContext full{options_.network, stats.network_bytes,
                           [&](std::uint64_t n) { publish_progress(n, size, false); }};
  // The fetch runs inside store_full_update, which supplies the part file. Its typed failure is
  // read from this context afterwards, since the store's own error is plain text.
  FullFetchContext fetch{[&](int part_fd) -> Result<void, UpdateFailure> {
                           auto written =
                               VOXMERIN_TRY(download_full_installer(release.installer_url, size, part_fd, full));
                           stats.full_bytes = written;
                           return Ok{};
                         },
                         std::nullopt};
  InstallerVerificationContext verification{options_.sources.public_key, release.installer_file_name, std::nullopt};
  const CachedUpdateManifest manifest{release.version, release.signature, size,
                                      blockmap ? std::optional<std::uint64_t>(blockmap->size()) : std::nullopt};
  auto stored =
      store_full_update(options_.cache_root, manifest,
                        blockmap ? std::optional<std::string_view>(*blockmap) : std::nullopt, fetch, verification);
  // Taken over before success is tested, so the next attempt goes on counting from here.
  stats.network_bytes = full.network_bytes;
  if (stored) return Ok{};
  // The fetch failure comes first because its kind decides whether the attempt is repeated. A
  // signature failure gets its own kind, and what remains is reported as Io.
  if (fetch.failure) return Err(std::move(*fetch.failure));
  if (verification.failure) {
    return Err(update_failure_from_string(failure_kind(UpdateFailureVariant::InvalidSignature), *verification.failure));
  }
  return Err(io_failure(stored.error()));
}

// Body of a download: confirm that a check left a release, ask the feed again, move to
// Downloading, try the differential way, then up to three full attempts. A refusal returns an
// error text and leaves the state as it was; a failed transfer returns a snapshot instead.
UpdateBackend::Outcome UpdateBackend::run_download(std::uint64_t) {
  std::optional<ValidatedRelease> prepared;
  std::optional<std::string> precondition;
  {
    std::lock_guard lock(state_mutex_);
    if (!state_.fresh)
      precondition = "fresh updater metadata is unavailable";
    else if (!state_.prepared)
      precondition = "check for an update before downloading";
    else
      prepared = state_.prepared;
  }
  if (precondition) {
    const AppUpdateSnapshot s = snapshot();
    return Outcome{download_telemetry_fields(nullptr, s, s.availableVersion, nullptr), Err(*precondition),
                   std::nullopt};
  }
  const ValidatedRelease release = *prepared;

  auto same = recheck_feed(release);
  if (!same) return finish_failed_feed_recheck(UpdateOperation::Download, std::move(same).error());
  // The offer changed or vanished, so the result of a new check replaces the download. run_check
  // is called directly because this action already holds the slot, and Manual makes a failure
  // visible.
  if (!*same) return run_check(UpdateCheckTrigger::Manual);

  AppUpdateSnapshot started;
  std::optional<std::string> refused;
  {
    std::lock_guard lock(state_mutex_);
    // Checked and changed in one locked section; started keeps that state for the telemetry after
    // later changes.
    if (auto begun = begin_download(state_.snapshot); !begun) refused = begun.error();
    started = state_.snapshot;
  }
  if (refused) {
    return Outcome{download_telemetry_fields(nullptr, started, release.version, nullptr), Err(*refused), std::nullopt};
  }
  publish(started);

  DownloadCounters counters;
  // Stays a success when the differential way works; otherwise the loop below replaces it.
  Result<void, UpdateFailure> downloaded = Ok{};
  if (!try_differential(release, counters)) {
    downloaded = Err(UpdateFailure{});
    for (int attempt = 1; attempt <= 3; ++attempt) {
      downloaded = fetch_full_update(release, counters);
      // A failure that is not transient ends the loop at once, since the same request would fail
      // again.
      if (downloaded || !is_transient_update_failure(downloaded.error().kind) || attempt == 3) break;
      pause(attempt);
    }
  }
  if (downloaded) {
    AppUpdateSnapshot s = change([&](AppUpdateSnapshot& s) { mark_downloaded(s, release.installer_size); });
    return Outcome{download_telemetry_fields(&s, started, release.version, &counters.statistics), s, std::nullopt};
  }
  UpdateFailure failure = std::move(downloaded).error();
  // The cleanup text is added before app_error builds the report from failure.
  if (auto removed = remove_pending_update_cache(options_.cache_root); !removed) {
    failure.message += "; pending cleanup failed: " + removed.error();
  }
  withdraw_update_notice();
  forget_release();
  AppError error = app_error(UpdateOperation::Download, failure, "update_download_failed");
  const auto variant = failure.kind.variant;
  // Decides whether a new check may help. Transient failures other than Http lead to one, as do Io
  // failures and the answers 404 and 410, where the file is gone and the feed may name another.
  // For instance, an Http status classed as transient ends in the error status without a check.
  const bool recheck = is_transient_update_failure(failure.kind)
                           ? variant != UpdateFailureVariant::Http
                           : variant == UpdateFailureVariant::Io ||
                                 (variant == UpdateFailureVariant::Http &&
                                  (failure.kind.http_status == 404 || failure.kind.http_status == 410));
  AppUpdateSnapshot s;
  if (recheck) {
    // The state then comes from the new check, so the update may be on offer again right away; the
    // Outcome still carries the download failure.
    Outcome checked = run_check(UpdateCheckTrigger::Manual);
    s = checked.result ? *checked.result : snapshot();
  } else {
    s = change([&](AppUpdateSnapshot& s) { set_error_status(s, std::move(error)); });
  }
  return Outcome{download_telemetry_fields(&s, started, release.version, &counters.statistics), s, std::move(failure)};
}

// ---- installation ----------------------------------------------------------------------------

Result<AppUpdateSnapshot, std::string> UpdateBackend::install() {
  return run_action(ActionKind::Install, std::nullopt, [&](std::uint64_t id) { return run_install(id); });
}

// Body of an installation, in two stages. Until begin_install succeeds nothing of the desktop has
// been stopped, and a problem goes to preflight, which also discards the download. After that a
// problem goes to fail, which lets the host recover and keeps the downloaded file.
UpdateBackend::Outcome UpdateBackend::run_install(std::uint64_t id) {
  std::optional<std::string> target;
  std::optional<ValidatedRelease> rechecked;
  {
    std::lock_guard lock(state_mutex_);
    target = state_.snapshot.availableVersion;
    rechecked = state_.prepared;
  }
  // The feed must still offer the release that was downloaded.
  if (rechecked) {
    auto same = recheck_feed(*rechecked);
    if (!same) return finish_failed_feed_recheck(UpdateOperation::Install, std::move(same).error());
    if (!*same) return run_check(UpdateCheckTrigger::Manual);
  }

  // Before anything stops: the download is still the prepared release and verifies.
  auto preflight = [&](std::string text) -> Outcome {
    // A download that failed its checks is removed, so the next check cannot offer it as ready.
    if (auto removed = remove_pending_update_cache(options_.cache_root); !removed) {
      text += "; pending cleanup failed: " + removed.error();
    }
    AppError error =
        app_error_for_install_failure(UpdateOperation::Install, text, host_->log(), "update_install_preflight_failed");
    forget_release();
    withdraw_update_notice();
    AppUpdateSnapshot s = change([&](AppUpdateSnapshot& s) { set_error_status(s, std::move(error)); });
    return Outcome{install_telemetry_fields(s, target, "preflight_failed"), s, std::nullopt};
  };
  std::optional<ValidatedRelease> prepared;
  bool fresh = false;
  {
    // Read again after the feed request, which ran without the lock.
    std::lock_guard lock(state_mutex_);
    prepared = state_.prepared;
    fresh = state_.fresh.has_value();
  }
  if (!prepared) return preflight("check for the downloaded update again before install");
  if (!fresh) return preflight("fresh updater metadata is unavailable");
  const ValidatedRelease release = *prepared;
  InstallerVerificationContext verification{options_.sources.public_key, release.installer_file_name, std::nullopt};
  auto pending = load_verified_pending_update(options_.cache_root, verification);
  if (!pending) return preflight(std::move(pending).error());
  const CachedUpdateManifest& manifest = pending->manifest;
  // The file can be correctly signed and still belong to another release, so version, signature
  // and size are compared with the checked one.
  if (manifest.version != release.version || manifest.signature != release.signature ||
      manifest.installerSize != release.installer_size) {
    return preflight("cached update no longer matches the freshly checked release");
  }
  // launch_installer later receives this verified value, not the path, so the launch works with
  // what was checked here.
  auto verified = open_verified_installer(pending->installer_path, release.installer_file_name, release.signature,
                                          options_.sources.public_key);
  if (!verified) return preflight(std::move(verified).error());

  withdraw_update_notice();
  AppUpdateSnapshot started;
  std::optional<std::string> refused;
  {
    std::lock_guard lock(state_mutex_);
    // Refused unless the status is Downloaded; the snapshot is then unchanged and the caller gets
    // the text.
    if (auto begun = begin_install(state_.snapshot); !begun) refused = begun.error();
    started = state_.snapshot;
  }
  if (refused)
    return Outcome{install_telemetry_fields(started, target, "preflight_failed"), Err(*refused), std::nullopt};
  // Set before Installing is published and before the host starts to prepare; a failure resets it,
  // a launch leaves it set.
  installing_ = true;
  publish(started);

  // After the preparation began: the hooks give back what they took; the download stays.
  auto fail = [&](std::string text) -> Outcome {
    // Comes first, so that a failed recovery is part of the text reported and shown.
    if (auto recovered = host_->recover_after_failed_install(); !recovered) {
      text += "; recovery failed: " + recovered.error();
    }
    forget_release();
    AppError error =
        app_error_for_install_failure(UpdateOperation::Install, text, host_->log(), "update_install_failed");
    AppUpdateSnapshot s = change([&](AppUpdateSnapshot& s) { mark_install_failed(s, std::move(error)); });
    installing_ = false;
    return Outcome{install_telemetry_fields(s, target, "failed"), s, std::nullopt};
  };
  // The host gets install_budget to make the desktop ready. The installer is launched only if this
  // succeeds.
  if (auto prepared_desktop = host_->prepare_install(options_.install_budget); !prepared_desktop) {
    return fail(std::move(prepared_desktop).error());
  }
  if (auto launched = launch_installer(std::move(verified).value(), host_->startup_arguments()); !launched) {
    return fail(std::move(launched).error());
  }
  LogFields fields = install_telemetry_fields(snapshot(), target, "launched");
  // Logged here because exit_after_install normally ends the process, and run_action would not get
  // to write its completion record.
  log_action(id, "update installer launched", std::move(fields));
  host_->exit_after_install();
  // Reached only when the host does not end the process (tests).
  return Outcome{std::nullopt, snapshot(), std::nullopt};
}

// ---- channel switch --------------------------------------------------------------------------

Result<bool, std::string> UpdateBackend::switch_channel() {
  // Takes the slot directly, so a switch waits for a running check, download or installation and
  // cannot change the channel in the middle of one.
  Begun begun = begin_action(ActionKind::SwitchChannel);
  if (begun.joined) return Err(std::string("internal error: entered unreachable code: channel switches are exclusive"));
  Result<bool, std::string> result = Err(std::string());
  // The cached download goes before the setting changes: if it cannot be removed, the channel
  // stays as it was and no installer of the old channel is carried into the new one.
  if (auto removed = remove_pending_update_cache(options_.cache_root); !removed) {
    result = Err(removed.error());
  } else if (auto toggled = host_->toggle_preview_updates(); !toggled) {
    result = Err("save update channel: " + toggled.error());
  } else {
    withdraw_update_notice();
    forget_release();
    // Leaves the status at Checking without starting a check. The required gate is not touched
    // here and keeps its value until a later change.
    change([](AppUpdateSnapshot& s) {
      s.status = AppUpdateStatus::Checking;
      s.availableVersion.reset();
      s.downloadedBytes = 0;
      s.totalBytes.reset();
      s.progress.reset();
      s.error.reset();
      bump_revision(s);
    });
    result = *toggled;
  }
  // Switches have no joiners, so this sets the slot to Idle and the snapshot passed in is dropped.
  complete_action(begun.id, ActionResult{snapshot(), std::nullopt});
  return result;
}

// ---- background checks -----------------------------------------------------------------------

struct BackgroundUpdateChecks::State {
  // Guards both members below, since spawn and stop may run on different threads.
  std::mutex mutex;
  // Set once and not cleared: after stop() no further check is started.
  bool stopped = false;
  std::list<NamedThread> threads;
};

BackgroundUpdateChecks::BackgroundUpdateChecks(std::shared_ptr<UpdateBackend> backend)
    : backend_(std::move(backend)), state_(std::make_unique<State>()) {}

// A deadline of now means that the destructor does not wait for running checks; those not finished
// are detached.
BackgroundUpdateChecks::~BackgroundUpdateChecks() { stop(std::chrono::steady_clock::now()); }

// Starts one automatic check on its own thread, or does nothing after stop(). If the thread cannot
// be created, this check is skipped.
void BackgroundUpdateChecks::spawn(UpdateCheckTrigger trigger) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopped) return;
  // Finished threads are cleared out on each call, so the list does not grow with the number of
  // checks.
  state_->threads.remove_if([](const NamedThread& t) { return t.is_finished(); });
  // The thread owns a share of the backend, so the backend outlives a thread that stop() had to
  // detach.
  auto thread = NamedThread::spawn("voxmerin-update-check", [backend = backend_, trigger] {
    run_as_background_thread();  // behind the dictation: the check and the download it may start
    (void)backend->check(trigger);
  });
  if (thread) state_->threads.push_back(std::move(thread).value());
}

// Stops new checks, cancels the running ones and waits until the deadline. Cancellation applies to
// the whole backend, so a manual action in progress is affected as well. A second call with no
// threads left returns at once.
void BackgroundUpdateChecks::stop(std::chrono::steady_clock::time_point deadline) {
  std::list<NamedThread> threads;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped && state_->threads.empty()) return;
    state_->stopped = true;
    // The threads are taken out so that joining happens without the mutex; a spawn() in the
    // meantime returns immediately instead of waiting for the deadline.
    threads.swap(state_->threads);
  }
  // Must come before the joins: it wakes retry pauses and signals the network code, so the threads
  // can end within the deadline.
  backend_->cancel();
  for (auto& thread : threads) (void)thread.join_or_detach(deadline);
}

}  // namespace voxmerin::app_update
