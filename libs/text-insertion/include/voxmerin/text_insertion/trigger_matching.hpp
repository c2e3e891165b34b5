#pragma once

// Deciding from a transcript whether it is an AI command or a voice command,
// and the normalisation of spoken trigger phrases.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/json/enum_traits.hpp"
#include "voxmerin/text_insertion/regex.hpp"

namespace voxmerin {

#define VOXMERIN_COMMAND_KIND(X) \
  X(Program, "program")          \
  X(Shell, "shell")              \
  X(Directory, "directory")      \
  X(Keys, "keys")
VOXMERIN_JSON_ENUM(CommandKind, VOXMERIN_COMMAND_KIND);

// The in-memory form of a voice command. (Its JSON form belongs to the
// persistent records.)
struct VoiceCommand {
  std::string id;
  bool enabled = true;
  CommandKind kind = CommandKind::Program;
  std::string trigger;
  std::string target;
  std::string arguments;
  std::optional<std::string> workingDirectory;
  bool operator==(const VoiceCommand&) const = default;
};

// The in-memory form of the AI command settings.
struct AiCommandSettings {
  bool enabled = false;
  std::string trigger;
  std::string baseUrl;
  std::string apiKey;
  std::string model;
  std::string instruction;
  std::string systemInstruction;
  bool operator==(const AiCommandSettings&) const = default;
};

// The AI command settings of a new data file: off, the three trigger
// phrases, the default instruction and system instruction.
AiCommandSettings default_ai_command_settings();

struct AiTriggerPattern {
  std::string phrase;  // the normalised alternative
  text::Regex pattern;
};

// Punctuation and white space runs to single spaces, trimmed, lower-cased.
std::string normalize_trigger_phrase(std::string_view text);

std::vector<AiTriggerPattern> build_ai_trigger_patterns(std::string_view trigger);

// The instruction the AI command carries out, or nothing when the
// transcript is not an AI command.
std::optional<std::string> match_ai_trigger(std::string_view text, const AiCommandSettings& settings);

bool voice_command_matches(const VoiceCommand& command, std::string_view normalized_transcript);

// A copy of the next matching command at or after `position`, which moves
// past it; nothing at the end of the list.
std::optional<VoiceCommand> next_matching_voice_command(const std::vector<VoiceCommand>& commands,
                                                        std::size_t& position, std::string_view normalized_transcript);

// Rewrites the records into the shape they are saved in.
void normalize_trigger_phrases(std::vector<VoiceCommand>& commands);

}  // namespace voxmerin
