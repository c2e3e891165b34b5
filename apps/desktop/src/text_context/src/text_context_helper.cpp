#include "voxmerin/text_context/text_context_helper.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "voxmerin/common/child_process.hpp"
#include "voxmerin/common/unique_fd.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/text_context/text_context_answer.hpp"

namespace voxmerin::text_context {
namespace {

// Characters kept on each side of the caret.
constexpr std::int64_t kContextCharacters = 3;

std::string first_characters(std::string_view text, std::int64_t count) {
  std::size_t end = 0;
  for (std::int64_t i = 0; i < count && end < text.size(); ++i) end += decode_utf8_at(text, end).len;
  return std::string(text.substr(0, end));
}

std::string last_characters(std::string_view text, std::int64_t count) {
  std::size_t start = text.size();
  for (std::int64_t i = 0; i < count && start > 0; ++i) start -= decode_utf8_before(text, start).len;
  return std::string(text.substr(start));
}

// The context around `range` (a caret is an empty range). Text from the
// application is repaired to well-formed UTF-8 before it is cut.
std::optional<TextContext> context_around(platform::FocusedAccessible& focused, platform::AccessibleTextRange range) {
  const auto count = focused.character_count();
  if (!count || *count < 0) return std::nullopt;
  const std::int64_t start = std::clamp(std::min(range.start, range.end), std::int64_t{0}, *count);
  const std::int64_t end = std::clamp(std::max(range.start, range.end), std::int64_t{0}, *count);
  const auto before = focused.text(std::max<std::int64_t>(0, start - kContextCharacters), start);
  if (!before) return std::nullopt;
  const auto after = focused.text(end, std::min(*count, end + kContextCharacters));
  if (!after) return std::nullopt;
  return TextContext{last_characters(repair_utf8(*before), kContextCharacters),
                     first_characters(repair_utf8(*after), kContextCharacters)};
}

}  // namespace

std::optional<TextContext> read_text_context_atspi(platform::AccessibleDesktop& desktop) {
  auto focused = desktop.focused();
  if (!focused || !*focused) return std::nullopt;
  platform::FocusedAccessible& object = **focused;
  const auto password = object.is_password();
  if (!password || *password) return std::nullopt;
  if (!object.has_text()) return std::nullopt;
  if (auto selections = object.selections(); selections && !selections->empty()) {
    if (auto context = context_around(object, selections->front())) return context;
  }
  const auto caret = object.caret_offset();
  if (!caret || *caret < 0) return std::nullopt;
  return context_around(object, {*caret, *caret});
}

namespace {

// Reads once (none: no bus) and writes the answer line.
Result<void, std::string> answer_one_read(platform::AccessibleDesktop* desktop, int output_fd) {
  const std::optional<TextContext> context = desktop ? read_text_context_atspi(*desktop) : std::nullopt;
  const std::string answer = context ? format_text_context_answer(TextContextAnswerKind::available, *context)
                                     : format_text_context_answer(TextContextAnswerKind::unavailable);
  if (auto written = write_all(output_fd, answer); !written) {
    return Err("failed to write the text context answer: " + written.error());
  }
  return Ok{};
}

// Waits for the input without a bus to serve.
void wait_readable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

TextContextHelperOutcome run_text_context_helper(int argc, const char* const* argv,
                                                 const AccessibleDesktopConnector& connect, int output_fd) {
  if (argc < 2 || argv[1] == nullptr || std::string_view(argv[1]) != kTextContextHelperFlag) return {};
  // A reader that went away must give a write error, not end the helper.
  ignore_sigpipe();
  auto desktop = connect();
  if (auto answered = answer_one_read(desktop ? desktop->get() : nullptr, output_fd); !answered) {
    return {TextContextHelperMode::output_error, answered.error()};
  }
  return {TextContextHelperMode::done, {}};
}

TextContextHelperOutcome serve_text_context_requests(int input_fd, int output_fd,
                                                     const AccessibleDesktopConnector& connect) {
  ignore_sigpipe();
  auto connected = connect();
  platform::AccessibleDesktop* desktop = connected ? connected->get() : nullptr;
  char chunk[256];
  for (;;) {
    if (!desktop) {
      wait_readable(input_fd);
    } else if (!desktop->wait_readable(input_fd)) {
      return {TextContextHelperMode::done, {}};  // the bus is gone
    }
    const ssize_t n = ::read(input_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {TextContextHelperMode::done, {}};
    // Every line is one request; what it says is not looked at.
    for (const char c : std::string_view(chunk, static_cast<std::size_t>(n))) {
      if (c != '\n') continue;
      if (auto answered = answer_one_read(desktop, output_fd); !answered) {
        return {TextContextHelperMode::output_error, answered.error()};
      }
      if (!desktop) return {TextContextHelperMode::done, {}};
    }
  }
}

TextContextHelperOutcome run_text_context_helper(int argc, const char* const* argv) {
  return run_text_context_helper(
      argc, argv, [] { return platform::connect_atspi_desktop(); }, STDOUT_FILENO);
}

}  // namespace voxmerin::text_context
