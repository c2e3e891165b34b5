#pragma once

// Reading helpers shared by the record tests.

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>

#include "voxmerin/json/json.hpp"
#include "voxmerin/testing/json_forms.hpp"
#include "voxmerin/testing/files.hpp"

namespace voxmerin::records_test {

// The failure of reading `text` as T from text (class Io when it read).
template <class T>
json::ReadError text_error(std::string_view text) {
  auto r = json::read_text<T>(text);
  if (r.ok()) return json::ReadError{JsonKind::Io, "read succeeded", std::nullopt};
  return r.error();
}

// The failure of reading `text`, parsed into a value first, as T.
template <class T>
json::ReadError value_error(std::string_view text) {
  auto v = json::parse(text);
  if (!v.ok()) return v.error();
  auto r = json::read_value<T>(*v);
  if (r.ok()) return json::ReadError{JsonKind::Io, "read succeeded", std::nullopt};
  return r.error();
}

template <class T>
T text_read(std::string_view text) {
  auto r = json::read_text<T>(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().full_text());
  return r.ok() ? *r : json::make_default<T>();
}

template <class T>
T value_read(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  auto r = json::read_value<T>(v.ok() ? *v : json::Value());
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : json::make_default<T>();
}

using testing::compact;
using testing::pretty;

inline std::string read_golden(std::string_view name) {
  const std::filesystem::path path =
      std::filesystem::path(VOXMERIN_SOURCE_DIR) / "apps/desktop/src/records/tests/golden" / name;
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << name;
  return testing::read_file(path);
}

// A reading failure's class and message, for tables of cases.
struct Failure {
  JsonKind kind;
  std::string message;
};
inline bool operator==(const json::ReadError& e, const Failure& f) {
  return e.kind == f.kind && e.message == f.message;
}
inline std::ostream& operator<<(std::ostream& os, const Failure& f) {
  return os << json::enum_name(f.kind) << ": " << f.message;
}

// A refused input with its failure from text and from a parsed value.
struct Refused {
  const char* json;
  Failure text;
  Failure value;
};

}  // namespace voxmerin::records_test

namespace voxmerin::json {
inline void PrintTo(const ReadError& e, std::ostream* os) { *os << enum_name(e.kind) << ": " << e.full_text(); }
}  // namespace voxmerin::json

namespace voxmerin::records_test {

// Each case fails as given, from text and from a parsed value.
template <class T, std::size_t N>
void expect_refused(const Refused (&cases)[N]) {
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<T>(c.json), c.text) << c.json;
    EXPECT_EQ(value_error<T>(c.json), c.value) << c.json;
  }
}

// Each text reads as `expected`, from text and from a parsed value.
template <class T>
void expect_read_as(std::initializer_list<const char*> texts, const T& expected) {
  for (const char* json : texts) {
    EXPECT_EQ(text_read<T>(json), expected) << json;
    EXPECT_EQ(value_read<T>(json), expected) << json;
  }
}

constexpr auto D = JsonKind::Data;
constexpr auto S = JsonKind::Syntax;

}  // namespace voxmerin::records_test
