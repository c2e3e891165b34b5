/*
 * Turns causes into lines of mostly Russian text for people to read. Each cause is also converted
 * to JSON, so that names and common members can be looked up by key without a branch per category,
 * while the typed struct supplies the numbers. Five categories return a single line at once. The
 * others get a headline made of the parts they have, followed by clipboard, OS code and
 * DOMException lines where these exist.
 */
#include "voxmerin/diagnostic_model/describe.hpp"

#include <fmt/format.h>

namespace voxmerin {

namespace {

constexpr std::string_view kUnavailable = "недоступен";

// The string under `key`, or "unknown".
std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* member = v.find(key);
  return member && member->is_string() ? member->as_string() : std::string("unknown");
}

std::string number_text(const json::Value& v) {
  // Anything that is not an integer, such as null for an absent code, gives the word for
  // unavailable.
  if (v.is_u64()) return fmt::format("{}", v.as_u64());
  if (v.is_i64()) return fmt::format("{}", v.as_i64());
  return std::string(kUnavailable);
}

std::string hresult_text(std::int32_t code) {
  // The cast shows a negative code as its 32-bit pattern: -2147024891 becomes "0x80070005
  // (-2147024891)".
  return fmt::format("0x{:08X} ({})", static_cast<std::uint32_t>(code), code);
}

// A value under a key ending in "hresult", taken as a 32-bit HRESULT.
std::int32_t hresult_of(const json::Value& v) {
  // The cast keeps the low 32 bits, so the unsigned 2147942405 and the signed -2147024891 give the
  // same code.
  if (v.is_u64() && v.as_u64() < (1ULL << 63)) return static_cast<std::int32_t>(v.as_u64());
  if (v.is_i64()) return static_cast<std::int32_t>(v.as_i64());
  return 0;
}

std::string segment_text(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  // Values other than strings and objects are shown as compact JSON. An object is flattened into
  // "key: value" pairs joined by "; ", so {"Http":404} becomes "Http: 404".
  if (!v.is_object()) return json::to_compact(v).value_or(std::string{});
  std::string out;
  for (const auto& [key, member] : v.as_object()) {
    if (!out.empty()) out += "; ";
    // Matches the ending, so longer key names that finish with "hresult" also get the hexadecimal
    // form.
    if (key.ends_with("hresult")) {
      out += fmt::format("{}: {}", key, hresult_text(hresult_of(member)));
    } else {
      out += fmt::format("{}: {}", key, json::to_compact(member).value_or(std::string{}));
    }
  }
  return out;
}

// The failures for which a missing code is worth a line of its own; describe_clipboard says
// nothing extra for the others.
bool leaves_os_code(ClipboardSnapshotFailure f) {
  return f == ClipboardSnapshotFailure::Enumeration || f == ClipboardSnapshotFailure::ReadUnavailable ||
         f == ClipboardSnapshotFailure::EmptyData || f == ClipboardSnapshotFailure::Lock;
}

void describe_clipboard(const ClipboardDiagnostic& record, std::vector<std::string>& lines) {
  lines.push_back(
      fmt::format("Буфер: {}; исход: {}", json::enum_name(record.operation), json::enum_name(record.outcome)));
  std::size_t number = 0;
  for (const ClipboardSnapshotAttempt& a : record.attempts) {
    ++number;
    // An attempt without a failure counts as a success. Attempts are numbered from 1.
    lines.push_back(fmt::format("Попытка снимка {}: {}; формат: {}; {} мс", number,
                                a.failure ? clipboard_snapshot_step_name(*a.failure) : std::string_view("success"),
                                a.format ? fmt::format("{}", *a.format) : std::string(kUnavailable), a.duration_ms));
    if (a.os_code) lines.push_back(fmt::format("Исходный код ОС: {}", *a.os_code));
    if (a.hresult) lines.push_back("HRESULT: " + hresult_text(*a.hresult));
    // A code of 0 explains nothing, so it is printed above like any other but does not suppress
    // the line about the unknown cause.
    const bool explained = (a.os_code && *a.os_code != 0) || (a.hresult && *a.hresult != 0);
    if (a.failure && leaves_os_code(*a.failure) && !explained) {
      lines.emplace_back("Глубинная причина неизвестна: Windows не предоставила поясняющий код.");
    }
  }
}

}  // namespace

std::string format_code_or_unavailable(std::optional<std::int64_t> code) {
  return code ? fmt::format("{}", *code) : std::string(kUnavailable);
}

// The returned views point to string literals, so they stay valid after the call.
std::string_view clipboard_snapshot_step_name(ClipboardSnapshotFailure failure) {
  switch (failure) {
    case ClipboardSnapshotFailure::Enumeration: return "EnumClipboardFormats";
    case ClipboardSnapshotFailure::ReadUnavailable: return "GetClipboardData";
    case ClipboardSnapshotFailure::UnsupportedStorage: return "storage_policy";
    case ClipboardSnapshotFailure::EmptyData: return "GlobalSize";
    case ClipboardSnapshotFailure::SizeLimit: return "snapshot_budget";
    case ClipboardSnapshotFailure::Allocation: return "try_reserve_exact";
    case ClipboardSnapshotFailure::Lock: return "GlobalLock";
  }
  return "unknown";
}

std::vector<std::string> describe_diagnostic_causes(const Cause& cause) {
  auto converted = cause_to_json_value(cause);
  const json::Value value = converted.ok() ? std::move(converted).value() : json::Value{};

  // These early returns skip the headline and the lookups below, which would repeat the same
  // values in a less readable form.
  if (const auto* j = cause.get_if<cause::Json>()) {
    return {fmt::format("JSON: {}; строка: {}; столбец: {}", text_of(value, "kind"), j->line, j->column)};
  }
  if (const auto* h = cause.get_if<cause::Hresult>()) return {"HRESULT: " + hresult_text(h->code)};
  if (const auto* p = cause.get_if<cause::ProcessExit>()) {
    return {
        fmt::format("Код завершения процесса: {}", p->code ? fmt::format("{}", *p->code) : std::string(kUnavailable))};
  }
  if (const auto* h = cause.get_if<cause::Http>()) return {fmt::format("HTTP: {}", h->status)};
  if (cause.get_if<cause::Unknown>()) {
    return {fmt::format("Причина недоступна: {}", text_of(value, "lost_at"))};
  }

  std::vector<std::string> lines;
  std::string head = "Причина: " + text_of(value, "category");
  // The order of this list fixes the headline, whatever the field order of the record; keys that
  // the cause does not have are passed over.
  for (const std::string_view key : {"kind", "stage", "reason", "step", "read_failure"}) {
    if (const json::Value* member = value.find(key)) head += " / " + segment_text(*member);
  }
  lines.push_back(std::move(head));

  if (const auto* k = cause.get_if<cause::KeyOutput>()) {
    if (k->worker_failure) {
      lines.push_back(fmt::format("Clipboard worker: {}", json::enum_name(*k->worker_failure)));
    }
    // The full record takes precedence, and the single attempt is described only when there is
    // none.
    if (k->clipboard) {
      describe_clipboard(*k->clipboard, lines);
    } else if (k->snapshot_attempt) {
      const auto& a = *k->snapshot_attempt;
      lines.push_back(fmt::format("Вызов буфера: {}; формат: {}",
                                  a.failure ? clipboard_snapshot_step_name(*a.failure) : std::string_view("unknown"),
                                  format_code_or_unavailable(a.format)));
    }
  }
  // Looked up in the JSON form, so one test covers each category that writes an "os_code" member.
  if (const json::Value* os_code = value.find("os_code")) {
    lines.push_back("Исходный код ОС: " + number_text(*os_code));
  }
  if (const auto* f = cause.get_if<cause::Frontend>(); f && f->code) {
    lines.push_back(fmt::format("Исходный код DOMException: {}", *f->code));
  }
  return lines;
}

std::vector<std::string> collect_cause_descriptions(const CauseList& causes) {
  std::vector<std::string> lines;
  for (const Cause& c : causes) {
    auto more = describe_diagnostic_causes(c);
    // Lines keep the order of the causes, and the strings are moved because `more` is discarded
    // right after.
    lines.insert(lines.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return lines;
}

}  // namespace voxmerin
