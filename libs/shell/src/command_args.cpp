/*
 * Turns an invocation's JSON text into arguments that remember their command and window, and
 * resolves channel references for that window; failures come back as error texts.
 */
#include <voxmerin/shell/command_args.hpp>
#include <voxmerin/shell/shell.hpp>

#include <fmt/format.h>

namespace voxmerin {

Result<CommandArgs, std::string> CommandArgs::from(const Invocation& call) {
  CommandArgs args;
  args.command_ = call.command;
  args.window_ = call.window;
  // Empty text counts as null, because an empty string is not valid JSON.
  auto parsed = json::parse(call.args_json.empty() ? std::string_view("null") : std::string_view(call.args_json));
  if (!parsed) return Err(fmt::format("invalid args for command `{}`: {}", call.command, parsed.error().full_text()));
  args.payload_ = std::move(parsed).value();
  return args;
}

Result<Channel, std::string> CommandArgs::channel(Shell& shell, std::string_view key) const {
  auto reference = required<std::string>(key);
  // Returns early with the error if the key gave no string.
  VOXMERIN_TRY(reference);
  Channel channel = shell.channel(window_, *reference);
  if (!channel.valid()) {
    return Err(invalid_args_text(key, command_, fmt::format("`{}` is not a channel reference", *reference)));
  }
  return channel;
}

}  // namespace voxmerin
