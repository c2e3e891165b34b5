/*
 * Sorts the text of a failed window creation into causes, and collects what the web-view runtime
 * logs through GLib while such a creation runs. A RuntimeCapture puts its state into a per-thread
 * slot; the process-wide log writer finds it there and passes on errors and critical messages of
 * the runtime's domains. Each recorded message is shortened, logged through the core services and
 * classified by the same text rules as a build error. Only messages logged on the capturing thread
 * are collected.
 */
#include "voxmerin/windows/creation_diagnostics.hpp"

#include <glib.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>

#include "voxmerin/common/channel.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"

namespace voxmerin::windows {

// ---- classification -------------------------------------------------------------------------------

namespace {

std::string_view strip_prefix(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

// An optional sign, then at least one digit and nothing else, within 32 bits.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  // from_chars reads a leading minus but refuses a plus, so the plus is taken off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || (s.front() == '-' && s.size() == 1)) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Trailing text such as "12x" stops the parse early and leaves `end` short; a number beyond 32
  // bits sets `ec`. Both give no value.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Takes "0x" with exactly eight hex digits, or a signed decimal number. Hex is read unsigned
// because codes with the top bit set do not fit a signed 32-bit value: 0x80004005 is read as
// 2147500037 and becomes -2147467259.
std::optional<std::int32_t> parse_hresult_code(std::string_view code) {
  if (code.starts_with("0x")) {
    if (code.size() != 10) return std::nullopt;
    std::uint32_t value = 0;
    const std::string_view digits = code.substr(2);
    for (char c : digits) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return static_cast<std::int32_t>(value);
  }
  return parse_i32(code);
}

}  // namespace

// The two wrappers are removed in this order, outer one first, and the rest must then match a
// known form. An I/O or HRESULT text whose number cannot be read falls through to the later rules.
CauseList classify_window_creation_text(std::string_view text) {
  std::string_view rest = strip_prefix(text, "failed to create webview: ");
  rest = strip_prefix(rest, "WebView2 error: ");

  constexpr std::string_view io_prefix = "IO error: ";
  if (rest.starts_with(io_prefix)) {
    constexpr std::string_view os_token = "(os error ";
    const auto at = rest.find(os_token, io_prefix.size());
    if (at != std::string_view::npos && rest.size() > at + os_token.size() && rest.ends_with(")")) {
      // The final 1 drops the closing bracket: "IO error: denied (os error 5)" yields "5".
      const std::string_view number = rest.substr(at + os_token.size(), rest.size() - at - os_token.size() - 1);
      if (auto code = parse_i32(number)) {
        return diagnostic_from_error("widget_create", AnyError(IoError::from_errno(*code))).causes;
      }
    }
  }

  constexpr std::string_view hresult_prefix = "WindowsError(Error { code: HRESULT(";
  if (rest.starts_with(hresult_prefix)) {
    const auto end = rest.find("), message: ", hresult_prefix.size());
    if (end != std::string_view::npos) {
      if (auto code = parse_hresult_code(rest.substr(hresult_prefix.size(), end - hresult_prefix.size()))) {
        return {Cause::hresult(*code)};
      }
    }
  }

  if (rest == "SendError") return {Cause::channel_closed()};
  if (rest == "TaskCanceled") return {Cause::task_cancelled()};
  if (rest == "failed to create window") return {Cause::window_creation_failed()};
  if (rest == kSendOnClosedChannel || rest == kReceiveOnClosedChannel) return {Cause::channel_closed()};
  if (rest == "Could not find webview runtime" || rest == kShellWebviewRuntimeMissing) {
    return {Cause::webview_runtime_missing()};
  }
  if (rest == kShellHandleUnavailable) return {Cause::handle_unavailable()};
  // The unknown text itself is not passed on, so every unmatched wording ends in the same causes.
  return diagnostic_from_message("widget_create", "").causes;
}

// The missing logger is tested first, because an empty line list then says nothing about whether
// the runtime reported something.
CaptureState capture_state_of(const CapturedRuntime& captured) {
  if (captured.logger_unavailable) return CaptureState::LoggerUnavailable;
  return captured.lines.empty() ? CaptureState::NoMessage : CaptureState::Captured;
}

// ---- the capture ----------------------------------------------------------------------------------

struct RuntimeCapture::State {
  std::shared_ptr<core::CoreServices> core;
  std::string event;
  CapturedRuntime captured;
};

namespace {

// Empty while no capture runs on this thread.
thread_local std::shared_ptr<RuntimeCapture::State> current_capture;

std::once_flag logger_once;
std::atomic<bool> logger_installed{false};
std::atomic<bool> logger_unavailable_for_testing{false};

// The first `count` characters of a UTF-8 text (a character is a scalar value).
std::pair<std::string_view, bool> first_chars(std::string_view text, std::size_t count) {
  // Bytes of the form 10xxxxxx continue a character and are not counted. The cut falls where the
  // next character starts, so none is split: "añb" with a count of 2 keeps three bytes and reports
  // a cut, while "añ" is returned whole.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == count) return {text.substr(0, i), true};
      ++chars;
    }
  }
  return {text, false};
}

GLogWriterOutput capture_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer data) {
  if (current_capture && (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))) {
    std::string_view domain, message;
    for (gsize i = 0; i < n_fields; ++i) {
      const GLogField& f = fields[i];
      if (!f.value) continue;
      // A negative length marks a zero-terminated string; otherwise the value need not be
      // terminated.
      const std::string_view value =
          f.length < 0 ? std::string_view(static_cast<const char*>(f.value))
                       : std::string_view(static_cast<const char*>(f.value), static_cast<std::size_t>(f.length));
      if (std::strcmp(f.key, "GLIB_DOMAIN") == 0) domain = value;
      if (std::strcmp(f.key, "MESSAGE") == 0) message = value;
    }
    if (is_webview_runtime_domain(domain)) capture_runtime_record(message);
  }
  // Captured or not, every message still reaches GLib's default output.
  return g_log_writer_default(level, fields, n_fields, data);
}

}  // namespace

bool is_webview_runtime_domain(std::string_view domain) {
  for (std::string_view name : {std::string_view("voxmerin-webview"), std::string_view("WebKit")}) {
    if (domain == name) return true;
    // Accepts a sub-domain with at least one character after the colons: "WebKit::x" matches,
    // "WebKit::" and "WebKitX" do not.
    if (domain.size() > name.size() + 2 && domain.starts_with(name) && domain.substr(name.size(), 2) == "::") {
      return true;
    }
  }
  return false;
}

void capture_runtime_record(std::string_view message) {
  const std::shared_ptr<RuntimeCapture::State> state = current_capture;
  if (!state) return;
  CapturedRuntime& c = state->captured;
  // Past the limit a message only sets the truncated mark; it is neither logged here nor
  // classified.
  if (c.lines.size() >= kCapturedLineLimit) {
    c.truncated = true;
    return;
  }
  auto [kept, cut] = first_chars(message, kCapturedLineChars);
  if (cut) c.truncated = true;
  c.lines.emplace_back(kept);
  // Classified from the full message, since the rules may need an ending that the cut removed.
  CauseList causes = classify_window_creation_text(message);
  state->core->log(AppLogLevel::error, state->event, kept);
  // The count is tested before the insert, so one message's causes go in together and the list can
  // end above four.
  if (c.causes.size() < 4) c.causes.insert(c.causes.end(), causes.begin(), causes.end());
}

bool install_runtime_capture_logger() {
  if (logger_unavailable_for_testing) return false;
  // GLib takes a writer function only once per process, hence the once flag; later calls just
  // return the stored result.
  std::call_once(logger_once, [] {
    g_log_set_writer_func(capture_writer, nullptr, nullptr);
    logger_installed = true;
  });
  return logger_installed;
}

void set_runtime_capture_logger_unavailable_for_testing(bool unavailable) {
  logger_unavailable_for_testing = unavailable;
}

RuntimeCapture::RuntimeCapture(std::shared_ptr<core::CoreServices> core, std::string event,
                               std::string_view unavailable_event)
    : state_(std::make_shared<State>()), saved_(current_capture) {
  const bool installed = install_runtime_capture_logger();
  state_->core = std::move(core);
  state_->event = std::move(event);
  state_->captured.logger_unavailable = !installed;
  // Set even without the writer, so direct calls of capture_runtime_record are still collected.
  // The previous capture was saved beforehand, which allows nesting.
  current_capture = state_;
  if (!installed) {
    state_->core->log(AppLogLevel::warning, unavailable_event, "another log facade logger is already installed");
  }
}

// Captures must end on the thread that began them and in reverse order, or the slot would get back
// the wrong state.
RuntimeCapture::~RuntimeCapture() { current_capture = saved_; }

CapturedRuntime RuntimeCapture::result() const { return state_->captured; }

}  // namespace voxmerin::windows
