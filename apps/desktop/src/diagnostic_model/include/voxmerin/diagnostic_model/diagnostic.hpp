#pragma once

// Diagnostic: the structured description of one failure. The operation that
// failed, up to eight causes, where it was taken, how (capture or panic), and
// for two kinds of failure a context record.
//
//   auto d = new_diagnostic("settings_save", {Cause::io(IoKind::NotFound, 2)});
//   write_diagnostic_json(d)     -> {"operation":"settings_save","causes":[...],...}
//   diagnostic_to_json_value(d)  -> sorted-key value for reports and the front end
//   diagnostic_from_json_value(v), deserialize_diagnostic(v): the readers

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "voxmerin/diagnostic_model/cause.hpp"
#include "voxmerin/diagnostic_model/contexts.hpp"
#include "voxmerin/json/enum_traits.hpp"

namespace voxmerin {

#define VOXMERIN_STACK_ORIGIN(X) \
  X(Capture, "capture")          \
  X(Panic, "panic")
VOXMERIN_JSON_ENUM(StackOrigin, VOXMERIN_STACK_ORIGIN);

struct Diagnostic {
  std::string operation;
  CauseList causes;  // at most eight when made by new_diagnostic or read
  std::string capture_file;
  std::uint32_t capture_line = 0;
  StackOrigin stack_origin = StackOrigin::Capture;
  std::optional<StartupContext> startup;
  std::optional<NotificationRecoveryContext> notification;
  bool operator==(const Diagnostic&) const = default;
};

// A Diagnostic is a plain value: a copy is deep and shares nothing.

// ---- making one ----

// The operation text when it is 1 to 64 bytes of ASCII letters, digits, '-',
// '.' and '_'; otherwise "unknown".
std::string sanitize_diagnostic_token(std::string_view operation);
// The first `count` characters (not bytes) of a UTF-8 text.
std::string collect_leading_chars(std::string_view text, std::size_t count);
// The last component of a source path ('/' and '\' both separate), "<path>"
// when it is empty, cut to 128 characters.
std::string capture_file_name(std::string_view path);

// Cuts the list to eight, cleans the operation and records the caller's file
// name and line; stack origin capture, no contexts.
Diagnostic new_diagnostic(std::string_view operation, CauseList causes,
                          std::source_location where = std::source_location::current());

// ---- written form ----

// The compact JSON object; "startup" and "notification" are left out when absent.
std::string write_diagnostic_json(const Diagnostic& d);
void serialize_diagnostic_struct(const Diagnostic& d, std::string& out);

// ---- value form ----

Result<json::Value, json::WriteError> diagnostic_to_json_value(const Diagnostic& d);

// ---- debug text ----

// Diagnostic { operation: "x", causes: [ChannelClosed], capture_file: "<path>", ... }
std::string diagnostic_debug_text(const Diagnostic& d);

// ---- reading ----

// One cause from a parsed value (object or array form); strict.
Result<Cause, json::ReadError> deserialize_diagnostic_cause(const json::Value& value);
// A list of causes: an array whose every element reads, cut to its first
// eight, then the out-of-range causes removed.
Result<CauseList, json::ReadError> deserialize_diagnostic_causes(const json::Value& value);
// The whole record (object or array form); strict, apart from the contexts,
// which become none when they do not read.
Result<Diagnostic, json::ReadError> diagnostic_from_json_value(const json::Value& value);
// The `diagnostic` member of an error handed back by the front end: null and
// anything unreadable give none.
std::optional<Diagnostic> deserialize_diagnostic(const json::Value& value);

// The clipboard records as a key-output cause holds them; strict.
Result<ClipboardDiagnostic, json::ReadError> read_clipboard_diagnostic(const json::Value& value);
Result<ClipboardSnapshotAttempt, json::ReadError> read_clipboard_snapshot_attempt(const json::Value& value);

// Plain readers of a StackOrigin and an IoKind: a name, or a one-entry
// object whose key is the name and whose value is null.
Result<StackOrigin, json::ReadError> deserialize_stack_origin(const json::Value& value);
Result<IoKind, json::ReadError> deserialize_io_kind(const json::Value& value);

}  // namespace voxmerin

namespace voxmerin::json {

// The members of a Diagnostic that are normalised or read leniently.
struct DiagnosticOperationCodec {
  static bool read(const Value& v, std::string& out, ReadError& e);
  static void write(Writer& w, const std::string& s) { w.string_value(s); }
};
struct CaptureFileCodec {
  static bool read(const Value& v, std::string& out, ReadError& e);
  static void write(Writer& w, const std::string& s) { w.string_value(s); }
};
struct LenientStartupCodec {
  static bool read(const Value& v, std::optional<StartupContext>& out, ReadError& e);
  static void write(Writer& w, const std::optional<StartupContext>& c) {
    Codec<std::optional<StartupContext>>::write(w, c);
  }
};
struct LenientNotificationCodec {
  static bool read(const Value& v, std::optional<NotificationRecoveryContext>& out, ReadError& e);
  static void write(Writer& w, const std::optional<NotificationRecoveryContext>& c) {
    Codec<std::optional<NotificationRecoveryContext>>::write(w, c);
  }
};

template <>
struct Record<Diagnostic> {
  static constexpr std::string_view name = "Diagnostic";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
  static constexpr auto fields =
      std::tuple{required<DiagnosticOperationCodec>("operation", &Diagnostic::operation),
                 required<CauseListCodec>("causes", &Diagnostic::causes),
                 required<CaptureFileCodec>("capture_file", &Diagnostic::capture_file),
                 required("capture_line", &Diagnostic::capture_line),
                 required("stack_origin", &Diagnostic::stack_origin),
                 omitted_when_absent<LenientStartupCodec>("startup", &Diagnostic::startup),
                 omitted_when_absent<LenientNotificationCodec>("notification", &Diagnostic::notification)};
};

// An optional Diagnostic member of another record (the `diagnostic` of a
// command error): written in its compact form, read leniently (anything
// unreadable gives none and never fails the enclosing record).
//   json::omitted_when_absent<json::OptionalDiagnosticCodec>("diagnostic", &AppError::diagnostic)
struct OptionalDiagnosticCodec {
  static bool read(const Value& v, std::optional<Diagnostic>& out, ReadError&) {
    out = deserialize_diagnostic(v);
    return true;
  }
  static void write(Writer& w, const std::optional<Diagnostic>& d) { Codec<std::optional<Diagnostic>>::write(w, d); }
};

}  // namespace voxmerin::json
