#pragma once

// Enumerations with serialised names.
//
// Every enumeration that the program writes as a JSON string is declared with
// VOXMERIN_JSON_ENUM from a list of (Enumerator, "name") pairs in variant order.
// The list gives the enum class, its serialised names (what the writers write
// and the readers accept, byte for byte) and its debug names (the PascalCase
// form of the serialised name). The list stands in the header of the record
// or error that holds the enumeration, so a new value touches that header
// alone; this library keeps only the mechanism.
//
//   #define MY_COLOUR(X) X(DarkRed, "dark_red") X(Blue, "blue")
//   VOXMERIN_JSON_ENUM(Colour, MY_COLOUR)
//
//   json::enum_name(Colour::DarkRed)          == "dark_red"
//   json::enum_debug_name(Colour::DarkRed)    == "DarkRed"
//   json::enum_from_name<Colour>("blue")      == Colour::Blue
//   json::expected_names<Colour>()            == "`dark_red` or `blue`"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace voxmerin::json {

// Specialised by VOXMERIN_JSON_ENUM: `names` holds the serialised names in
// variant order, `type_name` the enumeration's name.
template <class E>
struct EnumTraits;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  EnumTraits<E>::names;
  EnumTraits<E>::type_name;
};

template <NamedEnum E>
constexpr std::size_t enum_count() {
  return EnumTraits<E>::names.size();
}

template <NamedEnum E>
constexpr std::string_view enum_name(E value) {
  const auto index = static_cast<std::size_t>(value);
  return index < EnumTraits<E>::names.size() ? EnumTraits<E>::names[index] : std::string_view{};
}

template <NamedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumTraits<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The debug form of a serialised name: each part between '_' or '-' starts
// with a capital ("insertion_failed" and "insertionFailed" -> "InsertionFailed").
std::string debug_name_from_serialised(std::string_view serialised);

template <NamedEnum E>
std::string enum_debug_name(E value) {
  return debug_name_from_serialised(enum_name(value));
}

// True when every serialised name is non-empty and none repeats: what makes
// each name read back as its own value. Every table is checked where it is
// declared.
template <std::size_t N>
constexpr bool distinct_names(const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i].empty()) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}

// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`": the list of names that the
// reading failures put after "expected ".
std::string expected_list(std::span<const std::string_view> names);

template <NamedEnum E>
std::string expected_names() {
  return expected_list(EnumTraits<E>::names);
}

}  // namespace voxmerin::json

#define VOXMERIN_JSON_ENUM_ENUMERATOR_(id, text) id,
#define VOXMERIN_JSON_ENUM_NAME_(id, text) std::string_view{text},

// Declares `enum class Type` with its serialised names, next to the record
// that holds it. Use it inside namespace voxmerin (the specialisation of
// json::EnumTraits is declared from there).
#define VOXMERIN_JSON_ENUM(Type, LIST)                                     \
  enum class Type : std::uint8_t { LIST(VOXMERIN_JSON_ENUM_ENUMERATOR_) }; \
  template <>                                                              \
  struct json::EnumTraits<Type> {                                          \
    static constexpr std::string_view type_name = #Type;                   \
    static constexpr std::array names{LIST(VOXMERIN_JSON_ENUM_NAME_)};     \
  };                                                                       \
  static_assert(json::distinct_names(json::EnumTraits<Type>::names), #Type ": a serialised name is empty or repeated")

#define VOXMERIN_JSON_ENUM_ALIAS_(id, snake) snake = id,
#define VOXMERIN_JSON_ENUM_SNAKE_NAME_(id, snake) std::string_view{#snake},

// Like VOXMERIN_JSON_ENUM for a list of (Enumerator, snake_name) pairs whose
// serialised name is the snake_case identifier itself; each value can also
// be spelt by that name (`Type::snake_name`), as the key output's code does.
#define VOXMERIN_JSON_ENUM_SNAKE(Type, LIST)                                                               \
  enum class Type : std::uint8_t { LIST(VOXMERIN_JSON_ENUM_ENUMERATOR_) LIST(VOXMERIN_JSON_ENUM_ALIAS_) }; \
  template <>                                                                                              \
  struct json::EnumTraits<Type> {                                                                          \
    static constexpr std::string_view type_name = #Type;                                                   \
    static constexpr std::array names{LIST(VOXMERIN_JSON_ENUM_SNAKE_NAME_)};                               \
  };                                                                                                       \
  static_assert(json::distinct_names(json::EnumTraits<Type>::names), #Type ": a serialised name is empty or repeated")
