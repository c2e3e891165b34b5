// The earlier installation's settings file could not be read at the first
// start; the user then made the program their own (a hotkey, a rule, two
// dictations). The start that can read the file at last brings the earlier
// installation in without dropping anything of that: the user's hotkey,
// rule and dictations stay, the earlier rules, commands, history and totals
// are added, the data file as it was lies beside it, and the user is told
// once. The real program under the harness, driven as a user does.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "dictation_rig.hpp"
#include "earlier_installation.hpp"
#include "voxmerin/testing/eventually.hpp"

namespace voxmerin::legacy_installation {
namespace {

using namespace std::chrono_literals;
using testing::compact_json;
using testing::DesktopProcess;
using testing::DesktopSandbox;
using testing::DictationRig;
using testing::read_text_file;

// Root reads any file; the program runs without that power.
std::vector<std::string> without_file_override() {
  if (::geteuid() != 0) return {};
  return {"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};
}

std::filesystem::path settings_file(const DesktopSandbox& sandbox) {
  return sandbox.config() / "Voxmerin" / "settings.json";
}

// The texts of `list` under `key`, in order.
std::vector<std::string> texts(const json::Value& list, std::string_view key) {
  std::vector<std::string> out;
  for (const json::Value& item : list.as_array()) out.push_back(item.find(key)->as_string());
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The notices the notification window showed in the run of `app`.
std::vector<std::string> shown_notices(const DesktopProcess& app) {
  std::vector<std::string> out;
  for (const json::Value& r : app.records_of("desktop_notice_shown")) out.push_back(r.find("message")->as_string());
  return out;
}

TEST(LegacyRetry, ALaterImportKeepsWhatTheUserMadeInBetween) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DictationRig::Setup setup;
  setup.launcher = without_file_override();
  setup.before_first_start = [](const DesktopSandbox& sandbox) {
    testing::write_file(settings_file(sandbox), legacy_fixture("settings.json"));
    ::chmod(settings_file(sandbox).c_str(), 0);
  };
  DictationRig rig(setup);
  ASSERT_TRUE(rig.ready()) << rig.error;
  ASSERT_NE(rig.app->standard_error().find("legacy_settings_import_failed: read_error"), std::string::npos)
      << rig.app->standard_error();

  // The user dictates twice, sets a hotkey of their own and adds a rule.
  for (const auto& tones : {std::vector<double>{testing::kTonePri, testing::kToneVet, testing::kToneMir},
                            std::vector<double>{testing::kToneDa, testing::kToneNet}}) {
    auto job = rig.dictate(tones).completed;
    ASSERT_TRUE(job) << read_text_file(rig.sandbox.app_log());
  }
  ASSERT_EQ(rig.save_settings({{"hotkey", json::Value("Ctrl+Alt+J")}, {"hotkeyMode", json::Value("toggle")}}), "");
  auto replacements = rig.app->command("main", "desktop_get_replacements", "{}");
  ASSERT_TRUE(replacements && replacements->find("value"));
  json::Value rules = *replacements->find("value")->find("replacements");
  rules.as_object().at("items").as_array().push_back(*json::parse(
      R"({"id":"mine","enabled":true,"kind":"phrase","trigger":"моя подпись","replacement":"Иван","flags":""})"));
  auto saved = rig.app->command("main", "desktop_save_replacements",
                                "{\"snapshot\":" + compact_json(rules) + ",\"expectedImportGeneration\":" +
                                    compact_json(*replacements->find("value")->find("importGeneration")) + "}");
  ASSERT_TRUE(saved && saved->find("ok")->as_bool()) << (saved ? compact_json(*saved) : "no answer");
  rig.app->terminate();
  ASSERT_TRUE(rig.app->wait_exit(20s));
  const std::string before = read_text_file(rig.sandbox.data_file());
  const json::Value user = rig.data_file();
  const std::uint64_t user_words = user.find("overview")->find("totalWords")->as_u64();
  ASSERT_GT(user_words, 0u);

  // The earlier program rewrote its file: readable now.
  ::chmod(settings_file(rig.sandbox).c_str(), 0600);
  {
    DesktopProcess app(rig.sandbox, {"--hidden"}, {}, setup.launcher);
    ASSERT_TRUE(app.wait_for_event("app_ready")) << app.standard_error();
    EXPECT_NE(app.standard_error().find("legacy_settings_imported"), std::string::npos) << app.standard_error();
    ASSERT_TRUE(testing::eventually([&] { return !shown_notices(app).empty(); }, 60s));
    const std::string notice = shown_notices(app).front();
    EXPECT_TRUE(notice.starts_with("Настройки из прежней версии Voxmerin перенесены, ваши изменения сохранены. "))
        << notice;
    EXPECT_NE(notice.find("записей истории: 2"), std::string::npos) << notice;
    EXPECT_NE(notice.find("слов в статистике: 1200"), std::string::npos) << notice;
    app.terminate();
    ASSERT_TRUE(app.wait_exit(20s));
  }

  const json::Value data = rig.data_file();
  const json::Value& settings = *data.find("settings");
  EXPECT_EQ(settings.find("hotkey")->as_string(), "Ctrl+Alt+J");
  EXPECT_EQ(settings.find("hotkeyMode")->as_string(), "toggle");
  EXPECT_EQ(settings.find("clipboardRestoreDelayMs")->as_u64(), 800u) << "left alone: the earlier setting";
  EXPECT_FALSE(settings.find("playSounds")->as_bool());

  const std::vector<std::string> triggers = texts(*data.find("replacements")->find("items"), "trigger");
  EXPECT_TRUE(contains(triggers, "моя подпись")) << compact_json(*data.find("replacements"));
  EXPECT_TRUE(contains(triggers, "Привет мир")) << compact_json(*data.find("replacements"));
  EXPECT_EQ(std::count(triggers.begin(), triggers.end(), "открывающая кавычка"), 0)
      << "the earlier form of a rule the user has is not added";
  EXPECT_TRUE(contains(texts(*data.find("commands")->find("items"), "target"), "/usr/bin/gedit"));
  EXPECT_EQ(data.find("commands")->find("ai")->find("baseUrl")->as_string(), "https://llm.example/v1");

  // Both histories, newest first: the user's two dictations before the
  // earlier installation's dated one.
  const std::vector<std::string> history = texts(*data.find("history")->find("items"), "text");
  const auto at = [&](std::string_view text) {
    return std::find(history.begin(), history.end(), text) - history.begin();
  };
  ASSERT_EQ(history.size(), 4u) << compact_json(*data.find("history"));
  EXPECT_LT(at("Да нет."), at("Привет мир."));
  EXPECT_LT(at("Привет мир."), at("Первая заметка"));
  EXPECT_TRUE(contains(history, "Без даты и номера"));
  EXPECT_EQ(data.find("overview")->find("totalWords")->as_u64(), user_words + 1200);

  // The data file as it was before lies beside it.
  std::vector<std::filesystem::path> backups;
  for (const auto& e : std::filesystem::directory_iterator(rig.sandbox.data_file().parent_path())) {
    if (e.path().filename().string().starts_with("desktop-data.json.before-import-")) backups.push_back(e.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_text_file(backups[0]), before);
  EXPECT_EQ(json::parse(read_text_file(backups[0]))->find("history")->find("items")->as_array().size(),
            user.find("history")->find("items")->as_array().size());

  // Told once: the next start says nothing of it and changes nothing.
  const std::string merged = read_text_file(rig.sandbox.data_file());
  DesktopProcess again(rig.sandbox, {"--hidden"}, {}, setup.launcher);
  ASSERT_TRUE(again.wait_for_event("app_ready"));
  EXPECT_EQ(again.standard_error().find("legacy_settings_"), std::string::npos) << again.standard_error();
  EXPECT_TRUE(again.records_of("legacy_settings_merged").empty());
  again.terminate();
  ASSERT_TRUE(again.wait_exit(20s));
  EXPECT_EQ(read_text_file(rig.sandbox.data_file()), merged);
}

}  // namespace
}  // namespace voxmerin::legacy_installation
