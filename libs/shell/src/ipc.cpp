/*
 * Makes sure a command call is answered at most once, and builds the error texts and checks the
 * names that go with such calls. resolve() and reject() both go through State::take(), which gives
 * the sink to the first caller only; a Responder destroyed while unanswered rejects by itself. The
 * remaining functions are stateless.
 */
#include <voxmerin/shell/ipc.hpp>

#include <fmt/format.h>
#include <voxmerin/json/writer.hpp>

#include <charconv>
#include <mutex>

namespace voxmerin {

struct Responder::State {
  std::mutex mutex;
  Sink sink;
  std::string command;
  bool answered = false;

  // Moves the sink out under the lock, and the winner calls it after the lock is released. A sink
  // that asks answered() therefore does not deadlock.
  bool take(Sink& out) {
    std::lock_guard lock(mutex);
    if (answered) return false;
    answered = true;
    out = std::move(sink);
    return true;
  }
};

Responder::Responder(Sink sink, std::string command) : state_(std::make_unique<State>()) {
  state_->sink = std::move(sink);
  state_->command = std::move(command);
}

// Defaulted here, where State is a complete type. The source of a move is left with a null state_,
// which the other methods check for.
Responder::Responder(Responder&&) noexcept = default;
Responder& Responder::operator=(Responder&&) noexcept = default;

Responder::~Responder() {
  // A moved-from object has no state and sends nothing; the duty to answer went with the move.
  if (state_ && !answered()) {
    reject_text(fmt::format("command {} ended without an answer", state_->command));
  }
}

void Responder::resolve(std::string json) {
  Sink sink;
  if (state_ && state_->take(sink) && sink) sink(true, std::move(json));
}

// Expects JSON and passes it on unchanged; plain text belongs in reject_text(), which quotes it
// first.
void Responder::reject(std::string json_value) {
  Sink sink;
  if (state_ && state_->take(sink) && sink) sink(false, std::move(json_value));
}

void Responder::reject_text(std::string_view text) { reject(json_quote(text)); }

bool Responder::answered() const {
  // A moved-from object counts as answered, since nothing can be sent through it.
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

std::string json_quote(std::string_view text) {
  std::string out;
  json::append_json_string(out, text);
  return out;
}

std::string command_not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string state_not_managed_text(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
      command);
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string command_not_allowed_text(std::string_view command, std::string_view window) {
  return fmt::format("command {} not allowed on window `{}`", command, window);
}

std::string operation_not_allowed_text(std::string_view operation, std::string_view window) {
  return fmt::format("{} not allowed on window `{}`", operation, window);
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<uint64_t> parse_channel_reference(std::string_view text) {
  constexpr std::string_view prefix = "__CHANNEL__:";
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  uint64_t id = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole rest must be one number that fits 64 bits: "__CHANNEL__:42" gives 42, while
  // "__CHANNEL__:4x" stops before the x and is refused, as are a missing number, a minus sign and
  // an overflow.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

}  // namespace voxmerin
