// The history and statistics conversions.

#include "test_support.hpp"

namespace voxmerin::legacy_test {
namespace {

// The migration time handed to the conversion. It appears in the results wherever an item has no
// usable createdAt.
constexpr const char* kTime = "2024-01-31T09:05:00.250Z";

// Of nine elements five survive: the bare 5, the empty text, the numeric text and the missing text
// are dropped, which makes four counts. A text of spaces is kept, as only an empty one is
// unusable. Fallback ids use the array position, dropped elements included, hence 2, 3, 5 and 6. A
// createdAt that is a non-blank string is kept without checking that it is a date; a number or a
// blank string gives way to kTime without being counted.
TEST(LegacyHistoryTest, Items) {
  LegacyMigrationReport report;
  const json::Value value = parse(R"([5, {"text":""}, {"text":"  "}, {"text":"слово"},
      {"text":"b","id":" a  ","createdAt":"вчера"}, {"text":"c","createdAt":5}, {"text":"d","createdAt":"   "},
      {"text":7}, {"id":"x"}])");
  const auto items = convert_legacy_history(&value, kTime, report);
  EXPECT_EQ(items, (std::vector<MigratedHistoryItem>{{"legacy-history-2", "  ", kTime},
                                                     {"legacy-history-3", "слово", kTime},
                                                     {" a  ", "b", "вчера"},
                                                     {"legacy-history-5", "c", kTime},
                                                     {"legacy-history-6", "d", kTime}}));
  EXPECT_EQ(counts(report), counted(LegacyMigrationIssue::history_item_dropped, 4));
}

// A missing key counts nothing, but a JSON null in its place counts as one unusable list.
TEST(LegacyHistoryTest, MissingOrUnusableList) {
  const struct {
    const char* value;
    int counted;
  } cases[] = {{nullptr, 0}, {"[]", 0}, {"null", 1}, {"{}", 1}};
  for (const auto& c : cases) {
    LegacyMigrationReport report;
    const json::Value v = c.value ? parse(c.value) : json::Value();
    EXPECT_TRUE(convert_legacy_history(c.value ? &v : nullptr, kTime, report).empty());
    EXPECT_EQ(counts(report), counted(LegacyMigrationIssue::history_item_dropped, c.counted))
        << (c.value ? c.value : "missing");
  }
}

// Both totals accept numbers and numeric strings, but a word total must be whole, so 12.5 is
// dropped, while a duration is rounded: 90000.6 gives 90001 and 1.5 gives 2. A bad total stays 0
// and counts once. The largest accepted duration here is 2^64 - 2048, the last double below 2^64.
// A document that is not an object counts once as a whole.
TEST(LegacyStatisticsTest, Totals) {
  const struct {
    const char* stats;
    std::uint64_t words, duration;
    int counted;
  } cases[] = {
      {R"({"totalWords":"1200","totalDurationMs":90000.6})", 1200, 90001, 0},
      {R"({"totalWords":12.5})", 0, 0, 1},
      {R"({"totalWords":-1,"totalDurationMs":"abc"})", 0, 0, 2},
      {R"({"totalDurationMs":1.5})", 0, 2, 0},
      {R"({"totalDurationMs":2.4})", 0, 2, 0},
      {R"({"totalDurationMs":" 1e3 "})", 0, 1000, 0},
      {R"({"totalWords":18446744073709551615})", 0, 0, 1},  // 2^64 as a double: too large
      {R"({"totalWords":9007199254740992,"totalDurationMs":1.8446744073709550e19})", 9007199254740992ull,
       18446744073709549568ull, 0},
      {R"({"totalWords":null,"totalDurationMs":true})", 0, 0, 2},
      {R"({"totalWords":"inf","totalDurationMs":"NaN"})", 0, 0, 2},
      {"{}", 0, 0, 0},
      {"[]", 0, 0, 1},
      {"null", 0, 0, 1},
  };
  for (const auto& c : cases) {
    LegacyMigrationReport report;
    const json::Value v = parse(c.stats);
    const MigratedStatistics s = convert_legacy_statistics(&v, report);
    EXPECT_EQ(s.totalWords, c.words) << c.stats;
    EXPECT_EQ(s.totalDurationMs, c.duration) << c.stats;
    EXPECT_EQ(counts(report), counted(LegacyMigrationIssue::statistic_dropped, c.counted)) << c.stats;
  }
}

// The day keys are not checked, so "x" is kept beside the dates. The values follow the rule for
// whole numbers: "7" is read as 7, and -2, null and 1.5 are dropped, which makes the three counts.
TEST(LegacyStatisticsTest, DailyCounts) {
  LegacyMigrationReport report;
  const json::Value v = parse(
      R"({"dailyStats":{"2024-01-03":10,"2024-01-01":"7","x":3,"2024-01-02":-2,"2024-01-04":null,"2024-01-05":1.5}})");
  const MigratedStatistics s = convert_legacy_statistics(&v, report);
  EXPECT_EQ(s.dailyStats, (std::map<std::string, std::uint64_t>{{"2024-01-01", 7}, {"2024-01-03", 10}, {"x", 3}}));
  EXPECT_EQ(counts(report), counted(LegacyMigrationIssue::statistic_dropped, 3));

  // A second report keeps the three counts above out of the next check.
  LegacyMigrationReport other;
  const json::Value not_object = parse(R"({"dailyStats":[1]})");
  EXPECT_TRUE(convert_legacy_statistics(&not_object, other).dailyStats.empty());
  EXPECT_EQ(counts(other), counted(LegacyMigrationIssue::statistic_dropped, 1));
  // Missing statistics give the empty value. The report is not checked again here, so reusing it
  // does no harm.
  EXPECT_EQ(convert_legacy_statistics(nullptr, other), MigratedStatistics{});
}

}  // namespace
}  // namespace voxmerin::legacy_test
