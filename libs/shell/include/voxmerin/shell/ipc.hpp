#pragma once

// Commands from the pages (and the control socket) reach the program as an
// Invocation: the command name, the argument payload as JSON text, the calling
// window's label and a one-shot Responder. The program's invoke handler
// answers through the responder from any thread, exactly once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace voxmerin {

class Shell;

// One answer per call: resolve with a JSON text, or reject with a JSON value
// (an error record object, or a JSON string for the shell's own refusals).
// A responder dropped without an answer rejects the call.
class Responder {
 public:
  using Sink = std::function<void(bool ok, std::string json)>;
  explicit Responder(Sink sink, std::string command = {});
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(std::string json);
  void reject(std::string json_value);
  // Rejects with `text` written as a JSON string.
  void reject_text(std::string_view text);
  bool answered() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct Invocation {
  std::string command;
  std::string args_json;  // "null" when the page passed no argument object
  std::string window;     // label of the calling window
  Responder responder;
};

// The program's command handler: returns false, without answering, for a
// name it does not know; the shell then rejects with the not-found text.
using InvokeHandler = std::function<bool(Invocation&)>;

// Writes a string as a JSON string literal (with escapes).
std::string json_quote(std::string_view text);

// Texts of the shell's own refusals, all sent as JSON strings.
std::string command_not_found_text(std::string_view command);
std::string state_not_managed_text(std::string_view field, std::string_view command);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string command_not_allowed_text(std::string_view command, std::string_view window);
std::string operation_not_allowed_text(std::string_view operation, std::string_view window);

// Event names: letters, digits, '-', '/', ':' and '_', not empty.
bool is_valid_event_name(std::string_view name);

// A native-to-page stream that a page passed as a command argument (its JSON
// form is the text "__CHANNEL__:<id>"). Messages arrive in the order sent.
class Channel {
 public:
  Channel() = default;
  bool valid() const { return impl_ != nullptr; }
  uint64_t id() const;
  // Sends one JSON message; false once the window is gone or the channel ended.
  bool send(std::string json);
  // Ends the stream; the page releases its callback after the last message.
  void end();

 private:
  friend class Shell;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// "__CHANNEL__:17" → 17.
std::optional<uint64_t> parse_channel_reference(std::string_view text);

}  // namespace voxmerin
