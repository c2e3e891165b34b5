/*
 * Converts causes and clipboard records to JSON, prints diagnostic records as debug text, and
 * reads causes back with validation. Writing and debug text both walk the static field tuple
 * json::Record<T>::fields, so the order of that tuple fixes the order of the output. Reading a
 * cause starts in Codec<Cause>::read, which turns the category name into an index, and continues
 * in read_category_fields, which finds the variant alternative at that index and fills it. Reading
 * a list adds two rules on top: the length is cut to kMaxCauses, and entries with out-of-range
 * numbers are then dropped.
 */
#include "voxmerin/diagnostic_model/cause.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "record_reader.hpp"
#include "voxmerin/common/debug_text.hpp"
#include "voxmerin/diagnostic_model/diagnostic.hpp"

namespace voxmerin {

namespace {

// Separates alternatives that carry described fields from those that are nothing but a category;
// reading, writing and debug text branch on it.
template <class T>
constexpr bool has_fields = json::RecordType<T>;

// Writes the members of a record without its braces.
template <class T>
void write_fields(json::Writer& w, const T& v) {
  // The comma fold runs one lambda per field in tuple order. The inner lambda is there so that its
  // return skips a single field and not the rest of the record.
  std::apply(
      [&](const auto&... f) {
        (([&] {
           // A field is left out only when it is both marked OmittedWhenAbsent and absent. An
           // absent field with another marking still gets its key, and its codec decides what to
           // write.
           if (f.presence == json::Presence::OmittedWhenAbsent && json::Codec<T>::absent(v.*(f.member))) {
             return;
           }
           w.key(f.key);
           std::remove_cvref_t<decltype(f)>::codec::write(w, v.*(f.member));
         }()),
         ...);
      },
      json::Record<T>::fields);
}

template <class T>
std::string compact(const T& v) {
  json::Writer w;
  json::Codec<T>::write(w, v);
  // A failed write comes back as an empty string, so callers of the text functions see no error;
  // the value functions below return a Result that carries it.
  return std::move(w).finish().value_or(std::string{});
}

// ---- debug texts ----

template <class M>
std::string debug_value(const M& v);

template <class T>
std::string debug_record(const T& v) {
  // A record with a = 5 and an empty optional b prints as "Name { a: 5, b: None }". The presence
  // marking is not consulted here, so fields that the JSON omits still show up.
  std::string out(json::Record<T>::name);
  out += " { ";
  bool first = true;
  // The comma operator evaluates left to right, so the separator is chosen from `first` before it
  // is cleared, and the key is appended ahead of its value.
  std::apply(
      [&](const auto&... f) {
        ((out += (first ? "" : ", "), first = false, out += f.key, out += ": ", out += debug_value(v.*(f.member))),
         ...);
      },
      json::Record<T>::fields);
  out += " }";
  return out;
}

template <class M>
std::string debug_value(const M& v) {
  // Recurses with debug_record, so nested optionals, lists and records unfold to their leaves. The
  // order of the tests matters: FrontendKind is caught before the general enum branch in order to
  // print its written name, and the record branch comes last because it takes whatever type is
  // left.
  if constexpr (diagnostic_detail::IsOptional<M>::value) {
    return v ? "Some(" + debug_value(*v) + ")" : std::string("None");
  } else if constexpr (diagnostic_detail::IsVector<M>::value) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ", ";
      out += debug_value(v[i]);
    }
    return out + "]";
  } else if constexpr (std::is_same_v<M, Cause>) {
    return cause_debug_text(v);
  } else if constexpr (std::is_same_v<M, FrontendKind>) {
    return std::string(json::enum_name(v));
  } else if constexpr (std::is_same_v<M, UpdateFailureKind>) {
    // Http is the variant that shows a payload: status 404 prints as "Http(404)", while the others
    // print their written name alone.
    if (v.variant == UpdateFailureVariant::Http) return fmt::format("Http({})", v.http_status);
    return std::string(json::enum_name(v.variant));
  } else if constexpr (json::NamedEnum<M>) {
    return json::enum_debug_name(v);
  } else if constexpr (std::is_same_v<M, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<M, std::string>) {
    return debug_string(v);
  } else if constexpr (std::is_arithmetic_v<M>) {
    return fmt::format("{}", v);
  } else {
    return debug_record(v);
  }
}

// ---- range rules of read lists ----

constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;  // 2^53 - 1

// Applies the numeric limits that the field types do not enforce: JSON positions up to 2^53 - 1,
// HTTP statuses from 100 to 599 and frontend codes from 0 to 25. A category without a test here
// passes.
bool in_range(const Cause& c) {
  if (const auto* j = c.get_if<cause::Json>()) {
    return j->line <= kMaxSafeInteger && j->column <= kMaxSafeInteger;
  }
  if (const auto* h = c.get_if<cause::Http>()) return h->status >= 100 && h->status <= 599;
  if (const auto* u = c.get_if<cause::Update>()) {
    // The variant has to be tested first, since the reader stores status 0 for variants other than
    // Http and that 0 would fail the range.
    return u->kind.variant != UpdateFailureVariant::Http || (u->kind.http_status >= 100 && u->kind.http_status <= 599);
  }
  if (const auto* f = c.get_if<cause::Frontend>()) {
    return !f->code || (*f->code >= 0 && *f->code <= 25);
  }
  return true;
}

}  // namespace

// ---- written form ----

std::string write_cause_json(const Cause& cause) { return compact(cause); }

// Adds to the end of `out` and keeps what the caller has already gathered there; a failed write
// adds nothing.
void serialize_diagnostic_cause(const Cause& cause, std::string& out) { out += write_cause_json(cause); }

std::string write_clipboard_diagnostic_json(const ClipboardDiagnostic& record) { return compact(record); }

std::string write_clipboard_snapshot_attempt_json(const ClipboardSnapshotAttempt& attempt) { return compact(attempt); }

// ---- value form ----

Result<json::Value, json::WriteError> cause_to_json_value(const Cause& cause) { return json::to_value(cause); }
Result<json::Value, json::WriteError> clipboard_diagnostic_to_json_value(const ClipboardDiagnostic& record) {
  return json::to_value(record);
}
Result<json::Value, json::WriteError> clipboard_snapshot_attempt_to_json_value(
    const ClipboardSnapshotAttempt& attempt) {
  return json::to_value(attempt);
}

json::Value kind_to_json_value(const UpdateFailureKind& kind) {
  // Gives the same two shapes as Codec<UpdateFailureKind>::write: a plain name, or for status 503
  // the object {"Http":503}.
  if (kind.variant != UpdateFailureVariant::Http) return json::Value(json::enum_name(kind.variant));
  json::Value v;
  v.set("Http", static_cast<std::uint64_t>(kind.http_status));
  return v;
}

// ---- debug texts ----

std::string cause_debug_text(const Cause& cause) {
  return std::visit(
      [&](const auto& fields) -> std::string {
        using T = std::remove_cvref_t<decltype(fields)>;
        if constexpr (has_fields<T>) {
          return debug_record(fields);
        } else {
          // Such an alternative has no record name or fields to print, so the name is taken from
          // the category and no braces follow.
          return json::enum_debug_name(cause.category());
        }
      },
      cause.value);
}

std::string cause_list_debug_text(const CauseList& causes) { return debug_value(causes); }
std::string clipboard_diagnostic_debug_text(const ClipboardDiagnostic& record) { return debug_record(record); }
std::string clipboard_snapshot_attempt_debug_text(const ClipboardSnapshotAttempt& attempt) {
  return debug_record(attempt);
}
std::string startup_context_debug_text(const StartupContext& context) { return debug_record(context); }
std::string notification_recovery_context_debug_text(const NotificationRecoveryContext& context) {
  return debug_record(context);
}
std::string notification_failure_facts_debug_text(const NotificationFailureFacts& facts) { return debug_record(facts); }
std::string diagnostic_debug_text(const Diagnostic& d) { return debug_record(d); }

// ---- cause lists ----

bool cause_payload_eq(const ClipboardSnapshotAttempt& a, const ClipboardSnapshotAttempt& b) { return a == b; }

void retain_valid_diagnostic_causes(CauseList& causes) {
  // Works in place and keeps the order of the causes that remain.
  std::erase_if(causes, [](const Cause& c) { return !in_range(c); });
}

// Moves the elements over without looking for duplicates or applying kMaxCauses, unlike
// merge_distinct_causes. The source is cleared so that no moved-from causes stay in it; the two
// lists must be different objects.
void append_diagnostic_causes(CauseList& target, CauseList&& source) {
  target.insert(target.end(), std::make_move_iterator(source.begin()), std::make_move_iterator(source.end()));
  source.clear();
}

bool cause_list_contains(const CauseList& causes, const Cause& cause) {
  return std::find(causes.begin(), causes.end(), cause) != causes.end();
}

void merge_distinct_causes(CauseList& target, const CauseList& causes) {
  for (const Cause& c : causes) {
    // Tested before each element, so a target that is already full stays as it is. Each cause
    // pushed joins the list that is searched next, which also removes duplicates within `causes`
    // itself.
    if (target.size() >= kMaxCauses) return;
    if (!cause_list_contains(target, c)) target.push_back(c);
  }
}

// ---- reading ----

namespace diagnostic_detail {

bool check_clipboard_attempt_count(std::size_t count, json::ReadError& e) {
  // Zero attempts are rejected just as five are; the message names the count found.
  if (count >= 1 && count <= 4) return true;
  return json::fail_value(e, fmt::format("invalid length {}, expected 1 to 4 clipboard snapshot attempts", count));
}

}  // namespace diagnostic_detail

namespace {

using diagnostic_detail::KindForm;

// The fields of the category at `index`, read from the held entries of an
// object (every key but "category") or from the elements after the category.
template <std::size_t I = 0>
bool read_category_fields(std::size_t index, const json::Value& v, Cause& out, json::ReadError& e) {
  if constexpr (I < std::variant_size_v<Cause::Variant>) {
    if (index != I) return read_category_fields<I + 1>(index, v, out, e);
    using T = std::variant_alternative_t<I, Cause::Variant>;
    // Filled as a local and moved into `out` only after the read succeeded, so a failure leaves
    // `out` untouched.
    T fields{};
    if constexpr (has_fields<T>) {
      if (v.is_object()) {
        if (!diagnostic_detail::read_record_object(v.as_object(), "category", fields, e, KindForm::Cause)) {
          return false;
        }
      } else {
        // Element 0 is the category. Skipping it needs a non-empty array, which Codec<Cause>::read
        // has checked before calling.
        auto rest = std::span(v.as_array()).subspan(1);
        if (!diagnostic_detail::read_record_array(rest, fields, e, KindForm::Cause)) return false;
      }
    } else if (v.is_array() && v.as_array().size() > 1) {
      // A category without fields may be an array of the category alone. In the object form,
      // further keys are not looked at here.
      return json::fail_value(e, json::long_array_text(v.as_array().size()));
    }
    out.value.template emplace<I>(std::move(fields));
    return true;
  } else {
    return json::fail_value(e, "unknown cause category");
  }
}

}  // namespace

Result<Cause, json::ReadError> deserialize_diagnostic_cause(const json::Value& value) {
  Cause out;
  json::ReadError e;
  if (!json::Codec<Cause>::read(value, out, e)) return make_err(std::move(e));
  return out;
}

Result<CauseList, json::ReadError> deserialize_diagnostic_causes(const json::Value& value) {
  CauseList out;
  json::ReadError e;
  // The list codec applies the length and range rules, so a malformed element fails the whole read
  // while an out-of-range one just disappears.
  if (!json::CauseListCodec::read(value, out, e)) return make_err(std::move(e));
  return out;
}

Result<ClipboardDiagnostic, json::ReadError> read_clipboard_diagnostic(const json::Value& value) {
  return diagnostic_detail::read_record_result<ClipboardDiagnostic>(value, KindForm::Cause);
}

Result<ClipboardSnapshotAttempt, json::ReadError> read_clipboard_snapshot_attempt(const json::Value& value) {
  return diagnostic_detail::read_record_result<ClipboardSnapshotAttempt>(value, KindForm::Cause);
}

}  // namespace voxmerin

namespace voxmerin::json {

bool Codec<UpdateFailureKind>::read(TextReader& r, UpdateFailureKind& out) {
  Value v;
  // Reads a complete value first and hands it to the other overload, so text and value input
  // accept the same forms.
  if (!r.read_value(v)) return false;
  ReadError e;
  if (!read(v, out, e)) return r.fail_after(JsonKind::Data, std::move(e.message));
  return true;
}

bool Codec<UpdateFailureKind>::read(const Value& v, UpdateFailureKind& out, ReadError& e) {
  const auto& names = EnumTraits<UpdateFailureVariant>::names;
  // The size test comes before begin(), which must not be dereferenced on an empty object.
  const bool http_object = v.is_object() && v.as_object().size() == 1 &&
                           v.as_object().begin()->first == enum_name(UpdateFailureVariant::Http);
  if (!http_object) {
    std::size_t index = 0;
    if (!read_enum_name_value(v, names, index, e, true)) return false;
    // The bare string "Http" is a known name but has no status, so it is refused; the status has
    // to come as {"Http": n}.
    if (static_cast<UpdateFailureVariant>(index) == UpdateFailureVariant::Http) {
      return fail_value(e, "invalid type: unit variant, expected newtype variant");
    }
    out = UpdateFailureKind{static_cast<UpdateFailureVariant>(index), 0};
    return true;
  }
  std::uint16_t status = 0;
  // Only the 16-bit type limits the number here. {"Http":42} is read without an error, and
  // in_range drops it later if it belongs to a cause list.
  if (!Codec<std::uint16_t>::read(v.as_object().begin()->second, status, e)) return false;
  out = UpdateFailureKind::http(status);
  return true;
}

void Codec<UpdateFailureKind>::write(Writer& w, const UpdateFailureKind& kind) {
  if (kind.variant == UpdateFailureVariant::Http) {
    w.begin_object();
    w.key(enum_name(UpdateFailureVariant::Http));
    w.u64_value(kind.http_status);
    w.end_object();
  } else {
    w.string_value(enum_name(kind.variant));
  }
}

// Takes an object with a "category" key or an array that starts with the category. The category is
// resolved before the fields because it decides which record they belong to.
bool Codec<Cause>::read(const Value& v, Cause& out, ReadError& e) {
  const Value* category = nullptr;
  if (v.is_object()) {
    category = v.find("category");
    if (!category) return fail_value(e, missing_field_text("category"));
  } else if (v.is_array()) {
    if (v.as_array().empty()) return fail_value(e, "invalid length 0, expected a cause category");
    category = &v.as_array().front();
  } else {
    return fail_value_type(e, v, "struct Cause");
  }
  if (!category->is_string()) return fail_value_type(e, *category, "a cause category");
  const auto named = enum_from_name<CauseCategory>(category->as_string());
  if (!named) {
    return fail_value(e, unknown_variant_text(category->as_string(), EnumTraits<CauseCategory>::names));
  }
  return read_category_fields(static_cast<std::size_t>(*named), v, out, e);
}

void Codec<Cause>::write(Writer& w, const Cause& cause) {
  // The category and the fields share one object, which is why write_fields adds no braces. The
  // array form is accepted on reading but not produced here.
  w.begin_object();
  w.key("category");
  w.string_value(enum_name(cause.category()));
  std::visit(
      [&](const auto& fields) {
        using T = std::remove_cvref_t<decltype(fields)>;
        if constexpr (has_fields<T>) write_fields(w, fields);
      },
      cause.value);
  w.end_object();
}

bool CauseListCodec::read(const Value& v, CauseList& out, ReadError& e) {
  if (!v.is_array()) return fail_value_type(e, v, "a sequence");
  out.clear();
  for (const Value& element : v.as_array()) {
    Cause c;
    if (!Codec<Cause>::read(element, c, e)) return false;
    // Every element is read, but only the first eight are kept.
    if (out.size() < kMaxCauses) out.push_back(std::move(c));
  }
  // Filtering comes after the cut, so dropped entries are not replaced: of ten elements with the
  // first out of range, seven remain and the ninth does not move up.
  retain_valid_diagnostic_causes(out);
  return true;
}

}  // namespace voxmerin::json
