#pragma once

// UpdateFailure (the record lives with the cause model, classify.hpp): the
// failure value of every update step. Builders that classify its causes, the
// transient rule shared by the retries and the user-facing mapping, the log
// names of its kinds and its debug text.
//
//   auto f = update_failure_from_text(UpdateFailureKind::http(404), "blockmap request returned HTTP 404");
//   auto g = update_failure_with_error_causes(std::move(f), IoError::from_errno(ECONNREFUSED));
//   if (is_transient_update_failure(g.kind)) ...

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "voxmerin/diagnostic_model/classify.hpp"

namespace voxmerin::app_update {

inline UpdateFailureKind failure_kind(UpdateFailureVariant variant) { return {variant, 0}; }

// A failure whose causes are classified from its message (operation "update").
UpdateFailure update_failure_from_text(UpdateFailureKind kind, std::string_view text,
                                       std::source_location where = std::source_location::current());
UpdateFailure update_failure_from_string(UpdateFailureKind kind, std::string text,
                                         std::source_location where = std::source_location::current());
inline UpdateFailure new_update_failure(UpdateFailureKind kind, std::string_view text,
                                        std::source_location where = std::source_location::current()) {
  return update_failure_from_text(kind, text, where);
}

// Replaces the causes by those of `error` and its sources; kind and message stay.
UpdateFailure update_failure_with_error_causes(UpdateFailure failure, const AnyError& error,
                                               std::source_location where = std::source_location::current());

// 408, 425, 429 and 500 to 599.
bool is_temporary_http_status(std::uint16_t status);
// The eight connection kinds, and Http with a temporary status.
bool is_transient_update_failure(const UpdateFailureKind& kind);

// "network", "timeout", ..., "http", ..., "internal".
std::string_view update_failure_kind_log_name(const UpdateFailureKind& kind);

// UpdateFailure { kind: Http(404), message: "...", causes: [...] }
std::string update_failure_debug_text(const UpdateFailure& failure);

}  // namespace voxmerin::app_update
