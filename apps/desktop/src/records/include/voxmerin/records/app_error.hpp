#pragma once

// The error record every front-end command returns, in its compact written
// form (declaration order; `diagnostic` left out when absent). Read from a
// parsed value when the front end hands an error back: `code`, `kind` and
// `message` are required; a `diagnostic` that does not read is dropped.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "voxmerin/diagnostic_model/diagnostic.hpp"
#include "voxmerin/json/json.hpp"

namespace voxmerin {

struct AppError {
  std::string code;  // snake_case
  AppErrorKind kind = AppErrorKind::Expected;
  std::string message;
  std::optional<std::string> recovery;
  std::optional<std::string> eventId;
  std::optional<Diagnostic> diagnostic;  // read leniently: unreadable gives none
  bool operator==(const AppError&) const = default;
};

template <>
struct json::Record<AppError> {
  using T = AppError;
  static constexpr std::string_view name = "AppError";
  static constexpr auto fields = std::tuple{
      json::required("code", &T::code),
      json::required("kind", &T::kind),
      json::required("message", &T::message),
      json::defaulted("recovery", &T::recovery),
      json::defaulted("eventId", &T::eventId),
      json::omitted_when_absent<json::OptionalDiagnosticCodec>("diagnostic", &T::diagnostic)};
};

// The compact object, as command errors and file items carry it.
inline std::string write_app_error_json(const AppError& e) { return *json::to_compact(e); }

}  // namespace voxmerin
