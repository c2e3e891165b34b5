/*
 * Answers calls from the web views by matching each name against the command table and running the
 * handler registered for it. dispatch chooses the thread: synchronous commands run in place, the
 * others through the spawn function. Both paths meet in run, which settles the call's responder
 * with JSON. The handler map is shared between threads and guarded by the mutex.
 */
#include "voxmerin/core/command_dispatch.hpp"

#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/diagnostics/panic.hpp"
#include "voxmerin/frontend_contract/command_table.hpp"

namespace voxmerin::core {

using frontend_contract::CommandRoute;
using frontend_contract::CommandSpec;
using frontend_contract::find_command;

CommandReply CommandReply::refusal(std::string_view text) { return {false, json_quote(text)}; }

// If the error cannot be serialised, the serialiser's own message is sent as a JSON string
// instead.
CommandReply CommandReply::error(const AppError& e) {
  auto text = json::to_compact(app_error_to_json_value(e));
  return {false, text ? std::move(*text) : json_quote(text.error().message)};
}

CommandDispatcher::CommandDispatcher(StateRegistry& registry, Shell* shell,
                                     std::function<bool(std::function<void()>)> spawn)
    : registry_(registry), shell_(shell), spawn_(std::move(spawn)) {}

// Registering a name again replaces its earlier handler.
void CommandDispatcher::set_handler(std::string_view name, CommandHandler handler) {
  if (!find_command(name)) panic("no front-end command named " + std::string(name));
  std::lock_guard lock(mutex_);
  handlers_.insert_or_assign(std::string(name), std::move(handler));
}

bool CommandDispatcher::has_handler(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return handlers_.contains(name);
}

bool CommandDispatcher::dispatch(Invocation& call) {
  const CommandSpec* spec = find_command(call.command);
  // False leaves the call unmoved and unanswered, so the caller can still answer it.
  if (!spec) return false;
  if (spec->route == CommandRoute::synchronous) {
    run(*spec, call);
    return true;
  }
  // Shared ownership keeps the responder reachable here when spawning fails. The task captures
  // this, so the dispatcher must outlive it.
  auto moved = std::make_shared<Invocation>(std::move(call));
  const bool spawned = spawn_ && spawn_([this, spec, moved] { run(*spec, *moved); });
  if (!spawned) moved->responder.reject_text("command " + std::string(spec->name) + " could not be started");
  return true;
}

void CommandDispatcher::run(const CommandSpec& spec, Invocation& call) {
  // Copied under the lock but called after its release, so a handler may run long or use
  // set_handler without deadlock.
  CommandHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(spec.name);
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    call.responder.reject_text(state_not_managed_text("handler", spec.name));
    return;
  }
  auto args = CommandArgs::from(call);
  if (!args) {
    call.responder.reject_text(args.error());
    return;
  }
  CommandCall command{spec.name, call.window, *args, registry_, shell_};
  CommandReply reply;
  try {
    reply = handler(command);
  } catch (...) {
    reply = CommandReply::refusal("command " + std::string(spec.name) +
                                  " panicked: " + panic_payload_text(std::current_exception()));
  }
  if (reply.ok) {
    call.responder.resolve(std::move(reply.json));
  } else {
    call.responder.reject(std::move(reply.json));
  }
}

}  // namespace voxmerin::core
