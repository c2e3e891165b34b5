#pragma once

// The running program for the command tables of the e2e tests: started
// hidden with its event transcript and scripted file dialogs, commands sent
// through its control socket, its data file and the main page's events read.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "voxmerin/testing/desktop_process.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/testing/harness.hpp"

namespace voxmerin::testing {

using namespace std::chrono_literals;

inline std::string compact(const json::Value& value) { return *json::to_compact(value); }
// The control socket's replies are read into values, which keep no key order.
inline std::string same_form(std::string_view text) { return compact(*json::parse(text)); }

// The program with its event transcript and scripted file dialogs.
struct CommandsApp {
  using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

  DesktopSandbox sandbox;
  std::filesystem::path transcript = sandbox.root() / "events.jsonl";
  std::filesystem::path dialogs = sandbox.root() / "dialogs";
  std::optional<DesktopProcess> app;

  Environment extra_env;
  std::vector<std::string> program_args;

  explicit CommandsApp(Environment extra = {}, std::vector<std::string> arguments = {"--hidden"})
      : extra_env(std::move(extra)), program_args(std::move(arguments)) {
    std::filesystem::create_directories(dialogs);
    start();
  }
  void start() {
    Environment env{{"VOXMERIN_EVENT_TRANSCRIPT", transcript.string()}, {"VOXMERIN_FILE_DIALOGS", dialogs.string()}};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    app.emplace(sandbox, program_args, std::move(env));
  }
  bool ready() { return app->wait_for_event("app_ready"); }
  std::size_t app_ready_count() const { return records_with_event(sandbox.app_log(), "app_ready").size(); }
  // Stops the program, lets `edit` change its data file, and starts it again.
  template <class Edit>
  bool restart_with_data(Edit edit) {
    app->terminate();
    if (!app->wait_exit(std::chrono::seconds(15))) return false;
    app.reset();
    json::Value file = data();
    edit(file);
    std::ofstream(sandbox.data_file(), std::ios::trunc) << compact(file);
    const std::size_t starts = app_ready_count();
    start();
    return eventually([&] { return app_ready_count() > starts; }, std::chrono::seconds(60));
  }

  json::Value call(std::string_view cmd, std::string_view args = "{}") {
    auto reply = app->command("main", cmd, args);
    EXPECT_TRUE(reply) << cmd;
    return reply ? *reply : json::Value();
  }
  // The value of a successful call.
  json::Value value(std::string_view cmd, std::string_view args = "{}") {
    json::Value reply = call(cmd, args);
    EXPECT_TRUE(reply.find("ok") && reply.find("ok")->as_bool()) << cmd << " " << compact(reply);
    const json::Value* v = reply.find("value");
    return v ? *v : json::Value();
  }
  // The rejection of a failed call (a text or an AppError object).
  json::Value rejection(std::string_view cmd, std::string_view args = "{}") {
    json::Value reply = call(cmd, args);
    EXPECT_TRUE(reply.find("ok") && !reply.find("ok")->as_bool()) << cmd << " " << compact(reply);
    const json::Value* e = reply.find("error");
    return e ? *e : json::Value();
  }
  // The dialog answers, one line each: a chosen path, or null for a cancel.
  void answer_dialogs(const std::vector<std::optional<std::string>>& answers) {
    std::ofstream out(dialogs / "answers.jsonl", std::ios::app);
    for (const auto& a : answers) out << (a ? "[" + compact(json::Value(*a)) + "]" : std::string("null")) << "\n";
  }
  std::string data_file() const { return read_text_file(sandbox.data_file()); }
  json::Value data() const {
    auto parsed = json::parse(data_file());
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : json::Value();
  }
  std::vector<json::Value> transcript_lines() const { return read_json_lines(transcript); }
  // The payloads of `event` delivered to the main page, in order.
  std::vector<json::Value> main_payloads(std::string_view event) const {
    std::vector<json::Value> out;
    for (const json::Value& line : transcript_lines()) {
      const json::Value* window = line.find("window");
      const json::Value* name = line.find("event");
      const json::Value* payload = line.find("payload");
      if (window && name && window->as_string() == "main" && name->as_string() == event) {
        out.push_back(payload ? *payload : json::Value());
      }
    }
    return out;
  }
  std::size_t main_events(std::string_view event) const { return main_payloads(event).size(); }
  bool main_page_listens(std::string_view event) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      for (const json::Value& line : transcript_lines()) {
        const json::Value* listen = line.find("listen");
        if (listen && line.find("window")->as_string() == "main" && listen->as_string() == event) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

inline void expect_app_error(const json::Value& error, std::string_view code, std::string_view kind,
                             std::string_view message) {
  ASSERT_TRUE(error.is_object()) << compact(error);
  EXPECT_EQ(error.find("code")->as_string(), code);
  EXPECT_EQ(error.find("kind")->as_string(), kind);
  EXPECT_EQ(error.find("message")->as_string(), message);
}

}  // namespace voxmerin::testing
