#pragma once

// The JSON forms of the voice commands, the AI command settings and the
// command block of the data file. The in-memory records `VoiceCommand` and
// `AiCommandSettings` are the text-insertion library's.

#include <string_view>
#include <tuple>
#include <vector>

#include "voxmerin/json/json.hpp"
#include "voxmerin/records/user_data_protector.hpp"
#include "voxmerin/text_insertion/trigger_matching.hpp"

namespace voxmerin {

// The voice-command list with its on/off switch and the AI command settings.
struct CommandsSnapshot {
  bool enabled = true;
  std::vector<VoiceCommand> items;
  AiCommandSettings ai;
  bool operator==(const CommandsSnapshot&) const = default;
};

CommandsSnapshot default_commands_snapshot();

// What the voice-command editor's browse buttons ask the system dialog for:
// a program file, the folder to open, a shell command's working folder.
#define VOXMERIN_COMMAND_PICKER_KIND(X) \
  X(Program, "program")                 \
  X(Directory, "directory")             \
  X(WorkingDirectory, "workingDirectory")
VOXMERIN_JSON_ENUM(CommandPickerKind, VOXMERIN_COMMAND_PICKER_KIND);

template <>
struct json::Record<VoiceCommand> {
  using C = VoiceCommand;
  static constexpr std::string_view name = "VoiceCommand";
  static constexpr auto fields = std::tuple{json::required("id", &C::id),
                                            json::required("enabled", &C::enabled),
                                            json::required("kind", &C::kind),
                                            json::required("trigger", &C::trigger),
                                            json::required("target", &C::target),
                                            json::required("arguments", &C::arguments),
                                            json::defaulted("workingDirectory", &C::workingDirectory)};
};

// `apiKey` is plain here: this is the form of the front end. Files store it
// protected (see data_file.hpp) or blank it (settings profiles).
template <>
struct json::Record<AiCommandSettings> {
  using A = AiCommandSettings;
  static constexpr std::string_view name = "AiCommandSettings";
  static A defaults() { return default_ai_command_settings(); }
  static constexpr auto fields = std::tuple{json::defaulted("enabled", &A::enabled),
                                            json::defaulted("baseUrl", &A::baseUrl),
                                            json::defaulted("apiKey", &A::apiKey),
                                            json::defaulted("model", &A::model),
                                            json::defaulted("trigger", &A::trigger),
                                            json::defaulted("instruction", &A::instruction),
                                            json::defaulted("systemInstruction", &A::systemInstruction)};
};

template <>
struct json::Record<CommandsSnapshot> {
  using C = CommandsSnapshot;
  static constexpr std::string_view name = "CommandsSnapshot";
  static C defaults() { return default_commands_snapshot(); }
  static constexpr auto fields = std::tuple{json::defaulted("enabled", &C::enabled),
                                            json::defaulted("items", &C::items), json::defaulted("ai", &C::ai)};
};

// The command block as files hold it. Reading is the record's; writing puts
// the AI key down only in a protected stored form (data file) and as "" in
// every other case, so that no file ever holds a plain key. Settings profiles
// use `blank_always` and never carry the key at all.
template <bool blank_always>
struct FileCommandsCodec {
  static bool read(json::TextReader& r, CommandsSnapshot& out) { return json::Codec<CommandsSnapshot>::read(r, out); }
  static bool read(const json::Value& v, CommandsSnapshot& out, json::ReadError& e) {
    return json::Codec<CommandsSnapshot>::read(v, out, e);
  }
  static void write(json::Writer& w, const CommandsSnapshot& commands) {
    if (commands.ai.apiKey.empty() || (!blank_always && is_protected_secret(commands.ai.apiKey))) {
      json::Codec<CommandsSnapshot>::write(w, commands);
      return;
    }
    CommandsSnapshot copy = commands;
    copy.ai.apiKey.clear();
    json::Codec<CommandsSnapshot>::write(w, copy);
  }
};

// Named entry points: the compact form for the front end (plain key) and
// the readers of parsed command arguments and profile members.
inline std::string serialize_commands_snapshot(const CommandsSnapshot& c) { return *json::to_compact(c); }
inline std::string serialize_voice_command(const VoiceCommand& c) { return *json::to_compact(c); }
inline std::string serialize_ai_command_settings(const AiCommandSettings& a) { return *json::to_compact(a); }
inline Result<CommandsSnapshot, json::ReadError> read_commands_snapshot_value(const json::Value& v) {
  return json::read_value<CommandsSnapshot>(v);
}
inline Result<VoiceCommand, json::ReadError> read_voice_command_value(const json::Value& v) {
  return json::read_value<VoiceCommand>(v);
}
inline Result<AiCommandSettings, json::ReadError> read_ai_command_settings_value(const json::Value& v) {
  return json::read_value<AiCommandSettings>(v);
}

}  // namespace voxmerin
