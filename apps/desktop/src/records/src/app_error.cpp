/*
 * Reads an AppError from a parsed JSON value and maps error kinds to and from their wire names.
 * Two shapes are accepted: an object with named members, and an array with the same members by
 * position. The small readers check one member apiece and describe a mismatch as plain text.
 * deserialize_app_error_value returns the first such text at once, so the caller gets either a
 * complete record or a message.
 */
#include "voxmerin/records/app_error.hpp"

#include <array>

namespace voxmerin {
namespace {

// Indexed by the numeric value of AppErrorKind, so the order must match the enumerators. The same
// list supplies the choices named in the unknown-variant message.
constexpr std::array<std::string_view, 2> kKindNames{"expected", "unexpected"};

Result<AppErrorKind, std::string> read_kind(const json::Value& v) {
  if (v.is_string()) return app_error_kind_from_name(v.as_string());
  // A kind may also be a map with one key and a null value: {"expected": null} reads like
  // "expected", while {"expected": 1} is refused.
  if (v.is_object() && v.as_object().size() == 1 && v.as_object().begin()->second.is_null()) {
    return app_error_kind_from_name(v.as_object().begin()->first);
  }
  return Err(json::invalid_type_text(json::found_of(v), "enum AppErrorKind"));
}

Result<std::string, std::string> read_string(const json::Value& v) {
  if (!v.is_string()) return Err(json::invalid_type_text(json::found_of(v), "a string"));
  return v.as_string();
}

Result<std::optional<std::string>, std::string> read_optional_string(const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = VOXMERIN_TRY(read_string(v));
  return std::optional<std::string>(std::move(s));
}

Result<std::optional<Diagnostic>, std::string> read_diagnostic(const json::Value& v) {
  if (v.is_null()) return std::optional<Diagnostic>();
  auto d = diagnostic_from_json_value(v);
  if (!d) return Err(d.error().message);
  return std::optional<Diagnostic>(std::move(*d));
}

}  // namespace

std::string_view app_error_kind_name(AppErrorKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

Result<AppErrorKind, std::string> app_error_kind_from_name(std::string_view name) {
  if (name == "expected") return AppErrorKind::Expected;
  if (name == "unexpected") return AppErrorKind::Unexpected;
  return Err(json::unknown_variant_text(name, kKindNames));
}

Result<AppError, std::string> deserialize_app_error_value(const json::Value& value) {
  AppError out;
  if (value.is_array()) {
    const json::Array& a = value.as_array();
    // The sixth element, the diagnostic, is optional: five elements leave it empty.
    if (a.size() < 5 || a.size() > 6) return Err(json::short_array_text(a.size(), "AppError", 6));
    auto code = VOXMERIN_TRY(read_string(a[0]));
    auto kind = read_kind(a[1]);
    if (!kind) return Err(kind.error());
    auto message = read_string(a[2]);
    if (!message) return Err(message.error());
    auto recovery = read_optional_string(a[3]);
    if (!recovery) return Err(recovery.error());
    auto event_id = read_optional_string(a[4]);
    if (!event_id) return Err(event_id.error());
    out = AppError{code, *kind, *message, *recovery, *event_id, std::nullopt};
    if (a.size() == 6) {
      auto diagnostic = read_diagnostic(a[5]);
      if (!diagnostic) return Err(diagnostic.error());
      out.diagnostic = std::move(*diagnostic);
    }
    return out;
  }
  if (!value.is_object()) return Err(json::invalid_type_text(json::found_of(value), "struct AppError"));
  // The flags tell an absent member from one that was read, which the values in out cannot show.
  // recovery, eventId and diagnostic have no flag, because leaving them out means the same as
  // null.
  bool has_code = false, has_kind = false, has_message = false;
  // Unknown keys match no branch and are ignored. A member of the wrong type ends the loop at
  // once, so it is reported ahead of a missing one.
  for (const auto& [key, v] : value.as_object()) {
    if (key == "code") {
      auto s = VOXMERIN_TRY(read_string(v));
      out.code = std::move(s);
      has_code = true;
    } else if (key == "kind") {
      auto k = VOXMERIN_TRY(read_kind(v));
      out.kind = k;
      has_kind = true;
    } else if (key == "message") {
      auto s = VOXMERIN_TRY(read_string(v));
      out.message = std::move(s);
      has_message = true;
    } else if (key == "recovery" || key == "eventId") {
      auto s = VOXMERIN_TRY(read_optional_string(v));
      (key == "recovery" ? out.recovery : out.eventId) = std::move(s);
    } else if (key == "diagnostic") {
      auto d = VOXMERIN_TRY(read_diagnostic(v));
      out.diagnostic = std::move(d);
    }
  }
  if (!has_code) return Err(json::missing_field_text("code"));
  if (!has_kind) return Err(json::missing_field_text("kind"));
  if (!has_message) return Err(json::missing_field_text("message"));
  return out;
}

}  // namespace voxmerin
