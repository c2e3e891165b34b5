#pragma once

// Readers and writers of typed values: scalars, optionals, lists, maps with
// text keys, free-form values, enumerations and records; writers of tagged
// unions of records.
//
// Every type has a Codec<T> with
//   static bool read(TextReader&, T&);                 // from JSON text
//   static bool read(const Value&, T&, ReadError&);    // from a parsed value
//   static void write(Writer&, const T&);
// Records describe their fields once (Record<T>) and get all three.
//
//   struct HistoryItem { std::string id, text, createdAt; };
//   template <> struct json::Record<HistoryItem> {
//     static constexpr std::string_view name = "HistoryItem";
//     static constexpr auto fields = std::tuple{
//         json::required("id", &HistoryItem::id),
//         json::required("text", &HistoryItem::text),
//         json::required("createdAt", &HistoryItem::createdAt)};
//   };
//
//   auto item = json::read_text<HistoryItem>(bytes);     // Result<HistoryItem, ReadError>
//   auto same = json::read_value<HistoryItem>(value);    // from a parsed tree
//   auto text = json::to_pretty(*item);                  // Result<std::string, WriteError>
//   auto tree = json::to_value(*item);                   // sorted-key value form
//
// A Record specialisation may also give
//   static constexpr json::UnknownKeys unknown_keys = json::UnknownKeys::Reject;
//   static T defaults();   // the values of absent keys (else T{})
// Fields are `required` (absent fails), `defaulted` (absent keeps the
// default) or `omitted_when_absent` (a std::optional or list that the writer
// leaves out when empty; absent reads as empty). Each takes an optional codec
// as its first template argument: json::defaulted<MyCodec>("key", &T::member).

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "voxmerin/common/result.hpp"
#include "voxmerin/json/enum_traits.hpp"
#include "voxmerin/json/error.hpp"
#include "voxmerin/json/text_reader.hpp"
#include "voxmerin/json/value.hpp"
#include "voxmerin/json/writer.hpp"

namespace voxmerin::json {

// ---- failure texts shared by the reading flavours ----

// What was met instead of the expected shape: "null", "boolean `true`",
// "integer `5`", "floating point `0.5`", "string \"x\"", "sequence", "map".
std::string found_of(const Value& v);
std::string found_of(const Number& n);
std::string found_of_string(std::string_view s);
std::string invalid_type_text(std::string_view found, std::string_view expected);

// A data failure without position (reading from a parsed value).
inline bool fail_value(ReadError& e, std::string message) {
  e = ReadError{JsonKind::Data, std::move(message), std::nullopt};
  return false;
}
inline bool fail_value_type(ReadError& e, const Value& v, std::string_view expected) {
  return fail_value(e, invalid_type_text(found_of(v), expected));
}

// The number held by a numeric value.
std::optional<Number> number_of(const Value& v);

// Integer conversions with the failure texts of the readers; the result is
// empty on success, else the message.
std::optional<std::string> unsigned_from_number(const Number& n, std::uint64_t max, std::string_view expected,
                                                std::uint64_t& out);
std::optional<std::string> signed_from_number(const Number& n, std::int64_t min, std::int64_t max,
                                              std::string_view expected, std::int64_t& out);
double double_from_number(const Number& n);
float float_from_number(const Number& n);

void write_value(Writer& w, const Value& v);

template <class T, class Enable = void>
struct Codec;

// ---- scalars ----

template <>
struct Codec<bool> {
  static bool read(TextReader& r, bool& out) {
    switch (r.peek()) {
      case 't': out = true; return r.read_literal("true");
      case 'f': out = false; return r.read_literal("false");
      default: return r.fail_invalid_type("a boolean");
    }
  }
  static bool read(const Value& v, bool& out, ReadError& e) {
    if (!v.is_bool()) return fail_value_type(e, v, "a boolean");
    out = v.as_bool();
    return true;
  }
  static void write(Writer& w, bool b) { w.bool_value(b); }
};

inline bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

template <class T>
constexpr std::string_view integer_type_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view name = integer_type_name<T>();

  static std::optional<std::string> convert(const Number& n, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t u = 0;
      auto message = unsigned_from_number(n, std::numeric_limits<T>::max(), name, u);
      if (!message) out = static_cast<T>(u);
      return message;
    } else {
      std::int64_t i = 0;
      auto message = signed_from_number(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name, i);
      if (!message) out = static_cast<T>(i);
      return message;
    }
  }
  static bool read(TextReader& r, T& out) {
    if (!starts_number(r.peek())) return r.fail_invalid_type(name);
    Number n;
    if (!r.read_number(n)) return false;
    if (auto message = convert(n, out)) return r.fail_after(JsonKind::Data, std::move(*message));
    return true;
  }
  static bool read(const Value& v, T& out, ReadError& e) {
    auto n = number_of(v);
    if (!n) return fail_value_type(e, v, name);
    if (auto message = convert(*n, out)) return fail_value(e, std::move(*message));
    return true;
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_unsigned_v<T>) {
      w.u64_value(v);
    } else {
      w.i64_value(v);
    }
  }
};

template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static_assert(std::is_same_v<F, float> || std::is_same_v<F, double>);
  static constexpr std::string_view name = std::is_same_v<F, float> ? "f32" : "f64";

  static F convert(const Number& n) {
    if constexpr (std::is_same_v<F, float>) {
      return float_from_number(n);
    } else {
      return double_from_number(n);
    }
  }
  static bool read(TextReader& r, F& out) {
    if (!starts_number(r.peek())) return r.fail_invalid_type(name);
    Number n;
    if (!r.read_number(n)) return false;
    out = convert(n);
    return true;
  }
  static bool read(const Value& v, F& out, ReadError& e) {
    auto n = number_of(v);
    if (!n) return fail_value_type(e, v, name);
    out = convert(*n);
    return true;
  }
  static void write(Writer& w, F v) {
    if constexpr (std::is_same_v<F, float>) {
      w.f32_value(v);
    } else {
      w.f64_value(v);
    }
  }
};

template <>
struct Codec<std::string> {
  static bool read(TextReader& r, std::string& out) {
    if (r.peek() != '"') return r.fail_invalid_type("a string");
    std::string_view s;
    if (!r.read_string(s)) return false;
    out.assign(s);
    return true;
  }
  static bool read(const Value& v, std::string& out, ReadError& e) {
    if (!v.is_string()) return fail_value_type(e, v, "a string");
    out = v.as_string();
    return true;
  }
  static void write(Writer& w, std::string_view s) { w.string_value(s); }
};

// Fixed or borrowed texts are written like strings.
template <>
struct Codec<std::string_view> {
  static void write(Writer& w, std::string_view s) { w.string_value(s); }
};

// Free-form JSON: read with the nesting limit, written with sorted keys.
template <>
struct Codec<Value> {
  static bool read(TextReader& r, Value& out) { return r.read_value(out); }
  static bool read(const Value& v, Value& out, ReadError&) {
    out = v;
    return true;
  }
  static void write(Writer& w, const Value& v) { write_value(w, v); }
};

// ---- optionals, lists, maps ----

template <class T>
struct Codec<std::optional<T>> {
  static bool read(TextReader& r, std::optional<T>& out) {
    if (r.peek() == 'n') {
      out.reset();
      return r.read_literal("null");
    }
    if (!out) out.emplace();
    return Codec<T>::read(r, *out);
  }
  static bool read(const Value& v, std::optional<T>& out, ReadError& e) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return Codec<T>::read(v, *out, e);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null_value();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static_assert(!std::is_same_v<T, bool>, "std::vector<bool> has no element references");

  static bool read(TextReader& r, std::vector<T>& out) {
    if (r.peek() != '[') return r.fail_invalid_type("a sequence");
    if (!r.open()) return false;
    out.clear();
    bool first = true;
    for (;;) {
      const auto step = r.next_element(first);
      if (step == TextReader::Step::Error) return false;
      if (step == TextReader::Step::End) break;
      if (!Codec<T>::read(r, out.emplace_back())) return false;
    }
    r.close();
    return true;
  }
  static bool read(const Value& v, std::vector<T>& out, ReadError& e) {
    if (!v.is_array()) return fail_value_type(e, v, "a sequence");
    out.clear();
    out.reserve(v.as_array().size());
    for (const Value& element : v.as_array()) {
      if (!Codec<T>::read(element, out.emplace_back(), e)) return false;
    }
    return true;
  }
  static void write(Writer& w, const std::vector<T>& list) {
    w.begin_array();
    for (const T& element : list) {
      w.element();
      Codec<T>::write(w, element);
    }
    w.end_array();
  }
};

// A map with free text keys, held and written in ascending byte order of
// its keys; a key that repeats keeps its later value.
template <class T, class Compare>
struct Codec<std::map<std::string, T, Compare>> {
  using Map = std::map<std::string, T, Compare>;

  static bool read(TextReader& r, Map& out) {
    if (r.peek() != '{') return r.fail_invalid_type("a map");
    if (!r.open()) return false;
    out.clear();
    bool first = true;
    for (;;) {
      std::string_view key_view;
      const auto step = r.next_key(first, key_view);
      if (step == TextReader::Step::Error) return false;
      if (step == TextReader::Step::End) break;
      std::string key(key_view);
      if (!r.expect_colon()) return false;
      T value{};
      if (!Codec<T>::read(r, value)) return false;
      out.insert_or_assign(std::move(key), std::move(value));
    }
    r.close();
    return true;
  }
  static bool read(const Value& v, Map& out, ReadError& e) {
    if (!v.is_object()) return fail_value_type(e, v, "a map");
    out.clear();
    for (const auto& [key, element] : v.as_object()) {
      T value{};
      if (!Codec<T>::read(element, value, e)) return false;
      out.insert_or_assign(key, std::move(value));
    }
    return true;
  }
  static void write(Writer& w, const Map& map) {
    w.begin_object();
    for (const auto& [key, value] : map) {
      w.key(key);
      Codec<T>::write(w, value);
    }
    w.end_object();
  }
};

// A free-form object: its members read as free-form values, with the
// nesting limit; a key that repeats keeps its later value.
template <>
struct Codec<Object> {
  static bool read(TextReader& r, Object& out) {
    if (r.peek() != '{') return r.fail_invalid_type("a map");
    Value v;
    if (!r.read_value(v)) return false;
    out = std::move(v.as_object());
    return true;
  }
  static bool read(const Value& v, Object& out, ReadError& e) {
    if (!v.is_object()) return fail_value_type(e, v, "a map");
    out = v.as_object();
    return true;
  }
  static void write(Writer& w, const Object& object) {
    w.begin_object();
    for (const auto& [key, value] : object) {
      w.key(key);
      write_value(w, value);
    }
    w.end_object();
  }
};

// ---- enumerations ----

// Reads an enumeration name from text: the name as a string, or an object
// whose single member is the name with the value null. Any other token is
// the syntax failure "expected value".
bool read_enum_name_text(TextReader& r, std::span<const std::string_view> names, std::size_t& index);
// The same from a parsed value: a string, or an object with exactly one
// member whose value is null (also an empty object when
// `allow_empty_object_payload`, as the cause readers accept).
bool read_enum_name_value(const Value& v, std::span<const std::string_view> names, std::size_t& index, ReadError& e,
                          bool allow_empty_object_payload = false);
// "unknown variant `<name>`, expected <list>"
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names);

template <NamedEnum E>
struct Codec<E> {
  static bool read(TextReader& r, E& out) {
    std::size_t index = 0;
    if (!read_enum_name_text(r, EnumTraits<E>::names, index)) return false;
    out = static_cast<E>(index);
    return true;
  }
  static bool read(const Value& v, E& out, ReadError& e) {
    std::size_t index = 0;
    if (!read_enum_name_value(v, EnumTraits<E>::names, index, e)) return false;
    out = static_cast<E>(index);
    return true;
  }
  static void write(Writer& w, E value) { w.string_value(enum_name(value)); }
};

// ---- records ----

enum class UnknownKeys : std::uint8_t { Skip, Reject };
enum class Presence : std::uint8_t { Required, Defaulted, OmittedWhenAbsent };

template <class Owner, class M, class C>
struct FieldDef {
  using codec = C;
  std::string_view key;
  M Owner::*member;
  Presence presence;
};

template <class C, class M>
using CodecOr = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;

template <class C = void, class Owner, class M>
constexpr FieldDef<Owner, M, CodecOr<C, M>> required(std::string_view key, M Owner::*member) {
  return {key, member, Presence::Required};
}
template <class C = void, class Owner, class M>
constexpr FieldDef<Owner, M, CodecOr<C, M>> defaulted(std::string_view key, M Owner::*member) {
  return {key, member, Presence::Defaulted};
}
template <class C = void, class Owner, class M>
constexpr FieldDef<Owner, M, CodecOr<C, M>> omitted_when_absent(std::string_view key, M Owner::*member) {
  return {key, member, Presence::OmittedWhenAbsent};
}

template <class T>
struct Record;

template <class T>
concept RecordType = requires {
  Record<T>::name;
  Record<T>::fields;
};

template <class T>
T make_default() {
  if constexpr (requires { Record<T>::defaults(); }) {
    return Record<T>::defaults();
  } else {
    return T{};
  }
}

// Failure texts of the record readers.
std::string missing_field_text(std::string_view key);
std::string duplicate_field_text(std::string_view key);
std::string unknown_field_text(std::string_view key, std::span<const std::string_view> keys);
std::string short_array_text(std::size_t position, std::string_view record, std::size_t count);
std::string long_array_text(std::size_t length);

template <RecordType T>
struct Codec<T> {
  using Fields = std::remove_cvref_t<decltype(Record<T>::fields)>;
  static constexpr std::size_t N = std::tuple_size_v<Fields>;
  static constexpr UnknownKeys unknown_keys = [] {
    if constexpr (requires { Record<T>::unknown_keys; }) {
      return Record<T>::unknown_keys;
    } else {
      return UnknownKeys::Skip;
    }
  }();
  static constexpr std::array<std::string_view, N> keys =
      std::apply([](const auto&... f) { return std::array<std::string_view, N>{f.key...}; }, Record<T>::fields);
  static constexpr std::array<Presence, N> presence =
      std::apply([](const auto&... f) { return std::array<Presence, N>{f.presence...}; }, Record<T>::fields);

  static std::size_t index_of(std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i] == key) return i;
    }
    return N;
  }
  static std::string struct_text() { return "struct " + std::string(Record<T>::name); }

  // Calls fn(field) for the field at `index`.
  template <class Fn>
  static bool with_field(std::size_t index, Fn&& fn) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool ok = false;
      (void)((I == index && (ok = fn(std::get<I>(Record<T>::fields)), true)) || ...);
      return ok;
    }
    (std::make_index_sequence<N>{});
  }
  static bool read_field(std::size_t index, TextReader& r, T& out) {
    return with_field(index,
                      [&](const auto& f) { return std::remove_cvref_t<decltype(f)>::codec::read(r, out.*(f.member)); });
  }
  static bool read_field(std::size_t index, const Value& v, T& out, ReadError& e) {
    return with_field(
        index, [&](const auto& f) { return std::remove_cvref_t<decltype(f)>::codec::read(v, out.*(f.member), e); });
  }
  // The failure for a missing key, or nullopt when every absent key may be absent.
  static std::optional<std::string> missing(const std::array<bool, N>& seen) {
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && presence[i] == Presence::Required) return missing_field_text(keys[i]);
    }
    return std::nullopt;
  }
  static std::optional<std::string> short_array(std::size_t present) {
    for (std::size_t i = present; i < N; ++i) {
      if (presence[i] == Presence::Required) return short_array_text(i, Record<T>::name, N);
    }
    return std::nullopt;
  }

  static bool read(TextReader& r, T& out) {
    const int c = r.peek();
    if (c != '{' && c != '[') return r.fail_invalid_type(struct_text());
    if (!r.open()) return false;
    out = make_default<T>();
    if (c == '{') {
      std::array<bool, N> seen{};
      bool first = true;
      for (;;) {
        std::string_view key;
        const auto step = r.next_key(first, key);
        if (step == TextReader::Step::Error) return false;
        if (step == TextReader::Step::End) break;
        const std::size_t index = index_of(key);
        if (index < N) {
          if (seen[index]) return r.fail_after(JsonKind::Data, duplicate_field_text(key));
          seen[index] = true;
          if (!r.expect_colon() || !read_field(index, r, out)) return false;
        } else if constexpr (unknown_keys == UnknownKeys::Reject) {
          return r.fail_after(JsonKind::Data, unknown_field_text(key, keys));
        } else {
          if (!r.expect_colon() || !r.skip_value()) return false;
        }
      }
      r.close();
      if (auto message = missing(seen)) return r.fail_after(JsonKind::Data, std::move(*message));
      return true;
    }
    bool first = true;
    for (std::size_t i = 0; i < N; ++i) {
      const auto step = r.next_element(first);
      if (step == TextReader::Step::Error) return false;
      if (step == TextReader::Step::End) {
        r.close();
        if (auto message = short_array(i)) return r.fail_after(JsonKind::Data, std::move(*message));
        return true;
      }
      if (!read_field(i, r, out)) return false;
    }
    if (!r.end_fixed_array()) return false;
    r.close();
    return true;
  }

  static bool read(const Value& v, T& out, ReadError& e) {
    out = make_default<T>();
    if (v.is_object()) {
      std::array<bool, N> seen{};
      for (const auto& [key, member] : v.as_object()) {
        const std::size_t index = index_of(key);
        if (index < N) {
          seen[index] = true;
          if (!read_field(index, member, out, e)) return false;
        } else if constexpr (unknown_keys == UnknownKeys::Reject) {
          return fail_value(e, unknown_field_text(key, keys));
        }
      }
      if (auto message = missing(seen)) return fail_value(e, std::move(*message));
      return true;
    }
    if (v.is_array()) {
      const Array& a = v.as_array();
      const std::size_t present = a.size() < N ? a.size() : N;
      for (std::size_t i = 0; i < present; ++i) {
        if (!read_field(i, a[i], out, e)) return false;
      }
      if (auto message = short_array(present)) return fail_value(e, std::move(*message));
      if (a.size() > N) return fail_value(e, long_array_text(a.size()));
      return true;
    }
    return fail_value_type(e, v, struct_text());
  }

  template <class M>
  static bool absent(const M& m) {
    if constexpr (requires { m.has_value(); }) {
      return !m.has_value();
    } else if constexpr (requires { m.empty(); }) {
      return m.empty();
    } else {
      return false;
    }
  }
  // The members alone, into an object the caller opened.
  static void write_fields(Writer& w, const T& v) {
    std::apply(
        [&](const auto&... f) {
          (([&] {
             if (f.presence == Presence::OmittedWhenAbsent && absent(v.*(f.member))) return;
             w.key(f.key);
             std::remove_cvref_t<decltype(f)>::codec::write(w, v.*(f.member));
           }()),
           ...);
        },
        Record<T>::fields);
  }
  static void write(Writer& w, const T& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
};

// ---- tagged unions ----

// A value that is one of several records, written as the record's object
// with a tag key first that names which one it is:
//
//   struct HotkeyCaptured { std::string hotkey; };      // with its Record
//   struct HotkeyCaptureTimedOut {};                      // with its Record (no fields)
//   using HotkeyCaptureResult = std::variant<HotkeyCaptured, HotkeyCaptureTimedOut>;
//   template <> struct json::Union<HotkeyCaptureResult> {
//     static constexpr std::string_view name = "HotkeyCaptureResult";
//     static constexpr std::string_view tag = "status";
//     static constexpr std::array<std::string_view, 2> tags{"captured", "timeout"};  // in variant order
//   };
//
//   json::to_compact(HotkeyCaptureResult{HotkeyCaptured{"Ctrl+K"}})
//       == R"({"status":"captured","hotkey":"Ctrl+K"})"
//
// Written only: these are answers the program gives, never reads.
template <class V>
struct Union;

template <class V>
concept UnionType = requires {
  Union<V>::name;
  Union<V>::tag;
  Union<V>::tags;
}
&&std::variant_size_v<V> == Union<V>::tags.size();

template <UnionType V>
struct Codec<V> {
  static void write(Writer& w, const V& v) {
    w.begin_object();
    w.key(Union<V>::tag);
    w.string_value(Union<V>::tags[v.index()]);
    std::visit([&](const auto& record) { Codec<std::remove_cvref_t<decltype(record)>>::write_fields(w, record); }, v);
    w.end_object();
  }
};

// ---- documents ----

// Reads a whole document from JSON text: one value, then only whitespace.
// The text must be UTF-8; nesting is limited to 127 open levels.
template <class T>
Result<T, ReadError> read_text(std::string_view text) {
  TextReader r(text);
  T out = make_default<T>();
  if (!Codec<T>::read(r, out) || !r.finish()) return make_err(r.take_error());
  return out;
}

// Reads a value of type T from a parsed value (failures without position).
template <class T>
Result<T, ReadError> read_value(const Value& v) {
  T out = make_default<T>();
  ReadError e;
  if (!Codec<T>::read(v, out, e)) return make_err(std::move(e));
  return out;
}

// Parses JSON text into a value tree, with the nesting limit; a repeated key
// keeps its last value.
Result<Value, ReadError> parse(std::string_view text);

// The writers of whole documents. `expected_size` (optional) is the size
// the text is likely to reach, e.g. the file's size when it was last
// written: the output buffer is reserved once for it (see Writer).
template <class T>
Result<std::string, WriteError> to_compact(const T& v, std::size_t expected_size = 0) {
  Writer w(Writer::Style::Compact, expected_size);
  Codec<T>::write(w, v);
  return std::move(w).finish();
}

template <class T>
Result<std::string, WriteError> to_pretty(const T& v, std::size_t expected_size = 0) {
  Writer w(Writer::Style::Pretty, expected_size);
  Codec<T>::write(w, v);
  return std::move(w).finish();
}

// The value form of a record: the same members as its written form, held
// in a tree whose objects keep their keys in byte order.
template <class T>
Result<Value, WriteError> to_value(const T& v) {
  auto text = to_compact(v);
  if (!text.ok()) return make_err(std::move(text).error());
  auto value = parse(*text);
  if (!value.ok()) return make_err(WriteError{std::move(value).error().message});
  return std::move(value).value();
}

}  // namespace voxmerin::json
