#pragma once

// Finished dictations in the store: the history, the last dictation and the
// overview statistics, with the History page's operations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "voxmerin/desktop_data/store.hpp"

namespace voxmerin {

struct OverviewStatistics {
  std::uint64_t todayWords = 0;
  std::uint64_t todaySavedTimeMs = 0;
  std::uint64_t totalWords = 0;
  std::uint64_t totalDurationMs = 0;
  std::uint64_t averageWordsPerMinute = 0;
  bool operator==(const OverviewStatistics&) const = default;
};

// Number of maximal runs of characters that are not Unicode white space.
std::uint64_t count_words(std::string_view text);

// "yyyy-mm-dd" of a day number yyyymmdd.
std::string daily_word_count_key(std::uint64_t day);

// Books one dictation into `data` (the copy of a running transaction; the
// caller saves it). The clock is read once, so a booking at midnight lands
// on one day.
LastDictation record_dictation_in_desktop_data(DesktopDataFile& data, std::string_view text, std::uint64_t durationMs,
                                               LastDictationStatus status, const DesktopDataIo& io);

HistoryResult desktop_data_store_history_snapshot(const DesktopDataStore& store);
Result<HistorySnapshot, IoError> desktop_data_store_clear_history(DesktopDataStore& store);
Result<HistorySnapshot, IoError> desktop_data_store_delete_history_item(DesktopDataStore& store, std::string_view id);
Result<HistorySnapshot, IoError> desktop_data_store_set_history_enabled(DesktopDataStore& store, bool enabled);

std::optional<LastDictation> desktop_data_store_last_dictation(const DesktopDataStore& store);
// The same with the text trimmed of surrounding white space.
std::optional<LastDictation> desktop_data_store_last_dictation_preview(const DesktopDataStore& store);
// Marks a failed last dictation with this id as inserted (once); none when
// it is not the last one or not failed.
Result<std::optional<LastDictation>, IoError> desktop_data_store_claim_failed_dictation(DesktopDataStore& store,
                                                                                        std::string_view id);

OverviewStatistics overview_statistics_for_day(const DesktopDataFile& data, std::uint64_t day);
OverviewStatistics desktop_data_store_overview_statistics(const DesktopDataStore& store);
Result<OverviewStatistics, IoError> desktop_data_store_reset_statistics(DesktopDataStore& store);

template <>
struct json::Record<OverviewStatistics> {
  using T = OverviewStatistics;
  static constexpr std::string_view name = "OverviewStatistics";
  static constexpr auto fields =
      std::tuple{json::required("todayWords", &T::todayWords), json::required("todaySavedTimeMs", &T::todaySavedTimeMs),
                 json::required("totalWords", &T::totalWords), json::required("totalDurationMs", &T::totalDurationMs),
                 json::required("averageWordsPerMinute", &T::averageWordsPerMinute)};
};

}  // namespace voxmerin
