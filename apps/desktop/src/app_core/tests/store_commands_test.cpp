// The commands that read the data store, core and main window alike, asked
// before the start-up has opened the store or the application state exists:
// each reads its parameters in its own order and answers the refusal of the
// first one it cannot read.

#include <gtest/gtest.h>

#include <future>

#include "core_commands.hpp"
#include "fake_command_host.hpp"
#include "voxmerin/core/command_dispatch.hpp"
#include "voxmerin/desktop_commands/desktop_commands.hpp"
#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/shell/task_pool.hpp"

namespace voxmerin::app_core {
namespace {

struct Answer {
  bool ok = false;
  std::string json;
};

// One parameter of a command in the order the handler reads it: an argument
// with a valid value, or (no value) a managed state by its field name.
struct Param {
  std::string name;
  std::string value;
};

struct StoreCommand {
  std::string command;
  std::vector<Param> params;
};

std::vector<StoreCommand> store_commands() {
  const std::string settings = json::to_compact(default_desktop_settings()).value();
  const std::string replacements = json::to_compact(ReplacementsSnapshot{}).value();
  const std::string commands = json::to_compact(CommandsSnapshot{}).value();
  const Param state{"appState", ""}, store{"store", ""}, generation{"expectedImportGeneration", "0"},
      id{"id", R"("x")"};
  return {
      {"desktop_get_overview", {store}},
      {"desktop_get_files", {store}},
      {"desktop_initialize", {store}},
      {"desktop_get_preview_updates_enabled", {store}},
      {"desktop_get_settings", {store}},
      {"desktop_save_settings", {{"settings", settings}, generation, state, store}},
      {"desktop_reset_settings", {generation, state, store}},
      {"desktop_capture_hotkey", {state, store, {"state", ""}}},
      {"desktop_import_settings", {state, store}},
      {"desktop_export_settings", {state, store}},
      {"desktop_get_home", {state, store}},
      {"desktop_retry_last_insertion", {id, state, store}},
      {"desktop_add_files", {{"paths", "[]"}, state, store}},
      {"desktop_retry_file", {id, state, store}},
      {"desktop_cancel_file", {id, state, store}},
      {"desktop_clear_files", {state, store}},
      {"desktop_update_file_text", {state, store, id, {"text", R"("t")"}}},
      {"desktop_export_file", {id, {"format", R"("txt")"}, state, store}},
      {"desktop_get_history", {store}},
      {"desktop_set_history_enabled", {state, store, {"enabled", "true"}}},
      {"desktop_delete_history_item", {state, store, id}},
      {"desktop_clear_history", {state, store}},
      {"desktop_reset_statistics", {state, store}},
      {"desktop_get_replacements", {store}},
      {"desktop_save_replacements", {{"snapshot", replacements}, generation, state, store}},
      {"desktop_reset_replacements", {generation, state, store}},
      {"desktop_get_commands", {store}},
      {"desktop_save_commands", {{"snapshot", commands}, generation, state, store}},
      {"desktop_reset_commands", {generation, state, store}},
  };
}

// The refusal a parameter that cannot be read answers.
std::string refusal_of(const std::string& command, const Param& param) {
  if (!param.value.empty()) {
    return "\"invalid args `" + param.name + "` for command `" + command + "`: command " + command +
           " missing required key " + param.name + "\"";
  }
  return "\"state not managed for field `" + param.name + "` on command `" + command +
         "`. You must call `.manage()` before using this command\"";
}

class StoreCommandsTest : public desktop_commands::testing::CommandTest {
 protected:
  // A program of its own for one call: the core and main window handlers,
  // the command state and the store only when asked for.
  struct Program {
    explicit Program(const std::shared_ptr<desktop_commands::CommandHost>& host,
                     std::shared_ptr<core::CoreServices> core)
        : pool(2, "voxmerin-test-pool"),
          dispatcher(registry, nullptr, [this](std::function<void()> task) { return pool.spawn(std::move(task)); }) {
      register_core_commands(dispatcher, std::move(core), stores);
      desktop_commands::register_desktop_commands(dispatcher, host, stores);
    }
    Answer call(const std::string& command, const std::string& args) {
      auto promise = std::make_shared<std::promise<Answer>>();
      auto future = promise->get_future();
      Invocation invocation{command, args, "main",
                            Responder(
                                [promise](bool ok, std::string json) {
                                  promise->set_value({ok, json});
                                },
                                command)};
      if (!dispatcher.dispatch(invocation)) return {false, "<not handled>"};
      if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return {false, "<no answer>"};
      return future.get();
    }
    void provide_store(const std::shared_ptr<DesktopDataStore>& store) { ASSERT_TRUE(stores->fill(store)); }

    StateRegistry registry;
    std::shared_ptr<desktop_commands::DataStoreSlot> stores = std::make_shared<desktop_commands::DataStoreSlot>();
    TaskPool pool;
    core::CommandDispatcher dispatcher;
  };

  // `host` is borrowed for the program's life.
  std::shared_ptr<desktop_commands::CommandHost> shared_host() {
    return std::shared_ptr<desktop_commands::CommandHost>(&host, [](desktop_commands::CommandHost*) {});
  }
};

TEST_F(StoreCommandsTest, EachCommandRefusesItsFirstUnreadableParameter) {
  auto core = std::make_shared<voxmerin::testing::FakeCoreServices>();
  for (const StoreCommand& c : store_commands()) {
    // Every parameter before `missing` readable, it and all after it not.
    for (std::size_t missing = 0; missing < c.params.size(); ++missing) {
      Program program(shared_host(), core);
      std::string args;
      for (std::size_t i = 0; i < missing; ++i) {
        const Param& p = c.params[i];
        if (p.name == "appState") {
          ASSERT_TRUE(program.registry.manage<desktop_commands::CommandState>(state));
        } else if (p.name == "store") {
          program.provide_store(store);
        } else if (!p.value.empty()) {
          args += (args.empty() ? "\"" : ",\"") + p.name + "\":" + p.value;
        }
      }
      const Answer answer = program.call(c.command, "{" + args + "}");
      EXPECT_FALSE(answer.ok) << c.command << " without " << c.params[missing].name;
      EXPECT_EQ(answer.json, refusal_of(c.command, c.params[missing])) << c.command;
    }
    // The reads answer once the store is there.
    if (c.params.size() == 1) {
      Program program(shared_host(), core);
      program.provide_store(store);
      const Answer answer = program.call(c.command, "{}");
      EXPECT_TRUE(answer.ok) << c.command << ": " << answer.json;
    }
  }
}

TEST_F(StoreCommandsTest, TheStoreIsHandedOverOnce) {
  desktop_commands::DataStoreSlot stores;
  EXPECT_FALSE(stores.fill(nullptr));
  EXPECT_TRUE(stores.fill(store));
  EXPECT_FALSE(stores.fill(store)) << "the start-up step refuses a second store";
  EXPECT_EQ(stores.get(), store);
}

}  // namespace
}  // namespace voxmerin::app_core
