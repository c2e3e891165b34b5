// Settings profile files: the written form (without the AI key) and the
// readers of both formats from a parsed value.

#include "voxmerin/records/settings_profile.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "voxmerin/records/data_file.hpp"

namespace voxmerin {
namespace {

using namespace records_test;

// The schema version is left at its initial value, which the first test sees written as 1. The
// final true is historyEnabled. The AI key is empty, so a written profile can compare equal after
// reading.
SettingsProfile default_profile() {
  SettingsProfile p;
  p.app = {std::string(kApplicationId), std::string(kProductName), "1.2.3"};
  p.exportedAt = "1718000000000";
  p.settings = {default_desktop_settings(), default_commands_snapshot(),
                ReplacementsSnapshot{true, default_replacement_rules()}, true};
  return p;
}

TEST(SettingsProfile, WrittenFormAndReadBack) {
  const std::string text = serialize_settings_profile(default_profile());
  // Matching the start of the text fixes the order of the head members as well as the indentation.
  EXPECT_TRUE(
      text.starts_with("{\n"
                       "  \"schemaVersion\": 1,\n"
                       "  \"app\": {\n"
                       "    \"id\": \"ru.voxmerin.desktop\",\n"
                       "    \"name\": \"Voxmerin\",\n"
                       "    \"version\": \"1.2.3\"\n"
                       "  },\n"
                       "  \"exportedAt\": \"1718000000000\",\n"
                       "  \"settings\": {\n"));
  EXPECT_NE(text.find("\n    \"desktop\": {\n      \"microphoneId\": null,\n"), std::string::npos);
  // There is no line break after the last brace. The list closed just before historyEnabled is
  // that of the replacement rules.
  EXPECT_TRUE(text.ends_with("]\n    },\n    \"historyEnabled\": true\n  }\n}"));
  // Reading takes two steps: the text becomes a tree, and the profile is then read from the tree.
  // Syntax errors therefore belong to the first step and member errors to the second.
  const auto tree = json::parse(text);
  ASSERT_TRUE(tree.ok());
  auto read = read_settings_profile_value(*tree);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(*read, default_profile());
  EXPECT_TRUE(read->unsupportedLegacyFields.empty());
}

TEST(SettingsProfile, TheAiKeyIsNeverExported) {
  SettingsProfile p = default_profile();
  p.settings.commands.ai.apiKey = "sk-secret";
  // The record's own writer blanks the key, so no caller has to clear it first. The member stays
  // in the output as an empty string. serialize_commands_snapshot, by contrast, writes the key as
  // it is.
  const std::string text = pretty(p);
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  EXPECT_NE(text.find("\"apiKey\": \"\""), std::string::npos);
  // A key found in a profile (older exports) is read as given.
  EXPECT_EQ(
      value_read<DesktopConfiguration>(R"({"desktop":{},"commands":{"ai":{"apiKey":"sk-in-file"}},"replacements":{},)"
                                       R"("historyEnabled":false})")
          .commands.ai.apiKey,
      "sk-in-file");
}

TEST(SettingsProfile, ReadingFromAParsedValue) {
  // The extra member "note" is there to be ignored.
  const std::string app = R"("app":{"id":"ru.voxmerin.desktop","name":"Voxmerin","version":"1","note":1})";
  const std::string config = R"("settings":{"desktop":{},"commands":{},"replacements":{},"historyEnabled":true})";
  // The head must be a non-empty list of members without a trailing comma, as one is added after
  // it.
  const auto profile = [&](std::string_view head) { return "{" + std::string(head) + "," + app + "," + config + "}"; };
  // Unknown members are ignored, and version 2 is returned as read, so judging the version is left
  // to the caller. Of the two exportedAt members the last wins, giving "2"; the data file's text
  // reader would refuse such a repeat.
  const SettingsProfile read =
      value_read<SettingsProfile>(profile(R"("comment":"x","schemaVersion":2,"exportedAt":"1","exportedAt":"2")"));
  EXPECT_EQ(read.schemaVersion, 2u);
  EXPECT_EQ(read.exportedAt, "2");
  EXPECT_EQ(read.app.version, "1");
  EXPECT_EQ(read.settings.desktop, default_desktop_settings());
  EXPECT_EQ(read.settings.replacements.items, default_replacement_rules());

  struct Case {
    std::string json;
    std::string message;
  };
  // Numbers are not converted: "1" and 1.0 are both refused for the schema version, and a numeric
  // exportedAt is refused because the time is text. historyEnabled has no default, so null and
  // absence both fail. In the nested cases the message names the inner record, here the
  // two-element app array, not the profile.
  const Case cases[] = {
      {profile(R"("schemaVersion":"1","exportedAt":"1")"), "invalid type: string \"1\", expected u64"},
      {profile(R"("schemaVersion":-1,"exportedAt":"1")"), "invalid value: integer `-1`, expected u64"},
      {profile(R"("schemaVersion":1.0,"exportedAt":"1")"), "invalid type: floating point `1.0`, expected u64"},
      {profile(R"("schemaVersion":1,"exportedAt":1718000000000)"),
       "invalid type: integer `1718000000000`, expected a string"},
      {profile(R"("schemaVersion":1)"), "missing field `exportedAt`"},
      {R"([1,["ru.voxmerin.desktop","Voxmerin","1"],"1"])",
       "invalid length 3, expected struct SettingsProfile with 4 elements"},
      {R"({"schemaVersion":1,"app":["a","b"],"exportedAt":"1",)" + config + "}",
       "invalid length 2, expected struct SettingsProfileApp with 3 elements"},
      {R"({"schemaVersion":1,"exportedAt":"1",)" + app +
           R"(,"settings":{"desktop":{},"commands":{},"replacements":{},"historyEnabled":null}})",
       "invalid type: null, expected a boolean"},
      {R"({"schemaVersion":1,"exportedAt":"1",)" + app +
           R"(,"settings":{"desktop":{},"commands":{},"replacements":{}}})",
       "missing field `historyEnabled`"},
      {R"({"schemaVersion":1,"exportedAt":"1",)" + app +
           R"(,"settings":{"desktop":{},"commands":{"items":[{"id":"c","enabled":true,"kind":["shell"]}]},"replacements":{},"historyEnabled":true}})",
       "invalid type: sequence, expected string or map"},
      {R"({"schemaVersion":1,"exportedAt":"1",)" + app +
           R"(,"settings":{"desktop":{},"commands":{"items":[{"id":"c","enabled":true,"kind":"Shell"}]},"replacements":{},"historyEnabled":true}})",
       "unknown variant `Shell`, expected one of `program`, `shell`, `directory`, `keys`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_error<SettingsProfile>(c.json), (Failure{D, c.message})) << c.json;
    // A parsed value no longer knows its place in the text, so these errors carry no position,
    // unlike those of the data file reader.
    EXPECT_FALSE(value_error<SettingsProfile>(c.json).position.has_value());
  }
}

TEST(SettingsProfile, ConfigurationAndArrayForms) {
  DesktopConfiguration expected{default_desktop_settings(), default_commands_snapshot(),
                                ReplacementsSnapshot{true, default_replacement_rules()}, false};
  // The order is desktop, commands, replacements, historyEnabled. The empty array for replacements
  // counts as a record with no members given, so it brings the default rules, not an empty list.
  EXPECT_EQ(value_read<DesktopConfiguration>(R"([{},{},[],false])"), expected);
  // A surplus element is refused even though the first four are valid.
  EXPECT_EQ(value_error<DesktopConfiguration>(R"([{},{},[],false,1])"),
            (Failure{D, "invalid length 5, expected fewer elements in array"}));
  // The input below leaves out workingDirectory, which becomes nullopt, and adds an unknown member
  // "x", which is ignored. An empty array for desktop gives the default settings.
  expected.commands.items = {VoiceCommand{"c", true, CommandKind::Shell, "t", "ls", "", std::nullopt}};
  EXPECT_EQ(
      value_read<DesktopConfiguration>(
          R"({"desktop":[],"commands":{"items":[{"id":"c","enabled":true,"kind":{"shell":null},"trigger":"t","target":"ls","arguments":"","x":0}]},"replacements":{},"historyEnabled":false})"),
      expected);
}

TEST(ElectronSettingsProfile, SettingsAreKeptAsRead) {
  // These settings are not matched to known members but kept as a map of JSON values. hotkeyKey
  // occurs twice and the last value, "F1", stays, so four members give three entries.
  const auto read = value_read<ElectronSettingsProfile>(
      R"({"schemaVersion":1,"app":{"name":"Voxmerin","version":"0.9"},"exportedAt":"x",)"
      R"("settings":{"hotkeyKey":"Space","nested":{"a":[1,null,{"b":true}]},"gone":null,"hotkeyKey":"F1"}})");
  // This app record has two members and no id, unlike the one in SettingsProfile.
  EXPECT_EQ(read.app, (ElectronSettingsProfileApp{"Voxmerin", "0.9"}));
  ASSERT_EQ(read.settings.size(), 3u);
  EXPECT_EQ(read.settings.at("hotkeyKey").as_string(), "F1");
  // A null setting stays in the map, so it can be told apart from one that was not there.
  EXPECT_TRUE(read.settings.at("gone").is_null());
  EXPECT_EQ(compact(read.settings.at("nested")), R"({"a":[1,null,{"b":true}]})");
  EXPECT_EQ(value_error<ElectronSettingsProfile>(
                R"({"schemaVersion":1,"app":{"name":"V","version":"1"},"exportedAt":"x","settings":[]})"),
            (Failure{D, "invalid type: sequence, expected a map"}));
  // The app array is read before the missing outer elements are noticed, so the error is about its
  // length of 1.
  EXPECT_EQ(value_error<ElectronSettingsProfile>(R"([1,["V"]])"),
            (Failure{D, "invalid length 1, expected struct ElectronSettingsProfileApp with 2 elements"}));
}

TEST(SettingsProfile, TreeParseHasTheNestingLimit) {
  // The object is one level and the arrays add 127, which makes 128 and is refused. This is a
  // limit of the tree parser, so it strikes before any profile member is looked at.
  const std::string deep = "{\"settings\":" + std::string(127, '[') + std::string(127, ']') + "}";
  const auto parsed = json::parse(deep);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error(), (Failure{S, "recursion limit exceeded"}));
}

}  // namespace
}  // namespace voxmerin
