// Settings profile export and import, both formats.

#include <fcntl.h>

#include "store_test_support.hpp"
#include "voxmerin/desktop_data/profiles.hpp"

namespace voxmerin::desktop_data_test {
namespace {

// Checks that a configuration survives export to profile text and import back, and that unusable
// profiles are refused with the expected message. exported() makes the text, tests alter it as a
// string, and the fixture writes it to profile.json and imports it through an open descriptor.
// Profiles in the earlier format go through a converter: the fixture supplies a simple one that a
// test may replace between imports, and one test passes none so that the real conversion runs.
DesktopConfiguration default_configuration() {
  return DesktopConfiguration{default_desktop_settings(), default_commands_snapshot(),
                              ReplacementsSnapshot{true, default_replacement_rules()}, true};
}

// A failed export is recorded as a test failure and gives an empty string, so callers can go on
// without touching an error result.
std::string exported(DesktopConfiguration c = default_configuration()) {
  auto text = export_settings_profile(new_settings_profile("1.2.3", "1706695200000", std::move(c)));
  EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error().message);
  return text.ok() ? *text : std::string();
}

class ProfilesTest : public StoreTest {
 protected:
  // Rewrites the same file and opens a new descriptor on each call, so one test can import many
  // times. converter_ is read at the call, which is why assigning it beforehand takes effect.
  Result<SettingsProfile, IoError> import(std::string_view bytes) {
    write_file(folder_ / "profile.json", bytes);
    return import_settings_profile(UniqueFd(::open((folder_ / "profile.json").c_str(), O_RDONLY | O_CLOEXEC)),
                                   converter_);
  }
  // Gives "imported" on success, a text no expected message equals, so an unexpected success shows
  // up plainly in a comparison. Refusals must also be of kind InvalidData, whatever their message.
  std::string import_error(std::string_view bytes) {
    auto r = import(bytes);
    if (r.ok()) return "imported";
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData) << r.error().message;
    return r.error().message;
  }

  // Stands in for the migration subsystem: takes `hotkeyKey` as the hotkey.
  std::string converted_text_;
  // Keeps the text it was given, so a test can see what import changed before converting. A
  // missing or non-string hotkeyKey gives "Ctrl+Space".
  LegacySettingsConverter converter_ =
      [this](std::string_view text) -> Result<MigratedLegacySettings, LegacySettingsError> {
    converted_text_ = std::string(text);
    auto value = json::parse(text);
    if (!value) return Err(LegacySettingsError::invalid_json);
    MigratedLegacySettings m;
    const json::Value* key = value->find("hotkeyKey");
    m.hotkey = key && key->is_string() ? key->as_string() : "Ctrl+Space";
    // Blank on purpose: the import must turn it into no microphone at all, not into a device named
    // by spaces.
    m.micDeviceId = "  ";
    return m;
  };
};

TEST_F(ProfilesTest, ExportImportRoundTripWithoutTheKey) {
  DesktopConfiguration c = default_configuration();
  // These values differ from the defaults, so a member lost on the way would come back as its
  // default and break the comparison below.
  c.desktop.hotkey = "Alt+Q";
  c.desktop.textInsertionMode = TextInsertionMode::Keyboard;
  c.commands.ai.apiKey = "sk-secret";
  c.commands.items = {VoiceCommand{"a", true, CommandKind::Shell, "t", "ls", "", "/tmp"}};
  c.historyEnabled = false;
  const std::string text = exported(c);
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  auto back = import(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  // Cleared only now, after the export ran with the key set. The rest of the configuration must
  // come back equal, with an empty key in its place.
  c.commands.ai.apiKey = "";
  EXPECT_EQ(back->settings, c);
  EXPECT_EQ(back->app.version, "1.2.3");
  EXPECT_TRUE(back->unsupportedLegacyFields.empty());
}

TEST_F(ProfilesTest, ExportChecks) {
  DesktopConfiguration c = default_configuration();
  // Export refuses a value out of range, where normalizing a loaded document would replace it with
  // 500.
  c.desktop.clipboardRestoreDelayMs = 1;
  auto bad = export_settings_profile(new_settings_profile("1", "2", c));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message,
            "невалидное значение профиля: clipboard restore delay must be between 100 and 5000 ms");
  // A single space counts as empty.
  auto blank = export_settings_profile(new_settings_profile(" ", "2", default_configuration()));
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message, "поле app.version не может быть пустым");

  c = default_configuration();
  // The pattern alone is 1048576 bytes, the whole of the 1024 KB limit, so the JSON around it
  // takes the profile over.
  c.replacements.items = {ReplacementRule{"big", true, ReplacementKind::Phrase, std::string(1048576, 'x'), "", ""}};
  auto big = export_settings_profile(new_settings_profile("1", "2", c));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message, "профиль настроек превышает допустимый размер 1024 КБ");
}

TEST_F(ProfilesTest, SizeLimit) {
  std::string text = exported();
  // Trailing spaces keep the JSON valid while bringing the file to exactly 1048576 bytes. That
  // size is still accepted; one more space is refused.
  std::string exact = text + std::string(1048576 - text.size(), ' ');
  EXPECT_TRUE(import(exact).ok());
  EXPECT_EQ(import_error(exact + " "), "файл профиля превышает допустимый размер 1024 КБ");
}

TEST_F(ProfilesTest, ShapeAndFormatErrors) {
  const std::string current = exported();
  // Replaces the first match in a good export. A fragment that is not found fails the test, so a
  // change in the export layout cannot quietly turn a case into an import of the unaltered
  // profile.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = current;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  };
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The format is told from marks: app.id and settings.desktop belong to the current one,
  // hotkeyKey to the earlier one. With no mark the format is undetermined, with marks of both the
  // profile is refused as mixed, and with one current mark the missing partner is named. Element
  // numbers in messages count from zero, so a third command without a target is items[2].
  const Case cases[] = {
      {"[]", "поле profile должно быть объектом"},
      {R"({"settings":{}})", "в профиле отсутствует обязательное поле app"},
      {R"({"app":1,"settings":{}})", "поле app должно быть объектом"},
      {R"({"app":{}})", "в профиле отсутствует обязательное поле settings"},
      {R"({"app":{"id":7},"settings":{"hotkeyKey":"Q"}})", "поле app.id должно быть строкой"},
      {R"({"app":{"id":"other"},"settings":{}})", "файл профиля создан не для Voxmerin или повреждён"},
      {R"({"app":{"id":"ru.voxmerin.desktop"},"settings":{}})",
       "в профиле отсутствует обязательное поле settings.desktop"},
      {R"({"app":{},"settings":{"desktop":{}}})", "в профиле отсутствует обязательное поле app.id"},
      {R"({"app":{},"settings":{}})", "не удалось определить поддерживаемый формат профиля настроек"},
      {R"({"app":{"id":"ru.voxmerin.desktop"},"settings":{"hotkeyKey":"Q"}})",
       "профиль одновременно содержит признаки текущего и Electron-формата"},
      {with("\"settings\": {", "\"settings\": {\"hotkeyKey\": 1,"),
       "профиль одновременно содержит признаки текущего и Electron-формата"},
      {with("\"commands\": {\n      \"enabled\": true,\n      \"items\": []",
            "\"commands\": {\n      \"enabled\": true,\n      \"items\": {}"),
       "поле settings.commands.items должно быть массивом"},
      {with("\"items\": [],",
            R"("items": [{"id":"a","enabled":true,"kind":"keys","trigger":"t","target":"enter","arguments":""},
        {"id":"b","enabled":true,"kind":"keys","trigger":"t","target":"enter","arguments":""},
        {"id":"c","enabled":true,"kind":"keys","trigger":"t","arguments":""}],)"),
       "в профиле отсутствует обязательное поле settings.commands.items[2].target"},
      {with("\"schemaVersion\": 1", "\"schemaVersion\": 2"), "версия профиля 2 не поддерживается"},
      {with("\"exportedAt\": \"1706695200000\"", "\"exportedAt\": \"  \""), "поле exportedAt не может быть пустым"},
      {with("\"keepMicHot\": false", "\"keepMicHot\": \"no\""), "invalid type: string \"no\", expected a boolean"},
      {with("\"hotkey\": \"Ctrl+Space\"", "\"hotkey\": \"A+B\""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 80));
    const std::string error = import_error(c.bytes);
    if (c.error.empty()) {
      // An empty expected text marks the case where only the start of the message is fixed; rfind
      // from position 0 tests for that prefix.
      EXPECT_EQ(error.rfind("невалидное значение профиля: InvalidHotkey", 0), 0u) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  // An empty file and one that starts with a byte order mark must be refused, but their exact
  // messages are left open.
  EXPECT_NE(import_error(""), "imported");
  EXPECT_NE(import_error("\xEF\xBB\xBF" + current), "imported");
}

TEST_F(ProfilesTest, OptionalDesktopKeysTakeTheirDefaults) {
  std::string text = exported();
  // Takes in the line break before the key and the comma after it, so the text stays valid JSON
  // once it is removed. If the export wrote it differently, find would give npos and erase would
  // throw.
  const std::string key = "\n      \"textInsertionMode\": \"clipboard\",";
  text.erase(text.find(key), key.size());
  auto r = import(text);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->settings.desktop.textInsertionMode, TextInsertionMode::Clipboard);
}

TEST_F(ProfilesTest, EarlierFormatIsConverted) {
  const std::string text = R"({"schemaVersion":1,"app":{"name":"Voxmerin","version":"0.9","extra":1},
    "exportedAt":"x","settings":{"stats":{},"hotkeyKey":"Alt+Q","version":7,"micDeviceGroupId":"g"}})";
  auto r = import(text);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The names come in alphabetical order, although the file has stats first. The hotkey and the
  // version are not reported.
  EXPECT_EQ(r->unsupportedLegacyFields, (std::vector<std::string>{"micDeviceGroupId", "stats"}));
  EXPECT_EQ(r->app, (SettingsProfileApp{"ru.voxmerin.desktop", "Voxmerin", "0.9"}));
  EXPECT_EQ(r->settings.desktop.hotkey, "Alt+Q");
  EXPECT_FALSE(r->settings.desktop.microphoneId);
  // The profile says version 7, yet the converter must receive 1: import sets the settings version
  // itself before handing the text over.
  EXPECT_NE(converted_text_.find("\"version\":1"), std::string::npos);

  // keepMicHot is enough to mark the earlier format, even without hotkeyKey.
  EXPECT_EQ(import_error(R"({"schemaVersion":2,"app":{"name":"Voxmerin","version":"1"},"exportedAt":"x",)"
                         R"("settings":{"keepMicHot":true}})"),
            "версия профиля 2 не поддерживается");
  // The name is compared with case, so "voxmerin" does not pass for "Voxmerin".
  EXPECT_EQ(import_error(R"({"schemaVersion":1,"app":{"name":"voxmerin","version":"1"},"exportedAt":"x",)"
                         R"("settings":{"keepMicHot":true}})"),
            "файл профиля создан не для Voxmerin или повреждён");
  // An error from the converter must reach the user as a profile message, and import_error checks
  // that it is still InvalidData.
  converter_ = [](std::string_view) -> Result<MigratedLegacySettings, LegacySettingsError> {
    return Err(LegacySettingsError::unsupported_version);
  };
  EXPECT_EQ(import_error(R"({"schemaVersion":1,"app":{"name":"Voxmerin","version":"1"},"exportedAt":"x",)"
                         R"("settings":{"keepMicHot":true}})"),
            "версия Electron-настроек не поддерживается");
}

TEST_F(ProfilesTest, EarlierFormatThroughTheRealConversion) {
  // The settings version is the text "old", which must not stop the import.
  write_file(folder_ / "profile.json", R"({"schemaVersion":1,"app":{"name":"Voxmerin","version":"0.9"},
    "exportedAt":"x","settings":{"version":"old","hotkeyModifiers":{"ctrl":true},"hotkeyKey":"F9",
    "micDeviceId":" usb-2 ","commands":[{"kind":"send_key","key":"ctrl_a","trigger":"Всё!"}],
    "replacements":[],"aiProviderProfile":{"baseUrl":"https://h/v1/chat/completions","apiKey":"k"}}})");
  auto r = import_settings_profile(UniqueFd(::open((folder_ / "profile.json").c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_TRUE(r.ok()) << r.error().message;
  const DesktopConfiguration& c = r->settings;
  EXPECT_EQ(c.desktop.hotkey, "Ctrl+F9");
  EXPECT_EQ(c.desktop.microphoneId, "usb-2");
  // The id is made from the position, counted from 0. The trigger loses its exclamation mark, and
  // ctrl_a becomes the hotkey form Ctrl+A.
  EXPECT_EQ(
      c.commands.items,
      (std::vector<VoiceCommand>{VoiceCommand{"legacy-command-0", true, CommandKind::Keys, "Всё", "Ctrl+A", "", {}}}));
  EXPECT_TRUE(c.replacements.items.empty());
  // The endpoint part /chat/completions is cut off, leaving the base address.
  EXPECT_EQ(c.commands.ai.baseUrl, "https://h/v1");
}

TEST_F(ProfilesTest, FailedReadKeepsItsKind) {
  // A folder can be opened for reading, but reading bytes from it fails. That error must keep its
  // own kind, so a caller can tell a failed read from a bad profile.
  auto r = import_settings_profile(UniqueFd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY)), converter_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().kind, IoErrorKind::InvalidData);
}

}  // namespace
}  // namespace voxmerin::desktop_data_test
