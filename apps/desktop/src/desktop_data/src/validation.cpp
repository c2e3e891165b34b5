/*
 * Decides whether settings, replacement rules and voice commands are acceptable, and converts
 * argument text between one line per argument and a list. The checks modify nothing and stop at
 * the first problem, except check_replacement_patterns, which collects all of them.
 * validate_desktop_configuration chains the settings, command and rule checks; regexp patterns and
 * command targets stay outside that chain and have their own entry points. Target checks query the
 * file system, so their answer holds only for the moment of the call.
 */
#include "voxmerin/desktop_data/validation.hpp"
#include "voxmerin/common/result.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>

#include "voxmerin/common/shared_helpers.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/desktop_data/normalize.hpp"
#include "voxmerin/hotkey_listener/hotkey_text.hpp"
#include "voxmerin/text_insertion/autoreplace.hpp"

namespace voxmerin {
namespace {

// Unset text is a success that holds nullopt, so callers test the Result first and the optional
// second. Text that is set but empty still goes to parse_hotkey.
Result<std::optional<HotkeyBinding>, IoError> parse_optional(const std::optional<std::string>& text) {
  if (!text) return std::optional<HotkeyBinding>();
  auto binding = parse_hotkey(*text);
  if (!binding) return Err(other_io_error(hotkey_listener_error_display(binding.error())));
  return std::optional<HotkeyBinding>(std::move(binding).value());
}

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

// Takes what follows the last dot, in lower case: "Run.SH" gives "sh", a name without a dot gives
// "". Unlike path::extension(), a leading dot counts, so ".sh" gives "sh" too.
std::string extension_of(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? "" : ascii_lower(name.substr(dot + 1));
}

}  // namespace

// The position is a zero-based index: the first command is reported as "command[0]: ...".
IoError voice_command_id_error(std::uint64_t position, std::string_view message) {
  return other_io_error("command[" + std::to_string(position) + "]: " + std::string(message));
}

// Only a clash between hotkeys yields hotkey_conflict; every other refusal is invalid. Each hotkey
// must parse before the bindings are compared with each other.
Result<void, SettingsRejection> check_desktop_settings(const DesktopSettings& s) {
  using Reason = SettingsRejection::Reason;
  const auto invalid = [](std::string message) { return SettingsRejection{Reason::invalid, std::move(message)}; };
  auto hotkey = parse_hotkey(s.hotkey);
  if (!hotkey) return Err(invalid(hotkey_listener_error_display(hotkey.error())));
  auto quick_add = parse_optional(s.quickAddReplacementHotkey);
  if (!quick_add) return Err(invalid(std::move(quick_add).error().message));
  // Refuses exactly Ctrl+C: with Shift, Alt or Win added, the binding passes this test.
  if (const auto& q = *quick_add;
      q && q->ctrl && !q->alt && !q->shift && !q->win && q->key == std::optional<std::string>("C")) {
    return Err(invalid("Ctrl+C cannot be used for quick autoreplace"));
  }
  auto repeat = parse_optional(s.repeatLastDictationHotkey);
  if (!repeat) return Err(invalid(std::move(repeat).error().message));
  // Index 0 is the main hotkey, 1 quick add, 2 repeat. The pairs cover each combination once, and
  // an unset hotkey is nullopt and conflicts with nothing.
  const std::array<std::optional<HotkeyBinding>, 3> bindings = {*hotkey, *quick_add, *repeat};
  constexpr std::array<std::pair<int, int>, 3> pairs = {{{0, 1}, {0, 2}, {1, 2}}};
  for (auto [a, b] : pairs) {
    if (bindings[a] && bindings[b] && hotkey_bindings_conflict(*bindings[a], *bindings[b])) {
      return Err(SettingsRejection{Reason::hotkey_conflict,
                                   "hotkey bindings must differ and cannot have a modifier-only prefix"});
    }
  }
  // Both ends are allowed: 100 and 5000 pass, 99 and 5001 do not.
  if (s.clipboardRestoreDelayMs < 100 || s.clipboardRestoreDelayMs > 5000) {
    return Err(invalid("clipboard restore delay must be between 100 and 5000 ms"));
  }
  if (!is_one_of(s.postRecognitionKey, {"none", "enter", "ctrl_a", "ctrl_enter"})) {
    return Err(invalid("unsupported post-recognition key"));
  }
  return Ok{};
}

// Keeps the message but drops the reason; a caller that must tell a hotkey conflict from other
// refusals needs check_desktop_settings.
Result<void, IoError> validate_desktop_settings(const DesktopSettings& s) {
  if (auto checked = check_desktop_settings(s); !checked)
    return Err(other_io_error(std::move(checked).error().message));
  return Ok{};
}

// Applies to disabled rules as well. IDs are compared exactly as stored, each with those before
// it, and regexp patterns are not looked at.
Result<void, IoError> validate_replacement_rules(const std::vector<ReplacementRule>& rules) {
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const ReplacementRule& rule = rules[i];
    if (is_blank(rule.id)) return Err(other_io_error("replacement ID cannot be empty"));
    for (std::size_t j = 0; j < i; ++j) {
      if (rules[j].id == rule.id) return Err(other_io_error("replacement IDs must be unique"));
    }
    if (rule.kind == ReplacementKind::Punctuation && !is_supported_punctuation_replacement(rule.replacement)) {
      return Err(other_io_error("unsupported punctuation replacement"));
    }
  }
  return Ok{};
}

// Reports problems in rule order and includes disabled rules, leaving it to the caller to decide
// which ones matter. A regexp rule with an empty trigger is passed over.
std::vector<std::pair<std::string, RegexpRuleProblem>> check_replacement_patterns(
    const std::vector<ReplacementRule>& rules) {
  std::vector<std::pair<std::string, RegexpRuleProblem>> problems;
  for (const ReplacementRule& rule : rules) {
    if (rule.kind != ReplacementKind::Regexp || rule.trigger.empty()) continue;
    if (auto problem = validate_regexp_replacement(rule.trigger, rule.flags, rule.replacement)) {
      problems.emplace_back(rule.id, *problem);
    }
  }
  return problems;
}

// The structure must hold in any case, but a bad pattern blocks the save only when both the
// snapshot and the rule are enabled, so an unfinished pattern can be kept in a disabled rule.
Result<void, std::string> validate_replacement_rules_for_save(const ReplacementsSnapshot& snapshot) {
  if (!validate_replacement_rules(snapshot.items)) {
    return Err(std::string("replacement rules are structurally invalid"));
  }
  if (!snapshot.enabled) return Ok{};
  for (const auto& [id, problem] : check_replacement_patterns(snapshot.items)) {
    // A problem carries just the rule's ID, so the rule is looked up again; the uniqueness check
    // above makes that match unambiguous.
    const bool enabled_rule = std::any_of(snapshot.items.begin(), snapshot.items.end(),
                                          [&](const ReplacementRule& r) { return r.id == id && r.enabled; });
    if (!enabled_rule) continue;
    switch (problem) {
      case RegexpRuleProblem::flags: return Err(std::string("replacement regex flags are unsupported"));
      case RegexpRuleProblem::pattern: return Err(std::string("replacement regex pattern is unsupported"));
      case RegexpRuleProblem::replacement: return Err(std::string("replacement regex replacement is unsupported"));
    }
  }
  return Ok{};
}

Result<void, IoError> validate_voice_commands(const CommandsSnapshot& commands) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < commands.items.size(); ++i) {
    // Trimming comes before both tests, so " open " and "open" are duplicates, and the later one
    // is named in the error.
    std::string id = trimmed(commands.items[i].id);
    if (id.empty()) return Err(voice_command_id_error(i, "command ID cannot be empty"));
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
      return Err(voice_command_id_error(i, "command IDs must be unique"));
    }
    ids.push_back(std::move(id));
  }
  return Ok{};
}

Result<void, IoError> validate_desktop_configuration(const DesktopConfiguration& c) {
  if (auto r = validate_desktop_settings(c.desktop); !r) return r;
  if (auto r = validate_voice_commands(c.commands); !r) return r;
  return validate_replacement_rules(c.replacements.items);
}

Result<void, VoiceCommandTargetError> validate_voice_command_target(const VoiceCommand& command) {
  using Problem = VoiceCommandTargetProblem;
  const auto refuse = [](Problem problem, std::string_view text) {
    return Err(VoiceCommandTargetError{problem, other_io_error(std::string(text))});
  };
  // Wrapping the command in a one-item list reuses the ID rule; an error from here therefore says
  // "command[0]".
  if (auto r = validate_voice_commands(CommandsSnapshot{true, {command}, {}}); !r) {
    return Err(VoiceCommandTargetError{Problem::invalid_command, std::move(r).error()});
  }
  const std::string target = trimmed(command.target);
  if (target.empty()) return refuse(Problem::empty_target, "command target cannot be empty");
  // Passing an error code keeps the file system queries from throwing; a path that cannot be
  // examined counts as not matching.
  std::error_code ec;
  switch (command.kind) {
    case CommandKind::Shell:
      // Shell returns from inside the switch because it alone may have a working directory; the
      // other kinds break out to the shared refusal below.
      if (command.workingDirectory && !std::filesystem::is_directory(*command.workingDirectory, ec)) {
        return refuse(Problem::working_directory_missing, "shell working directory must be an existing directory");
      }
      return Ok{};
    case CommandKind::Keys:
      if (!is_one_of(ascii_lower(target), {"enter", "ctrl+a", "ctrl+z", "ctrl+enter", "ctrl+backspace"})) {
        return refuse(Problem::unsupported_key, "unsupported key command");
      }
      break;
    case CommandKind::Program:
      // The kind of a file that is missing is not known: that is the existence check's.
      if (std::filesystem::exists(target, ec) && !program_target_kind(target)) {
        return refuse(Problem::unsupported_program_type, "program target must be a supported file");
      }
      break;
    case CommandKind::Directory: break;
  }
  if (command.workingDirectory) {
    return refuse(Problem::working_directory_not_supported,
                  "working directory is supported only for PowerShell commands");
  }
  // Needed even after the type test in the switch: a directory named "x.sh" has a supported kind
  // by its name, but is no regular file and is refused here.
  if (command.kind == CommandKind::Program &&
      (!std::filesystem::is_regular_file(target, ec) || !program_target_kind(target))) {
    return refuse(Problem::program_missing, "program target must be an existing supported file");
  }
  if (command.kind == CommandKind::Directory && !std::filesystem::is_directory(target, ec)) {
    return refuse(Problem::directory_missing, "directory target must be an existing directory");
  }
  return Ok{};
}

// The two known extensions decide by name alone, even for a missing file. Anything else must be a
// regular file this process may execute, and its first two bytes then tell a script from a binary.
std::optional<ProgramTargetKind> program_target_kind(const std::filesystem::path& target) {
  const std::string extension = extension_of(target);
  if (extension == "desktop") return ProgramTargetKind::DesktopEntry;
  if (extension == "sh") return ProgramTargetKind::ShellScript;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(target, ec) || ::access(target.c_str(), X_OK) != 0) return std::nullopt;
  std::ifstream file(target, std::ios::binary);
  char magic[2] = {};
  file.read(magic, 2);
  // A file that is shorter than two bytes or cannot be opened for reading falls through to
  // Executable.
  if (file.gcount() == 2 && magic[0] == '#' && magic[1] == '!') return ProgramTargetKind::Script;
  return ProgramTargetKind::Executable;
}

// Each non-blank line becomes one trimmed argument, with inner spaces kept: "-n\r\n\n My File "
// gives "-n" and "My File".
std::vector<std::string> split_command_arguments(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_white_space(line);
    if (!line.empty()) out.emplace_back(line);
    // Tested after the line is stored, so a last line without a newline is not lost.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Splitting the result of split_command_arguments again after joining it here gives the same list,
// since blank lines and outer white space are already gone.
std::string join_argument_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    std::string_view t = trim_unicode_white_space(line);
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

}  // namespace voxmerin
