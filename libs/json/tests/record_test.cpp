// Records: object and array forms, defaults, unknown keys, reading from a
// parsed value (the profile-import and command-argument flavour), and the
// enumeration name tables.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "test_records.hpp"
#include "voxmerin/json/json.hpp"

namespace voxmerin {
namespace {

// Parses the text into a tree and then reads T from it, so the returned error is that of the value
// reader. A text that does not parse is recorded as a test failure and its parse error returned,
// which avoids dereferencing an empty result. An unexpected success becomes an Io error, a kind
// the value table does not expect.
template <class T>
json::ReadError value_error(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  if (!v.ok()) return v.error();
  auto r = json::read_value<T>(*v);
  if (r.ok()) return json::ReadError{JsonKind::Io, "read succeeded", std::nullopt};
  return r.error();
}

// The counterpart for reads that should succeed. ASSERT macros cannot be used in a function that
// returns a value, so failures are recorded with EXPECT and the function carries on with a null
// value or a default T.
template <class T>
T value_read(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  auto r = json::read_value<T>(v.ok() ? *v : json::Value());
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? *r : T{};
}

// The keys are not in declaration order and the unknown one holds a nested list, which has to be
// skipped whole. Fields that are absent keep the defaults of their record, such as 500 for the
// delay and 7 and "seven" for Tuned.
TEST(RecordText, ObjectMembersInAnyOrderAndAbsentKeysTakeDefaults) {
  auto s = json::read_text<Settings>(R"({"autoLaunch":false,"hotkey":"F2","unknown":[{"a":1}]})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->hotkey, "F2");
  EXPECT_FALSE(s->autoLaunch);
  EXPECT_EQ(s->clipboardRestoreDelayMs, 500u);
  EXPECT_EQ(*json::read_text<Tuned>("{}"), (Tuned{7, "seven"}));
  EXPECT_EQ(*json::read_text<Tuned>(R"({"label":"x"})"), (Tuned{7, "x"}));
}

// An array may stop early if the fields left over can be absent. Settings accepts an empty one,
// and Command leaves its fourth field empty. Totals has required fields, so [1,2] is an invalid
// length for it.
TEST(RecordText, ArrayFormTakesValuesInDeclarationOrder) {
  EXPECT_EQ(*json::read_text<Totals>("[1,2,3]"), (Totals{1, 2, 3}));
  EXPECT_EQ(*json::read_text<Settings>("[]"), Settings{});
  EXPECT_EQ(*json::read_text<Tuned>("[3]"), (Tuned{3, "seven"}));
  auto c = json::read_text<Command>(R"(["c",false,"shell"])");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, (Command{"c", false, JsonTestKind::Shell, std::nullopt}));
}

TEST(RecordText, OptionalKeysAbsentOrNullAreNone) {
  // Left without its closing brace so that the checks below can append further members or close it
  // as it stands.
  const std::string base =
      R"({"overview":[0,0,0],"history":{},"settings":{},"importGeneration":1,"dailyWordCounts":{})";
  auto absent = json::read_text<DataFile>(base + "}");
  ASSERT_TRUE(absent.ok()) << absent.error().full_text();
  EXPECT_FALSE(absent->lastDictation.has_value());
  EXPECT_FALSE(absent->previewUpdatesEnabled);
  EXPECT_TRUE(absent->history.enabled);
  auto null = json::read_text<DataFile>(base + R"(,"lastDictation":null})");
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null->lastDictation.has_value());
  // Null stands for absence only where the field is optional. This one has a default but is a
  // plain boolean, so leaving the key out is fine while an explicit null is a type error.
  EXPECT_EQ(json::read_text<DataFile>(base + R"(,"previewUpdatesEnabled":null})").error().message,
            "invalid type: null, expected a boolean");
  // A failure deep inside is the failure of the whole document.
  auto deep = json::read_text<DataFile>(base + R"(,"history":{"items":[{"id":"a","text":"b"}]}})");
  EXPECT_EQ(deep.error().message, "duplicate field `history`");
  auto nested = json::read_text<DataFile>(R"({"history":{"items":[{"id":"a","text":"b","createdAt":1}]}})");
  EXPECT_EQ(nested.error().message, "invalid type: integer `1`, expected a string");
  EXPECT_EQ(nested.error().kind, JsonKind::Data);
}

// Keys are decoded before they are matched with field names. The duplicate check works on the
// decoded form too, so spelling a key in two ways does not get the field past it.
TEST(RecordText, AKeyWrittenWithEscapesIsTheSameKey) {
  auto s = json::read_text<Settings>(R"({"\u0068otkey":"F3"})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->hotkey, "F3");
  EXPECT_EQ(json::read_text<Settings>(R"({"hotkey":"a","\u0068otkey":"b"})").error().message,
            "duplicate field `hotkey`");
}

// A field codec of its own: the stored form is "enc:" + the text.
struct PrefixedCodec {
  // Reads an ordinary string first and then works on it in place. On failure, out may already hold
  // the undecoded text, so callers must go by the returned flag.
  static bool read(json::TextReader& r, std::string& out) {
    if (!json::Codec<std::string>::read(r, out)) return false;
    // rfind with start position 0 can match only at the very beginning, which makes it a prefix
    // test that does not search the rest of the string.
    if (out.rfind("enc:", 0) != 0) return r.fail_after(JsonKind::Data, "not encoded");
    out.erase(0, 4);
    return true;
  }
  static bool read(const json::Value& v, std::string& out, json::ReadError& e) {
    if (!json::Codec<std::string>::read(v, out, e)) return false;
    out.erase(0, 4);
    return true;
  }
  // Adds the four characters that both readers take off: "k1" is stored as "enc:k1" and comes back
  // as "k1".
  static void write(json::Writer& w, const std::string& s) { w.string_value("enc:" + s); }
};

struct Secret {
  std::string name;
  std::string key;
  bool operator==(const Secret&) const = default;
};

}  // namespace

// A specialization has to be declared in a namespace that encloses the primary template. The
// unnamed namespace does not enclose json, so it is closed before this point and opened again
// after it.
template <>
struct json::Record<Secret> {
  static constexpr std::string_view name = "Secret";
  static constexpr auto fields =
      std::tuple{json::required("name", &Secret::name), json::defaulted<PrefixedCodec>("key", &Secret::key)};
};

namespace {

// The custom codec must be used in all directions: writing text, reading text, and the way through
// a parsed value. The name field has no codec of its own and shows that the prefix stays confined
// to key.
TEST(RecordText, FieldsMayUseTheirOwnCodec) {
  const Secret secret{"ai", "k1"};
  EXPECT_EQ(*json::to_compact(secret), R"({"name":"ai","key":"enc:k1"})");
  EXPECT_EQ(*json::read_text<Secret>(*json::to_compact(secret)), secret);
  EXPECT_EQ(*json::read_value<Secret>(*json::to_value(secret)), secret);
  EXPECT_EQ(json::read_text<Secret>(R"({"name":"ai","key":"k1"})").error().message, "not encoded");
}

// ---- reading from a parsed value ----

struct ValueCase {
  const char* name;
  std::function<json::ReadError(std::string_view)> read;
  std::string text;
  std::string message;
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class ValueFailure : public ::testing::TestWithParam<ValueCase> {};

// A parsed value no longer knows where in the text it came from, so its errors have no position
// and full_text() is the message with nothing appended.
TEST_P(ValueFailure, IsADataFailureWithoutPosition) {
  const json::ReadError e = GetParam().read(GetParam().text);
  EXPECT_EQ(e.message, GetParam().message);
  EXPECT_EQ(e.kind, JsonKind::Data);
  EXPECT_FALSE(e.position.has_value());
  EXPECT_EQ(e.full_text(), GetParam().message);
}

// Several rows differ from the text reader on purpose. Members are visited in key order, so
// todaySavedTimeMs is reported although totalWords is written first. An array that is too long
// gives its full length, 4, where the text reader says "trailing characters". A bad element is
// still reported ahead of the wrong length.
INSTANTIATE_TEST_SUITE_P(
    FailureTable, ValueFailure,
    ::testing::Values(
        ValueCase{"missing_field", value_error<Totals>, R"({"todaySavedTimeMs":1,"totalWords":2})",
                  "missing field `totalDurationMs`"},
        ValueCase{"unknown_field", value_error<Totals>, R"({"a":1})",
                  "unknown field `a`, expected one of `todaySavedTimeMs`, `totalWords`, "
                  "`totalDurationMs`"},
        ValueCase{"smallest_key_reported_first", value_error<Totals>,
                  R"({"totalWords":"w","todaySavedTimeMs":"t","totalDurationMs":"d"})",
                  R"(invalid type: string "t", expected u64)"},
        ValueCase{"array_too_long", value_error<Totals>, "[1,2,3,4]",
                  "invalid length 4, expected fewer elements in array"},
        ValueCase{"array_too_short", value_error<Totals>, "[1,2]",
                  "invalid length 2, expected struct PersistedOverviewTotals with 3 elements"},
        ValueCase{"element_failure_wins", value_error<Totals>, R"([1,"x",3,4])",
                  R"(invalid type: string "x", expected u64)"},
        ValueCase{"not_a_record", value_error<Totals>, "true",
                  "invalid type: boolean `true`, expected struct PersistedOverviewTotals"},
        ValueCase{"enum_two_members", value_error<JsonTestMode>, R"({"hold":null,"toggle":null})",
                  "invalid value: map, expected map with a single key"},
        ValueCase{"enum_empty_object", value_error<JsonTestMode>, "{}",
                  "invalid value: map, expected map with a single key"},
        ValueCase{"enum_payload", value_error<JsonTestMode>, R"({"hold":{}})", "invalid type: map, expected unit"},
        ValueCase{"enum_number", value_error<JsonTestMode>, "1", "invalid type: integer `1`, expected string or map"},
        ValueCase{"enum_null", value_error<JsonTestMode>, "null", "invalid type: null, expected string or map"},
        ValueCase{"enum_unknown", value_error<JsonTestMode>, R"("Hold")",
                  "unknown variant `Hold`, expected `hold` or `toggle`"},
        ValueCase{"negative_u64", value_error<std::uint64_t>, "-1", "invalid value: integer `-1`, expected u64"},
        ValueCase{"float_u64", value_error<std::uint64_t>, "500.0",
                  "invalid type: floating point `500.0`, expected u64"},
        ValueCase{"u16_range", value_error<std::uint16_t>, "70000", "invalid value: integer `70000`, expected u16"},
        ValueCase{"string_f32", value_error<float>, R"("1")", R"(invalid type: string "1", expected f32)"},
        ValueCase{"map_list", value_error<std::vector<int>>, "{}", "invalid type: map, expected a sequence"},
        ValueCase{"list_map", value_error<std::map<std::string, int>>, "[]", "invalid type: sequence, expected a map"},
        ValueCase{"null_string", value_error<std::string>, "null", "invalid type: null, expected a string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordValue, AcceptsTheSameFormsAsText) {
  EXPECT_EQ(value_read<Totals>(R"({"totalDurationMs":3,"totalWords":2,"todaySavedTimeMs":1})"), (Totals{1, 2, 3}));
  EXPECT_EQ(value_read<Totals>("[1,2,3]"), (Totals{1, 2, 3}));
  EXPECT_EQ(value_read<Tuned>("[]"), (Tuned{7, "seven"}));
  EXPECT_EQ(value_read<JsonTestMode>(R"({"toggle":null})"), JsonTestMode::Toggle);
  // The parse kept the last of the repeated keys; the record reader sees one.
  EXPECT_EQ(value_read<Settings>(R"({"hotkey":"a","hotkey":"b"})").hotkey, "b");
  // An integer in the tree is accepted for a float field.
  EXPECT_EQ(value_read<Settings>(R"({"candidateLowDb":-42})").candidateLowDb, -42.0f);
}

// The last argument widens what may follow the name: with it an empty object is taken as well as
// null. It is off by default, and even when on a number is still refused.
TEST(RecordValue, KindReadersMayAcceptAnEmptyObjectPayload) {
  auto v = json::parse(R"({"syntax":{}})");
  std::size_t index = 0;
  json::ReadError e;
  EXPECT_FALSE(json::read_enum_name_value(*v, json::EnumTraits<JsonKind>::names, index, e));
  EXPECT_TRUE(json::read_enum_name_value(*v, json::EnumTraits<JsonKind>::names, index, e, true));
  // The index is the place of the name in the table. The cast is right only while the table lists
  // the names in the order of the enumerator values, starting at 0.
  EXPECT_EQ(static_cast<JsonKind>(index), JsonKind::Syntax);
  auto one = json::parse(R"({"syntax":1})");
  EXPECT_FALSE(json::read_enum_name_value(*one, json::EnumTraits<JsonKind>::names, index, e, true));
}

// ---- enumeration tables ----

template <json::NamedEnum E>
void ExpectRoundTrip(std::size_t count) {
  // Adds the name of the enumeration to failures reported below, which would otherwise look alike
  // for the different instantiations.
  SCOPED_TRACE(std::string(json::EnumTraits<E>::type_name));
  EXPECT_EQ(json::enum_count<E>(), count);
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < json::enum_count<E>(); ++i) {
    // Counts on the enumerators being numbered from 0 without gaps. The loop then checks both
    // directions for each value: to its name and back, and to JSON text and back.
    const auto value = static_cast<E>(i);
    const std::string_view name = json::enum_name(value);
    EXPECT_FALSE(name.empty());
    EXPECT_TRUE(seen.insert(name).second) << name;
    EXPECT_EQ(json::enum_from_name<E>(name), value);
    EXPECT_EQ(*json::to_compact(value), "\"" + std::string(name) + "\"");
    EXPECT_EQ(*json::read_text<E>(*json::to_compact(value)), value);
  }
}

// The tag is written ahead of the record's own members. An empty optional member is written as
// null and not left out, and a record without members leaves just the tag. An empty optional in
// the list is a bare null with no tag.
TEST(TaggedUnions, TagFirstThenTheRecordsMembersInEveryContainer) {
  using json_test::Capture;
  EXPECT_EQ(*json::to_compact(Capture{json_test::Captured{"Ctrl+K", std::nullopt}}),
            R"({"status":"captured","hotkey":"Ctrl+K","code":null})");
  EXPECT_EQ(*json::to_compact(Capture{json_test::TimedOut{}}), R"({"status":"timeout"})");
  const std::vector<std::optional<Capture>> list{json_test::Captured{"F8", 3}, std::nullopt, json_test::TimedOut{}};
  EXPECT_EQ(*json::to_compact(list), R"([{"status":"captured","hotkey":"F8","code":3},null,{"status":"timeout"}])");
  EXPECT_EQ(*json::to_pretty(Capture{json_test::TimedOut{}}), "{\n  \"status\": \"timeout\"\n}");
}

// The counts are spelled out by hand, so adding or removing a name fails here until the number is
// changed as well.
TEST(Enumerations, EveryNameRoundTrips) {
  ExpectRoundTrip<JsonTestMode>(2);
  ExpectRoundTrip<JsonTestStatus>(2);
  ExpectRoundTrip<JsonTestKind>(4);
  ExpectRoundTrip<JsonTestStage>(2);
  ExpectRoundTrip<JsonKind>(4);
}

TEST(Enumerations, NamesAreTheListedTextsOnly) {
  EXPECT_EQ(json::enum_name(JsonTestStatus::InsertionFailed), "insertionFailed");
  EXPECT_EQ(json::enum_name(JsonTestStage::cleanup_marker), "cleanup_marker");
  EXPECT_EQ(json::enum_from_name<JsonTestMode>("Hold"), std::nullopt);
  // The table check refuses an empty name as well as a repeated one, since either would make it
  // impossible to tell enumerators apart or to notice an entry left blank.
  EXPECT_FALSE(json::distinct_names(std::array<std::string_view, 2>{"a", "a"}));
  EXPECT_FALSE(json::distinct_names(std::array<std::string_view, 2>{"a", ""}));
}

// The debug name is separate from the stored one: InsertionFailed is written to JSON as
// insertionFailed. Text meant to be read back must use enum_name.
TEST(Enumerations, DebugNamesAreThePascalCaseVariantNames) {
  EXPECT_EQ(json::enum_debug_name(JsonTestStage::PrepareText), "PrepareText");
  EXPECT_EQ(json::enum_debug_name(JsonTestStatus::InsertionFailed), "InsertionFailed");
}

TEST(Enumerations, ExpectedListsFollowOneRule) {
  EXPECT_EQ(json::expected_names<JsonTestMode>(), "`hold` or `toggle`");
  EXPECT_EQ(json::expected_names<JsonTestKind>(), "one of `program`, `shell`, `directory`, `keys`");
  // A single name stands by itself, two are joined by "or", and the four above follow "one of".
  // The list works on any array of names, not just those of an enumeration.
  constexpr std::array<std::string_view, 1> one{"version"};
  EXPECT_EQ(json::expected_list(one), "`version`");
}

}  // namespace
}  // namespace voxmerin
