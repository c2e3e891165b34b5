#pragma once

// Reading a command's arguments from its payload, with the refusals the
// pages rely on. The payload is parsed once (nesting limited by the JSON
// reader); each argument is then read by key:
//   - absent: an optional argument is none; a required one is refused with
//     "invalid args `<key>` for command `<cmd>`: command <cmd> missing
//     required key <key>";
//   - null: an optional argument is none; a required one is read as below;
//   - present: read as its type by the JSON reader's rules (records skip
//     unknown keys, numbers keep their exact kind: 3.5, -1 and "3" are no
//     unsigned integer, 1 is no boolean); a value that does not fit is refused
//     with "invalid args `<key>` for command `<cmd>`: <reader's reason>".
// A refusal is handed back as the rejection text; the handler does not run.
//
//   auto args = CommandArgs::from(call);
//   if (!args) return call.responder.reject_text(args.error()), true;
//   auto ids = args->required<std::vector<uint64_t>>("ids");
//   if (!ids) return call.responder.reject_text(ids.error()), true;

#include <voxmerin/common/result.hpp>
#include <voxmerin/json/json.hpp>
#include <voxmerin/shell/ipc.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace voxmerin {

class Shell;

class CommandArgs {
 public:
  static Result<CommandArgs, std::string> from(const Invocation& call);

  template <class T>
  Result<T, std::string> required(std::string_view key) const {
    const json::Value* value = payload_.find(key);
    if (!value) return Err(invalid_args_text(key, command_, missing_key_reason(command_, key)));
    return read<T>(key, *value);
  }

  template <class T>
  Result<std::optional<T>, std::string> optional(std::string_view key) const {
    const json::Value* value = payload_.find(key);
    if (!value || value->is_null()) return std::optional<T>();
    auto read_one = read<T>(key, *value);
    VOXMERIN_TRY(read_one);
    return std::optional<T>(std::move(read_one).value());
  }

  // A channel the page passed under `key` ("__CHANNEL__:<id>"), bound to the
  // calling window.
  Result<Channel, std::string> channel(Shell& shell, std::string_view key) const;

  const json::Value& payload() const { return payload_; }

 private:
  template <class T>
  Result<T, std::string> read(std::string_view key, const json::Value& value) const {
    auto result = json::read_value<T>(value);
    if (!result) return Err(invalid_args_text(key, command_, result.error().message));
    return std::move(result).value();
  }

  std::string command_;
  std::string window_;
  json::Value payload_;
};

}  // namespace voxmerin
