/*
 * Records dictations in the desktop data and answers queries about them: history, last dictation
 * and statistics. Recording changes the data file it is handed, while the functions that take a
 * store work inside its read or transact callbacks, so a check and the change that depends on it
 * sit in one callback. Totals, day counts and the history revision saturate instead of wrapping.
 * The revision goes up here only when the history list or its switch changes, and new code that
 * edits either has to keep to that.
 */
#include "voxmerin/desktop_data/history.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>

#include "voxmerin/common/shared_helpers.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/desktop_data/normalize.hpp"

namespace voxmerin {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kEstimatedMsPerWord = 1500;

// Numbers the dictations of this process; part of their ids, never saved.
std::atomic<std::uint64_t> g_dictation_sequence{1};

// The comparison is made against kMax - b, which cannot wrap, because a + b itself might.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t mul_saturating(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

}  // namespace

// Counts the steps from white space into a word, so runs of spaces and spaces at either end add
// nothing: "  one  two " gives 2.
std::uint64_t count_words(std::string_view text) {
  std::uint64_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const DecodedChar d = decode_utf8_at(text, i);
    i += d.len;
    const bool space = is_unicode_white_space(d.cp);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::string daily_word_count_key(std::uint64_t day) {
  char key[32];
  // The day is a number of the form YYYYMMDD: 20240129 gives 2024, then 202401 % 100 = 1, then 29,
  // so "2024-01-29".
  std::snprintf(key, sizeof key, "%04llu-%02llu-%02llu", static_cast<unsigned long long>(day / 10000),
                static_cast<unsigned long long>(day / 100 % 100), static_cast<unsigned long long>(day % 100));
  return key;
}

LastDictation record_dictation_in_desktop_data(DesktopDataFile& data, std::string_view text, std::uint64_t durationMs,
                                               LastDictationStatus status, const DesktopDataIo& io) {
  // One clock reading serves the day, the id and the creation time, so they cannot disagree around
  // midnight.
  const SystemTime now = io.clock->now_system();
  const std::uint64_t today = local_overview_day(now);
  if (today != data.overviewDay) {
    data.overviewDay = today;
    data.overview.todaySavedTimeMs = 0;
  }
  const std::uint64_t words = count_words(text);
  const std::uint64_t estimate = mul_saturating(words, kEstimatedMsPerWord);
  // Dictation slower than the estimate saves nothing, and the test also keeps the unsigned
  // subtraction from wrapping. Ten words in 4000 ms save 15000 - 4000 = 11000 ms.
  if (estimate > durationMs) {
    data.overview.todaySavedTimeMs = add_saturating(data.overview.todaySavedTimeMs, estimate - durationMs);
  }
  data.overview.totalWords = add_saturating(data.overview.totalWords, words);
  data.overview.totalDurationMs = add_saturating(data.overview.totalDurationMs, durationMs);
  std::uint64_t& daily = data.dailyWordCounts[daily_word_count_key(today)];
  daily = add_saturating(daily, words);

  const std::uint64_t ms = unix_millis(now);
  // The sequence keeps ids apart when two dictations fall in the same millisecond.
  const std::uint64_t sequence = g_dictation_sequence.fetch_add(1);
  const std::string id = "dictation-" + std::to_string(ms) + "-" + std::to_string(sequence);
  const std::string created = std::to_string(ms);
  if (data.history.enabled) {
    auto& items = data.history.items;
    // Newest first, so the resize below drops the oldest. History gets the trimmed text, while
    // lastDictation keeps the text as given and is set even with history off.
    items.insert(items.begin(), HistoryItem{id, std::string(trim_unicode_white_space(text)), created});
    if (items.size() > kMaxHistoryItems) items.resize(kMaxHistoryItems);
    data.historyRevision = add_saturating(data.historyRevision, 1);
  }
  data.lastDictation = LastDictation{id, std::string(text), created, words, status};
  return *data.lastDictation;
}

HistoryResult desktop_data_store_history_snapshot(const DesktopDataStore& store) {
  return store.read([](const DesktopDataFile& f) {
    return HistoryResult{f.history, f.importGeneration, f.historyRevision};
  });
}

Result<HistorySnapshot, IoError> desktop_data_store_clear_history(DesktopDataStore& store) {
  return store.transact([](DesktopDataFile& f) {
    // Has to look at the list before it is cleared; clearing an empty history leaves the revision
    // alone.
    if (!f.history.items.empty()) f.historyRevision = add_saturating(f.historyRevision, 1);
    f.history.items.clear();
    return f.history;
  });
}

Result<HistorySnapshot, IoError> desktop_data_store_delete_history_item(DesktopDataStore& store, std::string_view id) {
  return store.transact([id](DesktopDataFile& f) {
    const auto removed = std::erase_if(f.history.items, [id](const HistoryItem& h) { return h.id == id; });
    if (removed > 0) f.historyRevision = add_saturating(f.historyRevision, 1);
    return f.history;
  });
}

Result<HistorySnapshot, IoError> desktop_data_store_set_history_enabled(DesktopDataStore& store, bool enabled) {
  return store.transact([enabled](DesktopDataFile& f) {
    if (f.history.enabled != enabled) f.historyRevision = add_saturating(f.historyRevision, 1);
    f.history.enabled = enabled;
    return f.history;
  });
}

std::optional<LastDictation> desktop_data_store_last_dictation(const DesktopDataStore& store) {
  return store.read([](const DesktopDataFile& f) { return f.lastDictation; });
}

std::optional<LastDictation> desktop_data_store_last_dictation_preview(const DesktopDataStore& store) {
  auto last = desktop_data_store_last_dictation(store);
  if (last) last->text = std::string(trim_unicode_white_space(last->text));
  return last;
}

Result<std::optional<LastDictation>, IoError> desktop_data_store_claim_failed_dictation(DesktopDataStore& store,
                                                                                        std::string_view id) {
  // Check and status change share one callback, so a failed dictation can be claimed once: a
  // second call with the same id finds Inserted and gets nullopt.
  return store.transact_if([id](DesktopDataFile& f) -> std::optional<LastDictation> {
    if (!f.lastDictation || f.lastDictation->id != id ||
        f.lastDictation->status != LastDictationStatus::InsertionFailed) {
      return std::nullopt;
    }
    f.lastDictation->status = LastDictationStatus::Inserted;
    return f.lastDictation;
  });
}

OverviewStatistics overview_statistics_for_day(const DesktopDataFile& data, std::uint64_t day) {
  OverviewStatistics s;
  if (auto it = data.dailyWordCounts.find(daily_word_count_key(day)); it != data.dailyWordCounts.end()) {
    s.todayWords = it->second;
  }
  // The saved time is reset only when a dictation is recorded, so until then it may belong to an
  // earlier day and must count as zero.
  s.todaySavedTimeMs = day == data.overviewDay ? data.overview.todaySavedTimeMs : 0;
  s.totalWords = data.overview.totalWords;
  s.totalDurationMs = data.overview.totalDurationMs;
  if (s.totalDurationMs != 0) {
    // The product needs 128 bits, as totalWords may be near the 64-bit limit. 300 words in 120000
    // ms give 150 words per minute.
    const unsigned __int128 average = static_cast<unsigned __int128>(s.totalWords) * 60000 / s.totalDurationMs;
    s.averageWordsPerMinute = average > kMax ? kMax : static_cast<std::uint64_t>(average);
  }
  return s;
}

OverviewStatistics desktop_data_store_overview_statistics(const DesktopDataStore& store) {
  const std::uint64_t today = store.io().today();
  return store.read([today](const DesktopDataFile& f) { return overview_statistics_for_day(f, today); });
}

Result<OverviewStatistics, IoError> desktop_data_store_reset_statistics(DesktopDataStore& store) {
  const std::uint64_t today = store.io().today();
  return store.transact([today](DesktopDataFile& f) {
    // History and the last dictation are left as they are; only the totals and day counts go.
    f.overview = PersistedOverviewTotals{};
    f.overviewDay = today;
    f.dailyWordCounts.clear();
    return overview_statistics_for_day(f, today);
  });
}

}  // namespace voxmerin
