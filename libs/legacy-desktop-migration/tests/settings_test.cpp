// The whole settings document: the version gate, the single settings, and
// the order in which the parts are put together.

#include "test_support.hpp"

#include "voxmerin/hotkey_listener/hotkey_text.hpp"

namespace voxmerin::legacy_test {
namespace {

// Given to each migration as its time, so the history result does not depend on the clock.
constexpr const char* kTime = "2024-01-31T09:05:00.250Z";

Result<MigratedLegacySettings, LegacySettingsError> migrate(std::string_view body) {
  return migrate_legacy_desktop_settings(body, kTime);
}

// The document {"version":1,<members>}.
MigratedLegacySettings migrate_members(std::string_view members) {
  // The comma is added only when there are members; with none, a trailing comma would make the
  // document invalid JSON.
  auto m = migrate(std::string(R"({"version":1)") + (members.empty() ? "" : ",") + std::string(members) + "}");
  // EXPECT and not ASSERT, because the fatal form returns from the function without a value and
  // cannot be used in one that returns a result. The next line then gives empty settings instead
  // of dereferencing a failed result.
  EXPECT_TRUE(m) << members;
  return m ? *m : MigratedLegacySettings{};
}

// Text that is not one complete JSON object fails as invalid_json, including a valid array or
// number and a second document after the first. Once the object is read, the version has to be the
// integer 1: a missing one, 1.0, 1e0 and the string "1" all fail as unsupported_version.
TEST(LegacySettingsTest, DocumentsThatFail) {
  const struct {
    std::string text;
    LegacySettingsError error;
  } cases[] = {
      {"[]", LegacySettingsError::invalid_json},
      {"5", LegacySettingsError::invalid_json},
      {R"({"version":1)", LegacySettingsError::invalid_json},
      {R"({"version":1} {})", LegacySettingsError::invalid_json},
      {std::string(200, '[') + std::string(200, ']'), LegacySettingsError::invalid_json},
      {"{}", LegacySettingsError::unsupported_version},
      {R"({"version":2})", LegacySettingsError::unsupported_version},
      {R"({"version":1.0})", LegacySettingsError::unsupported_version},
      {R"({"version":1e0})", LegacySettingsError::unsupported_version},
      {R"({"version":"1"})", LegacySettingsError::unsupported_version},
      {R"({"version":null})", LegacySettingsError::unsupported_version},
      {R"({"version":-1})", LegacySettingsError::unsupported_version},
  };
  for (const auto& c : cases) {
    auto m = migrate(c.text);
    // Has to hold before the error is read, and cutting the text to 40 characters keeps the deeply
    // nested case out of the output.
    ASSERT_FALSE(m) << c.text.substr(0, 40);
    EXPECT_EQ(m.error(), c.error) << c.text.substr(0, 40);
  }
  // Well-formed JSON with the right version, so only its size can make it fail. The letters alone
  // fill the limit and the text around them adds 20 characters, which also fit in the 32 reserved,
  // so the string does not grow again.
  std::string huge = R"({"version":1,"x":")";
  huge.reserve(kLegacySettingsSizeLimit + 32);  // one copy of the large text in memory
  huge.append(kLegacySettingsSizeLimit, 'a');
  huge += R"("})";
  EXPECT_EQ(migrate(huge).error(), LegacySettingsError::invalid_json);
}

// Missing members give their defaults and are not counted, so the report stays empty. A missing
// replacements key still brings in the default punctuation rules.
TEST(LegacySettingsTest, VersionAloneGivesTheDefaults) {
  const MigratedLegacySettings m = migrate_members("");
  EXPECT_EQ(m.hotkey, "");
  EXPECT_EQ(m.hotkeyMode, HotkeyMode::Hold);
  EXPECT_EQ(m.clipboardRestoreDelayMs, 500u);
  EXPECT_EQ(m.postRecognitionSendKey, std::nullopt);
  EXPECT_EQ(describe_all(m.replacementRules), describe_all(legacy_default_punctuation_rules()));
  EXPECT_TRUE(m.commands.empty());
  EXPECT_TRUE(m.history.empty());
  EXPECT_EQ(m.statistics, MigratedStatistics{});
  EXPECT_TRUE(m.report.counts.empty());
  // The three are optionals, so this tests that none is present, not that their texts are empty.
  EXPECT_FALSE(m.micDeviceId || m.micDeviceLabel || m.micDeviceGroupId);
  // Groups the settings that are on by default; those that are off by default follow below. A new
  // boolean setting belongs in the group that matches its default.
  EXPECT_TRUE(m.autoLaunch && m.autoDownloadUpdate && m.addPunctuation && m.capitalizeFirstWord &&
              m.addTrailingPeriod && m.playSounds && m.playNotificationSounds && m.showWidget &&
              m.notifyOnEmptyResult && m.hardwareAcceleration && m.replacementsEnabled && m.historyEnabled &&
              m.commandsEnabled);
  EXPECT_FALSE(m.keepMicHot || m.alwaysRunAsAdmin || m.saveToClipboard || m.smartInsertionFromCaretContext ||
               m.convertNumbers || m.liveSessionArchiveEnabled || m.replaceTypographic);
}

// Settings accept only true and false. Anything else, null and 1 included, leaves the default and
// counts once, unlike the enabled member of commands and rules, which goes by truth value.
TEST(LegacySettingsTest, Booleans) {
  const struct {
    const char* members;
    // A pointer to member lets one loop check a different field in each row.
    bool MigratedLegacySettings::*field;
    bool value;
    int counted;
  } cases[] = {
      {R"("autoLaunch":"no")", &MigratedLegacySettings::autoLaunch, true, 1},
      {R"("autoLaunch":false)", &MigratedLegacySettings::autoLaunch, false, 0},
      {R"("keepMicHot":null)", &MigratedLegacySettings::keepMicHot, false, 1},
      {R"("smartInsertionFromCaretContext":true)", &MigratedLegacySettings::smartInsertionFromCaretContext, true, 0},
      {R"("liveSessionArchiveEnabled":1)", &MigratedLegacySettings::liveSessionArchiveEnabled, false, 1},
      {R"("replaceTypographic":true)", &MigratedLegacySettings::replaceTypographic, true, 0},
      {R"("commandsEnabled":[])", &MigratedLegacySettings::commandsEnabled, true, 1},
      {R"("historyEnabled":false)", &MigratedLegacySettings::historyEnabled, false, 0},
  };
  for (const auto& c : cases) {
    const MigratedLegacySettings m = migrate_members(c.members);
    EXPECT_EQ(m.*c.field, c.value) << c.members;
    EXPECT_EQ(counts(m.report), counted(LegacyMigrationIssue::setting_fallback, c.counted)) << c.members;
  }
}

// The modifiers are written in a fixed order whatever their order in the document: shift before
// ctrl still gives Ctrl+Shift. The key is trimmed but keeps its case, and meta is written as Win.
// A modifier that is not a boolean counts as off and is reported, so "alt":1 leaves only Win. A
// mode with an unknown name falls back to Hold with a count, while a mode that is not a string
// falls back without one.
TEST(LegacySettingsTest, HotkeyAndMode) {
  const struct {
    const char* members;
    const char* hotkey;
    HotkeyMode mode;
    int counted;
  } cases[] = {
      {R"("hotkeyModifiers":{"shift":true,"ctrl":true,"meta":false},"hotkeyKey":" Space ")", "Ctrl+Shift+Space",
       HotkeyMode::Hold, 0},
      {R"("hotkeyModifiers":{"meta":true,"alt":1},"hotkeyKey":"f9")", "Win+f9", HotkeyMode::Hold, 1},
      {R"("hotkeyModifiers":[],"hotkeyKey":5)", "", HotkeyMode::Hold, 2},
      {R"("hotkeyModifiers":null,"hotkeyKey":null)", "", HotkeyMode::Hold, 1},
      {R"("hotkeyKey":"   ")", "", HotkeyMode::Hold, 0},
      {R"("hotkeyMode":"toggle")", "", HotkeyMode::Toggle, 0},
      {R"("hotkeyMode":"Toggle")", "", HotkeyMode::Hold, 1},
      {R"("hotkeyMode":2)", "", HotkeyMode::Hold, 0},
  };
  for (const auto& c : cases) {
    const MigratedLegacySettings m = migrate_members(c.members);
    EXPECT_EQ(m.hotkey, c.hotkey) << c.members;
    EXPECT_EQ(m.hotkeyMode, c.mode) << c.members;
    EXPECT_EQ(counts(m.report), counted(LegacyMigrationIssue::setting_fallback, c.counted)) << c.members;
  }
}

// The delay must equal one of a set of values; it is not a range, since 300 lies between the
// accepted 250 and 800 but still becomes 500. The form does not matter: 800, "800", 800.0 and "
// 8e2 " are all read as 800.
TEST(LegacySettingsTest, ClipboardDelayAndPostRecognitionKey) {
  const struct {
    const char* value;
    std::uint64_t delay;
  } delays[] = {{"800", 800}, {R"("800")", 800}, {"800.0", 800}, {R"(" 8e2 ")", 800}, {"250", 250},    {"2000", 2000},
                {"300", 500}, {"800.5", 500},    {"-250", 500},  {"null", 500},       {R"("x")", 500}, {"true", 500}};
  for (const auto& c : delays) {
    const MigratedLegacySettings m = migrate_members(std::string(R"("clipboardRestoreDelayMs":)") + c.value);
    EXPECT_EQ(m.clipboardRestoreDelayMs, c.delay) << c.value;
    // Takes a result of 500 as a sign of fallback. This works only while no row gives 500 itself
    // as input.
    EXPECT_EQ(counts(m.report), counted(LegacyMigrationIssue::setting_fallback, c.delay == 500 ? 1 : 0)) << c.value;
  }

  // Fewer keys are allowed here than for commands: ctrl_z and ctrl_backspace are refused and
  // counted, though a send_key command accepts them. A null means that no key is set and is not
  // counted, but the string "none" is.
  const struct {
    const char* value;
    std::optional<LegacySendKey> key;
    int counted;
  } keys[] = {{R"("ctrl_a")", LegacySendKey::ctrl_a, 0},
              {R"("enter")", LegacySendKey::enter, 0},
              {R"("ctrl_enter")", LegacySendKey::ctrl_enter, 0},
              {R"("ctrl_z")", std::nullopt, 1},
              {R"("ctrl_backspace")", std::nullopt, 1},
              {R"("Enter")", std::nullopt, 1},
              {R"("none")", std::nullopt, 1},
              {"1", std::nullopt, 1},
              {"null", std::nullopt, 0}};
  for (const auto& c : keys) {
    const MigratedLegacySettings m = migrate_members(std::string(R"("postRecognitionSendKey":)") + c.value);
    EXPECT_EQ(m.postRecognitionSendKey, c.key) << c.value;
    EXPECT_EQ(counts(m.report), counted(LegacyMigrationIssue::setting_fallback, c.counted)) << c.value;
  }
}

// The device id is kept exactly as written, even when it is only spaces. The label and the group
// id are trimmed, and a blank label becomes absent without a count. A null is treated as absent,
// and a number is absent and counted.
TEST(LegacySettingsTest, Microphone) {
  MigratedLegacySettings m =
      migrate_members(R"("micDeviceId":"  ","micDeviceLabel":"  USB Mic ","micDeviceGroupId":5)");
  EXPECT_EQ(m.micDeviceId, "  ");
  EXPECT_EQ(m.micDeviceLabel, "USB Mic");
  EXPECT_EQ(m.micDeviceGroupId, std::nullopt);
  EXPECT_EQ(counts(m.report), counted(LegacyMigrationIssue::setting_fallback, 1));

  m = migrate_members(R"("micDeviceId":null,"micDeviceLabel":"   ","micDeviceGroupId":" g ")");
  EXPECT_EQ(m.micDeviceId, std::nullopt);
  EXPECT_EQ(m.micDeviceLabel, std::nullopt);
  EXPECT_EQ(m.micDeviceGroupId, "g");
  EXPECT_EQ(counts(m.report), counted(LegacyMigrationIssue::setting_fallback, 0));
}

// Rules from replacements come before those from expertReplacements. Commands start with the
// converted voice commands, followed by the send-key elements of the two lists in the same order.
// Positions start again in each list, so legacy-rule-0 and legacy-expert-1 both occur twice: ids
// built from positions are not unique across the lists.
TEST(LegacySettingsTest, PartsArePutTogetherInOrder) {
  const MigratedLegacySettings m = migrate_members(R"(
    "commands":[{"kind":"send_key","key":"ctrl_z","trigger":"отмена"}],
    "replacements":[{"kind":"line_break","trigger":"строка"},{"kind":"send_suffix_key","key":"enter","trigger":"ввод"}],
    "expertReplacements":[{"kind":"line_break","trigger":"другая"},{"kind":"send_suffix_key","key":"ctrl_a","trigger":"всё"}],
    "dictationHistory":[{"text":"привет"}],
    "stats":{"totalWords":3,"dailyStats":{"2024-01-30":3}},
    "aiFreeformCommand":{"enabled":true})");
  EXPECT_EQ(describe_all(m.replacementRules), (std::vector<std::string>{"legacy-rule-0 line [строка]>[\n] giu on",
                                                                        "legacy-rule-0 line [другая]>[\n] giu on"}));
  EXPECT_EQ(describe_all(m.commands), (std::vector<std::string>{"legacy-command-0 keys [отмена] target= key=ctrl_z on",
                                                                "legacy-expert-1 keys [ввод] target= key=enter on",
                                                                "legacy-expert-1 keys [всё] target= key=ctrl_a on"}));
  // The item has no createdAt, so it takes the migration time.
  EXPECT_EQ(m.history, (std::vector<MigratedHistoryItem>{{"legacy-history-0", "привет", kTime}}));
  EXPECT_EQ(m.statistics.totalWords, 3u);
  EXPECT_TRUE(m.ai.enabled);
  EXPECT_TRUE(m.report.counts.empty());
}

// Bad parts do not fail the migration; they add to one shared report. The three setting fallbacks
// are autoLaunch, showWidget and aiProviderProfile, and the other kinds count one for each
// unusable list, object or history element.
TEST(LegacySettingsTest, ReportCollectsEveryPart) {
  const MigratedLegacySettings m = migrate_members(R"(
    "autoLaunch":"x","showWidget":null,"dictationHistory":[1],"replacements":"abc","commands":{},
    "stats":[],"aiProviderProfile":7)");
  EXPECT_EQ(counts(m.report), R"({"counts":{"command_dropped":1,"history_item_dropped":1,)"
                              R"("replacement_dropped":1,"setting_fallback":3,"statistic_dropped":1}})");
  // An unusable replacements value is counted and still gives the 13 default rules.
  EXPECT_EQ(m.replacementRules.size(), 13u);
}

}  // namespace
}  // namespace voxmerin::legacy_test
