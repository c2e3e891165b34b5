#pragma once

// Panics: a failure the program cannot go on from at the point it happens.
//
//   if (!invariant) voxmerin::panic("listener generation went backwards");
//
// `panic` first runs the installed panic hook on the panicking thread, at
// the panic site (so its backtrace shows where it happened), then throws a
// PanicError. The error is caught at the boundary of the thread (NamedThread)
// or of the start-up step or phase, logged there and turned into a failure.
// The hook is kept in an atomic pointer and takes no lock, so a panic raised
// while the thread holds any lock of the program still reaches it.

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace voxmerin {

struct PanicInfo {
  std::optional<std::string> payload;  // none for a payload that is not text
  std::source_location location;
};

class PanicError : public std::runtime_error {
 public:
  explicit PanicError(PanicInfo info);
  const PanicInfo& info() const { return info_; }

 private:
  PanicInfo info_;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Installs `hook` for the rest of the process and returns the hook installed
// before it (null when there was none). Hooks are never removed.
const PanicHook* set_panic_hook(PanicHook hook);
const PanicHook* current_panic_hook();

// Runs the hook, then throws PanicError with the message as its payload.
[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());
// The same for a payload that is not text.
[[noreturn]] void panic_without_text(std::source_location where = std::source_location::current());

// The text of a caught panic or exception: a PanicError's text payload, a
// thrown string or C string, or an exception's what(); anything else (and a
// PanicError without text) gives "non-string panic payload".
std::string panic_payload_text(const std::exception_ptr& payload);

}  // namespace voxmerin
