/*
 * Turns a finished text into one insertion, trying again while held keys stand in the way.
 * deliver_text_insertion loops: it looks for a cancel or shutdown, then tries the insertion, or
 * only checks the keys while the hotkey is down, and sleeps briefly after a refusal. Failure and
 * cancellation leave through the local Delivery helper, which writes the finishing record and, for
 * a failure, shows the error built from delivery_failure_notice. The remaining functions turn
 * settings into insertion options, and clipboard or caret context problems into errors for the
 * user.
 */
#include "voxmerin/text_delivery/text_delivery.hpp"

#include <chrono>
#include <thread>

#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/diagnostics/app_error.hpp"

namespace voxmerin::text_delivery {

namespace {

// Serves as the error code, the report name and the diagnostic's operation at once, so the three
// can be matched with each other.
constexpr std::string_view kOperation = "text_insertion_failed";
// Also the pause between two looks at the cancel token and the shutdown state.
constexpr std::chrono::milliseconds kPollInterval{10};

// The held keys of a refused insertion: the modifiers, then the other keys.
std::vector<std::string> held_names(const KeyOutputError& error) {
  // The order shows in both the log and the notice: Ctrl held together with Space gives "Ctrl,
  // Space".
  std::vector<std::string> names;
  for (Modifier m : error.held_modifiers) names.emplace_back(modifier_name(m));
  names.insert(names.end(), error.held_keys.begin(), error.held_keys.end());
  return names;
}

std::string joined_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

std::string held_list(const KeyOutputError& error) { return "[" + joined_names(held_names(error)) + "]"; }

struct Delivery {
  core::CoreServices& core;
  // A view, not a copy: the name it points at has to stay alive as long as the Delivery does.
  std::string_view strategy;

  void log(std::string_view event, const std::string& message) { core.log(AppLogLevel::info, event, message); }

  // Writes the finishing record but shows no notice, because a called-off delivery is no error for
  // the user.
  Result<void, DeliveryFailure> cancelled() {
    log("text_insertion_finished", "strategy=" + std::string(strategy) + "; outcome=cancelled");
    return Err(DeliveryFailure::cancelled);
  }

  // Logs the end, shows the one notice and returns `reported`, so a caller can pass the result
  // straight on. The log gets the technical kind and held keys; the user gets the message and
  // recovery from delivery_failure_notice.
  Result<void, DeliveryFailure> failed(const KeyOutputError& error) {
    log("text_insertion_finished", "strategy=" + std::string(strategy) + "; outcome=failed; kind=" +
                                       std::string(key_output_error_kind_text_name(error.kind)) +
                                       "; held=" + held_list(error));
    const DeliveryFailureNotice notice = delivery_failure_notice(error);
    const std::string error_text = key_output_error_display(error);
    const Diagnostic diagnostic = diagnostic_from_error(kOperation, AnyError(error));
    AppError app_error;
    // Keys that the user holds down are an expected situation: the error is logged without a
    // failure report and so carries no event id. The other kinds are reported first, because the
    // id that the report returns goes into the error shown.
    if (error.kind == KeyOutputErrorKind::input_state_conflict) {
      app_error = app_error_with_recovery(
          app_error_with_diagnostic(expected_app_error(kOperation, notice.message), diagnostic), notice.recovery);
      core.log_app_error(kOperation, error_text, app_error);
    } else {
      auto event_id = core.report_failure(kOperation, error_text);
      app_error = app_error_with_recovery(
          app_error_with_diagnostic(unexpected_app_error(kOperation, notice.message, std::move(event_id)), diagnostic),
          notice.recovery);
    }
    core.notify_error(app_error);
    return Err(DeliveryFailure::reported);
  }
};

}  // namespace

TextDeliveryOptions text_delivery_options_from_settings(const DesktopSettings& settings) {
  TextDeliveryOptions options;
  options.strategy = settings.textInsertionMode == TextInsertionMode::Keyboard ? InsertionStrategy::UnicodeOnly
                                                                               : InsertionStrategy::ClipboardOnly;
  // Saving and restoring exclude each other: a restore would remove the text that the user wants
  // kept. With saving on, restore_delay stays absent, and only typing needs another strategy,
  // since a paste puts the text on the clipboard anyway. Keyboard mode with saving gives
  // UnicodeAndClipboard without a restore; without saving it gives UnicodeOnly with the delay.
  if (settings.saveToClipboard) {
    if (options.strategy == InsertionStrategy::UnicodeOnly) options.strategy = InsertionStrategy::UnicodeAndClipboard;
  } else {
    options.restore_delay = std::chrono::milliseconds(settings.clipboardRestoreDelayMs);
  }
  return options;
}

DeliveryFailureNotice delivery_failure_notice(const KeyOutputError& error) {
  constexpr std::string_view kReleaseKeys = "Отпустите клавиши и повторите вставку.";
  switch (error.kind) {
    case KeyOutputErrorKind::clipboard_window_create_failed:
    case KeyOutputErrorKind::clipboard_open_failed:
    case KeyOutputErrorKind::clipboard_snapshot_failed:
    case KeyOutputErrorKind::clipboard_empty_failed:
    case KeyOutputErrorKind::clipboard_alloc_failed:
    case KeyOutputErrorKind::clipboard_lock_failed:
    case KeyOutputErrorKind::clipboard_set_failed:
    case KeyOutputErrorKind::clipboard_verify_failed:
      return {"Не удалось подготовить буфер обмена для вставки.",
              "Повторите вставку. Если ошибка повторяется, выберите симуляцию ввода в настройках."};
    case KeyOutputErrorKind::clipboard_restore_failed:
      return {"Не удалось восстановить содержимое буфера обмена.",
              "Проверьте вставленный текст. При необходимости скопируйте прежнее содержимое буфера снова."};
    case KeyOutputErrorKind::input_state_conflict: {
      // Held keys other than modifiers (a letter) are named the same way.
      const std::vector<std::string> names = held_names(error);
      // No names means either that only the hotkey is known to be held, or that the refusal came
      // without names; the message then speaks of the hotkey.
      if (names.empty()) {
        return {"Не удалось вставить текст: горячее сочетание ещё зажато.", std::string(kReleaseKeys)};
      }
      if (names.size() == 1) {
        return {"Не удалось вставить текст: зажата клавиша " + names.front() + ".", std::string(kReleaseKeys)};
      }
      return {"Не удалось вставить текст: зажаты клавиши " + joined_names(names) + ".", std::string(kReleaseKeys)};
    }
    // Part of the text may already be in the field, so the user is told to look before repeating
    // instead of simply to repeat.
    case KeyOutputErrorKind::partial_send_input:
      return {"Текст мог вставиться частично.",
              "Проверьте текст в поле перед повторной вставкой, чтобы избежать дублей."};
    default: return {"Не удалось отправить текст в приложение.", "Выберите поле ввода и повторите вставку."};
  }
}

std::string_view delivery_failure_text(DeliveryFailure failure) {
  return failure == DeliveryFailure::reported ? "text_insertion_reported" : "cancelled";
}

Result<void, DeliveryFailure> deliver_text_insertion(core::CoreServices& core, KeyOutputHandle& key_output,
                                                     std::string_view text, const TextDeliveryOptions& options,
                                                     const CancelToken& cancel,
                                                     const std::atomic<bool>* hotkey_released,
                                                     const OutcomeReporter& outcomes, TextTakenNotice taken) {
  // Returns before the first record, so an empty text leaves neither a started nor a finished
  // record, and `taken` is not called.
  if (text.empty()) return Ok{};
  Delivery delivery{core, insertion_strategy_name(options.strategy)};
  const std::string strategy(delivery.strategy);
  delivery.log("text_insertion_started", "strategy=" + strategy);

  const auto started = std::chrono::steady_clock::now();
  // Kept across the rounds, so a wait of some two hundred rounds writes one waiting record, with
  // the keys of the first refusal. The failure record names the keys of the last one.
  bool waiting_logged = false;
  auto log_waiting = [&](const KeyOutputError& error) {
    if (waiting_logged) return;
    delivery.log("text_insertion_waiting", "strategy=" + strategy + "; held=" + held_list(error));
    waiting_logged = true;
  };
  for (;;) {
    // Looked at before each try, the first included: a delivery cancelled beforehand sends
    // nothing. A request that arrives during an insertion is seen only if that insertion is
    // refused and the loop comes round again.
    if (cancel.is_requested() || core.shutting_down()) return delivery.cancelled();
    // The reason this round did not insert; it becomes the failure if the time is up below.
    KeyOutputError last;
    // With the hotkey released the insertion checks the keys itself, in the
    // same step as it goes out; the check of its own is for the wait on the
    // hotkey only.
    const bool released = !hotkey_released || hotkey_released->load();
    auto checked = released ? KeyOutputResult(Ok{}) : key_output_check_modifiers(key_output, options.strategy);
    if (!checked) {
      KeyOutputError error = std::move(checked).error();
      log_waiting(error);
      if (error.kind != KeyOutputErrorKind::input_state_conflict) return delivery.failed(error);
      last = std::move(error);
    } else if (released) {
      // A refused try drops its copy of the notice; the one that goes out keeps it.
      auto inserted = key_output_insert_text(key_output, text, options, outcomes, taken);
      if (inserted) {
        delivery.log("text_insertion_finished", "strategy=" + strategy + "; outcome=sent");
        return Ok{};
      }
      // A key that came down after the check above (the hotkey pressed
      // again at once, while the clipboard was being prepared) stopped the
      // insertion before anything went out: it waits for that key like for
      // one held from the start.
      KeyOutputError error = std::move(inserted).error();
      // The error kind alone cannot decide this. A conflict noticed after the keys went out has
      // the same kind as a refusal, and trying again then could insert the text twice.
      if (!key_output_refused_for_held_keys(error)) return delivery.failed(error);
      log_waiting(error);
      last = std::move(error);
    } else {
      // The key check found nothing, so only the hotkey flag holds the insertion back. The error
      // names no keys and no waiting record is written.
      last = KeyOutputError(KeyOutputErrorKind::input_state_conflict, "hotkey is still held");
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    // The cast drops the fraction: 1990 ms counts as 1 and the loop goes on, 2000 ms counts as 2
    // and the delivery fails. The test comes after the try, so even a slow first try is made
    // before time can run out.
    if (elapsed.count() > 1) return delivery.failed(last);
    std::this_thread::sleep_for(kPollInterval);
  }
}

void report_text_context_issue(core::CoreServices& core, const TextContextIssue& issue) {
  const std::string detail =
      "kind=" + std::string(text_context_issue_kind_name(issue.kind)) + "; code=" + std::string(issue.event);
  // The detail goes only to the log here; these two kinds end without a report or a notice.
  if (issue.kind == TextContextIssueKind::Unavailable || issue.kind == TextContextIssueKind::Timeout) {
    core.log(AppLogLevel::info, "text_context_fallback", detail);
    return;
  }
  constexpr std::string_view kHelperFailed = "text_context_helper_failed";
  // Reported before the error is built, because the error takes the event id. The detail goes into
  // the report and the diagnostic, while the message stays general.
  auto event_id = core.report_failure(kHelperFailed, detail);
  AppError error = app_error_with_recovery(
      app_error_with_diagnostic(
          unexpected_app_error(kHelperFailed, "Не удалось определить контекст ввода.", std::move(event_id)),
          diagnostic_from_message(kHelperFailed, detail)),
      "Текст вставлен без учёта контекста. Попробуйте ещё раз.");
  core.notify_error(error);
}

// Only builds the error; showing it is left to the caller, who passes the event id if there is
// one. The wording repeats the clipboard_restore_failed case of delivery_failure_notice, so a
// change to one belongs in the other too.
AppError clipboard_restore_failed_error(std::optional<std::string> event_id) {
  return app_error_with_recovery(
      unexpected_app_error("clipboard_restore_failed", "Не удалось восстановить содержимое буфера обмена.",
                           std::move(event_id)),
      "Проверьте вставленный текст. При необходимости скопируйте прежнее содержимое буфера снова.");
}

}  // namespace voxmerin::text_delivery
