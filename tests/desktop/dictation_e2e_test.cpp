// One dictation of the real program end to end, under the harness and with
// no double in the chain: the generated tone model is installed beside the
// program as its model, a GTK text window of the test has the focus and
// owns the clipboard (text and a PNG image), the hotkey is held through
// XTest while tone-burst words play into "voxmic", and after the release
// the recognised words, formatted by the default rules (capital letter, full
// stop, and the space the formatter leaves for the next sentence), are in the
// window.
// The clipboard comes back byte for byte, and the data file holds the
// dictation in the history and the statistics. Variants: typing instead of
// paste, a user rule, an empty recognition, a voice command, an AI command
// answered by the harness's HTTPS fixture; the repeat hotkey inserting the
// last dictation again.

#include <gtest/gtest.h>

#include "dictation_rig.hpp"
#include "fixture_server.hpp"
#include "voxmerin/testing/harness.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;

// What another application copied before the dictation: two lines of text
// and a PNG large enough to need an incremental transfer.
const std::string kPreviousText = "старый буфер\nвторая строка";
std::string previous_png() {
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  for (unsigned i = 0; i < 300000; ++i) png += static_cast<char>(i * 7919u % 251u);
  return png;
}

std::string log_of(const DictationRig& rig) { return read_text_file(rig.sandbox.app_log()); }

TEST(DictationProgram, SpokenWordsArePastedFormattedAndBookedWithTheClipboardRestored) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DictationRig rig;
  ASSERT_TRUE(rig.ready()) << rig.error;
  ASSERT_TRUE(rig.own_clipboard(kPreviousText, previous_png()));

  auto job = rig.dictate({kTonePri, kToneVet, kToneMir}).completed;
  ASSERT_TRUE(job) << "no finished job: " << log_of(rig);
  EXPECT_EQ(log_field(*job, "outcome"), "success") << compact_json(*job) << log_of(rig);
  EXPECT_EQ(log_field(*job, "route"), "dictation");
  EXPECT_EQ(log_field(*job, "insertion_outcome"), "succeeded");
  EXPECT_TRUE(rig.window.eventually([&] { return rig.window.text() == "Привет мир. "; })) << rig.window.text();

  // The clipboard is put back after the paste: both targets, byte for byte.
  EXPECT_TRUE(rig.window.eventually([&] { return rig.window.clipboard("UTF8_STRING") == kPreviousText; }))
      << rig.window.clipboard("UTF8_STRING").value_or("<none>");
  EXPECT_EQ(rig.window.clipboard("image/png"), previous_png());

  // The data file: history, last dictation and statistics.
  const json::Value data = rig.data_file();
  const json::Value& items = *data.find("history")->find("items");
  ASSERT_EQ(items.as_array().size(), 1u) << compact_json(data);
  EXPECT_EQ(items.as_array()[0].find("text")->as_string(), "Привет мир.");  // booked trimmed
  EXPECT_EQ(data.find("lastDictation")->find("status")->as_string(), "inserted");
  EXPECT_EQ(data.find("lastDictation")->find("wordCount")->as_u64(), 2u);
  EXPECT_EQ(data.find("overview")->find("totalWords")->as_u64(), 2u);
  EXPECT_EQ(std::to_string(data.find("overview")->find("totalDurationMs")->as_u64()),
            log_field(*job, "captured_audio_duration_ms"));

  // Typing instead of paste, into the emptied window; the clipboard stays.
  ASSERT_EQ(rig.save_settings({{"textInsertionMode", json::Value("keyboard")}}), "");
  ASSERT_EQ(rig.window.command("set "), "ok");
  auto typed = rig.dictate({kToneDa, kToneNet}).completed;
  ASSERT_TRUE(typed);
  EXPECT_EQ(log_field(*typed, "outcome"), "success") << compact_json(*typed);
  EXPECT_TRUE(rig.window.eventually([&] { return rig.window.text() == "Да нет. "; })) << rig.window.text();
  EXPECT_EQ(rig.window.clipboard("UTF8_STRING"), kPreviousText);
  EXPECT_EQ(rig.data_file().find("history")->find("items")->as_array().size(), 2u);
}

TEST(DictationProgram, TheRepeatHotkeyInsertsTheLastDictationAgain) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DictationRig::Setup setup;
  setup.settings = {{"repeatLastDictationHotkey", json::Value("Ctrl+Alt+R")}};
  DictationRig rig(setup);
  ASSERT_TRUE(rig.ready()) << rig.error;

  auto job = rig.dictate({kTonePri, kToneVet, kToneMir}).completed;
  ASSERT_TRUE(job) << "no finished job: " << log_of(rig);
  EXPECT_TRUE(rig.window.eventually([&] { return rig.window.text() == "Привет мир. "; })) << rig.window.text();

  HotkeyKeyboard repeat({XK_Control_L, XK_Alt_L, XK_r});
  // The repeat takes its turn once the dictation's job has ended.
  ASSERT_TRUE(within(20s, [&] { return !rig.app->records_of("recording_job_finished").empty(); })) << log_of(rig);
  repeat.press();
  std::this_thread::sleep_for(100ms);
  repeat.release();
  EXPECT_TRUE(rig.window.eventually([&] { return rig.window.text() == "Привет мир. Привет мир. "; }))
      << rig.window.text() << log_of(rig);
  EXPECT_EQ(rig.data_file().find("lastDictation")->find("status")->as_string(), "inserted");
}

TEST(DictationProgram, AUserRuleReplacesAWordAndSilenceInsertsNothing) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  json::Value rule(json::Object{});
  rule.set("id", "rule-world");
  rule.set("enabled", true);
  rule.set("kind", "phrase");
  rule.set("trigger", "мир");
  rule.set("replacement", "world");
  rule.set("flags", "");
  DictationRig::Setup setup;
  setup.rules = {rule};
  DictationRig rig(setup);
  ASSERT_TRUE(rig.ready()) << rig.error;
  ASSERT_TRUE(rig.own_clipboard(kPreviousText, previous_png()));

  ASSERT_TRUE(rig.dictate({kTonePri, kToneVet, kToneMir}).completed) << log_of(rig);
  EXPECT_TRUE(rig.window.eventually([&] { return rig.window.text() == "Привет world. "; })) << rig.window.text();

  // Silence: an empty recognition pastes nothing, books nothing and tells the user.
  ASSERT_TRUE(rig.window.eventually([&] { return rig.window.clipboard("UTF8_STRING") == kPreviousText; }));
  auto empty = rig.dictate({}, 1.5).completed;
  ASSERT_TRUE(empty);
  EXPECT_EQ(log_field(*empty, "outcome"), "empty") << compact_json(*empty);
  EXPECT_EQ(log_field(*empty, "insertion_outcome"), "not_attempted");
  const bool noticed = within(10s, [&] {
    for (auto& r : rig.app->records_of("desktop_notice_shown")) {
      if (r.find("message")->as_string().find("Речь не обнаружена.") != std::string::npos) return true;
    }
    return false;
  });
  EXPECT_TRUE(noticed) << log_of(rig);
  EXPECT_EQ(rig.window.text(), "Привет world. ");
  EXPECT_EQ(rig.window.clipboard("UTF8_STRING"), kPreviousText);
  EXPECT_EQ(rig.data_file().find("history")->find("items")->as_array().size(), 1u);
}

// "мир" is a voice command that starts a test program with two argument
// lines; the program records its arguments and working folder.
TEST(DictationProgram, AVoiceCommandStartsItsProgramWithItsArguments) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  TempFolder records;
  const std::string record = (records / "argv.txt").string();
  const std::filesystem::path recorder(VOXMERIN_ARGV_RECORDER);
  json::Value command(json::Object{});
  command.set("id", "cmd-recorder");
  command.set("enabled", true);
  command.set("kind", "program");
  command.set("trigger", "Мир");
  command.set("target", recorder.string());
  command.set("arguments", "первый аргумент\n  --second=2  \n");
  DictationRig::Setup setup;
  setup.commands = {command};
  setup.env = {{"VOXMERIN_ARGV_RECORD", record}};
  DictationRig rig(setup);
  ASSERT_TRUE(rig.ready()) << rig.error;
  ASSERT_EQ(rig.window.command("set "), "ok");

  auto job = rig.dictate({kToneMir}).completed;
  ASSERT_TRUE(job) << log_of(rig);
  EXPECT_EQ(log_field(*job, "route"), "voice_command") << compact_json(*job);
  EXPECT_EQ(log_field(*job, "outcome"), "success");
  EXPECT_TRUE(within(10s, [&] { return read_text_file(record).find("end\n") != std::string::npos; }));
  EXPECT_EQ(read_text_file(record),
            "cwd=" + recorder.parent_path().string() + "\narg=первый аргумент\narg=--second=2\nend\n");
  EXPECT_EQ(rig.window.text(), "");  // nothing is typed for a command
  EXPECT_TRUE(rig.data_file().find("history")->find("items")->as_array().empty());
}

// "тест" is the AI trigger: the instruction goes to the chat-completions
// endpoint of the harness's HTTPS fixture, and its answer is pasted.
TEST(DictationProgram, AnAiCommandPastesTheAnswerOfTheEndpoint) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  namespace fx = app_update::fixtures;
  fx::FixtureServer server;
  server.script("chat/completions",
                {200, R"({"choices":[{"message":{"role":"assistant","content":"  Ответ нейросети  "}}]})", {}, {}});
  DictationRig::Setup setup;
  setup.ai = {{"enabled", json::Value(true)},
              {"trigger", json::Value("Тест")},
              {"baseUrl", json::Value(server.base() + server.path(""))},
              {"model", json::Value("tone-model")},
              {"instruction", json::Value("Переведи")}};
  setup.env = {{"VOXMERIN_AI_CA_FILE", server.ca_file()}};
  DictationRig rig(setup);
  ASSERT_TRUE(rig.ready()) << rig.error;
  ASSERT_EQ(rig.window.command("set "), "ok");

  auto job = rig.dictate({kToneTest, kToneDa}).completed;
  ASSERT_TRUE(job) << log_of(rig);
  EXPECT_EQ(log_field(*job, "route"), "ai_command") << compact_json(*job) << log_of(rig);
  EXPECT_EQ(log_field(*job, "outcome"), "success");
  EXPECT_EQ(log_field(*job, "insertion_outcome"), "succeeded");
  EXPECT_TRUE(rig.window.eventually([&] { return rig.window.text() == "Ответ нейросети"; })) << rig.window.text();
  auto requests = server.requests("chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].find("method")->as_string(), "POST");
  EXPECT_EQ(requests[0].find("headers")->find("Authorization"), nullptr);  // no key, no header
}

// An endpoint that refuses the key: nothing is pasted, the job ends with the
// AI command's failure, which is logged once and told in its own notice.
TEST(DictationProgram, AnAiCommandTheEndpointRefusesPastesNothingAndSaysWhy) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  namespace fx = app_update::fixtures;
  fx::FixtureServer server;
  server.script("chat/completions", {401, R"({"error":{"message":"invalid api key"}})", {}, {}});
  DictationRig::Setup setup;
  setup.ai = {{"enabled", json::Value(true)},
              {"trigger", json::Value("Тест")},
              {"baseUrl", json::Value(server.base() + server.path(""))},
              {"model", json::Value("tone-model")},
              {"instruction", json::Value("Переведи")}};
  setup.env = {{"VOXMERIN_AI_CA_FILE", server.ca_file()}};
  DictationRig rig(setup);
  ASSERT_TRUE(rig.ready()) << rig.error;
  ASSERT_EQ(rig.window.command("set "), "ok");

  auto job = rig.dictate({kToneTest, kToneDa}).completed;
  ASSERT_TRUE(job) << log_of(rig);
  EXPECT_EQ(log_field(*job, "route"), "ai_command") << compact_json(*job) << log_of(rig);
  EXPECT_EQ(log_field(*job, "outcome"), "error");
  EXPECT_EQ(log_field(*job, "error_code"), "ai_command_failed");
  EXPECT_EQ(server.requests("chat/completions").size(), 1u);
  const bool noticed = within(10s, [&] {
    for (auto& r : rig.app->records_of("desktop_notice_shown")) {
      if (r.find("message")->as_string().find("ИИ-провайдер не принял API-ключ.") != std::string::npos) return true;
    }
    return false;
  });
  EXPECT_TRUE(noticed) << log_of(rig);
  const auto failures = rig.app->records_of("ai_command_failed");
  ASSERT_EQ(failures.size(), 1u) << log_of(rig);
  EXPECT_EQ(failures[0].find("message")->as_string(), "AI command failed: ai-http-401");
  EXPECT_EQ(rig.window.text(), "");
  EXPECT_TRUE(rig.data_file().find("history")->find("items")->as_array().empty());
}

}  // namespace
}  // namespace voxmerin::testing
