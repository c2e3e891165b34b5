// The compact and pretty text forms, byte for byte: layout, string escapes,
// float notation, optional and omitted fields, sorted maps.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "test_records.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/testing/json_forms.hpp"

namespace voxmerin {
namespace {

using testing::compact;
using testing::pretty;

// Drives the Writer by hand, without a Record. finish takes the writer as an rvalue, so it is the
// last call on it, and its result has to be dereferenced for the text.
TEST(PrettyWriter, LaysOutMembersOneALine) {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.field("a", std::vector<std::uint64_t>{1, 2});
  w.field("b", std::map<std::string, std::uint64_t>{});
  w.end_object();
  EXPECT_EQ(*std::move(w).finish(), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
}

TEST(PrettyWriter, DataFileLayout) {
  DataFile file;
  file.lastDictation =
      LastDictation{"dictation-1718000000000-0", "Привет", "1718000000000", 2, JsonTestStatus::Inserted};
  file.history.items.push_back({"dictation-1718000000000-0", "Привет", "1718000000000"});
  file.settings.microphoneId = "mic";
  // The dates go in out of order; the map sorts them, so the expected text has 2024-01-31 first.
  file.dailyWordCounts = {{"2024-02-01", 3}, {"2024-01-31", 2}};
  EXPECT_EQ(pretty(file),
            R"({
  "overview": {
    "todaySavedTimeMs": 0,
    "totalWords": 0,
    "totalDurationMs": 0
  },
  "lastDictation": {
    "id": "dictation-1718000000000-0",
    "text": "Привет",
    "createdAt": "1718000000000",
    "wordCount": 2,
    "status": "inserted"
  },
  "history": {
    "enabled": true,
    "items": [
      {
        "id": "dictation-1718000000000-0",
        "text": "Привет",
        "createdAt": "1718000000000"
      }
    ]
  },
  "settings": {
    "hotkey": "Ctrl+Space",
    "hotkeyMode": "hold",
    "microphoneId": "mic",
    "clipboardRestoreDelayMs": 500,
    "autoLaunch": true,
    "candidateLowDb": -60.0
  },
  "previewUpdatesEnabled": false,
  "importGeneration": 0,
  "dailyWordCounts": {
    "2024-01-31": 2,
    "2024-02-01": 3
  }
})");
}

// A default DataFile has an empty optional, list and map. The searches include the neighbouring
// line breaks, so they also prove that the empty value shares its line with the key.
TEST(PrettyWriter, EmptyContainersStayOnTheKeyLine) {
  DataFile file;
  const std::string text = pretty(file);
  EXPECT_NE(text.find("\n  \"lastDictation\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n    \"items\": []\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"dailyWordCounts\": {}\n}"), std::string::npos);
  // The text ends at the closing brace with no final newline, and the next check rules out CR LF
  // line ends.
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(pretty(std::vector<std::uint64_t>{}), "[]");
  EXPECT_EQ(pretty(json::Value(json::Object{})), "{}");
}

TEST(CompactWriter, WritesNoWhitespace) {
  Command command{"c1", true, JsonTestKind::Keys, std::nullopt};
  EXPECT_EQ(compact(command), R"({"id":"c1","enabled":true,"kind":"keys","workingDirectory":null})");
  EXPECT_EQ(compact(std::vector<Command>{}), "[]");
  EXPECT_EQ(compact(std::map<std::string, std::uint64_t>{}), "{}");
  EXPECT_EQ(compact(std::vector<std::vector<int>>{{}, {1, -2}}), "[[],[1,-2]]");
}

struct Details {
  std::optional<std::uint16_t> httpStatus;
  std::optional<std::string> responseText;
};

}  // namespace

// The specialization cannot sit in the unnamed namespace, so that one is closed above and reopened
// below. Details can still be named here because the names of an unnamed namespace are visible in
// the enclosing one.
template <>
struct json::Record<Details> {
  static constexpr std::string_view name = "ErrorDetails";
  static constexpr auto fields = std::tuple{json::omitted_when_absent("httpStatus", &Details::httpStatus),
                                            json::omitted_when_absent("responseText", &Details::responseText)};
};

namespace {

TEST(Writer, ARecordWithEveryFieldLeftOutIsAnEmptyObject) {
  EXPECT_EQ(compact(Details{}), "{}");
  EXPECT_EQ(pretty(Details{}), "{}");
  EXPECT_EQ(compact(Details{404, std::nullopt}), R"({"httpStatus":404})");
}

TEST(Writer, OmitsOnlyFieldsMarkedSoWhenAbsent) {
  EXPECT_EQ(compact(Report{"x", std::nullopt, std::nullopt}), R"({"code":"x","eventId":null})");
  Report full{"x", "e1", Settings{}};
  // 46 characters reach just into the first key of the nested record, enough to show that a
  // present diagnostic is written without repeating all of Settings.
  EXPECT_EQ(compact(full).substr(0, 46), R"({"code":"x","eventId":"e1","diagnostic":{"hotk)");
}

// The text is a std::string because one case holds a NUL byte, at which a C string would end.
struct EscapeCase {
  std::string text;
  std::string written;
};

class StringEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(StringEscape, WritesTheExpectedBytes) { EXPECT_EQ(compact(GetParam().text), GetParam().written); }

INSTANTIATE_TEST_SUITE_P(
    Strings, StringEscape,
    ::testing::Values(EscapeCase{"plain", "\"plain\""}, EscapeCase{"q\"b\\", R"("q\"b\\")"},
                      EscapeCase{"\b\t\n\f\r", R"("\b\t\n\f\r")"},
                      EscapeCase{std::string("\x00\x0b\x1b\x1f", 4), R"("\u0000\u000b\u001b\u001f")"},
                      EscapeCase{"/\x7f\xe2\x80\xa8", "\"/\x7f\xe2\x80\xa8\""}, EscapeCase{"Ёжик 😀", "\"Ёжик 😀\""},
                      // bytes that are not UTF-8 become U+FFFD
                      EscapeCase{"a\xff"
                                 "b",
                                 "\"a\xef\xbf\xbd"
                                 "b\""},
                      EscapeCase{"\xd0", "\"\xef\xbf\xbd\""},
                      EscapeCase{"\xe2\x82"
                                 "x",
                                 "\"\xef\xbf\xbdx\""},
                      EscapeCase{"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}));

// Long strings are scanned a block of bytes at a time when they are valid
// UTF-8 and byte by byte when not: every byte class at every offset of a
// block, behind ASCII and behind two-byte letters, in both forms.
TEST(StringEscape, EveryByteClassAtEveryBlockOffset) {
  struct Special {
    std::string byte;
    std::string written;
  };
  const Special specials[] = {{"\"", R"(\")"},
                              {"\\", R"(\\)"},
                              {"\n", R"(\n)"},
                              {std::string(1, '\0'), R"(\u0000)"},
                              {"\x1f", R"(\u001f)"},
                              {"\x7f", "\x7f"},
                              {" ", " "},
                              {"\xd0\x96", "\xd0\x96"},
                              {"\xe2\x80\xa8", "\xe2\x80\xa8"},
                              {"\xd0", "\xef\xbf\xbd"},  // cut sequence
                              {"\xff", "\xef\xbf\xbd"}};
  // With the one-byte unit the special byte starts at offsets 0 to 39, with the two-byte letter at
  // the even offsets 0 to 78.
  for (const std::string_view unit : {"a", "\xd0\xb6"}) {
    for (std::size_t count = 0; count < 40; ++count) {
      std::string before;
      for (std::size_t i = 0; i < count; ++i) before += unit;
      for (const auto& special : specials) {
        // The z and the quote after the special byte show that scanning resumes properly: z must
        // pass as it is and the quote must still be escaped. For the lone \xd0, z also makes sure
        // that no continuation byte follows.
        const std::string text = before + special.byte + "z\"" + before;
        const std::string expected = "\"" + before + special.written + "z\\\"" + before + "\"";
        EXPECT_EQ(compact(text), expected) << "unit " << unit << " count " << count;
      }
    }
  }
}

// Indentation comes from a prepared run up to a depth and is built beyond it.
TEST(PrettyWriter, IndentsDeepNestingTwoSpacesALevel) {
  constexpr int kDepth = 140;
  json::Value v = json::Value(std::uint64_t{7});
  std::string expected = "7";
  // Builds from the inside out: level 139 wraps the 7, level 0 is the outermost array. Indentation
  // counts from the left margin, so the text made so far needs no shifting when it is wrapped. The
  // 7 stands behind 2 * 140 = 280 spaces, and the last closing bracket behind none.
  for (int level = kDepth - 1; level >= 0; --level) {
    v = json::Value(json::Array{std::move(v)});
    const std::string inner(2 * static_cast<std::size_t>(level + 1), ' ');
    const std::string outer(2 * static_cast<std::size_t>(level), ' ');
    expected = "[\n" + inner + expected + "\n" + outer + "]";
  }
  EXPECT_EQ(*json::to_pretty(v, 100), expected);
}

TEST(Writer, KeysAreEscapedLikeValues) {
  json::Writer w;
  w.begin_object();
  w.field("a\"\x01", true);
  w.end_object();
  EXPECT_EQ(*std::move(w).finish(), R"({"a\"\u0001":true})");
}

struct FloatCase {
  double value;
  bool f32;
  std::string written;
};

class FloatText : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatText, IsShortestAtItsOwnWidth) {
  const FloatCase& c = GetParam();
  // The cast matters: 0.1 as a float is written 0.1, but the same float widened to double would
  // need 0.10000000149011612. Each width is checked through the writer and through its own format
  // function, which must agree.
  if (c.f32) {
    EXPECT_EQ(compact(static_cast<float>(c.value)), c.written);
    EXPECT_EQ(json::format_f32(static_cast<float>(c.value)), c.written);
  } else {
    EXPECT_EQ(compact(c.value), c.written);
    EXPECT_EQ(json::format_f64(c.value), c.written);
  }
}

// JSON has no spelling for NaN or infinity, so the cases below expect null for both.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The cases sit on both sides of the switch to exponent form. For float, 1e12 and 0.000001 are
// plain while 1e13 and 1e-7 are not; for double, 1e15 and 0.00001 are plain while 1e16 and 1e-6
// are not. Whole numbers in plain form keep a .0, a positive exponent has its plus sign, and
// negative zero keeps its minus.
INSTANTIATE_TEST_SUITE_P(Floats, FloatText,
                         ::testing::Values(FloatCase{0.1, true, "0.1"}, FloatCase{1e12, true, "1000000000000.0"},
                                           FloatCase{1e13, true, "1e+13"}, FloatCase{0.000001, true, "0.000001"},
                                           FloatCase{0.0000001, true, "1e-7"}, FloatCase{1.5e-7, true, "1.5e-7"},
                                           FloatCase{12.0, true, "12.0"}, FloatCase{105.0, true, "105.0"},
                                           FloatCase{-42.5, true, "-42.5"}, FloatCase{0.0, true, "0.0"},
                                           FloatCase{-0.0, true, "-0.0"}, FloatCase{kNaN, true, "null"},
                                           FloatCase{kInf, true, "null"}, FloatCase{-kInf, true, "null"},
                                           FloatCase{1e15, false, "1000000000000000.0"},
                                           FloatCase{1e16, false, "1e+16"}, FloatCase{0.00001, false, "0.00001"},
                                           FloatCase{0.000001, false, "1e-6"}, FloatCase{0.001234, false, "0.001234"},
                                           FloatCase{12.5, false, "12.5"}, FloatCase{2.5e300, false, "2.5e+300"},
                                           FloatCase{0.1, false, "0.1"}, FloatCase{-0.0, false, "-0.0"},
                                           FloatCase{kNaN, false, "null"}, FloatCase{-kInf, false, "null"},
                                           FloatCase{1.8446744073709552e19, false, "1.8446744073709552e+19"}));

TEST(Writer, IntegersOfEachWidth) {
  EXPECT_EQ(compact(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  // The cast wraps the unsigned value into the negative range: 2147942402 - 4294967296 =
  // -2147024894.
  EXPECT_EQ(compact(static_cast<std::int32_t>(0x80070002u)), "-2147024894");
  EXPECT_EQ(compact(std::uint16_t{65535}), "65535");
  EXPECT_EQ(compact(std::optional<std::uint32_t>{}), "null");
  EXPECT_EQ(compact(std::optional<std::int32_t>{-5}), "-5");
}

TEST(Writer, FreeFormValuesHaveSortedKeysAndNumbersAsRead) {
  // Z sorts before a because keys compare by bytes, capitals first. The number 1e2 is read as
  // floating point and so comes back as 100.0, while 1 and -2 stay integers.
  auto v = json::parse(R"({"b":[1,-2,1e2,0.5],"a":null,"Z":{"y":true,"x":"s"}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(compact(*v), R"({"Z":{"x":"s","y":true},"a":null,"b":[1,-2,100.0,0.5]})");
  EXPECT_EQ(pretty(*v),
            "{\n  \"Z\": {\n    \"x\": \"s\",\n    \"y\": true\n  },\n  \"a\": null,\n"
            "  \"b\": [\n    1,\n    -2,\n    100.0,\n    0.5\n  ]\n}");
}

// Going through a Value loses the record's field order: enabled now precedes id. Reading it back
// still gives an equal Command, since fields are found by key.
TEST(Writer, ValueFormOfARecordHasSortedKeys) {
  auto v = json::to_value(Command{"c1", false, JsonTestKind::Shell, "/w"});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(compact(*v), R"({"enabled":false,"id":"c1","kind":"shell","workingDirectory":"/w"})");
  EXPECT_EQ(*json::read_value<Command>(*v), (Command{"c1", false, JsonTestKind::Shell, "/w"}));
  // A path with a byte that is not UTF-8 makes the conversion fail, unlike a string, where such a
  // byte is replaced by U+FFFD.
  EXPECT_FALSE(json::to_value(std::filesystem::path("/\xff")).ok());
}

// The values set here differ from the defaults, so a field lost on the way would show in the
// comparison. Both text forms must read back to the same record.
TEST(Writer, WrittenRecordsReadBack) {
  DataFile file;
  file.overview = {1, 2, 3};
  file.lastDictation = LastDictation{"id", "a\nb\"c", "1", 2, JsonTestStatus::InsertionFailed};
  file.history = {false, {{"i", "Текст", "2"}}};
  file.settings.hotkeyMode = JsonTestMode::Toggle;
  // -42.25 is exact in binary, and the shortest float text reads back to the same value, so
  // comparing with == is sound.
  file.settings.candidateLowDb = -42.25f;
  file.previewUpdatesEnabled = true;
  file.importGeneration = 9;
  file.dailyWordCounts = {{"2024-01-31", 4}};
  for (const std::string& text : {pretty(file), compact(file)}) {
    auto back = json::read_text<DataFile>(text);
    // ASSERT leaves the test on a failed read, before the result is dereferenced below.
    ASSERT_TRUE(back.ok()) << back.error().full_text();
    EXPECT_EQ(*back, file);
  }
}

}  // namespace
}  // namespace voxmerin
