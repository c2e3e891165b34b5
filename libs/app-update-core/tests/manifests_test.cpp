/*
 * Checks how two JSON records are read: platform metadata from an already parsed value, and the
 * cached manifest from raw text. A small helper on each side flattens the outcome, value or error,
 * into one string, so a single comparison covers both. The cached form takes raw text and can
 * therefore report line and column. The last test pins the installer's file name.
 */
#include <gtest/gtest.h>

#include "voxmerin/app_update/manifests.hpp"

namespace voxmerin::app_update {
namespace {

std::string platform_text(std::string_view json) {
  // The parse result is dereferenced unchecked, so each case must be well-formed JSON; only the
  // shape of the record is under test.
  auto value = json::parse(json);
  auto r = read_platform_metadata(*value);
  if (!r) return r.error().full_text();
  return r->url + "|" + r->signature + "|" + std::to_string(r->size) + "|" +
         (r->blockmapSize ? std::to_string(*r->blockmapSize) : "none");
}

// Key order is free and a null `blockmapSize` counts as absent. When several fields are missing
// the first in declared order is named: `{"size":5}` reports `url`, not `signature`. An integer
// beyond the u64 range is reported as a floating point number.
TEST(PlatformMetadataReader, StrictRecordForm) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"url":"u","signature":"s","size":5})", "u|s|5|none"},
      {R"({"size":5,"blockmapSize":null,"signature":"s","url":"u"})", "u|s|5|none"},
      {R"({"url":"u","signature":"s","size":5,"blockmapSize":7})", "u|s|5|7"},
      {R"({"url":"u","signature":"s","size":5,"sha256":"x"})",
       "unknown field `sha256`, expected one of `url`, `signature`, `size`, `blockmapSize`"},
      {R"({"size":5})", "missing field `url`"},
      {R"({"url":"u","size":5})", "missing field `signature`"},
      {R"({"url":"u","signature":"s","size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"url":"u","signature":"s","size":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"url":"u","signature":"s","size":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"url":"u","signature":"s","size":123456789012345678901})",
       "invalid type: floating point `1.2345678901234568e+20`, expected u64"},
      {R"({"url":null,"signature":"s","size":1})", "invalid type: null, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct PlatformMetadata"},
  };
  for (const auto& [json, expected] : cases) EXPECT_EQ(platform_text(json), expected) << json;
}

TEST(CachedManifestReader, TextFormWithPositions) {
  const auto read = [](std::string_view text) -> std::string {
    auto r = read_cached_update_manifest(text);
    if (!r) return r.error().full_text();
    return r->version + "|" + std::to_string(r->installerSize) + "|" +
           (r->blockmapSize ? std::to_string(*r->blockmapSize) : "none");
  };
  EXPECT_EQ(read(R"({"version":"1","signature":"s","installerSize":3,"blockmapSize":null})"), "1|3|none");
  EXPECT_EQ(read("{\"signature\":\"s\",\"installerSize\":3,\"version\":\"1\"}\n"), "1|3|none");
  // Column 24 is the closing quote of the second `version` key, so the duplicate is reported
  // before its value is read.
  EXPECT_EQ(read(R"({"version":"1","version":"2","signature":"s","installerSize":3})"),
            "duplicate field `version` at line 1 column 24");
  EXPECT_EQ(read(R"({"version":"1","signature":"s","installerSize":3}{})"), "trailing characters at line 1 column 50");
  EXPECT_EQ(read(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(read(" \n "), "EOF while parsing a value at line 2 column 1");
  EXPECT_EQ(read(R"({"version" "1"})").rfind("expected `:`", 0), 0u);
  EXPECT_EQ(read(R"({"version":"1","signature":"s","installerSize":3,"x":1})")
                .rfind("unknown field `x`, expected one "
                       "of `version`, `signature`, "
                       "`installerSize`, `blockmapSize`",
                       0),
            0u);
}

TEST(CanonicalName, VersionInTheFixedPattern) {
  EXPECT_EQ(canonical_installer_file_name("2025.1203.7"), "Voxmerin-2025.1203.7-linux-x86_64.run");
}

}  // namespace
}  // namespace voxmerin::app_update
