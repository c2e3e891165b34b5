/*
 * Brings the tray menu, the widget and the pages in line with the dictation record. A request is
 * stamped with an id and posted to the main thread, where the record is read once and then applied
 * to the surface. Each stage is logged with the same id, so one request can be followed through
 * the log. A snapshot whose revision cannot be claimed is not shown, and the request ends as
 * stale.
 */
#include "ui_sync.hpp"

#include "voxmerin/diagnostics/failure_reporters.hpp"

namespace voxmerin::app_core {

// The pair is {start, stop}, and no branch enables both. A start or stop still under way disables
// both items.
MenuEnablement menu_enablement_of(const recording::DictationRecord& r) {
  // A required update lets the recording in progress be stopped as usual.
  if (r.program_stopping() || r.update_gate == core::RecordingUpdateGate::installing) return {false, false};
  // Idle alone is not enough for a start: the record may still be closed for new work.
  if (r.idle()) return {r.open_for_new_work(), false};
  if (std::holds_alternative<recording::PhaseRecording>(r.phase)) return {false, true};
  return {false, false};
}

// Maps the record to one widget status and, through the pointer, the recording's id. The idle
// phase also covers the work after a recording, so its tests go by priority: with 2 jobs pending
// and ai_processing set the status is AiProcessing, and once text delivery has started it is
// Hidden.
WidgetSnapshot widget_snapshot_of(const recording::DictationRecord& record,
                                  std::optional<std::uint64_t>* recording_id) {
  WidgetSnapshot s;
  s.revision = record.revision;
  std::optional<std::uint64_t> id;
  if (std::holds_alternative<recording::PhaseIdle>(record.phase)) {
    if (record.text_delivery_started) {
      s.status = WidgetStatus::Hidden;
    } else if (record.ai_processing) {
      s.status = WidgetStatus::AiProcessing;
    } else if (record.pending_jobs > 0) {
      s.status = WidgetStatus::Recognizing;
    } else {
      s.status = WidgetStatus::Hidden;
    }
  } else if (auto* starting = std::get_if<recording::PhaseStarting>(&record.phase)) {
    s.status = WidgetStatus::Preparing;
    id = starting->recording_id;
  } else if (auto* recording = std::get_if<recording::PhaseRecording>(&record.phase)) {
    s.status = WidgetStatus::Listening;
    // The level stream has the same id as its recording; no other phase sets it.
    s.audioLevelStreamId = recording->recording_id;
    id = recording->recording_id;
  } else {
    // A stopping recording already shows as Recognizing, before its job is counted in
    // pending_jobs.
    s.status = WidgetStatus::Recognizing;
  }
  // Written even when there is no id, so the caller's earlier value does not survive; a null
  // pointer skips it.
  if (recording_id) *recording_id = id;
  return s;
}

namespace {

json::Value optional_u64(std::optional<std::uint64_t> v) { return v ? json::Value(*v) : json::Value(nullptr); }

// Null unless both times are known, so a stage not reached yet is not logged as 0 ms.
json::Value optional_ms(const std::optional<MonotonicTime>& from, const std::optional<MonotonicTime>& to) {
  if (!from || !to) return nullptr;
  return json::Value(core::whole_millis(*to - *from));
}

}  // namespace

// Fields not known yet are logged as null: the "requested" record has no revision, status, wait or
// duration. With a request at 100 ms, its start at 130 ms and this call at 150 ms, the wait is 30
// and the duration 20.
void log_ui_sync_event(const AppLogHandle& log, std::string_view event, const UiSyncRequest& request,
                       std::string_view outcome) {
  auto ts = app_log_time_ms_now(log);
  if (!ts) return;
  const MonotonicTime now = std::chrono::steady_clock::now();
  json::Value revision = nullptr, status = nullptr;
  if (request.snapshot) {
    revision = request.snapshot->revision;
    status = std::string(json::enum_name(request.snapshot->status));
  }
  const std::optional<MonotonicTime> requested = request.requested_at;
  (void)write_app_log_record(
      log, *ts, AppLogLevel::info, event, "desktop UI synchronization",
      log_fields_from_7_pairs({"ui_request_id", request.ui_request_id}, {"revision", revision},
                              {"widget_status", status}, {"recording_id", optional_u64(request.recording_id)},
                              {"outcome", std::string(outcome)},
                              {"queue_wait_ms", optional_ms(requested, request.started_at)},
                              {"duration_ms", optional_ms(request.started_at, now)}));
}

// A failed part does not stop the others: the menu items and the widget are each tried and their
// errors are collected. The result is the joined error text if there is any, otherwise whether the
// widget was applied or stale.
UiSyncOutcome apply_desktop_ui_sync(AppState& state, UiSyncSurface& surface, UiSyncRequest& request,
                                    const AppLogHandle& log) {
  MenuEnablement menu;
  WidgetSnapshot snapshot;
  std::optional<std::uint64_t> recording_id;
  bool text_output_claimed = false;
  // Everything needed is copied out in one inspection, so the menu and the widget describe the
  // same state and the surface is called only afterwards.
  state.dictation().inspect([&](const recording::DictationRecord& record) {
    menu = menu_enablement_of(record);
    snapshot = widget_snapshot_of(record, &recording_id);
    text_output_claimed = record.text_output_claimed;
  });
  // While a job puts its text out, the pages' refresh (the home page reloads
  // its snapshot, which lists the microphones) would take the CPU the paste
  // and the target application need; the synchronisation that follows the
  // release of the text output, which every claim ends with, refreshes them.
  if (!text_output_claimed) surface.emit_home_changed();
  state.widget_level().attach_latest(snapshot);
  // A widget that is not to be shown still gets a snapshot, as Hidden and without levels, so one
  // already on screen goes away.
  if (!surface.show_widget()) {
    snapshot.status = WidgetStatus::Hidden;
    snapshot.audioLevelStreamId.reset();
    snapshot.latestAudioLevel.reset();
  }
  // Stored in the caller's request, so the finished record in run_on_main has the revision and
  // status too.
  request.snapshot = snapshot;
  request.recording_id = recording_id;
  log_ui_sync_event(log, "desktop_ui_sync_applying", request, "started");

  std::string errors;
  auto add_error = [&](std::string text) {
    if (!errors.empty()) errors += "; ";
    errors += text;
  };
  if (auto r = surface.set_menu_item_enabled(kStartRecordingItem, menu.start); !r)
    add_error("start menu: " + r.error().display());
  if (auto r = surface.set_menu_item_enabled(kStopRecordingItem, menu.stop); !r)
    add_error("stop menu: " + r.error().display());
  UiSyncApplied widget = UiSyncApplied::stale;
  // Claimed only after the menu is set, so a stale request still updates the menu items.
  if (state.ui_sync().claim_widget_revision(snapshot.revision)) {
    if (auto r = surface.present_widget(snapshot); !r) {
      add_error(r.error().display());
    } else {
      widget = UiSyncApplied::applied;
    }
  }
  if (!errors.empty()) return errors;
  return widget;
}

void DesktopUiSync::request() {
  UiSyncRequest request;
  request.ui_request_id = counter_.fetch_add(1);
  request.requested_at = std::chrono::steady_clock::now();
  log_ui_sync_event(log_, "desktop_ui_sync_requested", request, "requested");
  // The posted task has its own copy, which it may move from on the main thread; `request` stays
  // intact here for the failure record.
  auto shared = std::make_shared<UiSyncRequest>(request);
  // The task captures `this`, so this object must live until the posted tasks have run.
  auto posted = surface_.post_to_main([this, shared] { run_on_main(std::move(*shared)); });
  if (!posted) {
    log_ui_sync_event(log_, "desktop_ui_sync_finished", request, "dispatch_failed");
    (void)report_operation_message(log_, "desktop_ui_sync_dispatch_failed", posted.error());
  }
}

void DesktopUiSync::run_on_main(UiSyncRequest request) {
  request.started_at = std::chrono::steady_clock::now();
  log_ui_sync_event(log_, "desktop_ui_sync_started", request, "started");
  std::shared_ptr<AppState> state = surface_.app_state();
  std::string outcome;
  std::optional<std::string> failure;
  // Once the state is gone or a stop is requested, the surface is left alone and the request is
  // only logged as finished.
  if (!state || state->program_stop().is_requested()) {
    outcome = "shutdown";
  } else {
    UiSyncOutcome applied = apply_desktop_ui_sync(*state, surface_, request, log_);
    if (auto* ok = std::get_if<UiSyncApplied>(&applied)) {
      outcome = *ok == UiSyncApplied::applied ? "applied" : "stale";
    } else {
      outcome = "failed";
      failure = std::get<std::string>(applied);
    }
  }
  log_ui_sync_event(log_, "desktop_ui_sync_finished", request, outcome);
  // Reported after the finished record, so every request that reaches the main thread has its
  // closing entry before the details of the failure.
  if (failure) (void)report_operation_message(log_, "desktop_ui_sync_apply_failed", *failure);
}

}  // namespace voxmerin::app_core
