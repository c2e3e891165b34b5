#pragma once

// The conversion of an earlier installation's settings document
// (`settings.json`, one flat JSON object with "version" 1) into
// MigratedLegacySettings, and the conversions and readers it is made of.
// Pure functions: no files, no clock except where named, no state.
//
//   auto migrated = migrate_legacy_desktop_settings(bytes);
//   if (!migrated) say(legacy_settings_error_name(migrated.error()));
//   else if (!migrated->report.counts.empty()) say(summarize_legacy_migration_report(migrated->report));
//
// No single bad value fails a conversion: it is replaced by its default or
// left out and counted in the report. Only a document that is not a JSON
// object (invalid_json) or whose "version" is not the integer 1
// (unsupported_version) fails.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/json/value.hpp"
#include "voxmerin/legacy_desktop_migration/migrated_settings.hpp"

namespace voxmerin {

// The largest settings document read from outside (the earlier
// installation's file, an imported profile); a larger file is not read. No
// real file comes near it: the earlier program kept its whole dictation
// history in the file (42,000 dictations make about 20 MB).
inline constexpr std::size_t kLegacySettingsSizeLimit = 256 * 1024 * 1024;

// The whole conversion; the migration time is taken from the system clock
// once. A text over kLegacySettingsSizeLimit fails with invalid_json.
Result<MigratedLegacySettings, LegacySettingsError> migrate_legacy_desktop_settings(std::string_view text);
// The same with the migration time given (the text history items without a
// usable creation time get).
Result<MigratedLegacySettings, LegacySettingsError> migrate_legacy_desktop_settings(std::string_view text,
                                                                                    std::string_view migration_time);

// The conversion (with the clock's migration time) as the data store's
// converter of first starts and imported profiles.
LegacySettingsConverter legacy_settings_converter();

// RFC 3339 in UTC with milliseconds and "Z": "2024-01-31T09:05:00.250Z".
std::string legacy_migration_time(std::chrono::system_clock::time_point now);

// ---- the conversions of the document's parts ------------------------------------------
// `value` is the value under the part's key, or nullptr when the key is missing.

struct MigratedReplacements {
  std::vector<MigratedReplacementRule> rules;
  std::vector<MigratedVoiceCommand> commands;  // from "send_suffix_key" expert rules
};

// "replacements": missing gives the default punctuation rules; a value that
// is not an array gives them too and counts replacement_dropped.
MigratedReplacements convert_legacy_replacements(const json::Value* value, LegacyMigrationReport& report);
// "expertReplacements": missing gives nothing; not an array counts once.
MigratedReplacements convert_legacy_expert_replacements(const json::Value* value, LegacyMigrationReport& report);
// The elements of either array, each tried in the kind, expert and from/to forms.
MigratedReplacements convert_legacy_replacement_items(const json::Array& elements, LegacyMigrationReport& report);

// The current default rules that replace an old default rule id
// ("default-quote" → default-open-quote, default-open-quote-alt, ...), or
// none when `id` is not an old default id.
std::optional<std::vector<MigratedReplacementRule>> expand_legacy_default_rule_id(std::string_view id, bool enabled);
// The thirteen default punctuation rules of a new data file, without order.
std::vector<MigratedReplacementRule> legacy_default_punctuation_rules();

// "commands": at most 200 records of at most 64 arguments each.
std::vector<MigratedVoiceCommand> convert_legacy_voice_commands(const json::Value* value,
                                                                LegacyMigrationReport& report);

// "dictationHistory" and "stats".
std::vector<MigratedHistoryItem> convert_legacy_history(const json::Value* value, std::string_view migration_time,
                                                        LegacyMigrationReport& report);
MigratedStatistics convert_legacy_statistics(const json::Value* value, LegacyMigrationReport& report);

// "aiProviderProfile" and "aiFreeformCommand" of the top-level object.
MigratedAiCommand convert_legacy_ai_command(const json::Object& settings, LegacyMigrationReport& report);

// ---- readers shared by the conversions ------------------------------------------------
// Each takes the old object; those that count add to `report`.

// The boolean under `key`; `fallback` when missing; anything else counts
// setting_fallback and gives `fallback`.
bool read_legacy_bool(const json::Object& object, std::string_view key, bool fallback, LegacyMigrationReport& report);
// The truth of an "enabled" value: null false, a number unless 0, a text
// unless empty, arrays and objects true.
bool legacy_truth_value(const json::Value& value);
// "id" exactly as stored when it holds a non-white-space character, else
// "<prefix>-<number>".
std::string legacy_item_id(const json::Object& object, std::string_view prefix, std::size_t number);
// One of the five key names, letter case included.
std::optional<LegacySendKey> parse_legacy_send_key(std::string_view text);
// "order": a number or a numeric text with a finite value; missing gives
// none; anything else counts `issue` and gives none.
std::optional<double> read_legacy_order(const json::Object& object, LegacyMigrationReport& report,
                                        LegacyMigrationIssue issue);
// A JSON number, or a text whose trimmed content reads as a decimal number
// ("1e3", "+5", "inf" ...); none when it does not read. Not checked for
// being finite.
std::optional<double> read_legacy_number(const json::Value& value);
// The pieces between the bars with punctuation and white-space runs made
// one space, trimmed; empty pieces and repeats (ignoring case) left out.
// (Joined with "|" they are normalize_trigger_alternatives of the text.)
std::vector<std::string> normalize_legacy_trigger_variants(std::string_view text);
// The text under `key`, trimmed; `fallback` when missing; anything else
// counts setting_fallback and gives `fallback`.
std::string read_legacy_text_or_default(const json::Object& object, std::string_view key, std::string_view fallback,
                                        LegacyMigrationReport& report);

}  // namespace voxmerin
