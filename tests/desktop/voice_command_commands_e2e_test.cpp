// The Commands section's commands through the running program's control
// socket: the section read, saved (validation before the generation check,
// normalised triggers) and reset; one voice command run for real (the argv
// recorder); the AI provider test against the harness's HTTPS fixture.

#include <gtest/gtest.h>

#include "fixture_server.hpp"
#include "voxmerin/testing/desktop_process.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/testing/files.hpp"
#include "voxmerin/testing/harness.hpp"

namespace voxmerin::testing {
namespace {

namespace fx = app_update::fixtures;
using namespace std::chrono_literals;

// Each test starts its own program in a fresh sandbox, waits for app_ready, then sends JSON text
// to the main window and checks the reply, the files or the log records. CommandsSection owns the
// sandbox and the process; its call splits a reply into a flag and a payload, and error_code
// reduces a refusal to its code. Commands come from command_json and are joined into the arguments
// as text through compact, so the braces around them must balance by hand.
std::string compact(const json::Value& value) { return *json::to_compact(value); }

// Member order matters: the two paths are built from the sandbox, and the process, declared last,
// is destroyed before the sandbox it runs in. It is optional so that it can start after the
// constructor's file work.
struct CommandsSection {
  DesktopSandbox sandbox;
  std::filesystem::path record = sandbox.root() / "argv.txt";
  std::filesystem::path recorder = sandbox.root() / "bin" / "recorder";
  std::optional<DesktopProcess> app;

  CommandsSection() {
    std::filesystem::create_directories(recorder.parent_path());
    // copy_file creates no directories, so bin must exist first. Running a copy inside the sandbox
    // gives the recorder a known parent directory, which the cwd check relies on.
    std::filesystem::copy_file(VOXMERIN_ARGV_RECORDER, recorder);
    app.emplace(
        sandbox, std::vector<std::string>{"--hidden"},
        std::vector<std::pair<std::string, std::optional<std::string>>>{
            {"VOXMERIN_ARGV_RECORD", record.string()}, {"VOXMERIN_AI_CA_FILE", env_or_empty("VOXMERIN_TEST_CA")}});
  }
  // {"ok":…} with the value or the error.
  std::pair<bool, json::Value> call(std::string_view cmd, const std::string& args) {
    auto reply = app->command("main", cmd, args);
    // No reply at all looks like a refusal with a null payload; error_code then yields "null",
    // which matches no expected code.
    if (!reply || !reply->find("ok")) return {false, json::Value()};
    const bool ok = reply->find("ok")->as_bool();
    const json::Value* v = reply->find(ok ? "value" : "error");
    return {ok, v ? *v : json::Value()};
  }
  std::string error_code(std::string_view cmd, const std::string& args) {
    auto [ok, error] = call(cmd, args);
    EXPECT_FALSE(ok) << cmd << " " << compact(error);
    const json::Value* code = error.is_object() ? error.find("code") : nullptr;
    // Without a code the whole payload is returned, so a failed comparison shows what came back.
    return code ? code->as_string() : compact(error);
  }
};

// The id is always c1, so a list of two needs one changed by the caller.
json::Value command_json(std::string_view kind, const std::string& target, std::string_view arguments = "",
                         std::string_view trigger = "запиши") {
  json::Value c = *json::parse(R"({"id":"c1","enabled":false,"kind":"","trigger":"","target":"","arguments":""})");
  c.set("kind", std::string(kind));
  c.set("trigger", std::string(trigger));
  c.set("target", target);
  c.set("arguments", std::string(arguments));
  return c;
}

TEST(VoiceCommandCommands, SectionIsReadSavedAndReset) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  CommandsSection s;
  ASSERT_TRUE(s.app->wait_for_event("app_ready")) << s.app->standard_error();

  auto [read_ok, read] = s.call("desktop_get_commands", "{}");
  ASSERT_TRUE(read_ok);
  EXPECT_EQ(read.find("importGeneration")->as_u64(), 0u);
  json::Value snapshot = *read.find("commands");

  // Validation comes before the generation check.
  json::Value items = *json::parse("[]");
  // Both items carry the id c1, which is what makes this first save invalid.
  items.push_back(command_json("keys", "enter", "", "Открой, почту!|открой ПОЧТУ||Почта"));
  items.push_back(command_json("keys", "ctrl+a"));
  snapshot.set("items", items);
  // The generation read above is 0, so 7 is stale. The first save has both faults and must report
  // the invalid list; with the id mended, only the generation is left to refuse.
  const std::string stale = R"(,"expectedImportGeneration":7})";
  EXPECT_EQ(s.error_code("desktop_save_commands", "{\"snapshot\":" + compact(snapshot) + stale), "commands_invalid");
  items.as_array()[1].set("id", std::string("c2"));
  snapshot.set("items", items);
  EXPECT_EQ(s.error_code("desktop_save_commands", "{\"snapshot\":" + compact(snapshot) + stale),
            "configuration_changed");

  auto [saved_ok, saved] =
      s.call("desktop_save_commands", "{\"snapshot\":" + compact(snapshot) + R"(,"expectedImportGeneration":0})");
  ASSERT_TRUE(saved_ok) << compact(saved);
  const auto& stored = saved.find("commands")->find("items")->as_array();
  ASSERT_EQ(stored.size(), 2u);
  // "Открой, почту!" loses its punctuation, "открой ПОЧТУ" then repeats it but for case and is
  // dropped, the empty alternative goes, and "Почта" stays.
  EXPECT_EQ(stored[0].find("trigger")->as_string(), "Открой почту|Почта");
  // Read without waiting: the save must be on disk by the time its reply arrives.
  EXPECT_NE(read_text_file(s.sandbox.data_file()).find("Открой почту|Почта"), std::string::npos);

  // Generation 0 is sent again and must still be accepted after the save.
  auto [reset_ok, reset] = s.call("desktop_reset_commands", R"({"expectedImportGeneration":0})");
  ASSERT_TRUE(reset_ok) << compact(reset);
  EXPECT_TRUE(reset.find("commands")->find("items")->as_array().empty());
  EXPECT_TRUE(reset.find("commands")->find("enabled")->as_bool());
}

TEST(VoiceCommandCommands, TestCommandRunsTheCommandForReal) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  CommandsSection s;
  ASSERT_TRUE(s.app->wait_for_event("app_ready")) << s.app->standard_error();

  // Switched off, and still run; each argument line one argv entry.
  const json::Value program = command_json("program", s.recorder.string(), "one two\n$(touch x); 'q'");
  auto [ok, value] = s.call("desktop_test_command", "{\"command\":" + compact(program) + "}");
  ASSERT_TRUE(ok) << compact(value);
  EXPECT_TRUE(value.is_null());
  // The recorder's closing line is awaited, so the comparison below can't see a half-written file.
  ASSERT_TRUE(eventually([&] { return read_text_file(s.record).find("end\n") != std::string::npos; }));
  // Two argument lines give two entries. The spaces, quotes and $(…) arrive untouched, so no shell
  // has read them.
  EXPECT_EQ(read_text_file(s.record),
            "cwd=" + s.recorder.parent_path().string() + "\narg=one two\narg=$(touch x); 'q'\nend\n");

  const json::Value missing = command_json("program", (s.sandbox.root() / "gone").string());
  EXPECT_EQ(s.error_code("desktop_test_command", "{\"command\":" + compact(missing) + "}"), "command_invalid");

  // A missing program is refused as invalid, while a command that runs and exits with 4 is a
  // failed test.
  const json::Value failing = command_json("shell", "exit 4");
  EXPECT_EQ(s.error_code("desktop_test_command", "{\"command\":" + compact(failing) + "}"), "command_test_failed");
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : s.app->records_of("command_test_failed")) {
      if (r.find("message")->as_string().find("Команда PowerShell завершилась с ошибкой: configured PowerShell "
                                              "command failed with exit code: 4") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
}

TEST(VoiceCommandCommands, AiProviderTestAgainstTheFixture) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  VOXMERIN_NEED_ENV("VOXMERIN_TEST_HTTPS_URL");
  // Declared before the section, so the fixture outlives the program that calls it.
  fx::FixtureServer server;
  CommandsSection s;
  ASSERT_TRUE(s.app->wait_for_event("app_ready")) << s.app->standard_error();

  // Each case has its own path prefix, which keeps its route and recorded requests apart. The base
  // URL's trailing slash must not spoil the joined path.
  const auto test = [&](std::string_view name, int status, std::string body, std::string key) {
    server.script(std::string(name) + "/chat/completions", fx::Route{status, std::move(body), {}, {}});
    json::Value settings = *json::parse(R"({"model":" m ","apiKey":""})");
    settings.set("baseUrl", server.url(name) + "/");
    settings.set("apiKey", std::move(key));
    auto [ok, value] = s.call("desktop_test_ai", "{\"settings\":" + compact(settings) + "}");
    // A provider's refusal is still a successful command; the outcome is in the value's status.
    EXPECT_TRUE(ok) << compact(value);
    return value;
  };
  EXPECT_EQ(compact(test("ok", 200, R"({"choices":[{"message":{}}]})", "  ")), R"({"status":"ok"})");
  const auto seen = server.requests("ok/chat/completions");
  ASSERT_EQ(seen.size(), 1u);
  // A key of spaces alone counts as none, so no header is sent.
  EXPECT_EQ(seen[0].find("headers")->find("Authorization"), nullptr);

  const json::Value failed = test("denied", 401, R"({"error":"bad key"})", "sk-e2e-secret");
  EXPECT_EQ(failed.find("status")->as_string(), "failed");
  EXPECT_EQ(failed.find("code")->as_string(), "ai-http-401");
  EXPECT_EQ(failed.find("title")->as_string(), "ИИ-провайдер не принял API-ключ.");
  EXPECT_EQ(failed.find("httpStatus")->as_u64(), 401u);
  EXPECT_EQ(failed.find("raw")->as_string(), "{\n  \"error\": \"bad key\"\n}");
  ASSERT_TRUE(eventually([&] { return !s.app->records_of("ai_provider_test_failed").empty(); }));
  const std::string line = s.app->records_of("ai_provider_test_failed")[0].find("message")->as_string();
  EXPECT_TRUE(line.starts_with("code=ai-http-401 host=127.0.0.1 status=401 body=")) << line;
  // Checked once the failure record is there; earlier, the key's absence would prove nothing.
  EXPECT_EQ(read_text_file(s.sandbox.app_log()).find("sk-e2e-secret"), std::string::npos);

  const json::Value invalid = test("html", 200, "<html>" + std::string(5000, 'x'), "");
  EXPECT_EQ(invalid.find("code")->as_string(), "ai-invalid-response");
  // The body has 6 + 5000 characters; 6 + 4090 = 4096 are kept before the cut mark.
  EXPECT_EQ(invalid.find("raw")->as_string(), "<html>" + std::string(4090, 'x') + "\n… обрезано");
}

}  // namespace
}  // namespace voxmerin::testing
