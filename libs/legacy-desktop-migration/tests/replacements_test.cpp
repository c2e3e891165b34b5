// The replacement conversion: the three forms, the old default ids and what
// each element counts.

#include "test_support.hpp"

namespace voxmerin::legacy_test {
namespace {

// Rules and commands are kept apart because one array can give both: send-key elements end up as
// commands.
struct Converted {
  std::vector<std::string> rules, commands;
  std::string report;
};

Converted convert_items(std::string_view array) {
  LegacyMigrationReport report;
  // The conversion gets the array itself, so the cases for a missing or wrong value are left to
  // MissingOrUnusableArrays.
  MigratedReplacements r = convert_legacy_replacement_items(parse(array).as_array(), report);
  return {describe_all(r.rules), describe_all(r.commands), counts(report)};
}

using Rules = std::vector<std::string>;
// The text of a report in which nothing was counted.
const std::string kNone = counted(LegacyMigrationIssue::replacement_dropped, 0);
const std::string kOne = counted(LegacyMigrationIssue::replacement_dropped, 1);

// An element can be read in three forms: by its kind, as an expert rule, and as a from/to rule
// with a type. One that does not fit a form is offered to the next, and one that fits none is
// counted once. In the "mystery" case the kind is unknown, yet from, to and type still give a
// phrase rule; its three counts come from the bad order, read once in each form. Fallback ids
// start with legacy-expert in the expert form and legacy-rule otherwise, and end in the array
// position.
TEST(LegacyReplacementsTest, ElementsByForm) {
  const struct {
    const char* name;
    const char* array;
    // An old default id can turn one element into two rules. With type regex the element's own
    // from and to are ignored and both rules take its enabled state, but with type text its own
    // phrase is kept. Both old quote ids expand to the same pair, so using both gives each id
    // twice. Phrases and triggers are normalised; regex patterns and non-blank flags keep their
    // spaces.
    Rules rules;
    // Send-key elements from the expert form. An unknown key such as ctrl_x becomes enter and is
    // counted, but the command is kept. The id default-smile removes an element in the other two
    // forms without a count, yet not here.
    Rules commands;
    // Compared as whole text. In the case for the fourth place, the three numbers and the three
    // empty objects make the six counts, and the two usable elements add none.
    std::string report;
  } cases[] = {
      {"phrase in second place",
       R"([5, {"kind":"replace_phrase","phrase":"Привет, мир!","replacement":"hello"}])",
       {"legacy-rule-1 phrase [Привет мир]>[hello] giu on"},
       {},
       kOne},
      {"line break without trigger", R"([{"kind":"line_break"}])", {"legacy-rule-0 line []>[\n] giu on"}, {}, kNone},
      {"paragraph break",
       R"([{"kind":"paragraph_break","trigger":"Абзац!","id":"p","order":2}])",
       {"p paragraph [Абзац]>[\n\n] giu on @2"},
       {},
       kNone},
      {"ellipsis symbol, no from/to",
       R"([{"kind":"insert_punctuation","trigger":"многоточие","symbol":"…"}])",
       {},
       {},
       kOne},
      {"open_quote symbol",
       R"([{"kind":"insert_punctuation","trigger":"кавычка","symbol":"open_quote"}])",
       {"legacy-rule-0 punctuation [кавычка]>[open_quote] giu on"},
       {},
       kNone},
      {"regex flags of spaces",
       R"([{"kind":"regex","pattern":" a+ ","replacement":"b","flags":"   "}])",
       {"legacy-rule-0 regexp [ a+ ]>[b]  on"},
       {},
       kNone},
      {"regex flags kept as written",
       R"([{"kind":"regex","pattern":"a","replacement":"b","flags":" gi "}])",
       {"legacy-rule-0 regexp [a]>[b]  gi  on"},
       {},
       kNone},
      {"old default id, type regex",
       R"([{"id":"default-question-mark","type":"regex","from":"x","to":"y","enabled":false,"order":"bad"}])",
       {"default-question-mark punctuation [знак вопроса]>[?] giu off",
        "default-question-mark-alt punctuation [вопросительный знак]>[?] giu off"},
       {},
       kOne},
      {"old default id, type text",
       R"([{"id":"default-question-mark","type":"text","from":"Вопрос?","to":"?"}])",
       {"default-question-mark phrase [Вопрос]>[?] giu on"},
       {},
       kNone},
      {"an -alt id is no old default id",
       R"([{"id":"default-question-mark-alt","type":"regex","from":"\\?","to":"?","flags":"g"}])",
       {"default-question-mark-alt regexp [\\?]>[?] g on"},
       {},
       kNone},
      {"old quote ids in the kind form",
       R"([{"kind":"line_break","id":"default-quote"},{"kind":"line_break","id":"default-quote-alt","enabled":0}])",
       {"default-open-quote punctuation [открывающая кавычка]>[open_quote] giu on",
        "default-open-quote-alt punctuation [открывающаяся кавычка]>[open_quote] giu on",
        "default-open-quote punctuation [открывающая кавычка]>[open_quote] giu off",
        "default-open-quote-alt punctuation [открывающаяся кавычка]>[open_quote] giu off"},
       {},
       kNone},
      {"default-smile is left out, an expert key rule with it is not",
       R"([{"kind":"line_break","id":"default-smile"},{"id":"default-smile","type":"text","from":"a","to":"b"},
          {"kind":"send_suffix_key","id":"default-smile","trigger":"улыбка","key":"ctrl_z"}])",
       {},
       {"default-smile keys [улыбка] target= key=ctrl_z on"},
       kNone},
      {"expert key rules",
       R"([{"kind":"send_suffix_key","trigger":"Отправить!","key":"ctrl_enter","order":1},
          {"kind":"send_suffix_key","trigger":"x","key":"ctrl_x"}])",
       {},
       {"legacy-expert-0 keys [Отправить] target= key=ctrl_enter on @1",
        "legacy-expert-1 keys [x] target= key=enter on"},
       kOne},
      {"unknown kind text with a from/to triple and a bad order",
       R"([{"kind":"mystery","from":"a","to":"b","type":"text","order":"x"}])",
       {"legacy-rule-0 phrase [a]>[b] giu on"},
       {},
       R"({"counts":{"replacement_dropped":3}})"},
      {"ids by form at the fourth place",
       R"([1,2,3,{"kind":"legacy_regex","pattern":"p","replacement":"r"},{},{},{},{"type":"regex","from":"f","to":"t"}])",
       {"legacy-expert-3 regexp [p]>[r]  on", "legacy-rule-7 regexp [f]>[t]  on"},
       {},
       R"({"counts":{"replacement_dropped":6}})"},
      {"enabled values",
       R"([{"kind":"line_break","enabled":"false"},{"kind":"line_break","enabled":0},
          {"kind":"line_break","enabled":null}])",
       {"legacy-rule-0 line []>[\n] giu on", "legacy-rule-1 line []>[\n] giu off",
        "legacy-rule-2 line []>[\n] giu off"},
       {},
       kNone},
      {"usable in no form",
       R"([{}, {"type":"text","from":"a"}, {"kind":"Regex","from":1,"to":"b","type":"text"},
          {"from":"a","to":"b","type":"Text"}])",
       {},
       {},
       R"({"counts":{"replacement_dropped":4}})"},
  };
  for (const auto& c : cases) {
    // A new report for each case, so counts do not carry over from one row to the next.
    const Converted got = convert_items(c.array);
    EXPECT_EQ(got.rules, c.rules) << c.name;
    EXPECT_EQ(got.commands, c.commands) << c.name;
    EXPECT_EQ(got.report, c.report) << c.name;
  }
}

// Each element is otherwise usable, so the counts show how often its order was read. Kind
// line_break fits at once and reads it once; legacy_regex fails the first form and succeeds in the
// second, which makes two. The default-comma rows count one less than the matching from/to rows
// above them, 1 against 2 and 2 against 3, because the old id is expanded with fewer reads of the
// order.
TEST(LegacyReplacementsTest, BadOrderIsCountedEachTimeItIsRead) {
  const struct {
    const char* element;
    int counted;
  } cases[] = {
      {R"({"kind":"line_break","order":null})", 1},                           // kind form
      {R"({"kind":"legacy_regex","pattern":"a","order":null})", 2},           // kind, expert
      {R"({"from":"a","to":"b","type":"text","order":null})", 2},             // expert, from/to
      {R"({"kind":"?","from":"a","to":"b","type":"text","order":null})", 3},  // all three
      {R"({"id":"default-comma","from":"a","to":"b","type":"regex","order":null})", 1},
      {R"({"kind":"?","id":"default-comma","from":"a","to":"b","type":"regex","order":null})", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert_items(std::string("[") + c.element + "]").report,
              counted(LegacyMigrationIssue::replacement_dropped, c.counted))
        << c.element;
  }
}

// Missing or unusable replacements give the 13 default rules, and only the unusable value is
// counted. An empty array is a valid list and stays empty. Expert replacements have no defaults,
// so there a wrong value gives no rules, just the count.
TEST(LegacyReplacementsTest, MissingOrUnusableArrays) {
  const Rules defaults = describe_all(legacy_default_punctuation_rules());
  // Must stop the test on failure, since front and back on an empty list are undefined.
  ASSERT_EQ(defaults.size(), 13u);
  // The defaults hold both spoken variants in one rule, joined by "|". Expanding the old id
  // default-question-mark gives two separate rules instead.
  EXPECT_EQ(defaults.front(), "default-question-mark punctuation [знак вопроса|вопросительный знак]>[?] giu on");
  EXPECT_EQ(defaults.back(), "default-paragraph paragraph [новый абзац|новый параграф]>[\n\n] giu on");

  const struct {
    const char* value;  // nullptr: the key is missing
    // Chooses between the two entry points, which differ in whether they supply the defaults.
    bool expert;
    std::size_t rules;
    std::string report;
  } cases[] = {
      {nullptr, false, 13, kNone}, {"null", false, 13, kOne}, {R"("abc")", false, 13, kOne}, {"[]", false, 0, kNone},
      {nullptr, true, 0, kNone},   {"{}", true, 0, kOne},     {"[]", true, 0, kNone},
  };
  for (const auto& c : cases) {
    LegacyMigrationReport report;
    const json::Value value = c.value ? parse(c.value) : json::Value();
    // Points into value, which therefore has to stay alive until the conversion returns.
    const json::Value* arg = c.value ? &value : nullptr;
    MigratedReplacements r =
        c.expert ? convert_legacy_expert_replacements(arg, report) : convert_legacy_replacements(arg, report);
    EXPECT_EQ(r.rules.size(), c.rules) << (c.value ? c.value : "missing");
    // In this table 13 rules occur only where the defaults are expected, so the number decides
    // whether the contents are compared too.
    if (c.rules == 13) {
      EXPECT_EQ(describe_all(r.rules), defaults);
    }
    EXPECT_EQ(counts(report), c.report) << (c.value ? c.value : "missing");
  }
}

// The second argument is the enabled state given to the rules. An old id can expand to two rules,
// the second with -alt added, or to one, as default-space does.
TEST(LegacyReplacementsTest, OldDefaultIds) {
  EXPECT_EQ(describe_all(*expand_legacy_default_rule_id("default-quote-double", true)),
            (Rules{"default-close-quote punctuation [закрывающая кавычка]>[close_quote] giu on",
                   "default-close-quote-alt punctuation [закрывающаяся кавычка]>[close_quote] giu on"}));
  EXPECT_EQ(describe_all(*expand_legacy_default_rule_id("default-space", false)),
            (Rules{"default-space punctuation [пробел]>[ ] giu off"}));
  // None of these expand: current ids, an -alt id, an id in different case, and default-smile,
  // whose elements the conversion leaves out by itself.
  for (const char* id :
       {"default-open-quote", "default-close-quote", "default-smile", "default-period-alt", "Default-period"}) {
    EXPECT_FALSE(expand_legacy_default_rule_id(id, true)) << id;
  }
}

}  // namespace
}  // namespace voxmerin::legacy_test
