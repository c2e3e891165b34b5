#pragma once

// The control socket for black-box tests: when VOXMERIN_CONTROL_SOCKET names
// a path, the program listens there (a Unix stream socket, mode 0600) for one
// JSON request per line, {"window":"main","cmd":"…","args":{…}}, and answers
// each with one line through the same dispatch as the web views:
// {"ok":true,"value":…} or {"ok":false,"error":…}.
//
// Besides the program's commands the socket itself answers three commands
// that look into the window the request names (no page can call them):
// "test_page_text" (the text of the page's content area, a newline and the
// document title), "test_screenshot" {"path"} (a PNG of the window as the X
// server shows it; {"width","height"}) and "test_evaluate" {"script"} (the
// script run as an async function body in the page; the JSON of its result).

#include <voxmerin/common/result.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace voxmerin {

class Shell;

// One thread serves every connection, and no client can hold it up: answers
// are queued and sent as the client reads them. A request line longer than
// `max_line_bytes`, or one whose end has not come `line_deadline` after its
// first byte, is answered with an error and the connection is closed; a
// client that takes none of its answers for `line_deadline` (it stopped
// reading) is cut off. A connection takes no further requests while 16 of
// its requests are running or 1 MiB of its answers waits to be read. A
// client may stay connected and idle between requests, for up to
// `idle_limit` (nothing asked, nothing owed); then the connection is closed.
// At most `max_connections` are served at once: one more is answered
// {"ok":false,"error":"control socket busy: N connections are open"} and
// closed. When the process runs out of descriptors the socket waits and
// accepts again.
struct ControlSocketLimits {
  std::size_t max_line_bytes = 8 * 1024 * 1024;
  std::chrono::milliseconds line_deadline{10000};
  std::size_t max_connections = 64;
  std::chrono::milliseconds idle_limit{10000};
};

class ControlSocket {
 public:
  static constexpr const char* kEnvironmentVariable = "VOXMERIN_CONTROL_SOCKET";

  static Result<std::unique_ptr<ControlSocket>, std::string> start(Shell& shell, const std::string& path,
                                                                   ControlSocketLimits limits = {});
  // Starts on the path the environment names; null when the variable is not set.
  static Result<std::unique_ptr<ControlSocket>, std::string> start_from_environment(Shell& shell);
  ~ControlSocket();

  struct Impl;

 private:
  explicit ControlSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace voxmerin
