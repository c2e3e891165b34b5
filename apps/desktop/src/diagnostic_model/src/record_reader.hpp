#pragma once

// The strict record reader of the diagnostic records, over the field lists of
// their json::Record descriptions.
//
// Object form: keys in the value's (byte) order; a key that names no field
// fails; afterwards the required fields are checked in declaration order.
// Array form: the field values in declaration order; only trailing fields
// that the writer leaves out when absent may be missing; more elements than
// fields fail. Optionals: a missing key or null is absent.
//
// Kind values are read as a name, or as a one-entry object whose key is the
// name and whose value is null; inside a cause (KindForm::Cause) the value
// may also be an empty object.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "voxmerin/diagnostic_model/cause.hpp"

namespace voxmerin::diagnostic_detail {

enum class KindForm : std::uint8_t { Plain, Cause };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
bool read_record(const json::Value& v, T& out, json::ReadError& e, KindForm form);
// `skip_key`, when given, is a key read elsewhere (a cause's "category").
template <class T>
bool read_record_object(const json::Object& o, std::optional<std::string_view> skip_key, T& out, json::ReadError& e,
                        KindForm form);
template <class T>
bool read_record_array(std::span<const json::Value> elements, T& out, json::ReadError& e, KindForm form);

// A snapshot list inside a clipboard record holds one to four tries.
bool check_clipboard_attempt_count(std::size_t count, json::ReadError& e);

template <class M>
bool read_member(const json::Value& v, M& out, json::ReadError& e, KindForm form) {
  if constexpr (IsOptional<M>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return read_member(v, *out, e, form);
  } else if constexpr (IsVector<M>::value) {
    if (!v.is_array()) return json::fail_value_type(e, v, "a sequence");
    out.clear();
    for (const json::Value& element : v.as_array()) {
      if (!read_member(element, out.emplace_back(), e, form)) return false;
    }
    if constexpr (std::is_same_v<M, std::vector<ClipboardSnapshotAttempt>>) {
      return check_clipboard_attempt_count(out.size(), e);
    }
    return true;
  } else if constexpr (json::NamedEnum<M>) {
    std::size_t index = 0;
    if (!json::read_enum_name_value(v, json::EnumTraits<M>::names, index, e, form == KindForm::Cause)) {
      return false;
    }
    out = static_cast<M>(index);
    return true;
  } else if constexpr (json::RecordType<M>) {
    return read_record(v, out, e, form);
  } else {
    return json::Codec<M>::read(v, out, e);
  }
}

template <class T>
struct Fields {
  using Tuple = std::remove_cvref_t<decltype(json::Record<T>::fields)>;
  static constexpr std::size_t N = std::tuple_size_v<Tuple>;
  static constexpr auto keys = json::Codec<T>::keys;
  static constexpr auto presence = json::Codec<T>::presence;

  template <class Fn>
  static bool with_field(std::size_t index, Fn&& fn) {
    return json::Codec<T>::with_field(index, std::forward<Fn>(fn));
  }
  static bool read_field(std::size_t index, const json::Value& v, T& out, json::ReadError& e, KindForm form) {
    return with_field(index, [&](const auto& f) {
      using F = std::remove_cvref_t<decltype(f)>;
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      if constexpr (std::is_same_v<typename F::codec, json::Codec<M>>) {
        return read_member(v, out.*(f.member), e, form);
      } else {
        return F::codec::read(v, out.*(f.member), e);
      }
    });
  }
};

template <class T>
bool read_record_object(const json::Object& o, std::optional<std::string_view> skip_key, T& out, json::ReadError& e,
                        KindForm form) {
  using F = Fields<T>;
  std::array<bool, F::N> seen{};
  for (const auto& [key, member] : o) {
    if (key == skip_key) continue;
    const std::size_t index = json::Codec<T>::index_of(key);
    if (index >= F::N) return json::fail_value(e, json::unknown_field_text(key, F::keys));
    seen[index] = true;
    if (!F::read_field(index, member, out, e, form)) return false;
  }
  for (std::size_t i = 0; i < F::N; ++i) {
    if (!seen[i] && F::presence[i] == json::Presence::Required) {
      return json::fail_value(e, json::missing_field_text(F::keys[i]));
    }
  }
  return true;
}

template <class T>
bool read_record_array(std::span<const json::Value> elements, T& out, json::ReadError& e, KindForm form) {
  using F = Fields<T>;
  const std::size_t present = elements.size() < F::N ? elements.size() : F::N;
  for (std::size_t i = 0; i < present; ++i) {
    if (!F::read_field(i, elements[i], out, e, form)) return false;
  }
  for (std::size_t i = present; i < F::N; ++i) {
    if (F::presence[i] != json::Presence::OmittedWhenAbsent) {
      return json::fail_value(e, json::short_array_text(i, json::Record<T>::name, F::N));
    }
  }
  if (elements.size() > F::N) return json::fail_value(e, json::long_array_text(elements.size()));
  return true;
}

template <class T>
bool read_record(const json::Value& v, T& out, json::ReadError& e, KindForm form) {
  out = T{};
  if (v.is_object()) return read_record_object(v.as_object(), std::nullopt, out, e, form);
  if (v.is_array()) return read_record_array(std::span(v.as_array()), out, e, form);
  return json::fail_value_type(e, v, "struct " + std::string(json::Record<T>::name));
}

template <class T>
Result<T, json::ReadError> read_record_result(const json::Value& v, KindForm form) {
  T out{};
  json::ReadError e;
  if (!read_record(v, out, e, form)) return make_err(std::move(e));
  return out;
}

}  // namespace voxmerin::diagnostic_detail
