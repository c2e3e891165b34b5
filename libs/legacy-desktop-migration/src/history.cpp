// The earlier installation's dictation history ("dictationHistory") and
// usage statistics ("stats").

#include <cmath>

#include "members.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/legacy_desktop_migration/conversion.hpp"

namespace voxmerin {

namespace {

using namespace legacy_members;

// Converts the saved dictations and the usage totals, two separate entry points that share the
// member readers. History items are kept or dropped one by one, and a kept item gets a generated
// id or the migration time where its own is unusable. Each statistic passes through whole_count,
// which yields an exact unsigned count or nothing. A refused total becomes 0 and a refused day is
// left out, each with one count.
constexpr auto kDropped = LegacyMigrationIssue::statistic_dropped;
constexpr double kTwoTo64 = 18446744073709551616.0;

// The string under `key` when it holds a non-white-space character.
const std::string* usable_text(const json::Object& object, std::string_view key) {
  const std::string* s = string_member(object, key);
  return s && !trim_unicode_white_space(*s).empty() ? s : nullptr;
}

// A numeric value that is finite, at least 0 and below 2^64, rounded half
// away from zero when `round`, refused when it has a fraction otherwise.
std::optional<std::uint64_t> whole_count(const json::Value& value, bool round) {
  std::optional<double> n = read_legacy_number(value);
  // The range must be settled before the cast at the end, since converting a double outside the
  // target range is undefined behaviour. 2^64 itself is already too large.
  if (!n || !std::isfinite(*n) || *n < 0 || *n >= kTwoTo64) return std::nullopt;
  double whole = round ? std::round(*n) : *n;
  // Without rounding, 12.0 passes and 12.5 is refused.
  if (!round && std::trunc(whole) != whole) return std::nullopt;
  if (whole >= kTwoTo64) return std::nullopt;  // 2^64 - 0.5 and up round to 2^64
  return static_cast<std::uint64_t>(whole);
}

// A missing total gives 0 without a count, unlike a value that is present but unusable.
std::uint64_t total(const json::Object& stats, std::string_view key, bool round, LegacyMigrationReport& report) {
  const json::Value* value = member(stats, key);
  if (!value) return 0;
  if (auto n = whole_count(*value, round)) return *n;
  count_legacy_issue(report, kDropped);
  return 0;
}

}  // namespace

std::vector<MigratedHistoryItem> convert_legacy_history(const json::Value* value, std::string_view migration_time,
                                                        LegacyMigrationReport& report) {
  std::vector<MigratedHistoryItem> out;
  if (!value) return out;
  if (!value->is_array()) {
    count_legacy_issue(report, LegacyMigrationIssue::history_item_dropped);
    return out;
  }
  const json::Array& elements = value->as_array();
  for (std::size_t position = 0; position < elements.size(); ++position) {
    const std::string* text =
        elements[position].is_object() ? string_member(elements[position].as_object(), "text") : nullptr;
    // Only a truly empty text drops the item. One made of white space is kept, and the text is
    // stored untrimmed.
    if (!text || text->empty()) {
      count_legacy_issue(report, LegacyMigrationIssue::history_item_dropped);
      continue;
    }
    const json::Object& element = elements[position].as_object();
    const std::string* created = usable_text(element, "createdAt");
    // The creation time is copied as written, without being parsed as a date. The generated id
    // uses the array position, so if element 0 is dropped, an element 1 without an id becomes
    // "legacy-history-1".
    out.push_back(
        {legacy_item_id(element, "legacy-history", position), *text, created ? *created : std::string(migration_time)});
  }
  return out;
}

MigratedStatistics convert_legacy_statistics(const json::Value* value, LegacyMigrationReport& report) {
  MigratedStatistics out;
  if (!value) return out;
  if (!value->is_object()) {
    count_legacy_issue(report, kDropped);
    return out;
  }
  const json::Object& stats = value->as_object();
  // Words must be a whole number, while a duration may carry a fraction: 1500.5 ms becomes 1501.
  out.totalWords = total(stats, "totalWords", false, report);
  out.totalDurationMs = total(stats, "totalDurationMs", true, report);
  const json::Value* days = member(stats, "dailyStats");
  if (!days) return out;
  if (!days->is_object()) {
    count_legacy_issue(report, kDropped);
    return out;
  }
  // The day keys are taken over unchecked. One bad count costs only its own day, and the totals
  // above are not recomputed from the days.
  for (const auto& [day, count] : days->as_object()) {  // ascending key order
    if (auto n = whole_count(count, false)) {
      out.dailyStats.emplace(day, *n);
    } else {
      count_legacy_issue(report, kDropped);
    }
  }
  return out;
}

}  // namespace voxmerin
