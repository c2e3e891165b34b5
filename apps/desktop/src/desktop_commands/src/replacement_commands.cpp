/*
 * Reads, checks, saves and resets the replacement rules. Both changing commands follow one path
 * under the store's operation lock: compare the import generation the caller loaded with the
 * stored one, write, then answer with the section as read back from the store. Holding the lock
 * over all three steps keeps another holder of it from getting between the check and the write.
 * The check-only command works on the submitted rules and needs neither the store nor the lock.
 */
#include "voxmerin/desktop_commands/replacement_commands.hpp"

#include <mutex>

#include "voxmerin/desktop_commands/command_failures.hpp"
#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/desktop_data/validation.hpp"

namespace voxmerin::desktop_commands {

namespace {

using core::CommandCall;
using core::CommandReply;

constexpr std::string_view kTryAgain = "Попробуйте ещё раз.";

// Under the edit lock: a stale generation answers the conflict, nothing is
// written. The save logs the conflict's own text; the reset logs it as an error.
Result<void, AppError> check_generation(CommandState& state, DesktopDataStore& store, std::uint64_t expected,
                                        bool from_error) {
  // Generations are compared, not rules. A caller that loaded generation 3 is refused once the
  // store is at 4, even if the rules happen to be equal.
  auto same = desktop_data_store_check_import_generation(store, expected);
  if (same) return Ok{};
  constexpr std::string_view kOperation = "replacements_generation_conflict";
  constexpr std::string_view kMessage = "Правила автозамены изменились";
  constexpr std::string_view kRecovery =
      "После открытия раздела был импортирован другой профиль. При загрузке актуальных правил несохранённые "
      "изменения будут потеряны.";
  const IoError& error = same.error();
  if (from_error) {
    return Err(expected_command_error_from_error(state, kOperation, AnyError(error), error.display(),
                                                 "configuration_changed", kMessage, kRecovery));
  }
  return Err(expected_command_error(state, kOperation, error.message, "configuration_changed", kMessage, kRecovery));
}

// Answers the stored section when `changed` succeeded, else its failure as
// `code` (also the operation name).
CommandReply answer_change(CommandState& state, DesktopDataStore& store,
                           const Result<ReplacementsSnapshot, IoError>& changed, std::string_view code,
                           std::string_view message) {
  // Only the success or failure of the change is used here. The snapshot it carries is ignored and
  // the section is read again, still under the caller's lock, so the reply shows what the store
  // now holds.
  if (!changed) {
    const IoError& error = changed.error();
    return CommandReply::error(
        unexpected_command_error_from_error(state, code, AnyError(error), error.display(), code, message, kTryAgain));
  }
  return reply_with(desktop_data_store_replacements_snapshot(store));
}

}  // namespace

// Gives one entry for each problem found, with the id of its rule, so an empty list means that no
// problem was found.
std::vector<ReplacementValidationIssue> replacement_validation_issues(const std::vector<ReplacementRule>& rules) {
  std::vector<ReplacementValidationIssue> issues;
  // The loop keeps the returned container alive until it ends, which is why the ids can be moved
  // out of it.
  for (auto& [id, problem] : check_replacement_patterns(rules)) issues.push_back({std::move(id), problem});
  return issues;
}

void register_replacement_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost>,
                                   std::shared_ptr<const DataStoreSlot> stores) {
  // The lock keeps this read from falling into the middle of a save or reset.
  dispatcher.set_handler("desktop_get_replacements", [stores](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(store, stores->require(call.command));
    std::lock_guard edit(store->operation_lock());
    return reply_with(desktop_data_store_replacements_snapshot(*store));
  });
  // Problems are returned as a normal value, not as a command error, so the interface can show
  // them next to the rules before anything is saved.
  dispatcher.set_handler("desktop_validate_replacements", [](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(snapshot, call.args.required<ReplacementsSnapshot>("snapshot"));
    return reply_with(replacement_validation_issues(snapshot.items));
  });
  dispatcher.set_handler("desktop_save_replacements", [stores](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(snapshot, call.args.required<ReplacementsSnapshot>("snapshot"));
    VOXMERIN_COMMAND_TRY(expected, call.args.required<std::uint64_t>("expectedImportGeneration"));
    VOXMERIN_COMMAND_TRY(state, call.state<CommandState>("appState"));
    VOXMERIN_COMMAND_TRY(store, stores->require(call.command));
    // Judged before the lock: compiling many patterns holds nobody up.
    if (auto valid = validate_replacement_rules_for_save(snapshot); !valid) {
      // Rules that are turned down leave here with the store neither locked nor changed.
      return CommandReply::error(
          expected_command_error(*state, "replacements_validation_failed", valid.error(), "replacements_invalid",
                                 "Не удалось сохранить автозамены: проверьте правила.", std::nullopt));
    }
    // Stays held until the handler returns, so it also covers the read that answer_change makes
    // for the reply.
    std::lock_guard edit(store->operation_lock());
    if (auto same = check_generation(*state, *store, expected, false); !same) return CommandReply::error(same.error());
    // The submitted snapshot is given up here; the reply does not use it.
    return answer_change(*state, *store, desktop_data_store_save_replacements(*store, std::move(snapshot)),
                         "replacements_save_failed", "Не удалось сохранить автозамены.");
  });
  // The generation is required although no rules are sent: otherwise a reset from an outdated view
  // could wipe rules that were imported after it was opened.
  dispatcher.set_handler("desktop_reset_replacements", [stores](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(expected, call.args.required<std::uint64_t>("expectedImportGeneration"));
    VOXMERIN_COMMAND_TRY(state, call.state<CommandState>("appState"));
    VOXMERIN_COMMAND_TRY(store, stores->require(call.command));
    std::lock_guard edit(store->operation_lock());
    if (auto same = check_generation(*state, *store, expected, true); !same) return CommandReply::error(same.error());
    return answer_change(*state, *store, desktop_data_store_reset_replacements(*store), "replacements_reset_failed",
                         "Не удалось сбросить автозамены.");
  });
}

}  // namespace voxmerin::desktop_commands
