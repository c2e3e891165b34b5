/*
 * Turns the delivery result of a dictation into a saved record, interface events and an optional
 * key press. finish_dictation maps a failed delivery to a job failure, books the text under the
 * store's operation lock and emits the change events; a failure from the delivery or the save ends
 * it there. Otherwise it announces the text and presses the configured key. The failure it returns
 * carries the kind by which the worker later chooses between a notice and silence.
 */
#include "voxmerin/frontend_contract/event_table.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/desktop_data/history.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/json/codec.hpp"
#include "voxmerin/processing/recognition_job.hpp"

namespace voxmerin::processing {

void emit_recognition_completed(ProcessingContext& context, std::string_view text) {
  auto payload = json::to_value(RecognizedText{std::string(text)});
  // A payload that cannot be built becomes an error of the same type as a failed emit, so the one
  // report below covers both.
  auto emitted =
      payload ? context.core->emit_ui_event(frontend_contract::events::recognition_completed, std::move(*payload))
              : Result<void, std::string>(Err(std::move(payload).error().message));
  if (!emitted) (void)context.core->report_failure("recognition_completed_emit_failed", emitted.error());
  context.host->spawn_update_task_after_recognition();
}

// The comparison is exact: an unknown or differently cased value means no key press, not an error.
std::optional<KeyShortcut> post_recognition_shortcut(std::string_view key) {
  if (key == "enter") return KeyShortcut{{}, ShortcutKey::named(ShortcutKey::Named::Enter)};
  if (key == "ctrl_a") return ctrl_shortcut(ShortcutKey::character(U'a'));
  if (key == "ctrl_enter") return ctrl_shortcut(ShortcutKey::named(ShortcutKey::Named::Enter));
  return std::nullopt;
}

std::optional<JobFailure> finish_dictation(ProcessingContext& context, std::string_view final_text,
                                           std::uint64_t duration_ms, std::string_view post_recognition_key,
                                           bool suppress_key,
                                           const Result<void, text_delivery::DeliveryFailure>& delivery) {
  core::CoreServices& core = *context.core;
  std::optional<JobFailure> failure;
  if (!delivery) {
    const bool cancelled = delivery.error() == text_delivery::DeliveryFailure::cancelled;
    failure = JobFailure{cancelled ? JobFailure::Kind::cancelled : JobFailure::Kind::already_reported,
                         std::string(text_delivery::delivery_failure_text(delivery.error()))};
  }

  std::optional<HistorySnapshot> booked;
  // Blank text skips the booking without counting as a failure; the home event below is still
  // emitted.
  if (!trim_unicode_white_space(final_text).empty()) {
    DesktopDataStore& store = *context.store;
    // Held to the end of this block, so the events further down are emitted without the lock.
    std::lock_guard save_lock(store.operation_lock());
    // A text that was not delivered is booked too, with a status that says so.
    const LastDictationStatus status = failure ? LastDictationStatus::InsertionFailed : LastDictationStatus::Inserted;
    auto saved = store.transact([&](DesktopDataFile& copy) {
      (void)record_dictation_in_desktop_data(copy, final_text, duration_ms, status, store.io());
      return copy.history;
    });
    if (saved) {
      booked = std::move(*saved);
    } else {
      const std::string text = "failed to save recognized dictation: " + saved.error().display();
      // A failed save overrides the delivery's kind, so even a cancelled delivery now ends in a
      // notice. Both texts survive, joined as "<delivery text>; failed to save recognized
      // dictation: …".
      failure = JobFailure{JobFailure::Kind::failed, failure ? failure->text + "; " + text : text};
    }
  }

  core::emit_desktop_home_changed(core);
  if (booked) {
    auto payload = json::to_value(*booked);
    auto emitted = payload ? core.emit_ui_event(frontend_contract::events::history_changed, std::move(*payload))
                           : Result<void, std::string>(Err(std::string("failed to write the history snapshot")));
    if (!emitted) (void)core.report_failure("desktop_history_changed_emit_failed", emitted.error());
  }
  // The change events had to come first: a dictation whose delivery failed may still have been
  // booked, and windows must learn of it.
  if (failure) return failure;

  emit_recognition_completed(context, trim_unicode_white_space(final_text));
  if (suppress_key) return std::nullopt;
  auto shortcut = post_recognition_shortcut(post_recognition_key);
  if (!shortcut) return std::nullopt;
  auto sent = key_output_send_shortcut(*context.key_output, *shortcut);
  // The text is already delivered at this point, so a failed key press gets its own notice and the
  // job still returns success.
  if (!sent) {
    constexpr std::string_view kCode = "post_recognition_shortcut_failed";
    const std::string detail = "failed to send post-recognition key: " + key_output_error_display(sent.error());
    auto event_id = core.report_failure(kCode, detail);
    AppError error = app_error_with_recovery(
        app_error_with_diagnostic(
            unexpected_app_error(kCode, "Текст вставлен, но Voxmerin не смог выполнить действие после распознавания.",
                                 std::move(event_id)),
            diagnostic_from_message(kCode, detail)),
        "Нажмите выбранную комбинацию вручную или измените действие после распознавания в «Настройках».");
    core.notify_error(error);
  }
  return std::nullopt;
}

}  // namespace voxmerin::processing
