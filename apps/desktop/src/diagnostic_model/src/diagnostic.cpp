/*
 * Builds diagnostics from an operation name, a cause list and a source location, writes them as
 * JSON and reads them back from parsed values. The operation and the file name go through the same
 * two cleaning functions when a diagnostic is created and when those fields are read by the codecs
 * at the end. Writing goes through the JSON codec, while reading goes through the strict record
 * reader. The readers come in two strengths: some return the error, others turn a bad value into
 * an absent one.
 */
#include "voxmerin/diagnostic_model/diagnostic.hpp"

#include <algorithm>

#include "record_reader.hpp"

namespace voxmerin {

namespace {

constexpr std::size_t kMaxOperationBytes = 64;
constexpr std::size_t kMaxCaptureFileChars = 128;
constexpr std::string_view kNoPath = "<path>";

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Both separators count on every platform, so a Windows path is cut correctly on Linux too. A path
// ending in a separator gives an empty view.
std::string_view last_component(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

// An unfit name is replaced as a whole, never shortened or escaped: 64 letters pass, 65 become
// "unknown".
std::string sanitize_diagnostic_token(std::string_view operation) {
  if (operation.empty() || operation.size() > kMaxOperationBytes ||
      !std::all_of(operation.begin(), operation.end(), token_char)) {
    return "unknown";
  }
  return std::string(operation);
}

// Counts UTF-8 characters, not bytes, so the cut never splits one: 200 two-byte letters with a
// count of 128 give 256 bytes.
std::string collect_leading_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < count; ++chars) {
    ++i;
    // Continuation bytes belong to the character before them.
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

std::string capture_file_name(std::string_view path) {
  const std::string_view name = last_component(path);
  if (name.empty()) return std::string(kNoPath);
  return collect_leading_chars(name, kMaxCaptureFileChars);
}

Diagnostic new_diagnostic(std::string_view operation, CauseList causes, std::source_location where) {
  // The first causes are kept. The limit is applied here and not by the writer, which writes a
  // longer list in full.
  if (causes.size() > kMaxCauses) causes.resize(kMaxCauses);
  Diagnostic d;
  d.operation = sanitize_diagnostic_token(operation);
  d.causes = std::move(causes);
  d.capture_file = capture_file_name(where.file_name());
  d.capture_line = where.line();
  d.stack_origin = StackOrigin::Capture;
  return d;
}

std::string write_diagnostic_json(const Diagnostic& d) {
  json::Writer w;
  json::Codec<Diagnostic>::write(w, d);
  // A failed write becomes an empty string, so appending it adds nothing.
  return std::move(w).finish().value_or(std::string{});
}

void serialize_diagnostic_struct(const Diagnostic& d, std::string& out) { out += write_diagnostic_json(d); }

Result<json::Value, json::WriteError> diagnostic_to_json_value(const Diagnostic& d) { return json::to_value(d); }

Result<Diagnostic, json::ReadError> diagnostic_from_json_value(const json::Value& value) {
  // Arrays pass as well, because the record reader also accepts fields in declaration order.
  if (!value.is_object() && !value.is_array()) {
    return make_err(json::ReadError{JsonKind::Data, json::invalid_type_text(json::found_of(value), "struct Diagnostic"),
                                    std::nullopt});
  }
  return diagnostic_detail::read_record_result<Diagnostic>(value, diagnostic_detail::KindForm::Plain);
}

// Null and malformed values both give nullopt; the read error is dropped.
std::optional<Diagnostic> deserialize_diagnostic(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  auto d = diagnostic_from_json_value(value);
  if (!d) return std::nullopt;
  return std::move(d).value();
}

namespace {

template <class E>
Result<E, json::ReadError> read_plain_kind(const json::Value& value) {
  E out{};
  json::ReadError e;
  if (!diagnostic_detail::read_member(value, out, e, diagnostic_detail::KindForm::Plain)) {
    return make_err(std::move(e));
  }
  return out;
}

}  // namespace

Result<StackOrigin, json::ReadError> deserialize_stack_origin(const json::Value& value) {
  return read_plain_kind<StackOrigin>(value);
}

Result<IoKind, json::ReadError> deserialize_io_kind(const json::Value& value) { return read_plain_kind<IoKind>(value); }

}  // namespace voxmerin

namespace voxmerin::json {

// Only a non-string fails the read; an unfit string is stored as "unknown".
bool DiagnosticOperationCodec::read(const Value& v, std::string& out, ReadError& e) {
  if (!v.is_string()) return fail_value_type(e, v, "a string");
  out = sanitize_diagnostic_token(v.as_string());
  return true;
}

bool CaptureFileCodec::read(const Value& v, std::string& out, ReadError& e) {
  if (!v.is_string()) return fail_value_type(e, v, "a string");
  // An empty text stays empty; otherwise the file name as when it was taken.
  out = v.as_string().empty() ? std::string{} : capture_file_name(v.as_string());
  return true;
}

// Reports success for every value, so a bad context cannot fail the record around it.
bool LenientStartupCodec::read(const Value& v, std::optional<StartupContext>& out, ReadError&) {
  out = deserialize_optional_startup_context(v);
  return true;
}

bool LenientNotificationCodec::read(const Value& v, std::optional<NotificationRecoveryContext>& out, ReadError&) {
  out = deserialize_optional_notification_recovery_context(v);
  return true;
}

}  // namespace voxmerin::json
