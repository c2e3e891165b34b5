#pragma once

// The dispatcher the shell hands every front-end command to (pages and the
// control socket alike); the commands, their routes and argument keys are the
// contract's table (voxmerin/frontend_contract/command_table.hpp). A handler
// is registered by name:
//
//   dispatcher.set_handler("acknowledge_error_details", [](CommandCall& call) -> CommandReply {
//     auto ids = call.args.required<std::vector<std::uint64_t>>("ids");
//     if (!ids) return CommandReply::refusal(ids.error());
//     auto queue = call.state<ErrorDetailsQueue>("queue");
//     if (!queue) return CommandReply::refusal(queue.error());
//     (*queue)->acknowledge(*ids);
//     return CommandReply::null();
//   });
//
// A synchronous command runs on the thread that delivers the call (the
// shell's IPC thread); an asynchronous one is moved to the blocking pool at
// once. Refusals before the handler (unknown name, missing state, bad
// arguments) are JSON strings; a handler's failure is the AppError object
// with its keys sorted. A name of the table whose handler is not registered
// yet is answered with the state-missing text for its field `handler`.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/records/app_error.hpp"
#include "voxmerin/shell/command_args.hpp"
#include "voxmerin/shell/ipc.hpp"
#include "voxmerin/shell/state_registry.hpp"

namespace voxmerin {
class Shell;
}

namespace voxmerin::frontend_contract {
struct CommandSpec;
}

namespace voxmerin::core {

// One answer: a JSON text to resolve with, or a JSON value to reject with.
struct CommandReply {
  bool ok = true;
  std::string json = "null";

  static CommandReply value(std::string json_text) { return {true, std::move(json_text)}; }
  static CommandReply null() { return {true, "null"}; }
  // A refusal before the handler's work: the text as a JSON string.
  static CommandReply refusal(std::string_view text);
  // A handler failure: the AppError's value form.
  static CommandReply error(const AppError& error);
};

// What a handler gets.
struct CommandCall {
  std::string_view command;
  std::string_view window;
  const CommandArgs& args;
  StateRegistry& registry;
  Shell* shell;  // null in tests without a shell

  template <class T>
  Result<std::shared_ptr<T>, std::string> state(std::string_view field) const {
    return registry.require<T>(field, command);
  }
};

using CommandHandler = std::function<CommandReply(CommandCall&)>;

// Reads one parameter of a handler (an argument or a managed state) into
// `name`, or returns its refusal from the handler:
//   VOXMERIN_COMMAND_TRY(enabled, call.args.required<bool>("enabled"));
#define VOXMERIN_COMMAND_TRY(name, expr)                                                     \
  auto name##_result = (expr);                                                               \
  if (!name##_result) return ::voxmerin::core::CommandReply::refusal(name##_result.error()); \
  auto& name = *name##_result

class CommandDispatcher {
 public:
  // `spawn` runs a task on the shared pool (false when it cannot).
  CommandDispatcher(StateRegistry& registry, Shell* shell, std::function<bool(std::function<void()>)> spawn);

  // The name must be one of the table's (a programming error otherwise).
  void set_handler(std::string_view name, CommandHandler handler);
  bool has_handler(std::string_view name) const;

  // The shell's invoke handler: false, without answering, for a name that is
  // not in the table (the shell then answers "Command <name> not found").
  bool dispatch(Invocation& call);

 private:
  void run(const frontend_contract::CommandSpec& spec, Invocation& call);

  StateRegistry& registry_;
  Shell* shell_;
  std::function<bool(std::function<void()>)> spawn_;
  mutable std::mutex mutex_;
  std::map<std::string, CommandHandler, std::less<>> handlers_;
};

}  // namespace voxmerin::core
