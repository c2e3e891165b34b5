// Reading JSON text: every failure of the reader with its class, message and
// position, the accepted shapes of scalars, enumerations, lists and maps, the
// nesting limit and UTF-8 checking.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>
#include <string>

#include "test_records.hpp"
#include "voxmerin/json/json.hpp"

namespace voxmerin {
namespace {

using json::ReadError;

// Adapts read_text<T> to one signature by dropping the value it reads, so readers of different
// types can sit in one table. An unexpected success comes back as an Io error without a position;
// no table row expects Io, so such a case fails its assertions and error() is not called on a good
// result.
template <class T>
ReadError text_error(std::string_view text) {
  auto r = json::read_text<T>(text);
  if (r.ok()) return ReadError{JsonKind::Io, "read succeeded", std::nullopt};
  return r.error();
}

using Reader = std::function<ReadError(std::string_view)>;

// One row of the failure table. Lines count from 1. The column is the number of bytes taken on
// that line, the reported byte included, so it can be 0: empty input fails at 1:0, and a raw line
// feed inside a string at 2:0, because the line feed has already started the next line.
struct FailureCase {
  const char* name;
  Reader read;
  std::string text;
  JsonKind kind;
  std::string message;
  std::uint64_t line;
  std::uint64_t column;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name when a parameterized
// test fails, in place of a dump of the object's bytes. It has to stay in the same namespace as
// FailureCase.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class TextFailure : public ::testing::TestWithParam<FailureCase> {};

// Runs the row's reader over its text and compares all parts of the error. The message is checked
// first because it tells most about a mismatch.
TEST_P(TextFailure, HasClassMessageAndPosition) {
  const FailureCase& c = GetParam();
  const ReadError e = c.read(c.text);
  EXPECT_EQ(e.message, c.message);
  EXPECT_EQ(e.kind, c.kind) << json::enum_name(e.kind);
  ASSERT_TRUE(e.position.has_value());
  EXPECT_EQ(e.position->line, c.line);
  EXPECT_EQ(e.position->column, c.column);
}

// From here on there is one constant per root type, and a row picks the type it reads by naming
// the constant. The root type matters to the outcome: the text 12 is an integer where kString
// wants a string, but where kDataFile wants a record it is reported against the record's own name.
const Reader kTotals = text_error<Totals>;
const Reader kSettings = text_error<Settings>;
const Reader kDataFile = text_error<DataFile>;
const Reader kU64 = text_error<std::uint64_t>;
const Reader kU32 = text_error<std::uint32_t>;
const Reader kF64 = text_error<double>;
const Reader kBool = text_error<bool>;
const Reader kString = text_error<std::string>;
const Reader kList = text_error<std::vector<std::uint64_t>>;
const Reader kMap = text_error<std::map<std::string, std::uint64_t>>;
const Reader kMode = text_error<JsonTestMode>;
const Reader kOptMode = text_error<std::optional<JsonTestMode>>;
const Reader kValue = text_error<json::Value>;
const Reader kItem = text_error<Item>;
const Reader kEnvelope = text_error<Envelope>;

// Short names for the three failure classes a text can produce here, which keep the rows below
// readable. Io is left out, since text_error uses it to mark a read that succeeded.
constexpr auto D = JsonKind::Data;
constexpr auto S = JsonKind::Syntax;
constexpr auto E = JsonKind::Eof;

// Where an error points depends on when it is noticed. A missing field is known at the closing
// brace: in the first row that brace is byte 37. A duplicate or unknown field is refused at the
// closing quote of its key, before the value is read: the second "totalWords" ends at byte 28. A
// scalar of the wrong type is reported at its last byte, a list or map at its opening bracket, and
// an end of input at the last byte present. In nesting_limit_counts_records, {"body": takes 8
// bytes and opens one level, so the 127th bracket is level 128, at column 135.
INSTANTIATE_TEST_SUITE_P(
    FailureTable, TextFailure,
    ::testing::Values(
        // data
        FailureCase{"missing_field", kTotals, R"({"todaySavedTimeMs":1,"totalWords":2})", D,
                    "missing field `totalDurationMs`", 1, 37},
        FailureCase{"missing_first_in_declaration_order", kDataFile, R"({"overview":[1,2,3]})", D,
                    "missing field `history`", 1, 20},
        FailureCase{"duplicate_field", kTotals, R"({"totalWords":1,"totalWords":2})", D, "duplicate field `totalWords`",
                    1, 28},
        FailureCase{"duplicate_after_null", kSettings, R"({"microphoneId":null,"microphoneId":"a"})", D,
                    "duplicate field `microphoneId`", 1, 35},
        FailureCase{"unknown_field_rejected", kTotals, R"({"x":1})", D,
                    "unknown field `x`, expected one of `todaySavedTimeMs`, `totalWords`, "
                    "`totalDurationMs`",
                    1, 4},
        FailureCase{"unknown_variant", kMode, R"("Hold")", D, "unknown variant `Hold`, expected `hold` or `toggle`", 1,
                    6},
        FailureCase{"unknown_variant_not_trimmed", kMode, R"(" hold")", D,
                    "unknown variant ` hold`, expected `hold` or `toggle`", 1, 7},
        FailureCase{"unknown_variant_in_object", kMode, R"({"x":null})", D,
                    "unknown variant `x`, expected `hold` or `toggle`", 1, 4},
        FailureCase{"string_for_u64", kU64, R"("500")", D, R"(invalid type: string "500", expected u64)", 1, 5},
        FailureCase{"float_for_u64", kU64, "500.0", D, "invalid type: floating point `500.0`, expected u64", 1, 5},
        FailureCase{"exponent_for_u64", kU64, "5e2", D, "invalid type: floating point `500.0`, expected u64", 1, 3},
        FailureCase{"huge_integer_for_u64", kU64, "18446744073709551616", D,
                    "invalid type: floating point `1.8446744073709552e+19`, expected u64", 1, 20},
        FailureCase{"negative_for_u64", kU64, "-1", D, "invalid value: integer `-1`, expected u64", 1, 2},
        FailureCase{"too_large_for_u32", kU32, "4294967296", D, "invalid value: integer `4294967296`, expected u32", 1,
                    10},
        FailureCase{"null_for_bool", kBool, "null", D, "invalid type: null, expected a boolean", 1, 4},
        FailureCase{"list_for_bool", kBool, "[true]", D, "invalid type: sequence, expected a boolean", 1, 1},
        FailureCase{"number_for_string", kString, "12", D, "invalid type: integer `12`, expected a string", 1, 2},
        FailureCase{"map_for_list", kList, R"({"a":1})", D, "invalid type: map, expected a sequence", 1, 1},
        FailureCase{"list_for_map", kMap, "[]", D, "invalid type: sequence, expected a map", 1, 1},
        FailureCase{"string_for_record", kTotals, R"("x")", D,
                    R"(invalid type: string "x", expected struct PersistedOverviewTotals)", 1, 3},
        FailureCase{"number_root", kDataFile, "12", D, "invalid type: integer `12`, expected struct DesktopDataFile", 1,
                    2},
        FailureCase{"null_root", kDataFile, "null", D, "invalid type: null, expected struct DesktopDataFile", 1, 4},
        FailureCase{"enum_payload_not_null", kMode, R"({"hold":{}})", D, "invalid type: map, expected unit", 1, 9},
        FailureCase{"enum_payload_bool", kMode, R"({"hold":true})", D, "invalid type: boolean `true`, expected unit", 1,
                    12},
        FailureCase{"array_too_short", kTotals, "[1,2]", D,
                    "invalid length 2, expected struct PersistedOverviewTotals with 3 elements", 1, 5},
        FailureCase{"array_singular", kItem, R"(["a","b"])", D,
                    "invalid length 2, expected struct HistoryItem with 3 elements", 1, 9},
        FailureCase{"array_gap_of_defaults", kDataFile, "[[1,2,3]]", D,
                    "invalid length 2, expected struct DesktopDataFile with 7 elements", 1, 9},
        // eof
        FailureCase{"eof_list", kList, "[1,2", E, "EOF while parsing a list", 1, 4},
        FailureCase{"eof_list_after_open", kList, "[", E, "EOF while parsing a list", 1, 1},
        FailureCase{"eof_object", kTotals, R"({"totalWords":1)", E, "EOF while parsing an object", 1, 15},
        FailureCase{"eof_object_before_colon", kTotals, R"({"totalWords")", E, "EOF while parsing an object", 1, 13},
        FailureCase{"eof_string", kString, R"("abc)", E, "EOF while parsing a string", 1, 4},
        FailureCase{"eof_in_escape", kString, R"("\u00)", E, "EOF while parsing a string", 1, 5},
        FailureCase{"eof_empty", kU64, "", E, "EOF while parsing a value", 1, 0},
        FailureCase{"eof_whitespace_only", kDataFile, " \n ", E, "EOF while parsing a value", 2, 1},
        FailureCase{"eof_in_number", kF64, "1.", E, "EOF while parsing a value", 1, 2},
        FailureCase{"eof_in_literal", kBool, "tru", E, "EOF while parsing a value", 1, 3},
        FailureCase{"eof_after_comma", kTotals, R"({"totalWords":1,)", E, "EOF while parsing a value", 1, 16},
        FailureCase{"eof_enum_object", kMode, "{", E, "EOF while parsing an object", 1, 1},
        FailureCase{"eof_enum_after_payload", kMode, R"({"hold":null)", E, "EOF while parsing an object", 1, 12},
        // syntax
        FailureCase{"missing_colon", kTotals, R"({"totalWords" 1})", S, "expected `:`", 1, 15},
        FailureCase{"missing_list_comma", kList, "[1 2]", S, "expected `,` or `]`", 1, 4},
        FailureCase{"missing_object_comma", kTotals, R"({"totalWords":1 "x":2})", S, "expected `,` or `}`", 1, 17},
        FailureCase{"misspelt_true", kBool, "trux", S, "expected ident", 1, 4},
        FailureCase{"misspelt_null_option", kOptMode, "nul1", S, "expected ident", 1, 4},
        FailureCase{"enum_as_number", kMode, "1", S, "expected value", 1, 1},
        FailureCase{"enum_as_null", kMode, "null", S, "expected value", 1, 1},
        FailureCase{"enum_as_list", kMode, R"(["hold"])", S, "expected value", 1, 1},
        FailureCase{"enum_empty_object", kMode, "{ }", S, "expected value", 1, 3},
        FailureCase{"enum_two_members", kMode, R"({"hold":null,"toggle":null})", S, "expected value", 1, 13},
        FailureCase{"enum_key_not_string", kMode, "{1:null}", S, "key must be a string", 1, 2},
        FailureCase{"enum_misspelt_payload", kMode, R"({"hold":nil})", S, "expected ident", 1, 10},
        FailureCase{"no_value", kSettings, R"({"hotkey":})", S, "expected value", 1, 11},
        FailureCase{"leading_zero", kU64, "01", S, "invalid number", 1, 2},
        FailureCase{"bare_minus", kU64, "-x", S, "invalid number", 1, 2},
        FailureCase{"fraction_without_digits", kF64, "1.e5", S, "invalid number", 1, 3},
        FailureCase{"exponent_without_digits", kF64, "1e+", E, "EOF while parsing a value", 1, 3},
        FailureCase{"out_of_range", kF64, "1e400", S, "number out of range", 1, 5},
        FailureCase{"out_of_range_u64_field", kU64, "-1e400", S, "number out of range", 1, 6},
        FailureCase{"invalid_escape", kString, R"("\x")", S, "invalid escape", 1, 3},
        FailureCase{"invalid_hex", kString, R"("\u12G4")", S, "invalid escape", 1, 6},
        FailureCase{"lead_surrogate_alone", kString, R"("\uD800")", S, "unexpected end of hex escape", 1, 8},
        FailureCase{"lead_surrogate_then_char", kString, R"("\uD800x")", S, "unexpected end of hex escape", 1, 8},
        FailureCase{"lead_surrogate_then_other_escape", kString, R"("\uD800\n")", S, "unexpected end of hex escape", 1,
                    9},
        FailureCase{"trail_surrogate_alone", kString, R"("\uDC00")", S, "lone leading surrogate in hex escape", 1, 7},
        FailureCase{"lead_then_non_trail", kString, R"("\uD800\u0041")", S, "lone leading surrogate in hex escape", 1,
                    13},
        FailureCase{"control_character", kString, "\"a\x01\"", S,
                    "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        FailureCase{"raw_line_feed_in_string", kString, "\"a\nb\"", S,
                    "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
        FailureCase{"invalid_utf8_byte", kString, "\"a\xff\"", S, "invalid unicode code point", 1, 3},
        FailureCase{"invalid_utf8_continuation", kString, "\"\xd0\x41\"", S, "invalid unicode code point", 1, 3},
        FailureCase{"utf8_overlong", kString, "\"\xc0\xaf\"", S, "invalid unicode code point", 1, 2},
        FailureCase{"utf8_encoded_surrogate", kString, "\"\xed\xa0\x80\"", S, "invalid unicode code point", 1, 3},
        FailureCase{"invalid_utf8_in_skipped_value", kSettings, "{\"x\":\"\xff\"}", S, "invalid unicode code point", 1,
                    7},
        FailureCase{"utf8_outside_string", kDataFile, "\xef\xbb\xbf{}", S, "expected value", 1, 1},
        FailureCase{"key_not_string", kTotals, "{1:2}", S, "key must be a string", 1, 2},
        FailureCase{"object_trailing_comma", kTotals, R"({"totalWords":1,})", S, "trailing comma", 1, 17},
        FailureCase{"list_trailing_comma", kList, "[1,]", S, "trailing comma", 1, 4},
        FailureCase{"record_array_trailing_comma", kTotals, "[1,2,3,]", S, "trailing comma", 1, 8},
        FailureCase{"record_array_too_long", kTotals, "[1,2,3,4]", S, "trailing characters", 1, 8},
        FailureCase{"record_array_missing_comma", kTotals, "[1,2,3 4]", S, "trailing characters", 1, 8},
        FailureCase{"after_document", kList, "[1]\n x", S, "trailing characters", 2, 2},
        FailureCase{"second_document", kTotals, "[1,2,3] [1,2,3]", S, "trailing characters", 1, 9},
        FailureCase{"malformed_skipped_value", kSettings, R"({"x":[1,], "hotkey":"a"})", S, "trailing comma", 1, 9},
        FailureCase{"nesting_limit", kValue, std::string(128, '['), S, "recursion limit exceeded", 1, 128},
        FailureCase{"nesting_limit_counts_records", kEnvelope, R"({"body":)" + std::string(127, '['), S,
                    "recursion limit exceeded", 1, 135},
        FailureCase{"positions_count_lines", kTotals, "{\n  \"todaySavedTimeMs\": 1,\n  \"totalWords\": \"2\"\n}", D,
                    R"(invalid type: string "2", expected u64)", 3, 19}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextReader, ScalarsInTheirAcceptedForms) {
  // A minus sign alone does not rule out an unsigned type: -0 is the integer 0 and is accepted,
  // while -1 is refused as an invalid value in the table above.
  EXPECT_EQ(*json::read_text<std::uint64_t>("-0"), 0u);
  // The largest 64-bit value must arrive exact. One more, 18446744073709551616, no longer fits and
  // is treated as a floating point number, as the huge_integer_for_u64 row shows.
  EXPECT_EQ(*json::read_text<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*json::read_text<std::int32_t>("-2147483648"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(*json::read_text<float>("-42"), -42.0f);
  EXPECT_EQ(*json::read_text<float>("0.1"), 0.1f);  // nearest float to the text, not via double
  // 16777217 is 2^24 + 1, the first whole number a float cannot hold. It lies halfway between
  // 16777216 and 16777218, and the tie goes to the even significand, which gives 16777216.
  EXPECT_EQ(*json::read_text<float>("16777217"), 16777216.0f);
  // A number too small for its type becomes zero without an error. Too large is treated
  // differently for double: 1e400 fails with "number out of range".
  EXPECT_EQ(*json::read_text<double>("1e-400"), 0.0);
  // 1e39 is above the largest float, about 3.4e38, but well inside the range of double. Such a
  // number turns into infinity of the same sign when read as float; the range error is kept for
  // texts that even a double cannot hold.
  EXPECT_EQ(*json::read_text<float>("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(*json::read_text<float>("-1e39"), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(*json::read_text<float>("1e-50"), 0.0f);
  // Reading from a parsed value narrows by the same rule as reading from text: a double of 1e300
  // held in the tree becomes float infinity and not a failure.
  EXPECT_EQ(*json::read_value<float>(json::Value(1e300)), std::numeric_limits<float>::infinity());
  EXPECT_EQ(*json::read_text<bool>(" true "), true);
  EXPECT_EQ(*json::read_text<std::string>(R"("a\"\\\/\b\f\n\r\t\u0068\u00e9\uD83D\uDE00")"),
            "a\"\\/\b\f\n\r\th\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(*json::read_text<std::string>("\"Привет, мир\""), "Привет, мир");
  // An escaped NUL is an ordinary character of the result. The expected string is built with an
  // explicit length because a "\0" literal would convert to an empty string.
  EXPECT_EQ(*json::read_text<std::string>(R"("\u0000")"), std::string(1, '\0'));
  EXPECT_EQ(*json::read_text<std::optional<std::string>>("null"), std::nullopt);
  EXPECT_EQ(json::read_text<std::vector<std::uint64_t>>(" [ 1 ,\t2\r\n] ")->size(), 2u);
}

// The four accepted bytes may stand on either side of a value. Other characters that are often
// taken for white space, here form feed and the no-break space, count as the start of a value and
// fail there.
TEST(TextReader, WhitespaceIsOnlySpaceTabLineFeedAndReturn) {
  EXPECT_TRUE(json::read_text<std::uint64_t>(" \t\r\n1 \t\r\n").ok());
  EXPECT_EQ(json::read_text<std::uint64_t>("\f1").error().message, "expected value");
  // The no-break space U+00A0 is the byte pair c2 a0. The literal is split before the digit
  // because a hex escape takes as many hex digits as follow, so "\xa01" would be read as one
  // oversized escape.
  EXPECT_EQ(json::read_text<std::uint64_t>("\xc2\xa0"
                                           "1")
                .error()
                .message,
            "expected value");
}

// A name may be given as a bare string or as an object with that name as its single key and null
// as its payload. Both forms must lead to the same enumerator, with white space allowed between
// the tokens.
TEST(TextReader, EnumerationForms) {
  EXPECT_EQ(*json::read_text<JsonTestMode>(R"("toggle")"), JsonTestMode::Toggle);
  EXPECT_EQ(*json::read_text<JsonTestMode>(R"({"toggle":null})"), JsonTestMode::Toggle);
  EXPECT_EQ(*json::read_text<JsonTestMode>(" { \"toggle\" : null } "), JsonTestMode::Toggle);
  EXPECT_EQ(*json::read_text<JsonTestMode>(R"("\u0068old")"), JsonTestMode::Hold);
  EXPECT_EQ(*json::read_text<JsonTestStatus>(R"({"insertionFailed":null})"), JsonTestStatus::InsertionFailed);
  // Two possible names are joined with "or", while the four names of the next check are listed
  // after "one of". The message also repeats the rejected text unchanged.
  EXPECT_EQ(json::read_text<JsonTestStatus>(R"("inserted_failed")").error().message,
            "unknown variant `inserted_failed`, expected `inserted` or `insertionFailed`");
  EXPECT_EQ(json::read_text<JsonTestKind>(R"("x")").error().message,
            "unknown variant `x`, expected one of `program`, `shell`, `directory`, `keys`");
}

// A map accepts a repeated key and overwrites: "2024-02-01" is first 3 and ends as 5. Records
// differ, since a repeated field of a record is a "duplicate field" error when read from text.
TEST(TextReader, MapsKeepTheLaterValueOfARepeatedKey) {
  auto m = json::read_text<std::map<std::string, std::uint64_t>>(R"({"2024-02-01":3,"2024-01-31":1,"2024-02-01":5})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m), (std::map<std::string, std::uint64_t>{{"2024-01-31", 1}, {"2024-02-01", 5}}));
}

TEST(TextReader, DeepValuesUnderUnknownKeysAreSkippedWithoutLimitOrRecursion) {
  // 200 levels are more than the 127 a value may have when it is really read, so this text gets
  // through only where it is skipped.
  const std::string deep200 = std::string(200, '[') + std::string(200, ']');
  // The unknown key x appears twice, which is no duplicate error because unknown keys of this
  // record are passed over. The known key after them shows that skipping stops at exactly the
  // right byte.
  auto s = json::read_text<Settings>(R"({"x":)" + deep200 + R"(,"x":{"y":)" + deep200 + R"(},"hotkey":"F9"})");
  ASSERT_TRUE(s.ok()) << s.error().full_text();
  EXPECT_EQ(s->hotkey, "F9");

  // A megabyte of nesting neither overflows the stack when skipped nor when read.
  const std::size_t n = 1 << 20;
  // 1 << 20 opening brackets and as many closing ones. A reader that called itself once per level
  // would need about a million stack frames for this text.
  const std::string huge = std::string(n, '[') + std::string(n, ']');
  EXPECT_TRUE(json::read_text<Settings>(R"({"x":)" + huge + "}").ok());
  // A skipped value has no depth limit, so the scan runs through all the brackets and fails when
  // the text ends. The two checks after this one read the same brackets into json::Value, where
  // the limit stops them long before the end.
  auto unclosed = json::read_text<Settings>(R"({"x":)" + std::string(n, '['));
  EXPECT_EQ(unclosed.error().message, "EOF while parsing a list");
  EXPECT_EQ(json::parse(std::string(n, '[')).error().message, "recursion limit exceeded");
  EXPECT_EQ(json::read_text<std::vector<json::Value>>(std::string(n, '[')).error().message, "recursion limit exceeded");
  // Under a known key the field's type decides at once: the first brace is already a map where a
  // string belongs. The remaining braces are not examined, so neither the depth limit nor the end
  // of the text is reported.
  EXPECT_EQ(json::read_text<Settings>(R"({"microphoneId":)" + std::string(n, '{')).error().message,
            "invalid type: map, expected a string");
}

// Pins both sides of the limit: 127 open levels pass and the 128th fails, even though its brackets
// are balanced.
TEST(TextReader, NestingLimitAllows127OpenLevels) {
  EXPECT_TRUE(json::parse(std::string(127, '[') + std::string(127, ']')).ok());
  // The record's own object counts: 126 more levels fit below it.
  EXPECT_TRUE(json::read_text<Settings>(R"({"x":)" + std::string(500, '[') + std::string(500, ']') + "}").ok());
  // The outer vector is itself one level, and the json::Value elements go on counting from there.
  // If the typed reader and the tree reader kept separate counts, the 128 levels of the next check
  // would pass.
  EXPECT_TRUE(json::read_text<std::vector<json::Value>>(std::string(127, '[') + std::string(127, ']')).ok());
  EXPECT_FALSE(json::read_text<std::vector<json::Value>>(std::string(128, '[') + std::string(128, ']')).ok());
}

TEST(TextReader, FullTextCarriesThePosition) {
  auto e = json::read_text<Totals>("{\n\"x\":1}").error();
  EXPECT_EQ(e.full_text(),
            "unknown field `x`, expected one of `todaySavedTimeMs`, `totalWords`, "
            "`totalDurationMs` at line 2 column 3");
}

// ---- the tree parse ----

TEST(Parse, BuildsSortedObjectsAndSignedIntegers) {
  // The keys are written in the order b, a, b2, c to show that the object comes back sorted, and
  // the list mixes value types so that the accessors below can tell how each number was stored.
  auto v = json::parse(R"({"b":[1,-2,2.5,true,null,"x"],"a":{},"b2":-0,"c":1e2})");
  ASSERT_TRUE(v.ok());
  // A reference into the parsed value, as is the array taken from it below; both are usable only
  // while v is alive and unchanged.
  const json::Object& o = v->as_object();
  std::vector<std::string> keys;
  for (const auto& [k, _] : o) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "b2", "c"}));
  const json::Array& b = o.at("b").as_array();
  EXPECT_TRUE(b[0].is_u64());
  EXPECT_EQ(b[1].as_i64(), -2);
  EXPECT_EQ(b[2].as_f64(), 2.5);
  EXPECT_TRUE(b[4].is_null());
  EXPECT_EQ(o.at("b2"), json::Value(0));  // "-0" is the integer 0
  // The spelling decides the type of a number, not its size: 1e2 is a whole number, but the
  // exponent makes it floating point. This is why 5e2 is refused for a u64 field.
  EXPECT_TRUE(o.at("c").is_f64());
}

// Bytes are compared as unsigned values. The key é begins with c3, which is above z at 7a, so it
// comes last; compared as signed char it would come first. Upper case sorts before lower case, and
// a comes before ab because it is its prefix.
TEST(Parse, ObjectKeysAreInByteOrder) {
  auto v = json::parse(R"({"é":1,"z":2,"ab":3,"a":4,"Z":5})");
  ASSERT_TRUE(v.ok());
  std::string keys;
  for (const auto& [k, _] : v->as_object()) keys += k + ",";
  EXPECT_EQ(keys, "Z,a,ab,z,é,");
}

// The later value replaces the earlier one whole, even when its type differs: the number 1 gives
// way to an object, which the second find then looks into.
TEST(Parse, RepeatedKeyKeepsTheLastValue) {
  auto v = json::parse(R"({"a":1,"a":{"b":2}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v->find("a")->find("b"), json::Value(2));
}

// The tree parser must report errors just as the typed text reader does. The first check compares
// the complete error, so a change of class, message or position shows up; the others look at one
// part.
TEST(Parse, FailsLikeTheTextReader) {
  EXPECT_EQ(json::parse("").error(), (ReadError{JsonKind::Eof, "EOF while parsing a value", json::Position{1, 0}}));
  EXPECT_EQ(json::parse("[1,]").error().message, "trailing comma");
  EXPECT_EQ(json::parse("{} {}").error().message, "trailing characters");
  EXPECT_EQ(json::parse("\"\xff\"").error().kind, JsonKind::Syntax);
}

// ---- whole-text UTF-8 check and block scanning ----
//
// A text that is valid UTF-8 has its strings scanned many bytes at a time; any
// other text is read byte by byte, sequence by sequence. A byte that is not
// UTF-8 appended to a text sends it the byte-by-byte way, and an error met
// before the end of the text must not change with it.

ReadError parse_error(std::string_view text) {
  auto v = json::parse(text);
  // As in text_error, an unexpected success becomes an Io error that equals none of the expected
  // failures.
  if (v.ok()) return ReadError{JsonKind::Io, "parse succeeded", std::nullopt};
  return v.error();
}

// Gives the error of the byte-by-byte way for the same text. The result can be compared with
// parse_error only when the error lies before the end of the text; in a truncated text the added
// byte would be reached and reported in its place.
ReadError checked_path_error(std::string_view text) { return parse_error(std::string(text) + "\xff"); }

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// Lengths that put the byte after them on both sides of 16-, 32- and 64-byte
// blocks, behind one-byte and two-byte characters.
const std::size_t kCounts[] = {0, 1, 7, 14, 15, 16, 17, 30, 31, 32, 33, 62, 63, 64, 65};
// The second unit is one character of two bytes, so the same counts give twice the length: 15, 16
// and 17 copies are 30, 32 and 34 bytes. The run before a tested byte therefore ends near block
// borders for both kinds of text.
const std::string_view kUnits[] = {"a", "\xd0\xb6"};

// Each piece is placed behind and in front of runs of the tested lengths, so that it falls before,
// on and after the block borders.
TEST(ScannedStrings, DecodeEveryEscapeAndCharacterAtEveryBlockOffset) {
  struct Piece {
    std::string_view written;
    std::string_view decoded;
  };
  // The left side is the JSON source, the right side the bytes expected after decoding. Raw
  // characters of two, three and four bytes must come through unchanged. 7f is included because it
  // is not in the refused control range, which ends at 1f.
  const Piece pieces[] = {{R"(\n)", "\n"},
                          {R"(\")", "\""},
                          {R"(\\)", "\\"},
                          {R"(\/)", "/"},
                          {R"(\u0416)", "\xd0\x96"},
                          {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
                          {"\xd1\x91", "\xd1\x91"},
                          {"\xe2\x82\xac", "\xe2\x82\xac"},
                          {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
                          {"\x7f", "\x7f"}};
  for (const auto unit : kUnits) {
    for (const std::size_t count : kCounts) {
      const std::string before = repeat(unit, count);
      for (const auto& piece : pieces) {
        // The z gives the piece a plain successor, and the second run checks that scanning resumes
        // correctly after an escape, from an offset that no longer matches a block border.
        const std::string text = before + std::string(piece.written) + "z" + before;
        const std::string decoded = before + std::string(piece.decoded) + "z" + before;
        // The same text serves as a list element and as an object key, so that values and keys are
        // both checked for decoding; the lookup below finds the key only in its decoded form.
        auto value = json::parse("[\"" + text + "\",{\"" + text + "\":1}]");
        ASSERT_TRUE(value.ok()) << text;
        EXPECT_EQ(value->as_array()[0], json::Value(decoded)) << text;
        EXPECT_NE(value->as_array()[1].find(decoded), nullptr) << text;
        EXPECT_EQ(*json::read_text<std::string>("\"" + text + "\""), decoded) << text;
      }
    }
  }
}

TEST(ScannedStrings, ControlBytesAndBadEscapesFailAtTheirByteOnBothPaths) {
  struct Bad {
    std::string_view bytes;
    std::size_t column;  // of the failure, counted from the first byte of `bytes`
  };
  const Bad bads[] = {{std::string_view("\x00", 1), 1}, {"\x01", 1}, {"\x1f", 1}, {R"(\x)", 2}, {R"(\u12g4)", 5}};
  for (const auto unit : kUnits) {
    for (const std::size_t count : kCounts) {
      const std::string before = repeat(unit, count);
      for (const auto& bad : bads) {
        // Behind a plain run and behind an escape (the copying form).
        for (const std::string_view lead : {"", "\\t"}) {
          // The zz and the closing characters keep the bad bytes away from the end of the text.
          // This is what lets checked_path_error append its byte without changing which error
          // comes first.
          const std::string text = "{\"k\":\"" + std::string(lead) + before + std::string(bad.bytes) + "zz\"}";
          const ReadError fast = parse_error(text);
          EXPECT_EQ(fast.kind, JsonKind::Syntax) << text;
          EXPECT_EQ(fast, checked_path_error(text)) << text;
          // {"k":" takes 6 bytes. With the \t lead, 16 one-byte units and a bad byte at column 1,
          // the failure must be at 6 + 2 + 16 + 1 = 25. Columns count bytes, so 16 two-byte units
          // move it to 41.
          EXPECT_EQ(fast.position->column, 6 + lead.size() + before.size() + bad.column) << text;
        }
      }
    }
  }
}

TEST(ScannedStrings, InvalidUtf8FailsAtItsFirstBadByteWherever) {
  struct Bad {
    std::string_view bytes;
    std::size_t bad_at;  // offset of the byte reported, within `bytes`
  };
  // The reported byte is the first that cannot continue a valid sequence, which need not be the
  // first of the sequence. c0 can start no character, so offset 0. ed and f4 are valid starts, but
  // after ed the next byte may be at most 9f and after f4 at most 8f, so the fault is at offset 1.
  const Bad bads[] = {{"\xff", 0},
                      {"\x80", 0},
                      {"\xc0\xaf", 0},
                      {"\xd0z", 1},         // cut before a letter
                      {"\xed\xa0\x80", 1},  // a surrogate
                      {"\xf4\x90\x80\x80", 1},
                      {"\xe2\x82z", 2}};
  // Where the bad bytes go: a string value, a key, after an escape.
  const std::pair<std::string_view, std::string_view> places[] = {
      {"[\"", "\"]"}, {"{\"", "\":1}"}, {"[\"\\u0416\\n", "\"]"}};
  for (const auto unit : kUnits) {
    for (const std::size_t count : kCounts) {
      const std::string before = repeat(unit, count);
      for (const auto& [open, close] : places) {
        for (const auto& b : bads) {
          const std::string text = std::string(open) + before + std::string(b.bytes) + std::string(close);
          const ReadError e = parse_error(text);
          EXPECT_EQ(e.message, "invalid unicode code point") << text;
          // The added 1 turns an offset into a column. With the third opening, 10 bytes long, 33
          // two-byte units and bad_at 1, the column is 10 + 66 + 1 + 1 = 78.
          EXPECT_EQ(e.position->column, open.size() + before.size() + b.bad_at + 1) << text;
          // Only the openings with a bracket make a list of strings; for the object form the typed
          // reader would complain about the map before it saw the bad byte.
          if (open[0] == '[') {
            EXPECT_EQ(json::read_text<std::vector<std::string>>(text).error(), e) << text;
          }
        }
      }
    }
  }
}

TEST(ScannedStrings, FirstErrorWinsOverLaterInvalidUtf8) {
  // The invalid byte comes after a different error, or is itself met where a value or the end of
  // the document is due. A whole-text UTF-8 check done up front must not turn these into "invalid
  // unicode code point". In the truncated texts a character is cut off by the end of the input,
  // which counts as Eof: 2 + 80 + 1 bytes put that error at column 83.
  const struct {
    std::string text;
    ReadError error;
  } cases[] = {
      {"\xff", {JsonKind::Syntax, "expected value", json::Position{1, 1}}},
      {"[1,,\"\xff\"]", {JsonKind::Syntax, "expected value", json::Position{1, 4}}},
      {"[\"\x01\xff\"]",
       {JsonKind::Syntax, std::string("control character (\\u0000-\\u001F) found while parsing a string"),
        json::Position{1, 3}}},
      {"{\"a\":1}\n\xff", {JsonKind::Syntax, "trailing characters", json::Position{2, 1}}},
      // Truncated at the end: the text ends inside the string.
      {"[\"" + repeat("\xd0\xb6", 40) + "\xd0", {JsonKind::Eof, "EOF while parsing a string", json::Position{1, 83}}},
      {"\"\xe2\x82", {JsonKind::Eof, "EOF while parsing a string", json::Position{1, 3}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
  // A record reader meets the data failure before the invalid byte.
  EXPECT_EQ(json::read_text<Totals>("{\"todaySavedTimeMs\":\"x\",\"y\":\"\xff\"}").error().message,
            "invalid type: string \"x\", expected u64");
}

// ---- objects as sorted vectors ----

TEST(Object, ParsedMembersMatchAMapFilledInTextOrder) {
  // Keys from a small pool so that many repeat; sizes on both sides of the
  // small-object sort.
  for (const std::size_t members : {0, 1, 2, 5, 31, 32, 33, 100}) {
    // The model the parser is held to: insert_or_assign in text order lets the last value of a
    // repeated key win.
    std::map<std::string, std::uint64_t> expected;
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i) {
      // Multiplying by 7919 scatters the keys over a pool of members / 2 + 1 names. With 5 members
      // the pool has 3, and the keys come as k0, k2, k1, k0, k2; the values left are k0 = 3, k1 =
      // 2 and k2 = 4.
      const std::string key = "k" + std::to_string((i * 7919) % (members / 2 + 1)) + "\xd0\xb6";
      expected.insert_or_assign(key, i);
      text += (i ? "," : "") + ("\"" + key + "\":") + std::to_string(i);
    }
    text += "}";
    auto value = json::parse(text);
    ASSERT_TRUE(value.ok()) << text;
    // Both sides are copied into vectors so that the comparison covers the order of the members as
    // well as their contents.
    std::vector<std::pair<std::string, json::Value>> got(value->as_object().begin(), value->as_object().end());
    std::vector<std::pair<std::string, json::Value>> want(expected.begin(), expected.end());
    EXPECT_EQ(got, want) << text;
  }
}

TEST(Object, MapOperations) {
  json::Object o{{"b", json::Value(1)}, {"a", json::Value(2)}, {"b", json::Value(3)}};
  ASSERT_EQ(o.size(), 2u);  // as with std::map, the first "b" stays
  EXPECT_EQ(o.begin()->first, "a");
  EXPECT_EQ(o.at("b"), json::Value(1));
  // at() throws for an absent key, while find() below answers with end(). The cast to void marks
  // the result as deliberately unused.
  EXPECT_THROW((void)o.at("c"), std::out_of_range);
  EXPECT_EQ(o.find("c"), o.end());
  // insert_or_assign replaces the value of an existing key, whereas emplace on the next line
  // leaves it alone and says so by returning false.
  EXPECT_TRUE(o.insert_or_assign("b", json::Value(4)).first->second == json::Value(4));
  EXPECT_FALSE(o.emplace("a", json::Value(9)).second);
  EXPECT_EQ(o.at("a"), json::Value(2));
  o["\xc3\xa9"] = json::Value(5);  // after every ASCII key
  o["Z"] = json::Value(6);         // before lower case
  std::string keys;
  for (const auto& [k, _] : o) keys += k + ",";
  EXPECT_EQ(keys, "Z,a,b,\xc3\xa9,");
  EXPECT_EQ(o.rbegin()->first, "\xc3\xa9");
  EXPECT_EQ(o.erase("a"), 1u);
  EXPECT_EQ(o.erase("a"), 0u);
  EXPECT_FALSE(o.contains("a"));
  EXPECT_EQ(o.count("Z"), 1u);
  // Listed in a different order from the one in which o was filled. Equality holds because the
  // members are kept sorted, so the order of insertion leaves no trace.
  json::Object same{{"\xc3\xa9", json::Value(5)}, {"Z", json::Value(6)}, {"b", json::Value(4)}};
  EXPECT_EQ(o, same);
  // from_members lets the last of the repeated keys win, x = 3, as parsing does. The braced list
  // at the top of this test keeps the first, so the two ways of building an object are not
  // interchangeable when keys repeat.
  EXPECT_EQ(json::Object::from_members({{"x", json::Value(1)}, {"w", json::Value(2)}, {"x", json::Value(3)}}),
            (json::Object{{"w", json::Value(2)}, {"x", json::Value(3)}}));
}

}  // namespace
}  // namespace voxmerin
