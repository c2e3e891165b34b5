/*
 * Sends commands through the dispatcher as JSON text and checks the exact JSON text that comes
 * back. An unknown name isn't handled at all; a known one first needs its managed state and
 * readable arguments, then its handler runs and gives a value, a refusal string or an error
 * object. State a command depends on has to be put in the registry before the call. Answers may
 * arrive from a pool thread, so the tests wait on futures instead of reading results straight
 * after dispatch.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app_state.hpp"
#include "core_commands.hpp"
#include "error_details.hpp"
#include "managed_state.hpp"
#include "voxmerin/core/command_dispatch.hpp"
#include "voxmerin/core/fake_core_services.hpp"
#include "voxmerin/frontend_contract/event_table.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/diagnostics/panic.hpp"
#include "voxmerin/frontend_contract/command_table.hpp"
#include "voxmerin/legacy_installation/legacy_folder_prompt.hpp"
#include "voxmerin/shell/task_pool.hpp"
#include "voxmerin/testing/test_log.hpp"

namespace voxmerin::app_core {
namespace {

// ok is false for refusals as well as for handler errors; the two differ only in the JSON, a
// string or an object.
struct Answer {
  bool ok = false;
  std::string json;
};

class DispatchTest : public ::testing::Test {
 protected:
  // The dispatcher holds the registry and a task function that uses the pool, so both are declared
  // before it and outlive it. Two threads are needed, because one test blocks a handler until
  // another has answered.
  DispatchTest()
      : pool(2, "voxmerin-test-pool"),
        dispatcher(registry, nullptr, [this](std::function<void()> task) { return pool.spawn(std::move(task)); }) {
    core->app_log = log.log;
    register_core_commands(dispatcher, core, std::make_shared<desktop_commands::DataStoreSlot>());
    // The window callbacks do nothing, so only the queue's own bookkeeping is tested. The queue
    // isn't registered here: a test that needs it does so itself, and others can observe the
    // refusal for missing state.
    queue = std::make_shared<ErrorDetailsQueue>(
        ErrorDetailsWindows{[]() -> Result<void, core::WindowError> { return Ok{}; }, [] { return true; }, [] {},
                            [](const AppError&, const ErrorDetails&) {}});
  }

  // Calls a command and waits for its one answer; nullopt when not handled.
  std::optional<Answer> call(std::string command, std::string args = "{}") {
    // Shared with the responder, because an answer may still arrive after this function has given
    // up waiting and its locals are gone.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Invocation invocation{command, args, "main",
                          Responder(
                              [promise](bool ok, std::string json) {
                                promise->set_value(Answer{ok, std::move(json)});
                              },
                              command)};
    if (!dispatcher.dispatch(invocation)) return std::nullopt;
    // A lost answer becomes a failed one after five seconds, so the test reports it instead of
    // hanging.
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return Answer{false, "<no answer>"};
    return future.get();
  }

  voxmerin::testing::TestLog log;
  std::shared_ptr<voxmerin::testing::FakeCoreServices> core = std::make_shared<voxmerin::testing::FakeCoreServices>();
  StateRegistry registry;
  TaskPool pool;
  core::CommandDispatcher dispatcher;
  std::shared_ptr<ErrorDetailsQueue> queue;
};

TEST_F(DispatchTest, TableHoldsEverySpecifiedCommandOnce) {
  using frontend_contract::CommandRoute;
  using frontend_contract::find_command;
  // The number is fixed on purpose: adding or removing a command must be matched here.
  EXPECT_EQ(frontend_contract::command_table().size(), 66u);
  EXPECT_EQ(find_command("notification_resize")->route, CommandRoute::asynchronous);
  EXPECT_TRUE(find_command("notification_resize")->window);
  EXPECT_EQ(find_command("desktop_test_ai")->route, CommandRoute::synchronous);
}

TEST_F(DispatchTest, NamesMatchExactly) {
  // Another letter case, a trailing space and an empty name all go unhandled, which call reports
  // as no answer at all.
  for (const char* name : {"desktop_get_Home", "desktop_get_home ", "", "Desktop_get_home"}) {
    EXPECT_FALSE(call(name)) << '"' << name << '"';
  }
}

TEST_F(DispatchTest, RefusalsBeforeTheHandlerAreJsonStrings) {
  // Only the queue is managed, so its commands get as far as their arguments, while
  // get_widget_snapshot and desktop_get_home stop at their missing state.
  ASSERT_TRUE(registry.manage(queue));
  // The expected answers include their quotation marks, because a refusal is itself a JSON string.
  // The wording is compared in full, down to the name of the argument and the command.
  struct Case {
    std::string command, args, answer;
  } cases[] = {
      {"acknowledge_error_details", "{}",
       R"("invalid args `ids` for command `acknowledge_error_details`: command acknowledge_error_details missing required key ids")"},
      {"acknowledge_error_details", R"({"ids":[-1]})",
       R"("invalid args `ids` for command `acknowledge_error_details`: invalid value: integer `-1`, expected u64")"},
      {"get_widget_snapshot", "{}",
       R"("state not managed for field `state` on command `get_widget_snapshot`. You must call `.manage()` before using this command")"},
      {"desktop_get_home", "{}",
       R"("state not managed for field `handler` on command `desktop_get_home`. You must call `.manage()` before using this command")"},
      {"request_error_details", R"({"error":{"code":"c","kind":"Expected","message":"m"}})",
       R"("invalid args `error` for command `request_error_details`: unknown variant `Expected`, expected `expected` or `unexpected`")"},
  };
  for (auto& c : cases) {
    auto answer = call(c.command, c.args);
    ASSERT_TRUE(answer) << c.command;
    EXPECT_FALSE(answer->ok) << c.command;
    EXPECT_EQ(answer->json, c.answer) << c.command;
  }
  EXPECT_TRUE(queue->pending().empty()) << "a refused call changed nothing";
}

TEST_F(DispatchTest, ErrorDetailsCommandsRoundTrip) {
  ASSERT_TRUE(registry.manage(queue));
  // The error may come as an object or, as in the second call, as an array of its five fields in
  // order. An unknown key such as "extra" is dropped, and null details are stored as an empty
  // object.
  auto first = call("request_error_details",
                    R"({"error":{"code":"c1","kind":"unexpected","message":"m","extra":1},"details":null})");
  ASSERT_TRUE(first && first->ok) << (first ? first->json : "");
  EXPECT_EQ(first->json, "null");
  auto second =
      call("request_error_details", R"({"error":["c2","expected","m",null,null],"details":{"httpStatus":404}})");
  ASSERT_TRUE(second && second->ok) << second->json;
  auto pending = call("get_pending_error_details");
  // Ids count up from 1 in the order of the requests. Fields that weren't given are written as
  // null instead of being left out.
  EXPECT_EQ(
      pending->json,
      R"([{"id":1,"error":{"code":"c1","kind":"unexpected","message":"m","recovery":null,"eventId":null},"details":{}},)"
      R"({"id":2,"error":{"code":"c2","kind":"expected","message":"m","recovery":null,"eventId":null},"details":{"httpStatus":404}}])");
  // Acknowledging id 1 removes just that entry, so the second error stays pending.
  EXPECT_TRUE(call("acknowledge_error_details", R"({"ids":[1]})")->ok);
  EXPECT_EQ(queue->pending().size(), 1u);
  EXPECT_EQ(call("retain_error_details")->json, "null");
}

TEST_F(DispatchTest, HandlerFailureIsTheErrorObjectWithSortedKeys) {
  // The prompt goes through its three states in turn: nothing found answers null, a folder answers
  // its path as a JSON string, and a stored error makes the command fail.
  auto prompt = std::make_shared<legacy_installation::LegacyFolderPrompt>();
  ASSERT_TRUE(registry.manage(prompt));
  EXPECT_EQ(call("desktop_get_legacy_folder_prompt")->json, "null");
  prompt->set(std::filesystem::path("/opt/Voxmerin"));
  EXPECT_EQ(call("desktop_get_legacy_folder_prompt")->json, R"("/opt/Voxmerin")");
  prompt->set(
      app_error_with_recovery(unexpected_app_error("legacy_folder_detection_failed", "Не удалось.", "e-1"), "r"));
  auto answer = call("desktop_get_legacy_folder_prompt");
  EXPECT_FALSE(answer->ok);
  // The keys are in alphabetical order here, unlike the pending list, where the same fields come
  // as code, kind, message, recovery, eventId. The comparison is by text, so the order counts.
  EXPECT_EQ(
      answer->json,
      R"({"code":"legacy_folder_detection_failed","eventId":"e-1","kind":"unexpected","message":"Не удалось.","recovery":"r"})");
}

TEST_F(DispatchTest, ArgumentsAreReadBeforeARegisteredHandlerRuns) {
  int runs = 0;
  // The handler returns its refusal before it counts the run, so a wrongly typed argument leaves
  // no trace. The string "yes" isn't taken for a boolean.
  dispatcher.set_handler("desktop_set_history_enabled", [&](core::CommandCall& c) {
    auto enabled = c.args.required<bool>("enabled");
    if (!enabled) return core::CommandReply::refusal(enabled.error());
    ++runs;
    return core::CommandReply::value(*enabled ? "true" : "false");
  });
  EXPECT_FALSE(call("desktop_set_history_enabled", R"({"enabled":"yes"})")->ok);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(call("desktop_set_history_enabled", R"({"enabled":true})")->json, "true");
  EXPECT_EQ(runs, 1);
  // A handler for a name that isn't in the command table is a programming error and throws,
  // instead of being kept for a command nobody can call.
  EXPECT_THROW(dispatcher.set_handler("desktop_no_such_command", {}), PanicError);
}

TEST_F(DispatchTest, AsynchronousCallsAnswerInTheOrderTheyFinish) {
  std::promise<void> release_first;
  // A shared future can be copied, which the handler needs because it is stored in a copyable
  // function object.
  auto first_may_finish = release_first.get_future().share();
  // The first call finishes only once the second has answered (or after a
  // minute, should the calls not run side by side: then the order is wrong).
  dispatcher.set_handler("desktop_check_for_update", [first_may_finish](core::CommandCall&) {
    first_may_finish.wait_for(std::chrono::seconds(60));
    return core::CommandReply::value("1");
  });
  dispatcher.set_handler("desktop_download_update", [](core::CommandCall&) { return core::CommandReply::value("2"); });

  std::vector<std::string> order;
  std::mutex mutex;
  std::promise<void> both;
  int answered = 0;
  // The answer "2" is put in the list before it releases the first handler, so "1" can only follow
  // it. The mutex guards the list and the counter, as the two answers may come from different
  // threads.
  auto invoke = [&](std::string command) {
    Invocation invocation{command, "{}", "main", Responder([&](bool, std::string json) {
                            std::lock_guard lock(mutex);
                            order.push_back(json);
                            if (json == "2") release_first.set_value();
                            if (++answered == 2) both.set_value();
                          })};
    EXPECT_TRUE(dispatcher.dispatch(invocation)) << "handled at once";
  };
  invoke("desktop_check_for_update");
  invoke("desktop_download_update");
  // Waiting for 90 s, longer than the first handler's own 60 s, lets calls that run one after the
  // other finish and fail on the order, not on a timeout. After this wait both answers are in, so
  // the list can be read without the lock.
  ASSERT_EQ(both.get_future().wait_for(std::chrono::seconds(90)), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"2", "1"}));
}

// The notification window's side of a resize.
struct ResizeWindows : core::DesktopWindows {
  Result<void, core::WindowError> show_main_window() override { return Ok{}; }
  Result<bool, core::WindowError> main_window_visible() override { return true; }
  Result<void, core::WindowError> hide_main_window() override { return Ok{}; }
  void schedule_main_window_placement(const std::string&, int) override {}
  void run_widget_startup(std::function<void(core::WidgetStartupOutcome)>) override {}
  void release_widget_startup_on_exit() override {}
  Result<void, core::WindowError> present_widget_status(const WidgetSnapshot&) override { return Ok{}; }
  void show_notification(const core::Notice&) override {}
  // Label, id and generation all have to match for the resize to go ahead. The exception imitates
  // a check that breaks off instead of answering.
  bool notification_resize_matches(std::string_view label, std::string_view id, std::uint64_t generation) override {
    if (throws) throw std::runtime_error("task cancelled");
    return label == "notification" && id == "n-1" && generation == 4;
  }
  // Keeps only the id and height, because the generation was already compared in the check before.
  void request_notification_resize(std::string_view id, std::uint64_t, double height) override {
    resized.emplace_back(std::string(id), height);
  }
  Result<void, core::WindowError> build_tray(std::function<void(const std::string&)>) override { return Ok{}; }
  Result<void, core::WindowError> set_tray_item_enabled(const std::string&, bool) override { return Ok{}; }
  void show_startup_ready_signal() override {}
  void play_information_sound() override {}
  std::vector<std::pair<std::string, double>> resized;
  bool throws = false;
};

TEST_F(DispatchTest, NotificationResizeOnlyFollowsTheCurrentNotification) {
  auto windows = std::make_shared<ResizeWindows>();
  AppStateDeps deps;
  deps.core = core;
  deps.windows = windows;
  deps.getenv = [](const char*) { return std::optional<std::string>(); };
  ASSERT_TRUE(registry.manage(std::make_shared<AppState>(std::move(deps))));
  // The shared call helper always names "main" as the calling window, but here the label decides
  // the outcome, so the window is a parameter.
  auto resize = [&](std::string window, std::string args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Invocation invocation{"notification_resize", args, window, Responder([promise](bool ok, std::string json) {
                            promise->set_value({ok, json});
                          })};
    EXPECT_TRUE(dispatcher.dispatch(invocation));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return future.get();
  };
  EXPECT_EQ(resize("notification", R"({"id":"n-1","generation":4,"height":120.5})").json, "null");
  // An outdated request isn't an error: a stale generation or another window still answers null,
  // and only the list of resizes shows that nothing happened. A negative generation is different,
  // as it can't be read as an argument and is refused.
  EXPECT_EQ(resize("notification", R"({"id":"n-1","generation":3,"height":90})").json, "null");
  EXPECT_EQ(resize("widget", R"({"id":"n-1","generation":4,"height":90})").json, "null");
  EXPECT_FALSE(resize("notification", R"({"id":"n-1","generation":-4,"height":90})").ok);
  ASSERT_EQ(windows->resized.size(), 1u) << "stale windows, generations and ids change nothing";
  EXPECT_EQ(windows->resized[0], (std::pair<std::string, double>{"n-1", 120.5}));

  windows->throws = true;
  // The exception must not escape the command. It becomes an error object with a fixed message for
  // the user and the failed operation in its diagnostic, while its own text, "task cancelled",
  // goes to the log.
  const Answer failed = resize("notification", R"({"id":"n-1","generation":4,"height":1})");
  EXPECT_FALSE(failed.ok);
  auto error = json::parse(failed.json);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->find("code")->as_string(), "notification_resize_failed");
  EXPECT_EQ(error->find("message")->as_string(), "Не удалось изменить размер уведомления.");
  EXPECT_EQ(error->find("diagnostic")->find("operation")->as_string(), "notification_resize_join_failed");
  EXPECT_EQ(log.messages_of("notification_resize_join_failed"), (std::vector<std::string>{"task cancelled"}));
}

}  // namespace
}  // namespace voxmerin::app_core
