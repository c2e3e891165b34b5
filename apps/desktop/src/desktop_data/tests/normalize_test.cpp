// Repair of loaded documents and the identifier rules.

#include <gtest/gtest.h>

#include "voxmerin/desktop_data/normalize.hpp"

namespace voxmerin {
namespace {

// Passes documents built from default_desktop_data_file through normalize_desktop_data and checks
// both the repaired copy and the `changed` flag. The cases alter only a few members of a default
// document, so whatever the flag reports comes from those members. Two helpers turn a list of ids
// into history items and back, which lets the identifier cases be written as plain lists. The last
// test shows that an unaltered default needs no repair, and the other tests rest on that.
std::vector<HistoryItem> history_with_ids(const std::vector<std::string>& ids) {
  std::vector<HistoryItem> items;
  for (const auto& id : ids) items.push_back(HistoryItem{id, "text", "1"});
  return items;
}

std::vector<std::string> ids_of(const std::vector<HistoryItem>& items) {
  std::vector<std::string> ids;
  for (const auto& i : items) ids.push_back(i.id);
  return ids;
}

TEST(NormalizeTest, SettingsRepairs) {
  struct Case {
    std::string hotkey;
    std::uint64_t delay;
    std::string key;
    std::string want_hotkey;
    std::uint64_t want_delay;
    std::string want_key;
    bool changed;
  };
  // A bad value is replaced by the default, not moved to the nearest legal one: a delay of 99
  // becomes 500, not 100. The bounds 100 and 5000 are themselves legal. Key names are compared
  // exactly, so "Enter" and " enter" both fall back to "none".
  const Case cases[] = {
      {"Ctrl+Space", 500, "none", "Ctrl+Space", 500, "none", false},
      {"A+B", 500, "none", "Ctrl+Space", 500, "none", true},
      {"Alt+Q", 100, "ctrl_enter", "Alt+Q", 100, "ctrl_enter", false},
      {"Alt+Q", 5000, "enter", "Alt+Q", 5000, "enter", false},
      {"Alt+Q", 99, "ctrl_a", "Alt+Q", 500, "ctrl_a", true},
      {"Alt+Q", 5001, "none", "Alt+Q", 500, "none", true},
      {"Alt+Q", 0, "none", "Alt+Q", 500, "none", true},
      {"Alt+Q", 500, "Enter", "Alt+Q", 500, "none", true},
      {"Alt+Q", 500, " enter", "Alt+Q", 500, "none", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hotkey + " " + std::to_string(c.delay) + " " + c.key);
    DesktopDataFile f = default_desktop_data_file(20240131);
    f.settings.hotkey = c.hotkey;
    f.settings.clipboardRestoreDelayMs = c.delay;
    f.settings.postRecognitionKey = c.key;
    auto n = normalize_desktop_data(f);
    EXPECT_EQ(n.file.settings.hotkey, c.want_hotkey);
    EXPECT_EQ(n.file.settings.clipboardRestoreDelayMs, c.want_delay);
    EXPECT_EQ(n.file.settings.postRecognitionKey, c.want_key);
    EXPECT_EQ(n.changed, c.changed);
  }
}

TEST(NormalizeTest, HistoryIdentifierRepair) {
  struct Case {
    std::vector<std::string> ids, want;
  };
  // The first holder of an id keeps it, and a new suffix must avoid ids further down the list too:
  // in {a, a, a~2} the second item becomes a~3, because the third already holds a~2. Blank ids are
  // numbered by position from 1, with the same check, hence history-1~2 when history-1 comes
  // later.
  const Case cases[] = {
      {{"a", "a", "a"}, {"a", "a~2", "a~3"}},
      {{"a", "a", "a~2"}, {"a", "a~3", "a~2"}},
      {{"", " ", "x"}, {"history-1", "history-2", "x"}},
      {{"", "history-1"}, {"history-1~2", "history-1"}},
      {{"x", "y"}, {"x", "y"}},
  };
  for (const Case& c : cases) {
    DesktopDataFile f = default_desktop_data_file(20240131);
    f.history.items = history_with_ids(c.ids);
    auto n = normalize_desktop_data(f);
    EXPECT_EQ(ids_of(n.file.history.items), c.want);
    // The flag must be set exactly when an id was replaced, so the {x, y} case also guards against
    // reporting a change for nothing.
    EXPECT_EQ(n.changed, c.ids != c.want);
  }
}

TEST(NormalizeTest, CommandAndRuleIdentifiersUseTheirPrefixes) {
  DesktopDataFile f = default_desktop_data_file(20240131);
  f.commands.items = {VoiceCommand{}, VoiceCommand{}};
  f.replacements.items = {ReplacementRule{},
                          ReplacementRule{"default-comma", true, ReplacementKind::Phrase, "", "", ""}};
  auto n = normalize_desktop_data(f);
  EXPECT_TRUE(n.changed);
  EXPECT_EQ(n.file.commands.items[0].id, "command-1");
  EXPECT_EQ(n.file.commands.items[1].id, "command-2");
  EXPECT_EQ(n.file.replacements.items[0].id, "replacement-1");
  EXPECT_EQ(n.file.replacements.items[1].id, "default-comma");
}

TEST(NormalizeTest, HistoryIsCutToOneHundred) {
  DesktopDataFile f = default_desktop_data_file(20240131);
  for (int i = 0; i < 150; ++i) f.history.items.push_back(HistoryItem{"h" + std::to_string(i), "t", "1"});
  auto n = normalize_desktop_data(f);
  EXPECT_TRUE(n.changed);
  ASSERT_EQ(n.file.history.items.size(), 100u);
  // The cut keeps the front of the list: h0 to h99 stay, h100 to h149 go.
  EXPECT_EQ(n.file.history.items.back().id, "h99");

  // Exactly 100 items is within the limit and must not count as a change.
  f.history.items.resize(100);
  EXPECT_FALSE(normalize_desktop_data(f).changed);
}

TEST(NormalizeTest, DefaultsOfDifferentDaysDifferOnlyInTheDay) {
  DesktopDataFile a = default_desktop_data_file(20240131);
  DesktopDataFile b = default_desktop_data_file(20240201);
  EXPECT_NE(a, b);
  // With the day made equal the documents must match, so no other member may depend on the
  // argument.
  b.overviewDay = a.overviewDay;
  EXPECT_EQ(a, b);
  EXPECT_FALSE(normalize_desktop_data(a).changed);
}

}  // namespace
}  // namespace voxmerin
