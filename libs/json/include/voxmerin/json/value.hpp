#pragma once

// A parsed JSON value: null, boolean, integer, float, string, array or object.
//
// Integers keep their sign: a non-negative integer is held as an unsigned
// 64-bit number and a negative one as a signed 64-bit number; every other
// number is a 64-bit float. An object holds each key once and keeps its keys
// in ascending byte order (std::string compares as unsigned bytes), which is
// also the order in which it is written and visited.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace voxmerin::json {

class Value;
using Array = std::vector<Value>;

// The members of an object: a vector of (key, value) pairs sorted by key,
// with the map operations callers use (find, at, operator[],
// insert_or_assign, emplace, erase, iteration in ascending key order). One
// allocation holds all members; as with any vector, inserting or erasing a
// member moves the others, so references into the object do not survive it.
class Object {
 public:
  using key_type = std::string;
  using mapped_type = Value;
  using value_type = std::pair<std::string, Value>;
  using size_type = std::size_t;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;
  using reverse_iterator = std::vector<value_type>::reverse_iterator;
  using const_reverse_iterator = std::vector<value_type>::const_reverse_iterator;

  Object() = default;
  // As std::map: of a key given twice, the first member is kept.
  Object(std::initializer_list<value_type> members);
  // Members in any order; of a key given twice, the last member is kept (as
  // in parsed text).
  static Object from_members(std::vector<value_type> members);

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  const_iterator cbegin() const;
  const_iterator cend() const;
  reverse_iterator rbegin();
  reverse_iterator rend();
  const_reverse_iterator rbegin() const;
  const_reverse_iterator rend() const;

  size_type size() const;
  bool empty() const;
  void clear();

  iterator lower_bound(std::string_view key);
  const_iterator lower_bound(std::string_view key) const;
  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const;
  size_type count(std::string_view key) const;
  // The member's value; throws std::out_of_range when the key is absent.
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  // The member's value, inserted as null when absent.
  Value& operator[](std::string_view key);

  std::pair<iterator, bool> insert_or_assign(std::string key, Value value);
  // Inserts when the key is absent; otherwise leaves the member as it is.
  std::pair<iterator, bool> insert(value_type member);
  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string key, Args&&... args);
  template <class K, class V>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    return try_emplace(std::string(std::forward<K>(key)), std::forward<V>(value));
  }

  size_type erase(std::string_view key);
  iterator erase(const_iterator position);

  bool operator==(const Object& other) const;

 private:
  std::vector<value_type> members_;
};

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
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::const_iterator Object::cbegin() const { return members_.cbegin(); }
inline Object::const_iterator Object::cend() const { return members_.cend(); }
inline Object::size_type Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline void Object::clear() { members_.clear(); }
inline Object::size_type Object::count(std::string_view key) const { return contains(key) ? 1 : 0; }
inline Object::reverse_iterator Object::rbegin() { return members_.rbegin(); }
inline Object::reverse_iterator Object::rend() { return members_.rend(); }
inline Object::const_reverse_iterator Object::rbegin() const { return members_.rbegin(); }
inline Object::const_reverse_iterator Object::rend() const { return members_.rend(); }

inline Object::iterator Object::lower_bound(std::string_view key) {
  auto first = members_.begin();
  auto count = members_.size();
  while (count > 0) {
    const auto half = count / 2;
    const auto middle = first + static_cast<std::ptrdiff_t>(half);
    if (std::string_view(middle->first) < key) {
      first = middle + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}

inline Object::const_iterator Object::lower_bound(std::string_view key) const {
  return const_cast<Object*>(this)->lower_bound(key);
}

inline Object::iterator Object::find(std::string_view key) {
  const auto it = lower_bound(key);
  return it != members_.end() && it->first == key ? it : members_.end();
}

inline Object::const_iterator Object::find(std::string_view key) const {
  const auto it = lower_bound(key);
  return it != members_.end() && it->first == key ? it : members_.end();
}

inline bool Object::contains(std::string_view key) const { return find(key) != end(); }

template <class... Args>
std::pair<Object::iterator, bool> Object::try_emplace(std::string key, Args&&... args) {
  const auto it = lower_bound(key);
  if (it != members_.end() && it->first == key) return {it, false};
  return {members_.emplace(it, std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                           std::forward_as_tuple(std::forward<Args>(args)...)),
          true};
}

inline Object::Object(std::initializer_list<value_type> members) {
  members_.reserve(members.size());
  for (const auto& member : members) insert(member);
}

inline std::pair<Object::iterator, bool> Object::insert(value_type member) {
  return try_emplace(std::move(member.first), std::move(member.second));
}

inline std::pair<Object::iterator, bool> Object::insert_or_assign(std::string key, Value value) {
  const auto it = lower_bound(key);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return {it, false};
  }
  return {members_.emplace(it, std::move(key), std::move(value)), true};
}

inline Value& Object::at(std::string_view key) {
  const auto it = find(key);
  if (it == members_.end()) throw std::out_of_range("json::Object::at: no such key");
  return it->second;
}

inline const Value& Object::at(std::string_view key) const { return const_cast<Object*>(this)->at(key); }

inline Value& Object::operator[](std::string_view key) {
  auto it = lower_bound(key);
  if (it == members_.end() || it->first != key) it = members_.emplace(it, std::string(key), Value());
  return it->second;
}

inline Object::iterator Object::erase(const_iterator position) { return members_.erase(position); }

inline bool Object::operator==(const Object& other) const { return members_ == other.members_; }

inline Object::size_type Object::erase(std::string_view key) {
  const auto it = find(key);
  if (it == members_.end()) return 0;
  members_.erase(it);
  return 1;
}

}  // namespace voxmerin::json
