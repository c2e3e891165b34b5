// The earlier installation's voice commands ("commands").

#include "members.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/legacy_desktop_migration/conversion.hpp"
#include "voxmerin/text_insertion/autoreplace.hpp"

namespace voxmerin {

namespace {

using namespace legacy_members;

// Turns the old command array into records in array order, choosing the record's kind and the
// fields to read by the text under "kind". An element without a known kind is left out and
// counted, while a bad detail such as an argument or a key name is counted and the record stays.
// Ordering the records and building the final argument text are left to the merge, so `order`,
// `args` and `key` travel beside the command.
constexpr auto kDropped = LegacyMigrationIssue::command_dropped;
constexpr std::size_t kRecordLimit = 200;
constexpr std::size_t kArgumentLimit = 64;

// A text field: trimmed when it is a string, else empty.
std::string trimmed_text(const json::Object& object, std::string_view key) {
  return std::string(trim_unicode_white_space(as_written(object, key)));
}

std::vector<std::string> program_arguments(const json::Object& element, LegacyMigrationReport& report) {
  std::vector<std::string> args;
  const json::Value* value = member(element, "args");
  if (!value) return args;
  // A missing list is normal and not counted; a value of another type is counted once and the
  // command goes on without arguments.
  if (!value->is_array()) {
    count_legacy_issue(report, kDropped);
    return args;
  }
  for (const json::Value& item : value->as_array()) {
    if (!item.is_string()) {
      count_legacy_issue(report, kDropped);
      continue;
    }
    const std::string_view arg = trim_unicode_white_space(item.as_string());
    if (arg.empty()) continue;
    // Tested after blank arguments are skipped, so blanks neither use up a place nor trigger the
    // count. With 65 usable arguments the first 64 stay and one count stands for the rest, however
    // many follow.
    if (args.size() == kArgumentLimit) {
      count_legacy_issue(report, kDropped);
      break;
    }
    args.emplace_back(arg);
  }
  return args;
}

// A missing, non-text or unknown key name falls back to enter, so the command survives with one
// count.
LegacySendKey send_key(const json::Object& element, LegacyMigrationReport& report) {
  const std::string* text = string_member(element, "key");
  if (auto key = text ? parse_legacy_send_key(*text) : std::nullopt) return *key;
  count_legacy_issue(report, kDropped);
  return LegacySendKey::enter;
}

}  // namespace

std::vector<MigratedVoiceCommand> convert_legacy_voice_commands(const json::Value* value,
                                                                LegacyMigrationReport& report) {
  std::vector<MigratedVoiceCommand> out;
  if (!value) return out;
  if (!value->is_array()) {
    count_legacy_issue(report, kDropped);
    return out;
  }
  const json::Array& elements = value->as_array();
  for (std::size_t position = 0; position < elements.size(); ++position) {
    // The limit applies to kept records, not to array positions: dropped elements use up no place.
    // Exactly 200 good elements add no count, and whatever follows the 200th kept record is
    // counted once as a whole.
    if (out.size() == kRecordLimit) {
      count_legacy_issue(report, kDropped);
      break;
    }
    if (!elements[position].is_object()) {
      count_legacy_issue(report, kDropped);
      continue;
    }
    const json::Object& element = elements[position].as_object();
    const std::string* kind = string_member(element, "kind");
    if (!kind) {
      count_legacy_issue(report, kDropped);
      continue;
    }
    MigratedVoiceCommand record;
    // The number is the element's zero-based place in the array, dropped elements included, so two
    // generated ids never share a number.
    record.command.id = legacy_item_id(element, "legacy-command", position);
    record.command.enabled = enabled_of(element);
    // Read before the kind is checked, so an element with both a bad order and an unknown kind
    // adds two counts.
    record.order = read_legacy_order(element, report, kDropped);
    record.command.trigger = normalize_trigger_alternatives(as_written(element, "trigger"));
    if (*kind == "program") {
      record.command.kind = CommandKind::Program;
      record.args = program_arguments(element, report);
      record.command.target = trimmed_text(element, "filePath");
    } else if (*kind == "shell_command") {
      record.command.kind = CommandKind::Shell;
      record.command.target = trimmed_text(element, "commandLine");
      std::string folder = trimmed_text(element, "workingDirectory");
      if (!folder.empty()) record.command.workingDirectory = std::move(folder);
    } else if (*kind == "open_directory") {
      record.command.kind = CommandKind::Directory;
      record.command.target = trimmed_text(element, "directoryPath");
    } else if (*kind == "send_key") {
      record.command.kind = CommandKind::Keys;
      // The target stays unset here because the merge derives it from `key`.
      record.key = send_key(element, report);
    } else {
      count_legacy_issue(report, kDropped);
      continue;
    }
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace voxmerin
