#include <atomic>

#include "runtime_internal.hpp"
#include "voxmerin/common/release_guard.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/hotkey_runtime/hotkey_runtime.hpp"

namespace voxmerin {

using namespace hotkey_runtime_detail;

namespace {

std::atomic<std::uint64_t> g_next_request_id{1};

bool is_primary(HotkeyListenerEvent event) {
  return event == HotkeyListenerEvent::PrimaryPressed || event == HotkeyListenerEvent::PrimaryReleased;
}

const char* hotkey_action(HotkeyMode mode, HotkeyListenerEvent event) {
  const bool pressed = event == HotkeyListenerEvent::PrimaryPressed;
  if (mode == HotkeyMode::Hold) return pressed ? "Start" : "Stop";
  return pressed ? "Toggle" : "Ignore";
}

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

// Gives the repeat action's claim back: the text-output slot, then the busy flag.
void release_hotkey_action_guard(HotkeyRuntimeHost& host, RepeatLastDictationState& repeat) {
  host.release_text_output_slot();
  repeat.busy.store(false);
}

Result<NamedThread, std::string> spawn_repeat_worker(const HotkeyRuntimePtr& ctx, std::function<void()> body) {
  std::string name = "voxmerin-repeat-last-dictation";
  if (ctx->options.spawn_repeat_worker) return ctx->options.spawn_repeat_worker(std::move(name), std::move(body));
  return NamedThread::spawn(std::move(name), std::move(body));
}

void start_repeat_action(const HotkeyRuntimePtr& ctx) {
  auto& host = *ctx->host;
  auto& core = *ctx->core;
  auto repeat = host.repeat_last_dictation();
  if (!repeat) return;
  auto refuse = [&](const char* message) {
    core.notify_error(expected_app_error("repeat_last_dictation_unavailable", message));
  };
  std::optional<NamedThread> finished;
  {
    std::lock_guard lock(repeat->mutex);
    if (repeat->worker && repeat->worker->joinable() && !repeat->worker->is_finished()) {
      refuse("Дождитесь завершения текущей вставки.");
      return;
    }
    finished = std::move(repeat->worker);
    repeat->worker.reset();
  }
  if (finished && finished->joinable()) {
    if (finished->join().outcome == JoinOutcome::panicked) {
      core.notify_error(reported_error(core, "repeat_last_dictation_failed", "repeat worker panicked",
                                                  "repeat_last_dictation_failed", "Не удалось повторить диктовку."));
    }
  }
  if (repeat->busy.exchange(true)) {
    refuse("Дождитесь завершения текущей вставки.");
    return;
  }
  repeat->hotkey_released.store(false);
  {
    std::lock_guard lock(repeat->mutex);
    repeat->cancel = CancelToken();
  }
  if (!host.try_claim_idle_dictation()) {
    repeat->busy.store(false);
    refuse("Завершите диктовку и попробуйте ещё раз.");
    return;
  }
  // The worker owns the claim from here on: it gives it back when its body
  // ends (returned, failed or cancelled). A worker that does not start leaves
  // it here, given back once the failure is shown, so that the next press
  // finds the notice already there.
  auto claim = std::make_shared<ReleaseGuard>(
      [host = ctx->host, repeat] { release_hotkey_action_guard(*host, *repeat); });
  auto worker = spawn_repeat_worker(ctx, [ctx, claim] {
    const ReleaseGuard held = std::move(*claim);
    ctx->host->run_repeat_last_dictation();
  });
  if (!worker) {
    core.notify_error(reported_error(core, "repeat_last_dictation_failed", worker.error(),
                                                "repeat_last_dictation_failed", "Не удалось запустить повтор диктовки."));
    return;
  }
  std::lock_guard lock(repeat->mutex);
  repeat->worker = std::move(*worker);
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
    case HotkeyListenerEvent::RepeatPressed:
      start_repeat_action(ctx);
      return;
    case HotkeyListenerEvent::RepeatReleased:
      if (auto repeat = host.repeat_last_dictation()) repeat->hotkey_released.store(true);
      return;
    case HotkeyListenerEvent::PrimaryPressed:
    case HotkeyListenerEvent::PrimaryReleased: {
      const HotkeyMode mode = host.hotkey_settings().hotkey_mode;
      log_primary_hotkey_event(ctx, "recording_hotkey_handled", request_id, event, mode);
      const core::RecordingRequest request{request_id, "hotkey"};
      const bool pressed = event == HotkeyListenerEvent::PrimaryPressed;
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
  return ctx->core->post_to_main_thread([ctx, event, request_id] { handle_hotkey_action(ctx, event, request_id); });
}

void run_hotkey_dispatch_loop(const HotkeyRuntimePtr& ctx, Receiver<int> go, Receiver<HotkeyListenerEvent> events,
                              std::uint64_t generation) {
  auto signal = go.receive_for(ctx->options.go_signal_timeout);
  if (!signal || !*signal) return;
  std::optional<std::string> failure;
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
  if (claim_stopped_dispatch_generation(ctx, generation)) {
    (void)core.report_failure("hotkey_dispatch_stopped", "generation=" + std::to_string(generation));
    start_hotkey_recovery(ctx, HotkeyRecoveryTrigger::dispatch_loop_exited);
  }
}

}  // namespace voxmerin
