#pragma once

// Member lookups on the objects of an old settings document.

#include <string>
#include <string_view>

#include "voxmerin/json/value.hpp"

namespace voxmerin::legacy_members {

// The member under `key`, or nullptr when it is missing.
inline const json::Value* member(const json::Object& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

// The string under `key` exactly as stored; nullptr when missing or not a string.
inline const std::string* string_member(const json::Object& object, std::string_view key) {
  const json::Value* v = member(object, key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// The string under `key` as written: the empty text when missing or not a string.
inline std::string as_written(const json::Object& object, std::string_view key) {
  const std::string* s = string_member(object, key);
  return s ? *s : std::string();
}

// "enabled" of a rule or command: missing true, otherwise its truth value.
bool enabled_of(const json::Object& object);

}  // namespace voxmerin::legacy_members
