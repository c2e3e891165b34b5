/*
 * Checks how paths and texts are written as JSON, above all that a path with invalid UTF-8 is
 * refused rather than repaired, and which names are collected from an object's keys.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "voxmerin/json/json.hpp"

namespace voxmerin {
namespace {

TEST(WritePathOrTextJson, WritesTextsAndValidPaths) {
  json::Writer w;
  w.begin_array();
  w.element();
  EXPECT_TRUE(json::write_path_or_text_json(w, std::string("a\"b")).ok());
  w.element();
  EXPECT_TRUE(json::write_path_or_text_json(w, std::filesystem::path("/tmp/Файл.wav")).ok());
  w.end_array();
  EXPECT_EQ(*std::move(w).finish(), R"(["a\"b","/tmp/Файл.wav"])");
}

TEST(WritePathOrTextJson, RefusesAPathThatIsNotUtf8AndFailsTheDocument) {
  json::Writer w;
  w.begin_array();
  w.element();
  auto r = json::write_path_or_text_json(w, std::filesystem::path("/tmp/\xff.wav"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "path contains invalid UTF-8 characters");
  // Closing the array after the failure must not clear the error: finish() still has to return the
  // same message.
  w.end_array();
  auto doc = std::move(w).finish();
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().message, "path contains invalid UTF-8 characters");
}

TEST(WritePathOrTextJson, PathFieldsFailTheWholeRecord) {
  EXPECT_EQ(*json::to_compact(std::filesystem::path("/a/b")), R"("/a/b")");
  // The second path ends in a lead byte with nothing after it; one bad element is enough to fail
  // the list.
  auto bad = json::to_compact(std::vector<std::filesystem::path>{"/ok", "/\xc3"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
}

TEST(CollectProfileImportStrings, KeepsTheListOrderOfNamesThatAreKeys) {
  constexpr std::array<std::string_view, 2> names{"a", "b"};
  json::Object object{{"b", json::Value(1)}, {"c", json::Value(2)}};
  // "a" is not a key of the object and "c" is not in the list, so only "b" is left.
  EXPECT_EQ(json::collect_profile_import_strings(names, object), std::vector<std::string>{"b"});
  constexpr std::array<std::string_view, 4> legacy{"micDeviceGroupId", "supportHintLastShownOn", "stats",
                                                   "dictationHistory"};
  // The result follows the list and not the object, a key counts even with a default Value, and
  // "Stats" does not match "stats".
  json::Object settings{{"stats", json::Value()}, {"micDeviceGroupId", json::Value("x")}, {"Stats", json::Value()}};
  EXPECT_EQ(json::collect_profile_import_strings(legacy, settings),
            (std::vector<std::string>{"micDeviceGroupId", "stats"}));
}

}  // namespace
}  // namespace voxmerin
