// The data file: its exact bytes, what its reader accepts and refuses, and
// the AI key at rest.

#include "voxmerin/records/data_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace voxmerin {
namespace {

using namespace records_test;

// The smallest complete document; `extra` is added as further root members.
std::string minimal(std::string_view extra = "") {
  // Holds the eight root members the reader requires and leaves out the optional ones:
  // lastDictation, previewUpdatesEnabled and legacyMicrophone. It has no whitespace, because later
  // tests search it for exact pieces such as "history":{} and cut or replace them.
  std::string doc = R"({"overview":{"todaySavedTimeMs":0,"totalWords":0,"totalDurationMs":0},"history":{},)"
                    R"("commands":{},"replacements":{},"settings":{},"importGeneration":0,)"
                    R"("overviewDay":20240131,"dailyWordCounts":{})";
  // The text so far lacks its closing brace, so further members can be joined with a comma. An
  // empty extra must add no comma, since a comma before the closing brace is invalid JSON.
  if (!extra.empty()) doc.append(",").append(extra);
  return doc + "}";
}

// A failed read is recorded without stopping the test, and a default-constructed file stands in
// for the result. The API key warning is dropped here, so tests that care about it call
// parse_desktop_data_file directly.
DesktopDataFile parse_ok(std::string_view bytes, const UserDataProtector& protector) {
  auto r = parse_desktop_data_file(bytes, protector);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full_text());
  return r.ok() ? r->file : DesktopDataFile{};
}

// Returns an empty string after recording a failed write, so the calling test runs on and may
// report follow-up failures.
std::string write_ok(const DesktopDataFile& file, const UserDataProtector& protector) {
  auto r = serialize_desktop_data_file(file, protector);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : std::string();
}

// A file with most members away from their defaults. The AI key stays empty, so that a test
// needing one sets it itself, and historyRevision is left alone because it is not stored.
DesktopDataFile busy_file() {
  DesktopDataFile file = default_desktop_data_file(20240131);
  file.overview = {4500, 12, 9000};
  file.lastDictation = LastDictation{"dictation-1718000000000-0", "Привет, мир", "1718000000000", 2,
                                     LastDictationStatus::InsertionFailed};
  file.history.items = {{"dictation-1718000000000-0", "Привет, мир", "1718000000000"}};
  // The last value is workingDirectory; nullopt is written as null.
  file.commands.items = {VoiceCommand{"c", true, CommandKind::Directory, "папка", "/home/u", "", std::nullopt}};
  // Shrinks the default rule list to its first rule, so the stored list differs from the one an
  // absent list would bring.
  file.replacements.items.resize(1);
  file.settings.microphoneId = "alsa_input.usb";
  file.previewUpdatesEnabled = true;
  file.importGeneration = 3;
  // The later day is given first, yet the layout test expects 2024-01-31 before 2024-02-01: the
  // file follows the key order, not the order of insertion.
  file.dailyWordCounts = {{"2024-02-01", 5}, {"2024-01-31", 7}};
  file.legacyMicrophone = LegacyMicrophoneIdentity{"dev", "Микрофон", ""};
  return file;
}

TEST(DesktopDataFile, DefaultFileIsByteExactAndReadsBack) {
  FakeUserDataProtector protector;
  // The golden file contains overviewDay 20240131, so the defaults must be built for the same day.
  // Comparing in both directions ties the writer's bytes and the reader's result to one fixed
  // text.
  const std::string golden = read_golden("default-desktop-data-20240131.json");
  const DesktopDataFile defaults = default_desktop_data_file(20240131);
  EXPECT_EQ(write_ok(defaults, protector), golden);
  EXPECT_EQ(parse_ok(golden, protector), defaults);
}

TEST(DesktopDataFile, WriteReadWriteIsAFixedPoint) {
  FakeUserDataProtector protector;
  DesktopDataFile file = busy_file();
  file.commands.ai.apiKey = "sk-1";
  file.historyRevision = 9;
  const std::string first = write_ok(file, protector);
  DesktopDataFile read = parse_ok(first, protector);
  // The revision lives only in memory: 9 goes in and 0 comes back. It is put back by hand below so
  // that the comparison covers all the other members.
  EXPECT_EQ(read.historyRevision, 0u);
  read.historyRevision = 9;
  EXPECT_EQ(read, file);
  // Holds only while the protector gives the same output for the same key, because each write
  // protects "sk-1" anew.
  EXPECT_EQ(write_ok(read, protector), first);
}

TEST(DesktopDataFile, NestedRecordsInTheFileLayout) {
  FakeUserDataProtector protector;
  const std::string text = write_ok(busy_file(), protector);
  EXPECT_NE(text.find("  \"lastDictation\": {\n"
                      "    \"id\": \"dictation-1718000000000-0\",\n"
                      "    \"text\": \"Привет, мир\",\n"
                      "    \"createdAt\": \"1718000000000\",\n"
                      "    \"wordCount\": 2,\n"
                      "    \"status\": \"insertionFailed\"\n"
                      "  },\n"
                      "  \"history\": {\n"
                      "    \"enabled\": true,\n"
                      "    \"items\": [\n"
                      "      {\n"
                      "        \"id\": \"dictation-1718000000000-0\",\n"
                      "        \"text\": \"Привет, мир\",\n"
                      "        \"createdAt\": \"1718000000000\"\n"
                      "      }\n"
                      "    ]\n"
                      "  },\n"),
            std::string::npos);
  // The root's closing brace comes straight after legacyMicrophone, so that member is the last one
  // when present.
  EXPECT_NE(text.find("  \"dailyWordCounts\": {\n"
                      "    \"2024-01-31\": 7,\n"
                      "    \"2024-02-01\": 5\n"
                      "  },\n"
                      "  \"legacyMicrophone\": {\n"
                      "    \"deviceId\": \"dev\",\n"
                      "    \"label\": \"Микрофон\",\n"
                      "    \"groupId\": \"\"\n"
                      "  }\n}"),
            std::string::npos);
  // previewUpdatesEnabled stands just before importGeneration, the same order the array form uses
  // for its seventh and eighth elements.
  EXPECT_NE(text.find("\n  \"previewUpdatesEnabled\": true,\n  \"importGeneration\": 3,\n"), std::string::npos);
}

TEST(DesktopDataFile, CompactFormsOfTheNestedRecords) {
  const DesktopDataFile file = busy_file();
  // The dereference relies on busy_file having set lastDictation.
  EXPECT_EQ(serialize_last_dictation(*file.lastDictation),
            R"({"id":"dictation-1718000000000-0","text":"Привет, мир","createdAt":"1718000000000",)"
            R"("wordCount":2,"status":"insertionFailed"})");
  EXPECT_EQ(compact(file.history), R"({"enabled":true,"items":[{"id":"dictation-1718000000000-0","text":"Привет, мир",)"
                                   R"("createdAt":"1718000000000"}]})");
  CommandsSnapshot commands = file.commands;
  // The initializer order is not the written order: the trigger "t" is the second value here but
  // comes after the model in the JSON. Single-letter values make a mix-up visible.
  commands.ai = AiCommandSettings{true, "t", "https://ai.local", "sk-plain", "m", "i", "s"};
  // The key comes out in plain text. Protection is applied by serialize_desktop_data_file, not by
  // this writer, so its output must not be taken for the stored form.
  EXPECT_EQ(serialize_commands_snapshot(commands),
            R"({"enabled":true,"items":[{"id":"c","enabled":true,"kind":"directory","trigger":"папка",)"
            R"("target":"/home/u","arguments":"","workingDirectory":null}],)"
            R"("ai":{"enabled":true,"baseUrl":"https://ai.local","apiKey":"sk-plain","model":"m",)"
            R"("trigger":"t","instruction":"i","systemInstruction":"s"}})");
}

TEST(DesktopDataFile, AbsentAndNullMembersTakeTheirDefaults) {
  FakeUserDataProtector protector;
  // The nested objects are empty but the result equals the full defaults, so absent members inside
  // history, commands, replacements and settings are filled in too.
  const DesktopDataFile plain = parse_ok(minimal(), protector);
  EXPECT_EQ(plain, default_desktop_data_file(20240131));

  // For the two optional records null means the same as absent. An unknown root key is skipped
  // with its whole value, whereas an unknown key inside overview is refused, as the failure table
  // shows.
  const DesktopDataFile nulls =
      parse_ok(minimal(R"("lastDictation":null,"legacyMicrophone":null,"newerKey":{"a":[1,2]})"), protector);
  EXPECT_EQ(nulls, default_desktop_data_file(20240131));

  // Gathers the looser forms the reader accepts: overview as an array, a status as an object with
  // a null value, and whitespace after the root. Keys of dailyWordCounts are not checked as dates,
  // and a repeated one keeps its last value, so "d" ends as 2. A repeated struct member is an
  // error instead.
  const DesktopDataFile filled =
      parse_ok(R"({"overview":[0,0,0],"history":{},"commands":{},"replacements":{"items":[]},)"
               R"("settings":{},"importGeneration":0,"overviewDay":1,"dailyWordCounts":{"d":1,"d":2},)"
               R"("legacyMicrophone":{},"lastDictation":{"id":"i","text":"t","createdAt":"1",)"
               R"("wordCount":1,"status":{"insertionFailed":null}}}  )"
               "\r\n\t",
               protector);
  // An empty object still produces a record, with empty strings in it; only null or absence leaves
  // the optional unset.
  EXPECT_EQ(filled.legacyMicrophone, LegacyMicrophoneIdentity{});
  EXPECT_TRUE(filled.replacements.enabled);
  // A list given as empty stays empty. The default rules come in only when items is absent.
  EXPECT_TRUE(filled.replacements.items.empty());
  EXPECT_EQ(filled.dailyWordCounts.at("d"), 2u);
  ASSERT_TRUE(filled.lastDictation);
  EXPECT_EQ(filled.lastDictation->status, LastDictationStatus::InsertionFailed);
}

TEST(DesktopDataFile, ArrayFormsAndLongLists) {
  FakeUserDataProtector protector;
  // In array form the members go by position, in file order. These ten elements stop before
  // legacyMicrophone, which may be left off because it is optional and last.
  const std::string ten = R"([[0,0,0],null,[],[],[],[],false,0,20240131,{}])";
  EXPECT_EQ(parse_ok(ten, protector), default_desktop_data_file(20240131));
  // Cuts the closing bracket and adds an eleventh element. ["d"] fills only deviceId, so label and
  // groupId become empty strings.
  EXPECT_EQ(parse_ok(ten.substr(0, ten.size() - 1) + ",[\"d\"]]", protector).legacyMicrophone,
            (LegacyMicrophoneIdentity{"d", "", ""}));

  std::string items;
  for (int i = 0; i < 150; ++i) {
    // The comma goes before each item except the first, since i is 0 there.
    items += (i ? "," : "") + std::string(R"(["id","text","1"])");
  }
  // 12 is the length of "history":{}, the piece being replaced. The position comes from a second
  // call to minimal, which is valid because both calls give identical text.
  const auto many = parse_ok(
      minimal().replace(minimal().find(R"("history":{})"), 12, R"("history":{"items":[)" + items + "]}"), protector);
  // All 150 items survive, so reading applies no cap of its own to the history.
  EXPECT_EQ(many.history.items.size(), 150u);
}

TEST(DesktopDataFile, ReadingFailuresHaveTheirClass) {
  const std::string base = minimal();
  // The member must occur in the text: with no match, erase throws std::out_of_range. Its leading
  // comma has to be part of the argument, or the remaining text would be broken JSON and fail for
  // another reason.
  const auto drop = [&](std::string_view member) {
    std::string s = base;
    const auto at = s.find(member);
    s.erase(at, member.size());
    return s;
  };
  // Replaces the first occurrence only, and throws like drop if there is none.
  const auto replace = [&](std::string_view member, std::string_view by) {
    std::string s = base;
    s.replace(s.find(member), member.size(), by);
    return s;
  };
  struct Case {
    std::string bytes;
    Failure failure;
  };
  // Of several missing members the first in file order is reported: without history and settings,
  // the message names history. An array that is too short gives a length error, but one that is
  // too long fails at the surplus element as trailing characters. 18446744073709551616 is 2^64,
  // one above the largest u64, so it is read as a floating point number and refused by type.
  // Status names must match exactly.
  const Case cases[] = {
      {"{}", {D, "missing field `overview`"}},
      {drop(R"(,"overviewDay":20240131)"), {D, "missing field `overviewDay`"}},
      {R"({"overview":[0,0,0],"commands":{},"replacements":{},"importGeneration":0,)"
       R"("overviewDay":1,"dailyWordCounts":{}})",
       {D, "missing field `history`"}},
      {replace(R"("totalDurationMs":0)", R"("totalDurationMs":0,"extra":1)"),
       {D,
        "unknown field `extra`, expected one of `todaySavedTimeMs`, `totalWords`, "
        "`totalDurationMs`"}},
      {replace(R"("settings":{})", R"("settings":{},"settings":{})"), {D, "duplicate field `settings`"}},
      {replace(R"("commands":{})", R"("commands":{"items":[["a",true,1,"","",""]]})"), {S, "expected value"}},
      {replace(R"("commands":{})", R"("commands":{"items":[["a",true,null,"","",""]]})"), {S, "expected value"}},
      {replace(R"("replacements":{})", R"("replacements":{"items":[["a",true,"x","",""]]})"),
       {D,
        "unknown variant `x`, expected one of `phrase`, `punctuation`, `line`, `paragraph`, "
        "`regexp`"}},
      {minimal(R"("lastDictation":["i","t","1",-2,"inserted"])"), {D, "invalid value: integer `-2`, expected u64"}},
      {minimal(R"("lastDictation":["i","t","1",2.5,"inserted"])"),
       {D, "invalid type: floating point `2.5`, expected u64"}},
      {minimal(R"("lastDictation":["i","t","1",18446744073709551616,"inserted"])"),
       {D, "invalid type: floating point `1.8446744073709552e+19`, expected u64"}},
      {minimal(R"("lastDictation":["i","t","1",1,"inserted_failed"])"),
       {D, "unknown variant `inserted_failed`, expected `inserted` or `insertionFailed`"}},
      {minimal(R"("lastDictation":nul)"), {S, "expected ident"}},
      {minimal(R"("previewUpdatesEnabled":null)"), {D, "invalid type: null, expected a boolean"}},
      {replace(R"("history":{})", R"("history":{"items":[{"id":"a","text":"b","createdAt":1}]})"),
       {D, "invalid type: integer `1`, expected a string"}},
      {replace(R"("dailyWordCounts":{})", R"("dailyWordCounts":[])"), {D, "invalid type: sequence, expected a map"}},
      {replace(R"("overview":{"todaySavedTimeMs":0,"totalWords":0,"totalDurationMs":0})", R"("overview":[1,2])"),
       {D, "invalid length 2, expected struct PersistedOverviewTotals with 3 elements"}},
      {replace(R"("overview":{"todaySavedTimeMs":0,"totalWords":0,"totalDurationMs":0})", R"("overview":[1,2,3,4])"),
       {S, "trailing characters"}},
      {minimal(R"("newerKey":{"a":[1,]})"), {S, "trailing comma"}},
      {minimal(R"("newerKey":tru)"), {S, "expected ident"}},
      {"[[0,0,0]]", {D, "invalid length 2, expected struct DesktopDataFile with 11 elements"}},
      {R"([[0,0,0],null,[],[],[],[],false])",
       {D, "invalid length 7, expected struct DesktopDataFile with 11 elements"}},
      {R"([[0,0,0],null,[],[],[],[],false,0,1,{},null,1])", {S, "trailing characters"}},
      {base + " \n\t\r x", {S, "trailing characters"}},
      {"\xEF\xBB\xBF" + base, {S, "expected value"}},
      {"42", {D, "invalid type: integer `42`, expected struct DesktopDataFile"}},
      {"\"x\"", {D, "invalid type: string \"x\", expected struct DesktopDataFile"}},
      {"null", {D, "invalid type: null, expected struct DesktopDataFile"}},
      {"", {JsonKind::Eof, "EOF while parsing a value"}},
  };
  FakeUserDataProtector protector;
  for (const auto& c : cases) {
    auto r = parse_desktop_data_file(c.bytes, protector);
    ASSERT_FALSE(r.ok()) << c.bytes;
    EXPECT_EQ(r.error(), c.failure) << c.bytes;
    // The table gives no positions, so their presence is checked apart: an error found while
    // reading text says where it occurred, even for empty input.
    EXPECT_TRUE(r.error().position.has_value());
  }
  const auto bom = parse_desktop_data_file("\xEF\xBB\xBF{}", protector);
  // A byte order mark is not skipped. It is refused as the start of a value, at the first line and
  // first column.
  EXPECT_EQ(bom.error().position, (json::Position{1, 1}));
  // Deep values under unknown keys are skipped.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // 200 nested arrays pass because the value of an unknown key is skipped, not built. The tree
  // parser json::parse has a nesting limit and refuses far less.
  EXPECT_TRUE(parse_desktop_data_file(minimal("\"future\":" + deep), protector).ok());
}

TEST(DesktopDataFileApiKey, StoredProtectedAndReadBackInTheClear) {
  FakeUserDataProtector protector;
  DesktopDataFile file = default_desktop_data_file(20240131);
  file.commands.ai.apiKey = "sk-live-123";
  const std::string bytes = write_ok(file, protector);
  // Searches the whole output, so the key may not show up in any other member either.
  EXPECT_EQ(bytes.find("sk-live-123"), std::string::npos);
  // The stored value begins with the marker. A value without it, as in the next test, is read as a
  // plain key.
  EXPECT_NE(bytes.find(std::string("\"apiKey\": \"") + std::string(kProtectedSecretMarker)), std::string::npos);
  auto read = parse_desktop_data_file(bytes, protector);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->file.commands.ai.apiKey, "sk-live-123");
  // Reading back a key that can be unprotected raises no warning.
  EXPECT_FALSE(read->apiKeyWarning);
}

TEST(DesktopDataFileApiKey, PlainKeyOfAnOlderFileIsProtectedAtTheNextSave) {
  FakeUserDataProtector protector;
  // 13 is the length of "commands":{}, the piece replaced by an object holding an unprotected key.
  const auto read = parse_desktop_data_file(
      minimal().replace(minimal().find(R"("commands":{})"), 13, R"("commands":{"ai":{"apiKey":"sk-old"}})"), protector);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->file.commands.ai.apiKey, "sk-old");
  // Reading leaves the bytes on disk as they were; the plain key disappears from the file only
  // when the document is written again.
  const std::string saved = write_ok(read->file, protector);
  EXPECT_EQ(saved.find("sk-old"), std::string::npos);
  EXPECT_EQ(parse_ok(saved, protector).commands.ai.apiKey, "sk-old");
}

TEST(DesktopDataFileApiKey, UnreadableKeyIsKeptUntilANewOneIsEntered) {
  FakeUserDataProtector writer;
  DesktopDataFile file = default_desktop_data_file(20240131);
  file.commands.ai.apiKey = "sk-1";
  const std::string bytes = write_ok(file, writer);
  // The stored text is computed separately for the comparison below, which again needs protect to
  // be repeatable.
  const std::string stored = *writer.protect("sk-1");

  FakeUserDataProtector other_user;
  // Only unprotecting fails for this protector. The read as a whole still succeeds: the key comes
  // back empty, the warning is set and the stored text is kept in unreadableStoredApiKey, so the
  // other settings are not lost.
  other_user.fail_unprotect = true;
  auto read = parse_desktop_data_file(bytes, other_user);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->apiKeyWarning);
  EXPECT_EQ(read->file.commands.ai.apiKey, "");
  EXPECT_EQ(read->file.unreadableStoredApiKey, stored);
  // Saved again, the stored form survives unchanged ...
  EXPECT_EQ(write_ok(read->file, other_user), bytes);
  // ... until the user enters a key.
  DesktopDataFile rekeyed = read->file;
  // Entering a key takes two steps, setting the new one and dropping the kept stored text.
  // other_user can still protect, so the save works, and writer can unprotect the result.
  rekeyed.commands.ai.apiKey = "sk-2";
  rekeyed.unreadableStoredApiKey.reset();
  EXPECT_EQ(parse_ok(write_ok(rekeyed, other_user), writer).commands.ai.apiKey, "sk-2");
}

TEST(DesktopDataFileApiKey, FileIsTheRecordWithTheStoredAiSettings) {
  // The file is written without copying the document; its bytes are those of
  // a copy with the AI settings in their stored form, written as a record.
  FakeUserDataProtector protector;
  // This protector does all the writing in the loop below. That works because it fails only at
  // unprotecting.
  FakeUserDataProtector other_user;
  other_user.fail_unprotect = true;
  DesktopDataFile unreadable = busy_file();
  unreadable.commands.ai.apiKey = "sk-1";
  // A round trip through a protector that cannot unprotect is what fills unreadableStoredApiKey
  // and empties apiKey; the assertion below makes sure the case really has that state.
  unreadable = parse_ok(write_ok(unreadable, protector), other_user);
  ASSERT_TRUE(unreadable.unreadableStoredApiKey);
  DesktopDataFile keyed = busy_file();
  // Non-ASCII letters and a quotation mark are included because a quote needs escaping wherever it
  // reaches JSON as it is.
  keyed.commands.ai.apiKey = "sk-живой\"ключ";
  DesktopDataFile bare = default_desktop_data_file(20240131);
  bare.lastDictation.reset();
  bare.legacyMicrophone.reset();
  bare.commands.items.clear();
  const struct {
    const char* name;
    DesktopDataFile file;
  } cases[] = {{"defaults", default_desktop_data_file(20240131)},
               {"busy, no key", busy_file()},
               {"busy, plain key", keyed},
               {"unreadable stored key kept", unreadable},
               {"optional members absent", bare}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopDataFile stored = c.file;
    // Passing the kept stored text lets an empty key yield that text again, so the fourth case
    // keeps its unreadable key.
    auto ai = protect_ai_settings(c.file.commands.ai, other_user, c.file.unreadableStoredApiKey);
    ASSERT_TRUE(ai.ok());
    stored.commands.ai = *ai;
    // The right side is written as an ordinary record with no further protection, since its AI
    // settings are already in stored form. unreadableStoredApiKey is still set in the fourth case
    // but is not a member of the written record.
    EXPECT_EQ(write_ok(c.file, other_user), *json::to_pretty(stored));
  }
}

TEST(DesktopDataFileApiKey, KeyThatCannotBeProtectedFailsTheSave) {
  FakeUserDataProtector protector;
  protector.fail_protect = true;
  DesktopDataFile file = default_desktop_data_file(20240131);
  // With an empty key there is nothing to protect, so a failing protector does not stop the save.
  EXPECT_TRUE(serialize_desktop_data_file(file, protector).ok());
  file.commands.ai.apiKey = "sk-1";
  const auto r = serialize_desktop_data_file(file, protector);
  ASSERT_FALSE(r.ok());
  // The save fails rather than falling back to a plain key, and the error text must not reveal the
  // key.
  EXPECT_EQ(r.error().find("sk-1"), std::string::npos);
}

TEST(DesktopDataFile, LocalOverviewDay) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so 11 is December. The day number is year *
  // 10000 + month * 100 + day: 20260000 + 1200 + 14 = 20261214.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 14;
  t.tm_hour = 12;
  // A negative value lets mktime work out whether daylight saving time applies. mktime reads the
  // fields as local time, so the expected day holds in whatever time zone the test runs.
  t.tm_isdst = -1;
  EXPECT_EQ(local_overview_day(std::chrono::system_clock::from_time_t(std::mktime(&t))), 20261214u);
}

}  // namespace
}  // namespace voxmerin
