#pragma once

// A parsed JSON value: null, boolean, integer, float, string, array or object.
//
// Integers keep their sign: a non-negative integer is held as an unsigned
// 64-bit number and a negative one as a signed 64-bit number; every other
// number is a 64-bit float. An object holds each key once and keeps its keys
// in ascending byte order (std::string compares as unsigned bytes), which is
// also the order in which it is written and visited.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace voxmerin::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Type : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int n) : Value(static_cast<std::int64_t>(n)) {}
  Value(unsigned n) : v_(static_cast<std::uint64_t>(n)) {}
  Value(std::uint64_t n) : v_(n) {}
  Value(std::int64_t n) {
    if (n >= 0) {
      v_ = static_cast<std::uint64_t>(n);
    } else {
      v_ = n;
    }
  }
  Value(long long n) : Value(static_cast<std::int64_t>(n)) {}
  Value(unsigned long long n) : v_(static_cast<std::uint64_t>(n)) {}
  Value(double f) : v_(f) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_u64() const { return type() == Type::U64; }
  bool is_i64() const { return type() == Type::I64; }
  bool is_f64() const { return type() == Type::F64; }
  bool is_number() const { return is_u64() || is_i64() || is_f64(); }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Accessors of the held alternative (the type must match).
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The member under `key` of an object, or nullptr (also when not an object).
  const Value* find(std::string_view key) const {
    if (!is_object()) return nullptr;
    const auto& o = as_object();
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->second;
  }

  // Inserts or replaces the member `key` of an object (a null value becomes an
  // empty object first).
  Value& set(std::string key, Value value) {
    if (is_null()) v_ = Object{};
    return as_object().insert_or_assign(std::move(key), std::move(value)).first->second;
  }

  // Appends to an array (a null value becomes an empty array first).
  Value& push_back(Value value) {
    if (is_null()) v_ = Array{};
    return as_array().emplace_back(std::move(value));
  }

  bool operator==(const Value& other) const = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      v_;
};

}  // namespace voxmerin::json
