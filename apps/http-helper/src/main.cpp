// voxmerin-http-helper: runs one HTTP exchange for the desktop program.
//
// Reads one request frame from standard input (until its end), answers on
// standard output with the response head, the body in pieces as the program
// takes them, and the end of the exchange (voxmerin/http_exchange/protocol.hpp).
// Exits 0 once the end frame is out, 1 when the program is no longer there to
// read it, 2 for a request it cannot read (its end frame says why).

#include <unistd.h>

#include <string>

#include "curl_transfer.hpp"
#include "voxmerin/common/child_process.hpp"
#include "voxmerin/common/unique_fd.hpp"
#include "voxmerin/http_exchange/protocol.hpp"

namespace {

using namespace voxmerin;
using namespace voxmerin::http_exchange;

bool send(HttpFrameKind kind, std::string_view payload) {
  return write_all(STDOUT_FILENO, encode_http_frame(kind, payload)).ok();
}

bool send_end(const std::optional<HttpExchangeFailure>& failure) {
  return send(HttpFrameKind::end, encode_http_end(failure));
}

HttpExchangeFailure request_fault(std::string message) {
  HttpExchangeFailure f;
  f.curl_code = CURLE_BAD_FUNCTION_ARGUMENT;
  f.message = "unreadable request: " + std::move(message);
  return f;
}

Result<HttpExchangeRequest, std::string> read_request() {
  auto input = read_to_end(STDIN_FILENO);
  if (!input) return Err("standard input: " + input.error());
  HttpFrameReader reader;
  reader.feed(*input);
  auto frame = VOXMERIN_TRY(reader.next());
  if (!frame || frame->kind != HttpFrameKind::request || reader.buffered() != 0) {
    return Err(std::string("expected exactly one request frame"));
  }
  return decode_http_request(frame->payload);
}

}  // namespace

int main() {
  ignore_sigpipe();
  auto request = read_request();
  if (!request) return send_end(request_fault(request.error())) ? 2 : 1;

  auto transfer = http_helper::CurlTransfer::start(*request);
  if (!transfer) return send_end(transfer.error()) ? 0 : 1;
  if (!send(HttpFrameKind::head, encode_http_head((*transfer)->head()))) return 1;
  std::string buffer(kHttpBodyChunk, '\0');
  for (;;) {
    auto n = (*transfer)->read(std::span<char>(buffer.data(), buffer.size()));
    if (!n) return send_end(n.error()) ? 0 : 1;
    if (*n == 0) return send_end(std::nullopt) ? 0 : 1;
    // The write waits while the program does not read: the transfer waits with it.
    if (!send(HttpFrameKind::body, std::string_view(buffer.data(), *n))) return 1;
  }
}
