/*
 * Gives the tests plain structs and, beside them, the descriptions by which the JSON library reads
 * and writes them. A Record specialization pairs JSON keys with member pointers, so the structs
 * carry no reading or writing code of their own. The helper that makes an entry (required,
 * defaulted or omitted_when_absent) settles how a missing key or an empty optional is treated. The
 * structs live in voxmerin::json_test, while the specializations follow in voxmerin, which
 * encloses json, and must be seen before a type is first read or written.
 */
#pragma once

// Small records shaped like the data file's, for the reader and writer tests.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "voxmerin/json/json.hpp"

namespace voxmerin {

// Enumerations shaped like the data file's: plain, camelCase and a longer list.
#define VOXMERIN_JSON_TEST_MODE(X) \
  X(Hold, "hold")                  \
  X(Toggle, "toggle")
VOXMERIN_JSON_ENUM(JsonTestMode, VOXMERIN_JSON_TEST_MODE);

#define VOXMERIN_JSON_TEST_STATUS(X) \
  X(Inserted, "inserted")            \
  X(InsertionFailed, "insertionFailed")
VOXMERIN_JSON_ENUM(JsonTestStatus, VOXMERIN_JSON_TEST_STATUS);

#define VOXMERIN_JSON_TEST_KIND(X) \
  X(Program, "program")            \
  X(Shell, "shell")                \
  X(Directory, "directory")        \
  X(Keys, "keys")
VOXMERIN_JSON_ENUM(JsonTestKind, VOXMERIN_JSON_TEST_KIND);

// Snake-case names that are also the values' second spelling.
#define VOXMERIN_JSON_TEST_STAGE(X) \
  X(PrepareText, prepare_text)      \
  X(CleanupMarker, cleanup_marker)
VOXMERIN_JSON_ENUM_SNAKE(JsonTestStage, VOXMERIN_JSON_TEST_STAGE);

}  // namespace voxmerin

namespace voxmerin::json_test {

struct Totals {
  std::uint64_t todaySavedTimeMs = 0;
  std::uint64_t totalWords = 0;
  std::uint64_t totalDurationMs = 0;
  // Memberwise comparison lets a round-trip test check a whole record with one EXPECT_EQ;
  // DataFile's own comparison needs it from the records nested in it.
  bool operator==(const Totals&) const = default;
};

struct LastDictation {
  std::string id;
  std::string text;
  std::string createdAt;
  std::uint64_t wordCount = 0;
  JsonTestStatus status = JsonTestStatus::Inserted;
  bool operator==(const LastDictation&) const = default;
};

struct Item {
  std::string id;
  std::string text;
  std::string createdAt;
  bool operator==(const Item&) const = default;
};

struct History {
  bool enabled = true;
  std::vector<Item> items;
  bool operator==(const History&) const = default;
};

struct Settings {
  std::string hotkey = "Ctrl+Space";
  JsonTestMode hotkeyMode = JsonTestMode::Hold;
  std::optional<std::string> microphoneId;
  std::uint64_t clipboardRestoreDelayMs = 500;
  bool autoLaunch = true;
  // A float, not a double: the writer picks the shortest text for the member's width, so this
  // default comes out as -60.0.
  float candidateLowDb = -60.0f;
  bool operator==(const Settings&) const = default;
};

struct Command {
  std::string id;
  bool enabled = true;
  JsonTestKind kind = JsonTestKind::Program;
  std::optional<std::string> workingDirectory;
  bool operator==(const Command&) const = default;
};

struct DataFile {
  Totals overview;
  std::optional<LastDictation> lastDictation;
  History history;
  Settings settings;
  bool previewUpdatesEnabled = false;
  std::uint64_t importGeneration = 0;
  std::map<std::string, std::uint64_t> dailyWordCounts;
  bool operator==(const DataFile&) const = default;
};

// A record whose absent keys take values other than T{}.
struct Tuned {
  std::uint64_t level = 0;
  std::string label;
  bool operator==(const Tuned&) const = default;
};

struct Report {
  std::string code;
  std::optional<std::string> eventId;
  std::optional<Settings> diagnostic;  // left out when absent
  bool operator==(const Report&) const = default;
};

// A tagged union shaped like the program's command answers.
struct Captured {
  std::string hotkey;
  std::optional<std::uint16_t> code;
};
struct TimedOut {};
using Capture = std::variant<Captured, TimedOut>;

// A record carrying a free-form value.
struct Envelope {
  json::Value body;
  bool operator==(const Envelope&) const = default;
};

}  // namespace voxmerin::json_test

namespace voxmerin {

using namespace json_test;

// The tuple's order is the order in which the keys are written, so moving an entry changes the
// expected texts. The name is given apart from the C++ type and need not match it.
template <>
struct json::Record<Totals> {
  static constexpr std::string_view name = "PersistedOverviewTotals";
  // The one record here that sets a policy for keys it does not list: an object with a fourth key
  // is refused. The others leave the library's default in force.
  static constexpr auto unknown_keys = json::UnknownKeys::Reject;
  static constexpr auto fields = std::tuple{json::required("todaySavedTimeMs", &Totals::todaySavedTimeMs),
                                            json::required("totalWords", &Totals::totalWords),
                                            json::required("totalDurationMs", &Totals::totalDurationMs)};
};

template <>
struct json::Record<LastDictation> {
  static constexpr std::string_view name = "LastDictation";
  static constexpr auto fields = std::tuple{
      json::required("id", &LastDictation::id), json::required("text", &LastDictation::text),
      json::required("createdAt", &LastDictation::createdAt), json::required("wordCount", &LastDictation::wordCount),
      json::required("status", &LastDictation::status)};
};

template <>
struct json::Record<Item> {
  static constexpr std::string_view name = "HistoryItem";
  static constexpr auto fields = std::tuple{json::required("id", &Item::id), json::required("text", &Item::text),
                                            json::required("createdAt", &Item::createdAt)};
};

// Both keys may be missing: an empty object reads as History{}, with enabled true and no items, so
// the member initializers are part of the format.
template <>
struct json::Record<History> {
  static constexpr std::string_view name = "HistorySnapshot";
  static constexpr auto fields =
      std::tuple{json::defaulted("enabled", &History::enabled), json::defaulted("items", &History::items)};
};

template <>
struct json::Record<Settings> {
  static constexpr std::string_view name = "DesktopSettings";
  static constexpr auto fields =
      std::tuple{json::defaulted("hotkey", &Settings::hotkey),
                 json::defaulted("hotkeyMode", &Settings::hotkeyMode),
                 json::defaulted("microphoneId", &Settings::microphoneId),
                 json::defaulted("clipboardRestoreDelayMs", &Settings::clipboardRestoreDelayMs),
                 json::defaulted("autoLaunch", &Settings::autoLaunch),
                 json::defaulted("candidateLowDb", &Settings::candidateLowDb)};
};

// enabled is required although the member has an initializer; that true serves code that builds a
// Command, not text that lacks the key. workingDirectory may be missing from the input, yet an
// empty one is still written, as null.
template <>
struct json::Record<Command> {
  static constexpr std::string_view name = "VoiceCommand";
  static constexpr auto fields = std::tuple{
      json::required("id", &Command::id), json::required("enabled", &Command::enabled),
      json::required("kind", &Command::kind), json::defaulted("workingDirectory", &Command::workingDirectory)};
};

// The nested records bring their own rules: settings must be present, but {} is enough for it
// since each of its keys is defaulted, whereas overview must carry its three totals.
template <>
struct json::Record<DataFile> {
  static constexpr std::string_view name = "DesktopDataFile";
  static constexpr auto fields = std::tuple{json::required("overview", &DataFile::overview),
                                            json::defaulted("lastDictation", &DataFile::lastDictation),
                                            json::required("history", &DataFile::history),
                                            json::required("settings", &DataFile::settings),
                                            json::defaulted("previewUpdatesEnabled", &DataFile::previewUpdatesEnabled),
                                            json::required("importGeneration", &DataFile::importGeneration),
                                            json::required("dailyWordCounts", &DataFile::dailyWordCounts)};
};

template <>
struct json::Record<Envelope> {
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields = std::tuple{json::defaulted("body", &Envelope::body)};
};

template <>
struct json::Record<Tuned> {
  static constexpr std::string_view name = "Tuned";
  static constexpr auto fields =
      std::tuple{json::defaulted("level", &Tuned::level), json::defaulted("label", &Tuned::label)};
  // Takes the place of Tuned{} as the source for missing keys: {} reads as level 7 and label
  // "seven", while a Tuned built in C++ starts with 0 and an empty label. The braces fill the
  // members in declaration order.
  static Tuned defaults() { return {7, "seven"}; }
};

// Two optionals with different rules: an empty eventId is written as null, an empty diagnostic
// drops its key. With code x and neither of them the text is {"code":"x","eventId":null}.
template <>
struct json::Record<Report> {
  static constexpr std::string_view name = "Report";
  static constexpr auto fields =
      std::tuple{json::required("code", &Report::code), json::required("eventId", &Report::eventId),
                 json::omitted_when_absent("diagnostic", &Report::diagnostic)};
};

template <>
struct json::Record<json_test::Captured> {
  static constexpr std::string_view name = "Captured";
  static constexpr auto fields = std::tuple{json::required("hotkey", &json_test::Captured::hotkey),
                                            json::required("code", &json_test::Captured::code)};
};

template <>
struct json::Record<json_test::TimedOut> {
  static constexpr std::string_view name = "TimedOut";
  static constexpr auto fields = std::tuple{};
};

// The tags stand in the order of the variant's alternatives: index 0, Captured, goes with captured
// and index 1, TimedOut, with timeout. Reordering one list without the other would swap the
// meanings.
template <>
struct json::Union<json_test::Capture> {
  static constexpr std::string_view name = "Capture";
  static constexpr std::string_view tag = "status";
  static constexpr std::array<std::string_view, 2> tags{"captured", "timeout"};
};

}  // namespace voxmerin
