// The shared readers and the report's JSON form.

#include <cmath>

#include "test_support.hpp"
#include "voxmerin/text_insertion/autoreplace.hpp"

namespace voxmerin::legacy_test {
namespace {

// The output follows the order of the kinds, not the order of counting: setting_fallback is
// counted first but listed last. A kind with no entry is left out.
TEST(LegacyReportTest, JsonFormListsKindsInKindOrder) {
  LegacyMigrationReport report;
  EXPECT_EQ(counts(report), R"({"counts":{}})");
  count_legacy_issue(report, LegacyMigrationIssue::setting_fallback);
  count_legacy_issue(report, LegacyMigrationIssue::history_item_dropped);
  count_legacy_issue(report, LegacyMigrationIssue::setting_fallback);
  EXPECT_EQ(counts(report), R"({"counts":{"history_item_dropped":1,"setting_fallback":2}})");
  // The largest 64-bit value must come out digit for digit. A detour through a double would round
  // it to 2^64.
  report.counts[LegacyMigrationIssue::command_dropped] = 18446744073709551615ull;
  EXPECT_EQ(counts(report),
            R"({"counts":{"command_dropped":18446744073709551615,"history_item_dropped":1,"setting_fallback":2}})");
}

// Only a string with something other than spaces is used as an id, and it keeps its outer spaces.
// Otherwise the id is built from the prefix and the position. The function takes no report, so
// replacing a bad id such as 5 is not counted.
TEST(LegacyReadersTest, ItemIds) {
  const struct {
    const char* object;
    const char* id;
  } cases[] = {
      {R"({"id":" a "})", " a "},
      {R"({"id":""})", "legacy-command-3"},
      {R"({"id":"   "})", "legacy-command-3"},
      {R"({"id":5})", "legacy-command-3"},
      {R"({})", "legacy-command-3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(legacy_item_id(parse(c.object).as_object(), "legacy-command", 3), c.id) << c.object;
  }
}

// The text is split at "|", punctuation in each variant becomes a space, outer spaces go, and
// empty variants and repeats are dropped. Repeats are compared without regard to case, Cyrillic
// included, and the first spelling stays. In the first row the second variant equals the first
// after cleaning and the third is blank, which leaves two. The characters + and $ are not removed.
TEST(LegacyReadersTest, TriggerNormalisation) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Открой, браузер!|открой браузер|  |Ctrl-C", "Открой браузер|Ctrl C"},
      {"Точка|точка|ТОЧКА.", "Точка"},
      {"|||", ""},
      {"«фраза»", "фраза"},
      {"a+b $x", "a+b $x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_trigger_alternatives(c.in), c.out) << c.in;
  // The same cleaning, but returned as a list instead of one joined string.
  EXPECT_EQ(normalize_legacy_trigger_variants("Один|два, три|ОДИН"), (std::vector<std::string>{"Один", "два три"}));
  EXPECT_TRUE(normalize_legacy_trigger_variants("| . |").empty());
}

// Strings are trimmed and may carry a plus sign or an exponent. A number too small for a double
// becomes 0 and is accepted, while one too large is refused like NaN and infinity. A missing order
// counts nothing, but a null one does.
TEST(LegacyReadersTest, OrderNumbers) {
  const struct {
    const char* object;
    std::optional<double> order;
    int counted;
  } cases[] = {
      {R"({"order":3})", 3.0, 0},
      {R"({"order":-2.25})", -2.25, 0},
      {R"({"order":" -1.5 "})", -1.5, 0},
      {R"({"order":"+5"})", 5.0, 0},
      {R"({"order":"1e3"})", 1000.0, 0},
      {R"({"order":"1e-400"})", 0.0, 0},
      {R"({})", std::nullopt, 0},
      {R"({"order":"NaN"})", std::nullopt, 1},
      {R"({"order":"inf"})", std::nullopt, 1},
      {R"({"order":"1e400"})", std::nullopt, 1},
      {R"({"order":null})", std::nullopt, 1},
      {R"({"order":[]})", std::nullopt, 1},
      {R"({"order":true})", std::nullopt, 1},
      {R"({"order":"abc"})", std::nullopt, 1},
      {R"({"order":"--5"})", std::nullopt, 1},
      {R"({"order":"0x10"})", std::nullopt, 1},
      {R"({"order":""})", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    LegacyMigrationReport report;
    // The caller names the kind to count under, so one reader serves commands and replacements
    // alike.
    EXPECT_EQ(read_legacy_order(parse(c.object).as_object(), report, LegacyMigrationIssue::command_dropped), c.order)
        << c.object;
    // A kind that was not counted reads as 0 here, so rows expecting no count need no separate
    // check.
    EXPECT_EQ(report.counts[LegacyMigrationIssue::command_dropped], static_cast<std::uint64_t>(c.counted)) << c.object;
  }
}

// Two different rules for booleans. read_legacy_bool accepts only true and false: a missing member
// gives the default uncounted, and another type, null included, gives the default and one count.
// legacy_truth_value accepts every type shown.
TEST(LegacyReadersTest, BooleansAndTruthValues) {
  LegacyMigrationReport report;
  const json::Value o = parse(R"({"t":true,"f":false,"s":"x","n":1,"z":null})");
  // The first two defaults are the opposite of the stored values, so a reader that just returned
  // its default would fail.
  EXPECT_TRUE(read_legacy_bool(o.as_object(), "t", false, report));
  EXPECT_FALSE(read_legacy_bool(o.as_object(), "f", true, report));
  EXPECT_TRUE(read_legacy_bool(o.as_object(), "missing", true, report));
  EXPECT_TRUE(report.counts.empty());
  EXPECT_FALSE(read_legacy_bool(o.as_object(), "s", false, report));
  EXPECT_TRUE(read_legacy_bool(o.as_object(), "n", true, report));
  EXPECT_FALSE(read_legacy_bool(o.as_object(), "z", false, report));
  EXPECT_EQ(counts(report), R"({"counts":{"setting_fallback":3}})");

  // These results match JavaScript truthiness: null, zero and the empty string are false, while
  // the string "false" and empty arrays and objects are true.
  const struct {
    const char* value;
    bool truth;
  } truth[] = {{"null", false},      {"0", false}, {"0.0", false}, {"-1", true},     {"2.5", true}, {R"("")", false},
               {R"("false")", true}, {"[]", true}, {"{}", true},   {"false", false}, {"true", true}};
  for (const auto& c : truth) EXPECT_EQ(legacy_truth_value(parse(c.value)), c.truth) << c.value;
}

// Key names must match exactly, including case, and "none" is not a key. For texts, a string of
// spaces is a valid value that trims to empty; only a missing member or a wrong type gives the
// default, and only the wrong type is counted.
TEST(LegacyReadersTest, SendKeysAndTexts) {
  EXPECT_EQ(parse_legacy_send_key("ctrl_backspace"), LegacySendKey::ctrl_backspace);
  EXPECT_EQ(parse_legacy_send_key("Enter"), std::nullopt);
  EXPECT_EQ(parse_legacy_send_key("none"), std::nullopt);

  LegacyMigrationReport report;
  const json::Value o = parse(R"({"a":"  x  ","b":"   ","c":5})");
  EXPECT_EQ(read_legacy_text_or_default(o.as_object(), "a", "d", report), "x");
  EXPECT_EQ(read_legacy_text_or_default(o.as_object(), "b", "d", report), "");
  EXPECT_EQ(read_legacy_text_or_default(o.as_object(), "missing", "d", report), "d");
  EXPECT_TRUE(report.counts.empty());
  EXPECT_EQ(read_legacy_text_or_default(o.as_object(), "c", "d", report), "d");
  EXPECT_EQ(counts(report), R"({"counts":{"setting_fallback":1}})");
}

// The time is written in UTC with exactly three digits of milliseconds, padded with zeros when
// there are none.
TEST(LegacyReadersTest, MigrationTime) {
  using namespace std::chrono;
  EXPECT_EQ(legacy_migration_time(system_clock::time_point(milliseconds(1706691900250))), "2024-01-31T09:05:00.250Z");
  EXPECT_EQ(legacy_migration_time(system_clock::time_point(milliseconds(0))), "1970-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace voxmerin::legacy_test
