/*
 * Serves the page that edits voice commands: it reads, saves and resets the stored list, and tries
 * out a command or an AI provider without storing anything. Replies to the first three carry the
 * commands together with the import generation, and the page must send that number back with a
 * save or reset. If an import has changed it meanwhile, the request is refused, so old edits do
 * not overwrite the imported list. The generation check, the change and the reading of the reply
 * share one hold of the store's operation lock.
 */
#include "voxmerin/desktop_commands/voice_command_commands.hpp"

#include <mutex>

#include "voxmerin/ai_command/ai_command.hpp"
#include "voxmerin/desktop_commands/command_failures.hpp"
#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/desktop_data/validation.hpp"
#include "voxmerin/voice_commands/voice_commands.hpp"

namespace voxmerin::desktop_commands {
namespace {

using core::CommandCall;
using core::CommandReply;

constexpr std::string_view kTryAgain = "Попробуйте ещё раз.";
constexpr std::string_view kCheckCommand = "Проверьте путь и параметры команды.";

// The stored section and the generation, read under the edit lock the caller holds.
CommandReply commands_reply(DesktopDataStore& store) {
  const auto generation = store.read([](const DesktopDataFile& f) { return f.importGeneration; });
  return reply_with(CommandsResult{desktop_data_store_commands_snapshot(store), generation});
}

// The generation check of save and reset; a conflict changes nothing.
std::optional<AppError> generation_conflict(CommandState& state, DesktopDataStore& store, std::uint64_t expected) {
  auto same = desktop_data_store_check_import_generation(store, expected);
  // An empty result means the generations agree and the caller may go on.
  if (same) return std::nullopt;
  return expected_command_error_from_error(
      state, "commands_generation_conflict", AnyError(same.error()), same.error().message, "configuration_changed",
      "Команды изменились",
      "После открытия раздела был импортирован другой профиль. При загрузке актуальных команд несохранённые "
      "изменения будут потеряны.");
}

// Shared by save and reset, which differ in the change they pass and in their failure texts. A
// profile import holds the same lock from start to end, so the generation cannot move between the
// check and the change. With 4 expected and 5 stored, the change is never called.
template <class Change>
CommandReply change_commands(CommandState& state, DesktopDataStore& store, std::uint64_t expected,
                             std::string_view failure_code, std::string_view failure_message, Change change) {
  std::lock_guard edit(store.operation_lock());
  if (auto conflict = generation_conflict(state, store, expected)) return CommandReply::error(*conflict);
  auto changed = change();
  if (!changed) {
    const IoError& error = changed.error();
    // The failure code is passed twice, as the name of the logged operation and as the code the
    // page receives.
    return CommandReply::error(unexpected_command_error_from_error(
        state, failure_code, AnyError(error), error.display(), failure_code, failure_message, kTryAgain));
  }
  // Read back while the lock is still held, so the reply shows the state this change left and not
  // a later one.
  return commands_reply(store);
}

}  // namespace

void register_voice_command_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host,
                                     std::shared_ptr<const DataStoreSlot> stores) {
  dispatcher.set_handler("desktop_get_commands", [stores](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(store, stores->require(call.command));
    // Needed although nothing is written: the commands and the generation are fetched by two
    // separate reads, and a change in between would pair old commands with a new number.
    std::lock_guard edit(store->operation_lock());
    return commands_reply(*store);
  });
  dispatcher.set_handler("desktop_save_commands", [stores](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(snapshot, call.args.required<CommandsSnapshot>("snapshot"));
    VOXMERIN_COMMAND_TRY(expected, call.args.required<std::uint64_t>("expectedImportGeneration"));
    VOXMERIN_COMMAND_TRY(state, call.state<CommandState>("appState"));
    VOXMERIN_COMMAND_TRY(store, stores->require(call.command));
    // An invalid snapshot is refused before the generation is looked at.
    if (auto valid = validate_voice_commands(snapshot); !valid) {
      return CommandReply::error(
          expected_command_error(*state, "commands_validation_failed", valid.error().message, "commands_invalid",
                                 "Не удалось сохранить команды: проверьте их параметры.", std::nullopt));
    }
    // The lambda moves the snapshot out, so it may run once at most; change_commands calls it
    // directly or not at all, and before this scope ends, so the captures by reference hold.
    return change_commands(*state, *store, expected, "commands_save_failed", "Не удалось сохранить команды.",
                           [&] { return desktop_data_store_save_commands(*store, std::move(snapshot)); });
  });
  // Takes no commands, but the generation is still required, so a reset decided on an outdated
  // page does not wipe a newly imported list.
  dispatcher.set_handler("desktop_reset_commands", [stores](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(expected, call.args.required<std::uint64_t>("expectedImportGeneration"));
    VOXMERIN_COMMAND_TRY(state, call.state<CommandState>("appState"));
    VOXMERIN_COMMAND_TRY(store, stores->require(call.command));
    return change_commands(*state, *store, expected, "commands_reset_failed", "Не удалось сбросить команды.",
                           [&] { return desktop_data_store_reset_commands(*store); });
  });
  // Works on the command sent in the call, so an edit can be tried before it is saved. The store
  // is not involved and no lock is taken. The command is really carried out, with whatever effects
  // it has.
  dispatcher.set_handler("desktop_test_command", [host](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(command, call.args.required<VoiceCommand>("command"));
    VOXMERIN_COMMAND_TRY(state, call.state<CommandState>("appState"));
    // Checks the one command's target, where a save validates the whole snapshot. A bad target is
    // refused before a key output is created.
    if (auto valid = validate_voice_command_target(command); !valid) {
      return CommandReply::error(expected_command_error(*state, "command_test_validation_failed",
                                                        valid.error().error.message, "command_invalid",
                                                        "Команда настроена неверно.", kCheckCommand));
    }
    // A key output of its own: the dictation's is not used.
    auto key_output = host->new_command_test_key_output();
    auto ran = voice_commands::run_configured_command(*key_output, command);
    if (!ran) {
      return CommandReply::error(expected_command_error(
          *state, "command_test_failed", voice_commands::describe_command_target_problem(command, ran.error()),
          "command_test_failed", "Не удалось выполнить команду.", kCheckCommand));
    }
    // The literal JSON text null: success has nothing further to tell.
    return CommandReply::value("null");
  });
  // A provider that fails the test is a result, not a command error: the reply is a value in both
  // cases, built from the failure or from its absence. The settings come from the call, so unsaved
  // ones can be tested.
  dispatcher.set_handler("desktop_test_ai", [](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(settings, call.args.required<AiCommandSettings>("settings"));
    VOXMERIN_COMMAND_TRY(state, call.state<CommandState>("appState"));
    auto failed = ai_command::test_ai_provider(ai_command::AiNetwork::from_environment(), settings);
    if (failed) {
      // The log receives a summary built from the code, the HTTP status, the raw text and the base
      // address, not the raw text as it came.
      state->core().log(AppLogLevel::error, "ai_provider_test_failed",
                        ai_command::summarize_ai_provider_test_failure(failed->code, failed->httpStatus, failed->raw,
                                                                       settings.baseUrl));
    }
    return CommandReply::value(ai_command::serialize_ai_provider_test_result(failed));
  });
}

}  // namespace voxmerin::desktop_commands
