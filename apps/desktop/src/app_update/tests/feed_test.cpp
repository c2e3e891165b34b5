/*
 * Exercises version ordering, then the reading of a release document down to the entry for the
 * update target. The two belong together because a release is offered only when its version is
 * above the running one. A read has two layers: it can fail, or succeed with either a release or
 * nothing. The document tests work on text in memory, and the one call to the feed check uses an
 * address that its URL rule refuses.
 */
#include <gtest/gtest.h>

#include "voxmerin/app_update/feed.hpp"

namespace voxmerin::app_update {
namespace {

TEST(ReleaseFeed, SemanticVersionsOrderAsReleasesDo) {
  struct Case {
    std::string_view a, b;
    int order;  // sign of a <=> b
  };
  // A leading v and build metadata do not affect the order. A pre-release sorts below its release,
  // numeric parts compare as numbers (rc.2 before rc.10), a word ranks above a number, and a
  // longer identifier list ranks above its own prefix.
  const Case cases[] = {
      {"2025.1203.8", "2025.1203.7", 1},    {"2025.1203.7", "0.1.0", 1},
      {"25.1203.7", "2025.101.1", -1},      {"1.2.3", "v1.2.3", 0},
      {"1.2.3+build.5", "1.2.3", 0},        {"1.2.3-rc.1", "1.2.3", -1},
      {"1.2.3-rc.2", "1.2.3-rc.10", -1},    {"1.2.3-alpha", "1.2.3-1", 1},
      {"1.2.3-alpha", "1.2.3-alpha.1", -1}, {"1.10.0", "1.9.0", 1},
  };
  for (const auto& c : cases) {
    auto a = parse_semver(c.a), b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    const auto order = compare_semver(*a, *b);
    EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
  }
  // Exactly three numbers are required, without leading zeros, and a '-' or '+' must be followed
  // by something. The leading zero rule also covers numeric pre-release parts such as 01.
  for (std::string_view bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(ReleaseFeed, ReadsTheTargetEntryOfANewerRelease) {
  const std::string doc =
      R"({"version":"2025.1203.8","notes":"n","pub_date":"2025-12-03T10:00:00Z","platforms":{)"
      R"("linux-x86_64":{"url":"https://u.example/r/Voxmerin-2025.1203.8-linux-x86_64.run","signature":"c2ln","size":5}}})";
  auto newer = read_release_document(doc, "2025.1203.7", kUpdateTarget);
  // The outer test is for a successful read, the inner one for a release being offered.
  ASSERT_TRUE(newer && *newer);
  EXPECT_EQ((*newer)->version, "2025.1203.8");
  EXPECT_EQ((*newer)->download_url.href(), "https://u.example/r/Voxmerin-2025.1203.8-linux-x86_64.run");
  EXPECT_EQ((*newer)->signature, "c2ln");
  EXPECT_NE((*newer)->document.find("platforms"), nullptr);

  // An equal or newer running version is no error: the read succeeds and the inner optional is
  // empty.
  for (std::string_view running : {"2025.1203.8", "2025.1204.1"}) {
    auto same = read_release_document(doc, running, kUpdateTarget);
    ASSERT_TRUE(same) << running;
    EXPECT_FALSE(*same) << running;
  }
}

// Broken JSON, a wrong top-level type, a missing or unparsable version, no entry for the target, a
// missing signature and a bad URL share one failure kind. The running version is older in each
// case, so the documents cannot pass as merely up to date.
TEST(ReleaseFeed, DocumentsThatDoNotReadAreInvalidManifests) {
  const std::string_view cases[] = {
      "not json",
      R"([1])",
      R"({"platforms":{}})",
      R"({"version":"soon","platforms":{}})",
      R"({"version":"2025.1203.8","platforms":{"windows-x86_64-nsis":{"url":"https://a/b","signature":"s"}}})",
      R"({"version":"2025.1203.8","platforms":{"linux-x86_64":{"url":"https://a/b"}}})",
      R"({"version":"2025.1203.8","platforms":{"linux-x86_64":{"url":"::","signature":"s"}}})",
  };
  for (std::string_view doc : cases) {
    auto read = read_release_document(doc, "2025.1203.7", kUpdateTarget);
    ASSERT_FALSE(read) << doc;
    EXPECT_EQ(read.error().kind.variant, UpdateFailureVariant::InvalidManifest) << doc;
    EXPECT_TRUE(read.error().message.starts_with("check for update: ")) << read.error().message;
  }
}

// InvalidManifest, not a connection failure, shows that the scheme decided the outcome; a loopback
// address gets no exemption.
TEST(ReleaseFeed, PlainHttpIsRefusedBeforeAnyRequest) {
  auto feed = check_release_feed(UpdateNetwork{}, *Url::parse("http://127.0.0.1:9/latest.json"), "0.1.0");
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error().kind.variant, UpdateFailureVariant::InvalidManifest);
}

}  // namespace
}  // namespace voxmerin::app_update
