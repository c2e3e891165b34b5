/*
 * Builds a Diagnostic from either a typed error chain or a plain message. The typed path starts at
 * the outermost error and follows source(), adding the main cause of each link and then its
 * details until the list is full. The text path collects matches of known tokens and prefixes,
 * sorts them by their place in the message and keeps the first kMaxCauses; whole-text comparison
 * is used only when nothing matched. Both paths end in new_diagnostic, except that an outermost
 * error which already holds a report hands back that report's diagnostic.
 */
#include "voxmerin/diagnostic_model/classify.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "voxmerin/common/channel.hpp"

namespace voxmerin {

// ---- OS codes ----

IoKind io_kind_from_windows_code(std::int32_t code) {
  // Codes that mean the same kind share a return, so 5 and 10013 both give PermissionDenied. A
  // code outside the table becomes Other and is not treated as an error.
  switch (code) {
    case 2:
    case 3:
    case 15:
    case 53:
    case 67: return IoKind::NotFound;
    case 5:
    case 10013: return IoKind::PermissionDenied;
    case 80:
    case 183: return IoKind::AlreadyExists;
    case 109:
    case 232: return IoKind::BrokenPipe;
    case 87:
    case 10022: return IoKind::InvalidInput;
    case 10035: return IoKind::WouldBlock;
    case 121:
    case 258:
    case 594:
    case 995:
    case 1053:
    case 1121:
    case 1460:
    case 5910:
    case 7012:
    case 7040:
    case 8014:
    case 8226:
    case 9705:
    case 10060:
    case 13805:
    case 15402:
    case 15403: return IoKind::TimedOut;
    default: return IoKind::Other;
  }
}

IoKind io_kind_of(IoErrorKind kind) {
  // A kind without a case of its own falls to Other, so adding an enumerator to IoErrorKind needs
  // a matching case here to keep its meaning.
  switch (kind) {
    case IoErrorKind::PermissionDenied: return IoKind::PermissionDenied;
    case IoErrorKind::NotFound: return IoKind::NotFound;
    case IoErrorKind::AlreadyExists: return IoKind::AlreadyExists;
    case IoErrorKind::InvalidData: return IoKind::InvalidData;
    case IoErrorKind::InvalidInput: return IoKind::InvalidInput;
    case IoErrorKind::TimedOut: return IoKind::TimedOut;
    case IoErrorKind::Interrupted: return IoKind::Interrupted;
    case IoErrorKind::UnexpectedEof: return IoKind::UnexpectedEof;
    case IoErrorKind::BrokenPipe: return IoKind::BrokenPipe;
    case IoErrorKind::WouldBlock: return IoKind::WouldBlock;
    default: return IoKind::Other;
  }
}

HandoffStep handoff_step_from_name(std::string_view name) {
  // Matches the written enum names; a name that is not among them still gives a usable step,
  // Unknown.
  const auto step = json::enum_from_name<HandoffStep>(name);
  return step ? *step : HandoffStep::Unknown;
}

// ---- typed errors ----

namespace {

// The bounded list that the typed path fills. add() ignores causes once the list is full, so
// callers can add several details in a row without checking, and whatever was added first wins.
// full() lets the loops stop early.
struct Walk {
  CauseList causes;
  bool full() const { return causes.size() >= kMaxCauses; }
  void add(Cause c) {
    if (!full()) causes.push_back(std::move(c));
  }
  void add_copies(const CauseList& list) {
    // The causes are copied because the lists belong to the const error being examined.
    for (const Cause& c : list) add(c);
  }
};

// Each case keeps only the details that apply to it: a code goes along with LaunchFailed and
// ProcessWaitFailed, and HandoffIo leaves the admin category for a handoff cause with its own
// step, kind and OS code.
Cause admin_cause(const AdminRestartError& e) {
  using C = AdminRestartError::Case;
  const auto code = static_cast<std::uint32_t>(e.code);
  switch (e.which) {
    case C::UacCancelled: return Cause::admin(AdminReason::Cancelled);
    case C::LaunchFailed: return Cause::admin(AdminReason::Launch, code);
    case C::HandoffIo: return Cause::handoff_io(handoff_step_from_name(e.operation), e.kind, e.os_code);
    case C::InvalidToken: return Cause::admin(AdminReason::InvalidToken);
    case C::InvalidDecision: return Cause::admin(AdminReason::InvalidDecision);
    case C::ChildExitedBeforeReady: return Cause::admin(AdminReason::ChildExited);
    case C::StartupTimedOut: return Cause::admin(AdminReason::Timeout);
    case C::MissingProcessHandle: return Cause::admin(AdminReason::MissingHandle);
    case C::ProcessWaitFailed: return Cause::admin(AdminReason::Wait, code);
    case C::AbortCleanupTimedOut: return Cause::admin(AdminReason::AbortTimeout);
  }
  return Cause::admin(AdminReason::Cancelled);
}

Cause shell_cause(std::string_view text) {
  // Removing the prefix lets wrapped and bare shell texts go through the same comparisons, which
  // are exact from here on.
  if (text.size() >= kShellRuntimeErrorPrefix.size() && text.starts_with(kShellRuntimeErrorPrefix)) {
    text.remove_prefix(kShellRuntimeErrorPrefix.size());
  }
  if (text == kShellWindowCreateFailed) return Cause::window_creation_failed();
  if (text == kShellWebviewRuntimeMissing) return Cause::webview_runtime_missing();
  if (text == kShellSendToWebviewFailed || text == kShellReceiveFromWebviewFailed) {
    return Cause::channel_closed();
  }
  if (text == kShellHandleUnavailable) return Cause::handle_unavailable();
  // Other text is reduced to an unknown cause; the text itself is not carried into it.
  return Cause::unknown(LossBoundary::OpaqueError);
}

// Adds up to three causes for one error: the key output cause, then the OS code, then the HRESULT.
// With a single slot left in the list, only the first is stored.
void add_key_output_link(const KeyOutputError& e, Walk& walk) {
  std::optional<ClipboardDiagnostic> clipboard;
  // Copied out of the const error, so that the cause owns its record and the copy can be moved
  // below.
  if (e.clipboard) clipboard = *e.clipboard;
  walk.add(Cause::key_output(
      {e.kind, std::move(clipboard), e.snapshot_attempt, e.clipboard_stage, e.worker_failure, e.read_failure}));
  if (e.os_code) walk.add(Cause::io(io_kind_from_os_code(*e.os_code), e.os_code));
  if (e.hresult) walk.add(Cause::hresult(*e.hresult));
}

// The main cause of one link, then its extra causes.
void classify_link(const AnyError::Variant& link, Walk& walk) {
  // The branch is picked at compile time by exact type. An error type without a branch of its own
  // ends up in the last one and is recorded as an unknown cause.
  std::visit(
      [&](const auto& e) {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Base64Error>) {
          walk.add(Cause::encoding(e.kind));
        } else if constexpr (std::is_same_v<E, HotkeyListenerError>) {
          walk.add(Cause::hotkey(e.kind));
        } else if constexpr (std::is_same_v<E, KeyOutputError>) {
          // Each error of its own chain is one link.
          for (const KeyOutputError* k = &e; k && !walk.full(); k = k->cause.get()) {
            // The enclosing loop follows the `cause` pointers of KeyOutputError, which are
            // separate from the source() chain walked by diagnostic_from_error. It ends at a null
            // pointer or a full list.
            add_key_output_link(*k, walk);
          }
        } else if constexpr (std::is_same_v<E, UpdateFailure>) {
          walk.add(Cause::update(e.kind));
          walk.add_copies(e.causes);
        } else if constexpr (std::is_same_v<E, AudioInputError>) {
          // The order goes from the general kind to the specific code, so a nearly full list loses
          // the OS code first.
          walk.add(Cause::audio(e.kind));
          if (e.backend_kind) walk.add(Cause::audio_backend(*e.backend_kind));
          if (e.os_code) walk.add(Cause::io(io_kind_from_os_code(*e.os_code), e.os_code));
        } else if constexpr (std::is_same_v<E, WindowsError>) {
          walk.add(Cause::hresult(e.hresult.value_or(0)));
        } else if constexpr (std::is_same_v<E, AdminRestartError>) {
          walk.add(admin_cause(e));
        } else if constexpr (std::is_same_v<E, IoError>) {
          walk.add(Cause::io(io_kind_of(e.kind), e.os_code));
        } else if constexpr (std::is_same_v<E, json::ReadError>) {
          const json::Position at = e.position.value_or(json::Position{0, 0});
          walk.add(Cause::json(e.kind, at.line, at.column));
        } else if constexpr (std::is_same_v<E, WidgetCreationError>) {
          const auto stage = json::enum_from_name<WindowStage>(e.stage);
          // A stage name that is not recognised becomes Unknown, and the runtime causes are still
          // added after it.
          walk.add(Cause::window(stage ? *stage : WindowStage::Unknown));
          walk.add_copies(e.runtime_causes);
        } else if constexpr (std::is_same_v<E, ShellError>) {
          walk.add(shell_cause(e.text));
        } else {
          // A carried diagnostic further down the chain is not looked at.
          walk.add(Cause::unknown(LossBoundary::OpaqueError));
        }
      },
      link);
}

}  // namespace

Diagnostic diagnostic_from_error(std::string_view operation, const AnyError& error, std::source_location where) {
  // Reports are looked for only in the outermost error. The finished diagnostic is returned as it
  // stands, so `operation` and `where` are not used in that case.
  if (const auto* report = error.get_if<NotificationReport>()) return report->diagnostic;
  if (const auto* report = error.get_if<WidgetReport>()) return report->diagnostic;

  Walk walk;
  // Fullness is tested before each link, so deep chains stop early and the causes nearest the
  // outermost error are the ones kept.
  for (const AnyError* link = &error; link && !walk.full();) {
    classify_link(link->value(), walk);
    link = link->source();
  }
  return new_diagnostic(operation, std::move(walk.causes), where);
}

// ---- failure messages ----

namespace {

// A cause together with the byte offset where its text was found; the offset serves only to sort
// the matches.
struct Candidate {
  std::size_t position;
  Cause cause;
};

void record_token_match(std::string_view text, std::string_view token, Cause cause, std::vector<Candidate>& out) {
  // Only the first occurrence counts, so a token repeated in the message gives one candidate.
  const auto at = text.find(token);
  if (at != std::string_view::npos) out.push_back({at, std::move(cause)});
}

// Display-text names of the kinds: the PascalCase form of the written names.
template <class E>
std::string text_name(E kind) {
  return json::enum_debug_name(kind);
}

struct RunnerPrefix {
  std::string_view prefix;
  RunnerKind kind;
};
// The first match ends the search. No entry is a prefix of another, so their order does not affect
// the result; a new entry that breaks this would make order matter. Several texts may share one
// kind.
constexpr RunnerPrefix kRunnerPrefixes[] = {
    {"failed to start model runner ", RunnerKind::SpawnFailed},
    {"failed to write model runner request:", RunnerKind::RequestWriteFailed},
    {"model runner request write timed out", RunnerKind::RequestWriteTimeout},
    {"model runner response timed out after ", RunnerKind::ResponseTimeout},
    {"failed to read model runner response:", RunnerKind::ResponseReadFailed},
    {"model runner response reader stopped", RunnerKind::ResponseReaderStopped},
    {"model runner request writer stopped", RunnerKind::RequestWriteFailed},
    {"model runner worker is unavailable", RunnerKind::WorkerUnavailable},
    {"model runner worker stopped before responding", RunnerKind::WorkerUnavailable},
    {"model runner is not started", RunnerKind::NotStarted},
    {"model runner sent ", RunnerKind::UnexpectedResponse},
    {"model runner decode failed:", RunnerKind::DecodeFailed},
    {"model runner VAD failed:", RunnerKind::VadFailed},
    {"portable runtime files are missing:", RunnerKind::RuntimeMissing},
    {"model file is missing:", RunnerKind::RuntimeMissing},
    {"failed to create recognizer", RunnerKind::RecognizerUnavailable},
    {"failed to get recognition result", RunnerKind::ResultUnavailable},
};
// These two end with the space after the colon, unlike their table entries, so that the offset
// behind them is exactly where the wrapped message begins.
constexpr std::string_view kDecodeFailedPrefix = "model runner decode failed: ";
constexpr std::string_view kVadFailedPrefix = "model runner VAD failed: ";

void match_runner_prefix(std::string_view text, std::size_t start, std::vector<Candidate>& out) {
  // `start` must not exceed the length of the text, or substr throws. The callers pass 0 or the
  // length of a prefix they have just matched.
  const std::string_view rest = text.substr(start);
  for (const auto& [prefix, kind] : kRunnerPrefixes) {
    if (rest.starts_with(prefix)) {
      out.push_back({start, Cause::runner(kind)});
      return;
    }
  }
}

// A signed 32-bit decimal: an optional sign, then digits and nothing else.
std::optional<std::int32_t> parse_code(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Checking the digits before from_chars refuses a second sign, spaces and an empty number, so
  // "+-5" and "-" give no code.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  // Capping at 2^32 makes the cast and the negation fit a signed 64-bit value, and a capped number
  // is still too large for the range test below. "-2147483648" passes as INT32_MIN, while
  // "2147483648" is refused.
  const std::int64_t value = negative ? -static_cast<std::int64_t>(std::min<std::uint64_t>(magnitude, 1ULL << 32))
                                      : static_cast<std::int64_t>(std::min<std::uint64_t>(magnitude, 1ULL << 32));
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

template <class MakeCause>
void match_numeric_tokens(std::string_view text, std::string_view token, MakeCause make, std::vector<Candidate>& out) {
  std::size_t from = 0;
  // Counts occurrences of the token and not accepted codes, so unreadable numbers use up the limit
  // too.
  for (int seen = 0; seen < static_cast<int>(kMaxCauses); ++seen) {
    const auto at = text.find(token, from);
    if (at == std::string_view::npos) return;
    from = at + token.size();
    const auto close = text.find(')', from);
    if (close == std::string_view::npos) continue;
    // In "open failed (os error 5)" the token is found at 12, the number starts at 22 and the
    // parenthesis is at 23, which leaves "5". The candidate keeps offset 12, the start of the
    // token.
    if (const auto code = parse_code(text.substr(from, close - from))) {
      out.push_back({at, make(*code)});
    }
  }
}

template <class E>
void match_kind_tokens(std::string_view text, std::vector<Candidate>& out, Cause (*make)(E)) {
  // Casting the counter relies on the enumerators running from 0 without gaps.
  for (std::size_t i = 0; i < json::enum_count<E>(); ++i) {
    const auto kind = static_cast<E>(i);
    const std::string name = text_name(kind);
    // "UnsupportedPlatform" is shared by several records and tells nothing.
    if (name == "UnsupportedPlatform") continue;
    // The colon belongs to the token, so a kind name that is merely mentioned in the message does
    // not count.
    record_token_match(text, name + ":", make(kind), out);
  }
}

Cause whole_text_cause(std::string_view operation, std::string_view text) {
  // These two reasons are recognised only for this operation. They are compared as prefixes
  // because the text goes on after "backup=".
  if (operation == "desktop_data_corruption_recovered") {
    if (text.starts_with("reason=invalid_json; backup=")) return Cause::invalid_json_recovery();
    if (text.starts_with("reason=incompatible_schema; backup=")) {
      return Cause::incompatible_schema_recovery();
    }
  }
  if (text == kSendOnClosedChannel || text == kReceiveOnClosedChannel) {
    return Cause::channel_closed();
  }
  if (text == kShellWebviewRuntimeMissing) return Cause::webview_runtime_missing();
  if (text == kShellHandleUnavailable) return Cause::handle_unavailable();
  // The boundary differs from the OpaqueError used for typed errors, which shows that the cause
  // was lost in a plain string.
  return Cause::unknown(LossBoundary::StringReportingBoundary);
}

}  // namespace

Diagnostic diagnostic_from_message(std::string_view operation, std::string_view message, std::source_location where) {
  // Collects every match without a limit. The cut must wait until after sorting, because the
  // searches run by category and not by place in the message.
  std::vector<Candidate> found;
  for (std::size_t i = 0; i < json::enum_count<AudioBackendErrorKind>(); ++i) {
    const auto kind = static_cast<AudioBackendErrorKind>(i);
    record_token_match(message, "(audio backend " + text_name(kind) + ")", Cause::audio_backend(kind), found);
  }
  match_runner_prefix(message, 0, found);
  // A wrapped failure gives two causes. "model runner decode failed: failed to create recognizer"
  // yields DecodeFailed at 0 and RecognizerUnavailable at 28.
  if (message.starts_with(kDecodeFailedPrefix)) {
    match_runner_prefix(message, kDecodeFailedPrefix.size(), found);
  } else if (message.starts_with(kVadFailedPrefix)) {
    match_runner_prefix(message, kVadFailedPrefix.size(), found);
  }
  match_kind_tokens<HotkeyListenerErrorKind>(message, found, &Cause::hotkey);
  match_kind_tokens<KeyOutputErrorKind>(message, found, &Cause::key_output);
  match_kind_tokens<AudioInputErrorKind>(message, found, &Cause::audio);
  match_numeric_tokens(
      message, "(os error ", [](std::int32_t code) { return Cause::io(io_kind_from_os_code(code), code); }, found);
  match_numeric_tokens(
      message, "(HRESULT ", [](std::int32_t code) { return Cause::hresult(code); }, found);

  CauseList causes;
  if (found.empty()) {
    causes.push_back(whole_text_cause(operation, message));
  } else {
    // A stable sort keeps matches at the same offset in the order in which the searches above ran,
    // so the result is repeatable.
    std::stable_sort(found.begin(), found.end(),
                     [](const Candidate& a, const Candidate& b) { return a.position < b.position; });
    for (auto& c : found) {
      if (causes.size() == kMaxCauses) break;
      causes.push_back(std::move(c.cause));
    }
  }
  return new_diagnostic(operation, std::move(causes), where);
}

}  // namespace voxmerin
