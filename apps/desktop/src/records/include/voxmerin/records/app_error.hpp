#pragma once

// The error record every front-end command returns, and the error that
// notices, file items and the update status carry towards the front end.
//
// Written form (compact, declaration order): code, kind, message, recovery
// and eventId (null when absent), then diagnostic only when present.
// Read form: an object (keys matched exactly, unknown keys skipped, a key
// given twice refused) or an array of five or six elements in field order;
// `kind` is "expected"/"unexpected" or an object with that single key and the
// value null; a `diagnostic` that is present must read as a Diagnostic (its
// start-up and notification contexts are read leniently), or be null. This is
// the one reader of the record: json::read_value<AppError> and a record
// member of type AppError use it too.

#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/common/result.hpp"
#include "voxmerin/diagnostic_model/diagnostic.hpp"
#include "voxmerin/json/enum_traits.hpp"
#include "voxmerin/json/json.hpp"

namespace voxmerin {

#define VOXMERIN_APP_ERROR_KIND(X) \
  X(Expected, "expected")          \
  X(Unexpected, "unexpected")
VOXMERIN_JSON_ENUM(AppErrorKind, VOXMERIN_APP_ERROR_KIND);

struct AppError {
  std::string code;  // snake_case
  AppErrorKind kind = AppErrorKind::Expected;
  std::string message;
  std::optional<std::string> recovery;
  std::optional<std::string> eventId;
  std::optional<Diagnostic> diagnostic;
  bool operator==(const AppError&) const = default;
};

std::string_view app_error_kind_name(AppErrorKind kind);  // "expected", "unexpected"
Result<AppErrorKind, std::string> app_error_kind_from_name(std::string_view name);

// Reads an AppError from a parsed value (a command argument, a record member).
Result<AppError, std::string> deserialize_app_error_value(const json::Value& value);

template <>
struct json::Codec<AppError> {
  static bool read(TextReader& r, AppError& out) {
    Value v;
    if (!r.read_value(v)) return false;
    auto read = deserialize_app_error_value(v);
    if (!read) return r.fail_after(JsonKind::Data, std::move(read).error());
    out = std::move(*read);
    return true;
  }
  static bool read(const Value& v, AppError& out, ReadError& e) {
    auto read = deserialize_app_error_value(v);
    if (!read) return fail_value(e, std::move(read).error());
    out = std::move(*read);
    return true;
  }
  static void write(Writer& w, const AppError& e) {
    w.begin_object();
    w.field("code", e.code);
    w.field("kind", e.kind);
    w.field("message", e.message);
    w.field("recovery", e.recovery);
    w.field("eventId", e.eventId);
    if (e.diagnostic) w.field("diagnostic", *e.diagnostic);
    w.end_object();
  }
};

// The compact object, as command errors and file items carry it.
inline std::string write_app_error_json(const AppError& e) { return *json::to_compact(e); }

}  // namespace voxmerin
