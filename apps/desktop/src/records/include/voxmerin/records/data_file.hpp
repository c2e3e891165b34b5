#pragma once

// The root record of `desktop-data.json` and the records nested in it that
// no other header owns, with the file's byte form.
//
//   auto file = default_desktop_data_file(20240131);
//   auto bytes = serialize_desktop_data_file(file, protector);  // the file's bytes
//   auto read = parse_desktop_data_file(bytes, protector);      // record or read error
//
// The AI key is stored protected (see user_data_protector.hpp): never in the
// clear. A plain key found in an older file is read and protected at the next
// save. A protected key that cannot be opened is kept in its stored form (and
// reported) until the user enters a new key.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "voxmerin/common/result.hpp"
#include "voxmerin/json/enum_traits.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/records/commands.hpp"
#include "voxmerin/records/desktop_settings.hpp"
#include "voxmerin/records/replacements.hpp"
#include "voxmerin/records/user_data_protector.hpp"

namespace voxmerin {

#define VOXMERIN_LAST_DICTATION_STATUS(X) \
  X(Inserted, "inserted")                 \
  X(InsertionFailed, "insertionFailed")
VOXMERIN_JSON_ENUM(LastDictationStatus, VOXMERIN_LAST_DICTATION_STATUS);

struct PersistedOverviewTotals {
  std::uint64_t todaySavedTimeMs = 0;
  std::uint64_t totalWords = 0;
  std::uint64_t totalDurationMs = 0;
  bool operator==(const PersistedOverviewTotals&) const = default;
};

struct LastDictation {
  std::string id;
  std::string text;
  std::string createdAt;  // Unix milliseconds in decimal digits
  std::uint64_t wordCount = 0;
  LastDictationStatus status = LastDictationStatus::Inserted;
  bool operator==(const LastDictation&) const = default;
};

struct HistoryItem {
  std::string id;
  std::string text;
  std::string createdAt;  // Unix milliseconds in decimal digits
  bool operator==(const HistoryItem&) const = default;
};

struct HistorySnapshot {
  bool enabled = true;
  std::vector<HistoryItem> items;  // newest first
  bool operator==(const HistorySnapshot&) const = default;
};

struct LegacyMicrophoneIdentity {
  std::string deviceId;
  std::string label;
  std::string groupId;
  bool operator==(const LegacyMicrophoneIdentity&) const = default;
};

struct DesktopDataFile {
  PersistedOverviewTotals overview;
  std::optional<LastDictation> lastDictation;
  HistorySnapshot history;
  CommandsSnapshot commands;
  ReplacementsSnapshot replacements;
  DesktopSettings settings;
  bool previewUpdatesEnabled = false;
  std::uint64_t importGeneration = 0;
  std::uint64_t overviewDay = 0;                         // local day as yyyymmdd
  std::map<std::string, std::uint64_t> dailyWordCounts;  // "yyyy-mm-dd" -> words
  std::optional<LegacyMicrophoneIdentity> legacyMicrophone;

  // Memory only, never written:
  std::uint64_t historyRevision = 0;
  // The stored form of an AI key that could not be unprotected when the file
  // was read. While `commands.ai.apiKey` is empty it is written back
  // unchanged; the store drops it once the user saves a new key.
  std::optional<std::string> unreadableStoredApiKey;

  bool operator==(const DesktopDataFile&) const = default;
};

// The local day of `when` as year * 10000 + month * 100 + day.
std::uint64_t local_overview_day(std::chrono::system_clock::time_point when);

// A fresh default document for the given local day (yyyymmdd).
DesktopDataFile default_desktop_data_file(std::uint64_t overviewDay);

// The bytes of `desktop-data.json`: the pretty form, two-space indent, no
// final line break, the AI key in its protected stored form. Fails when the
// key cannot be protected (the key is never written in the clear).
// `expected_size` (for example the last file's size) is reserved up front.
Result<std::string, std::string> serialize_desktop_data_file(const DesktopDataFile& file,
                                                             const UserDataProtector& protector,
                                                             std::size_t expected_size = 0);

struct ParsedDesktopDataFile {
  DesktopDataFile file;
  // Set when the stored AI key could not be unprotected: the text for the
  // warning the caller logs. The key is then empty in memory and its stored
  // form kept in `file.unreadableStoredApiKey`.
  std::optional<std::string> apiKeyWarning;
};

// Reads `desktop-data.json`. A failure has the class syntax/eof (not JSON)
// or data (JSON of the wrong shape) and the line and column.
Result<ParsedDesktopDataFile, json::ReadError> parse_desktop_data_file(std::string_view bytes,
                                                                       const UserDataProtector& protector);

// The AI settings as they are stored in a file: the key protected (or, when
// empty, `kept` when given). Shared by the data file and its backups.
Result<AiCommandSettings, std::string> protect_ai_settings(AiCommandSettings ai, const UserDataProtector& protector,
                                                           const std::optional<std::string>& kept = std::nullopt);

// ---- JSON forms ----

template <>
struct json::Record<PersistedOverviewTotals> {
  using T = PersistedOverviewTotals;
  static constexpr std::string_view name = "PersistedOverviewTotals";
  static constexpr auto unknown_keys = json::UnknownKeys::Reject;
  static constexpr auto fields =
      std::tuple{json::required("todaySavedTimeMs", &T::todaySavedTimeMs), json::required("totalWords", &T::totalWords),
                 json::required("totalDurationMs", &T::totalDurationMs)};
};

template <>
struct json::Record<LastDictation> {
  using T = LastDictation;
  static constexpr std::string_view name = "LastDictation";
  static constexpr auto fields = std::tuple{
      json::required("id", &T::id), json::required("text", &T::text), json::required("createdAt", &T::createdAt),
      json::required("wordCount", &T::wordCount), json::required("status", &T::status)};
};

template <>
struct json::Record<HistoryItem> {
  using T = HistoryItem;
  static constexpr std::string_view name = "HistoryItem";
  static constexpr auto fields = std::tuple{json::required("id", &T::id), json::required("text", &T::text),
                                            json::required("createdAt", &T::createdAt)};
};

template <>
struct json::Record<HistorySnapshot> {
  using T = HistorySnapshot;
  static constexpr std::string_view name = "HistorySnapshot";
  static constexpr auto fields =
      std::tuple{json::defaulted("enabled", &T::enabled), json::defaulted("items", &T::items)};
};

template <>
struct json::Record<LegacyMicrophoneIdentity> {
  using T = LegacyMicrophoneIdentity;
  static constexpr std::string_view name = "LegacyMicrophoneIdentity";
  static constexpr auto fields =
      std::tuple{json::defaulted("deviceId", &T::deviceId), json::defaulted("label", &T::label),
                 json::defaulted("groupId", &T::groupId)};
};

// serialize_desktop_data_file puts the AI key into its stored form first;
// written any other way, a plain key comes out as "".
template <>
struct json::Record<DesktopDataFile> {
  using T = DesktopDataFile;
  static constexpr std::string_view name = "DesktopDataFile";
  static constexpr auto fields = std::tuple{json::required("overview", &T::overview),
                                            json::defaulted("lastDictation", &T::lastDictation),
                                            json::required("history", &T::history),
                                            json::required<FileCommandsCodec<false>>("commands", &T::commands),
                                            json::required("replacements", &T::replacements),
                                            json::required("settings", &T::settings),
                                            json::defaulted("previewUpdatesEnabled", &T::previewUpdatesEnabled),
                                            json::required("importGeneration", &T::importGeneration),
                                            json::required("overviewDay", &T::overviewDay),
                                            json::required("dailyWordCounts", &T::dailyWordCounts),
                                            json::defaulted("legacyMicrophone", &T::legacyMicrophone)};
};

// The compact form of the last dictation (the front end's home snapshot).
inline std::string serialize_last_dictation(const LastDictation& d) { return *json::to_compact(d); }

}  // namespace voxmerin
