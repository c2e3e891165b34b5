#include "voxmerin/recording/repeat_last_dictation.hpp"

#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/desktop_data/history.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/text_delivery/text_delivery.hpp"

namespace voxmerin::recording {

namespace {

constexpr std::string_view kFailed = "repeat_last_dictation_failed";

void report_repeat_failure(core::CoreServices& core, const std::string& text) {
  auto event_id = core.report_failure(kFailed, text);
  core.notify_error(app_error_with_diagnostic(unexpected_app_error(kFailed, "Не удалось повторить диктовку.",
                                                                   std::move(event_id)),
                                              diagnostic_from_message(kFailed, text)));
}

}  // namespace

void run_repeat_last_dictation(const RepeatLastDictationDeps& deps, RepeatLastDictationState& state) {
  if (state.cancelled.load()) return;
  core::CoreServices& core = *deps.core;
  const std::optional<LastDictation> last = desktop_data_store_last_dictation(*deps.store);
  const DesktopSettings settings = desktop_data_store_settings(*deps.store);
  if (!last) {
    core.notify_error(
        expected_app_error("repeat_last_dictation_unavailable", "Пока нет диктовки, которую можно повторить."));
    return;
  }
  if (!last->text.empty()) {
    auto key_output = deps.key_output();
    auto delivered = text_delivery::deliver_text_insertion(
        core, *key_output, last->text, text_delivery::text_delivery_options_from_settings(settings),
        &state.cancelled, &state.hotkey_released);
    if (!delivered) return;  // told by the delivery, or called off
  }
  if (last->status == LastDictationStatus::InsertionFailed) {
    auto claimed = desktop_data_store_claim_failed_dictation(*deps.store, last->id);
    if (!claimed) {
      report_repeat_failure(core, claimed.error().display());
      return;
    }
    if (!*claimed) {
      report_repeat_failure(core, "latest dictation changed");
      return;
    }
  }
  core::emit_desktop_home_changed(core);
}

void mark_repeat_shutting_down(RepeatLastDictationState& state) {
  state.cancelled.store(true);
  state.hotkey_released.store(true);
}

void shutdown_repeat_last_dictation(RepeatLastDictationState& state, const core::ShutdownBudget& budget,
                                    core::ShutdownIssueLog& issues) {
  mark_repeat_shutting_down(state);
  std::optional<NamedThread> worker;
  {
    std::lock_guard lock(state.mutex);
    worker = std::move(state.worker);
    state.worker.reset();
  }
  core::join_thread_with_deadline(worker, "repeat_last_dictation", budget, issues);
}

}  // namespace voxmerin::recording
