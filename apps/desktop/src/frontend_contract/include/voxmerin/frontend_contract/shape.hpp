#pragma once

// The JSON form of a value as a page sees it, described at run time: the
// command table says with it what each argument and answer is, and
// `voxmerin-devtool contract typescript` writes the pages' types from it.
//
//   const Shape& s = shape_of<HistoryResult>();   // record "HistoryResult", its fields in order
//   shape_of<std::optional<std::string>>();        // optional string
//   shape_of<HotkeyCaptureResult>();               // one of several records, told apart by "status"
//   shape_of<Declared<"AppError">>();              // a record the pages declare themselves
//   shape_of<ChannelOf<float>>();                  // a channel the page passes
//
// Records, tagged unions and enumerations are described from their JSON
// tables (json::Record, json::Union, VOXMERIN_JSON_ENUM), so a field added to
// a record is a field of the pages' type. The one record the pages declare
// themselves is the error record, which their error model owns.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "voxmerin/json/json.hpp"
#include "voxmerin/records/app_error.hpp"

namespace voxmerin::frontend_contract {

enum class ShapeKind : std::uint8_t {
  nothing,  // the answer null
  boolean,
  number,
  string,
  json,         // any JSON value
  optional,     // element or null
  list,         // array of element
  enumeration,  // one of `names`
  record,       // object with `fields`
  one_of,       // one of the records of `fields`, told apart by the value of the key `tag`
  declared,     // a type the pages declare by `name`
  channel,      // a channel the page passes; the native side sends elements over it
};

struct Shape;

struct ShapeField {
  std::string_view key{};
  const Shape* shape = nullptr;
  bool always_written = true;  // false: the writer leaves the key out when it is empty
};

struct Shape {
  ShapeKind kind = ShapeKind::nothing;
  std::string_view name{};                    // enumeration, record, declared
  const Shape* element = nullptr;             // optional, list, channel
  std::span<const std::string_view> names{};  // enumeration: the written names in order
  std::vector<ShapeField> fields{};           // record: in writing order; one_of: each record under its tag value
  std::string_view tag{};                     // one_of: the key that tells the records apart
};

// A name given as a template argument: Declared<"HomeSnapshot">.
template <std::size_t N>
struct ShapeName {
  char text[N]{};
  constexpr ShapeName(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// A record the pages declare by this name (the native side writes it by hand).
template <ShapeName Name>
struct Declared {};

// A channel the page passes; the native side sends T's over it.
template <class T>
struct ChannelOf {};

template <class T>
const Shape& shape_of();

namespace detail {

template <class T>
struct Describe;

template <>
struct Describe<void> {
  static Shape make() { return {ShapeKind::nothing}; }
};
template <>
struct Describe<bool> {
  static Shape make() { return {ShapeKind::boolean}; }
};
template <class T>
requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) struct Describe<T> {
  static Shape make() { return {ShapeKind::number}; }
};
template <>
struct Describe<std::string> {
  static Shape make() { return {ShapeKind::string}; }
};
template <>
struct Describe<json::Value> {
  static Shape make() { return {ShapeKind::json}; }
};
template <class T>
struct Describe<std::optional<T>> {
  static Shape make() { return {ShapeKind::optional, {}, &shape_of<T>()}; }
};
template <class T>
struct Describe<std::vector<T>> {
  static Shape make() { return {ShapeKind::list, {}, &shape_of<T>()}; }
};
template <class T>
struct Describe<ChannelOf<T>> {
  static Shape make() { return {ShapeKind::channel, {}, &shape_of<T>()}; }
};
template <ShapeName Name>
struct Describe<Declared<Name>> {
  static constexpr auto name = Name;
  static Shape make() { return {ShapeKind::declared, name.view()}; }
};
// The pages' error model declares the error record itself, with its
// diagnostic (src/lib/errors/app-error.ts).
template <>
struct Describe<AppError> : Describe<Declared<"AppError">> {};

template <json::UnionType V>
struct Describe<V> {
  static Shape make() {
    Shape s{ShapeKind::one_of, json::Union<V>::name};
    s.tag = json::Union<V>::tag;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (s.fields.push_back({json::Union<V>::tags[I], &shape_of<std::variant_alternative_t<I, V>>()}), ...);
    }
    (std::make_index_sequence<std::variant_size_v<V>>{});
    return s;
  }
};

template <json::NamedEnum E>
struct Describe<E> {
  static Shape make() {
    return {ShapeKind::enumeration, json::EnumTraits<E>::type_name, nullptr, json::EnumTraits<E>::names};
  }
};

template <json::RecordType T>
struct Describe<T> {
  template <class Owner, class M, class C>
  static ShapeField field(const json::FieldDef<Owner, M, C>& f) {
    static_assert(std::is_same_v<C, json::Codec<M>>, "a field with a codec of its own has no shape to describe");
    return {f.key, &shape_of<M>(), f.presence != json::Presence::OmittedWhenAbsent};
  }
  static Shape make() {
    Shape s{ShapeKind::record, json::Record<T>::name};
    std::apply([&](const auto&... f) { (s.fields.push_back(field(f)), ...); }, json::Record<T>::fields);
    return s;
  }
};

}  // namespace detail

template <class T>
const Shape& shape_of() {
  static const Shape shape = detail::Describe<T>::make();
  return shape;
}

}  // namespace voxmerin::frontend_contract
