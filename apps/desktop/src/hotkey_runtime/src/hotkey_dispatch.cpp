/*
 * Carries hotkey events from the listener's channel to the actions they stand for. A dispatch
 * thread receives each event, gives it a request id and posts it to the main thread, where the
 * handler reads the current mode and calls the host. When the loop ends it drops its receiver,
 * reports a forwarding failure if there was one, and asks for a recovery if its generation counts
 * as stopped. The request id joins the log lines of one key event across both threads.
 */
#include <atomic>

#include "runtime_internal.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/hotkey_runtime/hotkey_runtime.hpp"

namespace voxmerin {

using namespace hotkey_runtime_detail;

namespace {

// Shared by the whole process and raised for every forwarded event, not just the primary key, so
// the ids seen in the primary hotkey's log may have gaps.
std::atomic<std::uint64_t> g_next_request_id{1};

bool is_primary(HotkeyListenerEvent event) {
  return event == HotkeyListenerEvent::PrimaryPressed || event == HotkeyListenerEvent::PrimaryReleased;
}

// Expects a primary event; anything but PrimaryPressed is taken as a release. The words have to
// match the branches in handle_hotkey_action, since they only describe in the log what happens
// there.
const char* hotkey_action(HotkeyMode mode, HotkeyListenerEvent event) {
  const bool pressed = event == HotkeyListenerEvent::PrimaryPressed;
  if (mode == HotkeyMode::Hold) return pressed ? "Start" : "Stop";
  return pressed ? "Toggle" : "Ignore";
}

// The mode is empty until the handler has read the settings; action and mode are then logged
// without a value.
void log_primary_hotkey_event(const HotkeyRuntimePtr& ctx, std::string_view event_name, std::uint64_t request_id,
                              HotkeyListenerEvent event, std::optional<HotkeyMode> mode) {
  if (!is_primary(event)) return;
  LogFields fields;
  fields.emplace("action", mode ? json::Value(hotkey_action(*mode, event)) : json::Value());
  fields.emplace("key_event", event == HotkeyListenerEvent::PrimaryPressed ? "pressed" : "released");
  fields.emplace("mode", mode ? json::Value(*mode == HotkeyMode::Hold ? "hold" : "toggle") : json::Value());
  fields.emplace("request_id", request_id);
  ctx->core->log(AppLogLevel::info, event_name, "primary recording hotkey", std::move(fields));
}

// A failure given as text: reported, turned into an unexpected error with its Diagnostic.
AppError reported_error(core::CoreServices& core, std::string_view operation, const std::string& detail,
                        std::string_view code, std::string_view message) {
  AppError error = unexpected_app_error(code, message, core.report_failure(operation, detail));
  return app_error_with_diagnostic(std::move(error), diagnostic_from_message(operation, detail));
}

}  // namespace

void notify_hotkey_failure(const HotkeyRuntimePtr& ctx, std::string_view operation, const std::string& detail,
                           std::string code, std::string message, std::string recovery) {
  auto error = reported_error(*ctx->core, operation, detail, std::move(code), std::move(message));
  error.recovery = std::move(recovery);
  ctx->core->notify_error(error);
}

void handle_hotkey_action(const HotkeyRuntimePtr& ctx, HotkeyListenerEvent event, std::uint64_t request_id) {
  // An event forwarded before the runtime stopped may reach the main thread
  // after it: the program it would act on is shutting down or gone.
  if (hotkey_runtime_stopping(ctx)) return;
  auto& host = *ctx->host;
  log_primary_hotkey_event(ctx, "recording_hotkey_dispatch_started", request_id, event, std::nullopt);
  switch (event) {
    case HotkeyListenerEvent::QuickAddPressed:
      if (host.quick_add_managed()) host.start_quick_add_replacement();
      return;
    case HotkeyListenerEvent::QuickAddReleased:
      if (host.quick_add_managed()) host.set_quick_add_hotkey_released();
      return;
    case HotkeyListenerEvent::RepeatPressed: host.start_repeat_last_dictation(); return;
    case HotkeyListenerEvent::RepeatReleased: host.set_repeat_hotkey_released(); return;
    case HotkeyListenerEvent::PrimaryPressed:
    case HotkeyListenerEvent::PrimaryReleased: {
      // Read for each event rather than kept from the start, so a changed mode takes effect
      // without a new listener.
      const HotkeyMode mode = host.hotkey_settings().hotkey_mode;
      log_primary_hotkey_event(ctx, "recording_hotkey_handled", request_id, event, mode);
      const core::RecordingRequest request{request_id, "hotkey"};
      const bool pressed = event == HotkeyListenerEvent::PrimaryPressed;
      // Holding the key for one press and release gives a start and then a stop. In the other mode
      // the same pair gives one toggle, and the release does nothing.
      if (mode == HotkeyMode::Hold) {
        if (pressed) {
          host.request_recording_start(request);
        } else {
          host.request_recording_stop(request);
        }
      } else if (pressed) {
        host.request_recording_toggle(request);
      }
      return;
    }
  }
}

Result<void, std::string> forward_hotkey_event(const HotkeyRuntimePtr& ctx, HotkeyListenerEvent event) {
  const std::uint64_t request_id = g_next_request_id.fetch_add(1);
  log_primary_hotkey_event(ctx, "recording_hotkey_received", request_id, event, std::nullopt);
  // The lambda holds its own copy of ctx, so the runtime outlives the dispatch thread if the main
  // thread gets to the event late.
  return ctx->core->post_to_main_thread([ctx, event, request_id] { handle_hotkey_action(ctx, event, request_id); });
}

void run_hotkey_dispatch_loop(const HotkeyRuntimePtr& ctx, Receiver<int> go, Receiver<HotkeyListenerEvent> events,
                              std::uint64_t generation) {
  auto signal = go.receive_for(ctx->options.go_signal_timeout);
  // Without a non-zero signal in time the thread leaves before reading an event, and it neither
  // claims the generation nor starts a recovery.
  if (!signal || !*signal) return;
  std::optional<std::string> failure;
  // Ends in two ways: the channel yields no more events, or the main thread no longer accepts
  // them. Only the second sets a failure text.
  while (auto event = events.receive()) {
    if (auto forwarded = forward_hotkey_event(ctx, *event); !forwarded) {
      failure = forwarded.error();
      break;
    }
  }
  { auto dropped = std::move(events); }
  auto& host = *ctx->host;
  auto& core = *ctx->core;
  if (failure) {
    host.set_hotkey_runtime_error(*failure);
    notify_hotkey_failure(ctx, "hotkey_dispatch_failed", *failure, "hotkey_runtime_failed",
                          "Горячая клавиша перестала работать.",
                          "Откройте настройки и заново сохраните горячую клавишу.");
    core::emit_desktop_home_changed(core);
  }
  // Without the claim the loop ends quietly. With it, the recovery still has to pass the admission
  // in start_hotkey_recovery; if it is turned away there, the watchdog asks again for as long as
  // the status shows a stopped dispatch.
  if (claim_stopped_dispatch_generation(ctx, generation)) {
    (void)core.report_failure("hotkey_dispatch_stopped", "generation=" + std::to_string(generation));
    start_hotkey_recovery(ctx, HotkeyRecoveryTrigger::dispatch_loop_exited);
  }
}

}  // namespace voxmerin
