/*
 * Builds update failures from a kind and a text, sorts them into transient and lasting ones, and
 * renders them for logs. The first causes come from a diagnostic made of the text; where an
 * underlying error value exists, a second step replaces them with the causes of that error. Both
 * the transient test and the log names depend on the numeric order of the variants.
 */
#include "voxmerin/app_update/failure.hpp"

#include <fmt/format.h>

#include <array>

#include "voxmerin/common/debug_text.hpp"

namespace voxmerin::app_update {

// The diagnostic has to be built before text is moved into the result. Only its causes are kept.
UpdateFailure update_failure_from_string(UpdateFailureKind kind, std::string text, std::source_location where) {
  Diagnostic d = diagnostic_from_message("update", text, where);
  return UpdateFailure{kind, std::move(text), std::move(d.causes)};
}

UpdateFailure update_failure_from_text(UpdateFailureKind kind, std::string_view text, std::source_location where) {
  return update_failure_from_string(kind, std::string(text), where);
}

// Replaces the causes instead of adding to them; kind and message stay as they were.
UpdateFailure update_failure_with_error_causes(UpdateFailure failure, const AnyError& error,
                                               std::source_location where) {
  failure.causes = diagnostic_from_error("update", error, where).causes;
  return failure;
}

// 503 and 429 are temporary, for example, while 404 is not.
bool is_temporary_http_status(std::uint16_t status) {
  return status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599);
}

// HTTP failures are judged by their status, the others by position: each variant up to
// ConnectivityUnconfirmed is transient. A variant inserted before that one becomes transient
// without any change here.
bool is_transient_update_failure(const UpdateFailureKind& kind) {
  if (kind.variant == UpdateFailureVariant::Http) return is_temporary_http_status(kind.http_status);
  return static_cast<int>(kind.variant) <= static_cast<int>(UpdateFailureVariant::ConnectivityUnconfirmed);
}

// The table is indexed by the variant's number, so it must keep the enum's order and length. A
// variant numbered 16 or more would read past its end.
std::string_view update_failure_kind_log_name(const UpdateFailureKind& kind) {
  static constexpr std::array<std::string_view, 16> kNames = {"network",
                                                              "timeout",
                                                              "dns",
                                                              "tls",
                                                              "access_denied",
                                                              "proxy",
                                                              "server_unreachable",
                                                              "connectivity_unconfirmed",
                                                              "http",
                                                              "invalid_manifest",
                                                              "invalid_policy",
                                                              "invalid_blockmap",
                                                              "invalid_range",
                                                              "invalid_signature",
                                                              "io",
                                                              "internal"};
  return kNames[static_cast<std::size_t>(kind.variant)];
}

std::string update_failure_debug_text(const UpdateFailure& failure) {
  // The debug form carries the status, as in Http(503), whereas the log name is plain "http".
  const std::string kind = failure.kind.variant == UpdateFailureVariant::Http
                               ? fmt::format("Http({})", failure.kind.http_status)
                               : std::string(json::enum_name(failure.kind.variant));
  return fmt::format("UpdateFailure {{ kind: {}, message: {}, causes: {} }}", kind, debug_string(failure.message),
                     cause_list_debug_text(failure.causes));
}

}  // namespace voxmerin::app_update
