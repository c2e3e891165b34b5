/*
 * Reads, writes and limits the startup and notification contexts. The read_ functions return
 * whatever the record reader accepts, or its error. The deserialize_optional_ functions build on
 * them and add the size limits; null, malformed and oversized input all become nullopt there, so
 * the caller cannot tell them apart. parse_version_components produces number lists from dotted
 * text under the same component limit.
 */
#include "voxmerin/diagnostic_model/contexts.hpp"

#include <charconv>

#include "record_reader.hpp"

namespace voxmerin {

namespace {

constexpr std::size_t kMaxStartupAttempts = 3;
constexpr std::size_t kMaxBuildNumbers = 4;
constexpr std::size_t kMaxVersionComponents = 4;
constexpr std::size_t kMaxLogFailures = 2;

bool version_within_limits(const VersionState& v) {
  // A missing component list is fine, but one that is present must hold one to four numbers; an
  // empty list is refused.
  return !v.components || (!v.components->empty() && v.components->size() <= kMaxVersionComponents);
}

bool log_within_limits(const std::optional<LogState>& log) { return !log || log->failures.size() <= kMaxLogFailures; }

template <class T>
void append_compact(const T& record, std::string& out) {
  json::Writer w;
  json::Codec<T>::write(w, record);
  // Adds behind the existing content of `out`; a failed write adds nothing and is not reported.
  out += std::move(w).finish().value_or(std::string{});
}

}  // namespace

bool startup_context_within_limits(const StartupContext& c) {
  return c.attempts.size() <= kMaxStartupAttempts && c.build.size() <= kMaxBuildNumbers &&
         version_within_limits(c.windows_version) && version_within_limits(c.detected_webview_version) &&
         log_within_limits(c.startup_log) && log_within_limits(c.jsonl_log);
}

// Reads the whole text or nothing: "10.0.19045" gives {10, 0, 19045}, while an empty text, "10..1"
// and "1.2.3.4.5" give nullopt.
std::optional<std::vector<std::uint32_t>> parse_version_components(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // The part is all digits by now, so this refuses numbers that do not fit 32 bits.
    if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    out.push_back(n);
    if (out.size() > kMaxVersionComponents) return std::nullopt;
    if (dot == std::string_view::npos) break;
    // After a trailing dot this equals the text length. substr accepts that and returns an empty
    // part, which the next pass refuses.
    start = dot + 1;
  }
  return out;
}

void write_startup_context_json(const StartupContext& context, std::string& out) { append_compact(context, out); }

void write_notification_recovery_context_json(const NotificationRecoveryContext& context, std::string& out) {
  append_compact(context, out);
}

Result<json::Value, json::WriteError> startup_context_to_json_value(const StartupContext& context) {
  return json::to_value(context);
}

Result<json::Value, json::WriteError> notification_recovery_context_to_json_value(
    const NotificationRecoveryContext& context) {
  return json::to_value(context);
}

Result<StartupContext, json::ReadError> read_startup_context(const json::Value& value) {
  return diagnostic_detail::read_record_result<StartupContext>(value, diagnostic_detail::KindForm::Plain);
}

Result<NotificationRecoveryContext, json::ReadError> read_notification_recovery_context(const json::Value& value) {
  return diagnostic_detail::read_record_result<NotificationRecoveryContext>(value, diagnostic_detail::KindForm::Plain);
}

Result<NotificationFailureFacts, json::ReadError> read_notification_failure_facts(const json::Value& value) {
  return diagnostic_detail::read_record_result<NotificationFailureFacts>(value, diagnostic_detail::KindForm::Plain);
}

std::optional<StartupContext> deserialize_optional_startup_context(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  auto context = read_startup_context(value);
  // A single exceeded limit discards the whole context; nothing is shortened to fit. The failed
  // read is tested first because the context may be dereferenced only on success.
  if (!context || !startup_context_within_limits(*context)) return std::nullopt;
  return std::move(context).value();
}

std::optional<NotificationRecoveryContext> deserialize_optional_notification_recovery_context(
    const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  auto context = read_notification_recovery_context(value);
  // Only the number of attempts is limited here.
  if (!context || context->attempts.size() > kMaxNotificationAttempts) return std::nullopt;
  return std::move(context).value();
}

}  // namespace voxmerin
