/*
 * Inserts the text of the latest dictation again after its first insertion failed. The main window
 * is minimized, then a blocking step pauses, reads the dictation, delivers its text and claims the
 * record in the store. The claim comes last so that a failed delivery leaves the record as it was,
 * open to another try. The kind of outcome then decides between an error and a fresh home
 * snapshot.
 */
#include "voxmerin/desktop_commands/retry_last_insertion.hpp"

#include <thread>

#include "voxmerin/desktop_commands/command_failures.hpp"
#include "voxmerin/desktop_commands/home_snapshot.hpp"
#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/desktop_data/history.hpp"
#include "voxmerin/text_delivery/text_delivery.hpp"

namespace voxmerin::desktop_commands {

namespace {

using core::CommandCall;
using core::CommandReply;
using Kind = LastInsertionRetryOutcome::Kind;

constexpr std::string_view kFailedCode = "last_insertion_retry_failed";
constexpr std::string_view kFailedMessage = "Не удалось повторно вставить текст.";
constexpr std::string_view kTryAgain = "Попробуйте ещё раз.";

}  // namespace

LastInsertionRetryOutcome retry_last_dictation_insertion(CommandHost& host, DesktopDataStore& store,
                                                         std::string_view id, std::chrono::milliseconds pause) {
  // The pause follows the minimizing of the window and leaves time for the switch to another
  // window before text is delivered. The record is read afterwards, so changes made during the
  // pause are seen.
  std::this_thread::sleep_for(pause);
  const std::optional<LastDictation> last = desktop_data_store_last_dictation(store);
  const DesktopSettings settings = desktop_data_store_settings(store);
  // All three conditions guard against an outdated request. If the button was shown for dictation
  // 7 and 8 is now the latest, nothing is inserted.
  if (!last || last->id != id || last->status != LastDictationStatus::InsertionFailed) {
    return {Kind::unavailable, "latest dictation cannot be retried"};
  }
  // An empty text has nothing to deliver, but the record is still claimed below and counts as
  // inserted.
  if (!last->text.empty()) {
    if (auto delivered = host.deliver_retry_text(last->text, settings); !delivered) {
      return {Kind::not_delivered, std::string(text_delivery::delivery_failure_text(delivered.error()))};
    }
  }
  // Has three answers: a store error, false when the record could not be claimed any more, and
  // true. The delivery is already over at this point, so both failures concern the record and not
  // the text.
  auto claimed = desktop_data_store_claim_failed_dictation(store, id);
  if (!claimed) return {Kind::failed, claimed.error().display()};
  if (!*claimed) return {Kind::failed, "latest dictation changed before retry completed"};
  return {Kind::inserted, {}};
}

Result<HomeSnapshot, AppError> retry_last_insertion(const CommandContext& context, std::string_view id,
                                                    std::chrono::milliseconds pause) {
  CommandState& state = context.state;
  // A window that stays in front could receive the text itself, so a failure here ends the command
  // before the retry begins.
  if (auto minimized = context.host.minimize_main_window(); !minimized) {
    return Err(unexpected_command_error(state, "last_insertion_window_minimize_failed", minimized.error(), kFailedCode,
                                        kFailedMessage, kTryAgain));
  }
  auto ran = run_blocking_step([&] { return retry_last_dictation_insertion(context.host, context.store, id, pause); });
  if (!ran) {
    return Err(unexpected_command_error(state, "last_insertion_retry_task_failed", ran.error(), kFailedCode,
                                        kFailedMessage, kTryAgain));
  }
  // Sent after every completed run, whatever its outcome, and before the errors below return, so
  // that open views refresh even if the retry was unavailable.
  core::emit_desktop_home_changed(state.core());
  const LastInsertionRetryOutcome& outcome = *ran;
  if (outcome.kind == Kind::unavailable) {
    return Err(expected_command_error(state, "last_insertion_retry_unavailable", outcome.text,
                                      "last_insertion_retry_unavailable",
                                      "Текст для повторной вставки больше недоступен.", std::nullopt));
  }
  // A delivery that told the user itself, or was called off, is no failure of the command.
  if (outcome.kind == Kind::failed) {
    return Err(unexpected_command_error(state, "last_insertion_retry_failed", outcome.text, kFailedCode, kFailedMessage,
                                        kTryAgain));
  }
  // Reached for both inserted and not_delivered. It is read after the claim, so the snapshot
  // includes the new state of the record.
  return read_home_snapshot(context);
}

void register_retry_last_insertion(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host,
                                   std::shared_ptr<const DataStoreSlot> stores) {
  dispatcher.set_handler("desktop_retry_last_insertion", [host, stores](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(id, call.args.required<std::string>("id"));
    VOXMERIN_COMMAND_TRY(state, call.state<CommandState>("appState"));
    VOXMERIN_COMMAND_TRY(store, stores->require(call.command));
    // The local string owns the characters that the retry sees through a string_view, so it has to
    // live until this call returns.
    return reply_with(retry_last_insertion({*host, *state, *store}, id));
  });
}

}  // namespace voxmerin::desktop_commands
