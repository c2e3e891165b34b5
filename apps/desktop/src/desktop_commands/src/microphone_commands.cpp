/*
 * Serves two commands: one lists the input devices, the other runs a microphone test that sends
 * level updates while it is in progress. Both turn host failures into app errors, split into
 * expected and unexpected ones, with texts for the user. The test is refused while the dictation
 * widget is visible and otherwise runs as a blocking step, with its level callback handed down to
 * the host.
 */
#include "voxmerin/desktop_commands/microphone_commands.hpp"

#include "voxmerin/audio_input/errors.hpp"
#include "voxmerin/desktop_commands/command_failures.hpp"
#include "voxmerin/shell/shell.hpp"

namespace voxmerin::desktop_commands {

namespace {

using core::CommandCall;
using core::CommandReply;

constexpr std::string_view kListFailed = "Не удалось получить список микрофонов.";
constexpr std::string_view kTestFailed = "Не удалось проверить микрофон.";
constexpr std::string_view kTestRecovery = "Попробуйте ещё раз или перезапустите Voxmerin.";

}  // namespace

// A failed listing fails the whole command, while a successful listing without devices gives an
// empty vector. Expected and unexpected failures share their operation name, code and message; the
// recovery advice differs.
Result<std::vector<MicrophoneEntry>, AppError> list_microphones(CommandHost& host, CommandState& state) {
  auto devices = host.list_input_devices();
  if (!devices) {
    const std::string detail = format_audio_input_error(devices.error());
    if (is_expected_audio_input_failure(devices.error().kind)) {
      return Err(expected_command_error(state, "microphone_list_failed", detail, "microphone_list_unavailable",
                                        kListFailed, "Проверьте подключение микрофона и доступ к нему в Windows."));
    }
    return Err(unexpected_command_error(state, "microphone_list_failed", detail, "microphone_list_unavailable",
                                        kListFailed, "Перезапустите Voxmerin и попробуйте ещё раз."));
  }
  std::vector<MicrophoneEntry> entries;
  entries.reserve(devices->size());
  for (const InputDeviceDescriptor& device : *devices) {
    // An empty label is replaced so that every entry has text to show. The id is passed on
    // unchanged, as it is what a saved choice is matched against.
    entries.push_back(
        {device.id, device.label.empty() ? std::string(kUnknownMicrophoneLabel) : device.label, device.is_default});
  }
  return entries;
}

Result<MicrophoneTestResult, AppError> test_microphone(CommandHost& host, CommandState& state,
                                                       const std::function<bool(std::string json)>& send_level) {
  // Any status other than Hidden counts as a dictation in progress, including the phases after
  // recording such as Recognizing.
  if (state.widget_status() != WidgetStatus::Hidden) {
    return Err(expected_command_error(state, "microphone_test_recording_active",
                                      "stop the current recording before testing the microphone",
                                      "microphone_test_unavailable", "Нельзя проверить микрофон во время записи.",
                                      "Остановите запись и попробуйте ещё раз."));
  }
  // The result has two layers: the outer one tells whether the blocking step itself completed, the
  // inner one what the test reported. They are checked in that order, and the final return unwraps
  // both.
  auto ran = run_blocking_step([&] { return host.run_microphone_test(send_level); });
  if (!ran) {
    return Err(unexpected_command_error(state, "microphone_test_task_failed", ran.error(), "microphone_test_failed",
                                        kTestFailed, kTestRecovery));
  }
  if (!*ran) {
    const core::MicrophoneTestFailure& failure = ran->error();
    // Stays empty when the host gives no advice; no default text is put in its place.
    const Recovery recovery = failure.recovery ? Recovery(*failure.recovery) : std::nullopt;
    if (failure.unexpected) {
      return Err(unexpected_command_error(state, "microphone_test_failed", failure.detail, "microphone_test_failed",
                                          failure.message, recovery));
    }
    return Err(expected_command_error(state, "microphone_test_unavailable", failure.detail,
                                      "microphone_test_unavailable", failure.message, recovery));
  }
  return std::move(**ran);
}

void register_microphone_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host) {
  dispatcher.set_handler("desktop_get_microphones", [host](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(state, call.state<CommandState>("appState"));
    return reply_with(list_microphones(*host, *state));
  });
  dispatcher.set_handler("desktop_test_microphone", [host](CommandCall& call) {
    // Comes first because the channel below is built from the dereferenced shell.
    if (!call.shell) return CommandReply::refusal("the command needs the application shell");
    VOXMERIN_COMMAND_TRY(channel, call.args.channel(*call.shell, "onLevel"));
    VOXMERIN_COMMAND_TRY(state, call.state<CommandState>("appState"));
    // The callback refers to the local channel, so it must not be kept or called once
    // test_microphone has returned.
    return reply_with(test_microphone(*host, *state, [&channel](std::string json) { return channel.send(json); }));
  });
}

}  // namespace voxmerin::desktop_commands
