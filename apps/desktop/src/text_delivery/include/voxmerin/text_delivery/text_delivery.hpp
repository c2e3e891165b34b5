#pragma once

// Text delivery: hands a finished text to the key output, which pastes or
// types it into the application that has the keyboard focus.
//
// Before inserting, the delivery waits (polling every 10 ms, about 2 s at
// most) for the user to let go of the modifiers that would change the
// insertion (a paste: Alt, Shift and Win; typing: Ctrl and Alt), of any key
// that is no modifier (a held hotkey grabs the keyboard) and of the hotkey
// that started the action. Every delivery of a non-empty text ends with one
// "text_insertion_finished" log record; a failed one shows the user exactly
// one notice, so callers only learn DeliveryFailure::reported and show
// nothing more. DeliveryFailure::cancelled (the caller's cancel token, or the
// application quitting) is not an error for the callers.
//
//   auto options = text_delivery_options_from_settings(settings);
//   auto delivered = deliver_text_insertion(core, *key_output, text, options, shutdown);
//   if (!delivered && delivered.error() == DeliveryFailure::reported) { /* the user has been told */ }
//
// Callers: the dictation job, the AI command, the repeat of the last
// dictation and the retry of the last insertion.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/core/core_services.hpp"
#include "voxmerin/common/cancel_token.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/key_output/key_output.hpp"
#include "voxmerin/records/app_error.hpp"
#include "voxmerin/records/desktop_settings.hpp"
#include "voxmerin/text_insertion/text_context.hpp"

namespace voxmerin::text_delivery {

// restore_delay (absent: the clipboard is not restored after a paste) and
// the InsertionStrategy: the key output's own insertion options.
using TextDeliveryOptions = InsertionOptions;

// How a delivery ended without the text: it failed and showed its notice,
// or it was called off.
enum class DeliveryFailure : std::uint8_t { reported, cancelled };
// "text_insertion_reported", "cancelled": the failure as logs and reports
// of the callers write it.
std::string_view delivery_failure_text(DeliveryFailure failure);

// The options of the dictation and of the repeat and retry actions:
// textInsertionMode clipboard → ClipboardOnly, keyboard → UnicodeOnly; with
// saveToClipboard, UnicodeOnly becomes UnicodeAndClipboard and nothing is
// restored; otherwise the clipboard comes back after clipboardRestoreDelayMs.
TextDeliveryOptions text_delivery_options_from_settings(const DesktopSettings& settings);

// Success, or why not.
// `cancel` set stops the delivery; `hotkey_released` clear means the hotkey
// that started the action is still down (null counts as released). Both are
// read without a lock and must outlive the call. `outcomes`, when set, hears
// the clipboard outcomes of this insertion in place of the key output's
// reporter. `taken` is told once the application has taken the delivered
// text (see TextTakenNotice). Runs on the caller's thread.
Result<void, DeliveryFailure> deliver_text_insertion(core::CoreServices& core, KeyOutputHandle& key_output,
                                                     std::string_view text, const TextDeliveryOptions& options,
                                                     const CancelToken& cancel = {},
                                                     const std::atomic<bool>* hotkey_released = nullptr,
                                                     const OutcomeReporter& outcomes = {}, TextTakenNotice taken = {});

// The notice of a caret context that could not be read: Unavailable and
// Timeout are only logged ("text_context_fallback"); a helper that failed to
// start, crashed or answered badly is reported and shown.
void report_text_context_issue(core::CoreServices& core, const TextContextIssue& issue);

// The error shown when the clipboard could not be put back after an insertion.
AppError clipboard_restore_failed_error(std::optional<std::string> event_id);

// The message and recovery hint the user sees for a failed insertion.
struct DeliveryFailureNotice {
  std::string message;
  std::string recovery;
};
DeliveryFailureNotice delivery_failure_notice(const KeyOutputError& error);

}  // namespace voxmerin::text_delivery
