/*
 * Checks which release manifests the updater accepts and which rule refuses the others. The
 * fixture builds a good platform entry and pairs it with the URL and signature the updater
 * selected, and a test then changes one side or both. Validation compares the two sides, then
 * checks the URL's exact form, the file name bound into the signature and the sizes. Results are
 * flattened to text so that the variant and the message are compared together. A last table tests
 * the URL rule alone.
 */
#include <gtest/gtest.h>

#include "voxmerin/app_update/release.hpp"
#include "voxmerin/testing/minisign_signer.hpp"

namespace voxmerin::app_update {
namespace {

class ReleaseValidation : public ::testing::Test {
 protected:
  std::string name_ = canonical_installer_name("2025.1203.7");
  std::string url_ = "https://updates.example/releases/" + name_;
  std::string signature_ = key_.signature_text("MZ", testing::identity_comment(name_));

  testing::TestSigningKey key_ = testing::TestSigningKey::load();

  static std::string canonical_installer_name(std::string_view v) { return canonical_installer_file_name(v); }

  // Arguments left out fall back to the fixture's valid values, so a case states only what it
  // changes. Passing nullptr as the block map size stores a JSON null, which is not the same as
  // the default of 200.
  json::Value entry(std::optional<std::string> url = std::nullopt, std::optional<std::string> signature = std::nullopt,
                    json::Value size = json::Value(std::uint64_t{1000}),
                    json::Value blockmap = json::Value(std::uint64_t{200})) {
    json::Value e;
    e.set("url", url.value_or(url_));
    e.set("signature", signature.value_or(signature_));
    e.set("size", size);
    e.set("blockmapSize", blockmap);
    return e;
  }
  // Holds the release facts twice, in the document and as the updater's own selection. Changing
  // one side tests the disagreement rule; changing both alike gets past that rule to the later
  // ones.
  SelectedRelease selected(json::Value platform_entry, std::optional<std::string> updater_url = std::nullopt,
                           std::optional<std::string> updater_signature = std::nullopt) {
    json::Value document;
    document.set("version", "2025.1203.7");
    document.set("platforms", json::Value(json::Object{{"linux-x86_64", std::move(platform_entry)}}));
    return SelectedRelease{"2025.1203.7", *Url::parse(updater_url.value_or(url_)),
                           updater_signature.value_or(signature_), std::move(document)};
  }
  static std::string outcome(const Result<ValidatedRelease, UpdateFailure>& r) {
    if (r) return "ok";
    // Joins variant and message, so a right message under the wrong variant still fails.
    return std::string(json::enum_name(r.error().kind.variant)) + ": " + r.error().message;
  }
};

TEST_F(ReleaseValidation, ValidEntryGivesTheRelease) {
  auto r = validate_release_manifest(selected(entry()));
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(r->installer_file_name, "Voxmerin-2025.1203.7-linux-x86_64.run");
  EXPECT_EQ(r->installer_url.href(), url_);
  EXPECT_EQ(r->installer_size, 1000u);
  EXPECT_EQ(r->blockmap_size, 200u);
  // Two validations of one document agree; a changed size does not.
  EXPECT_EQ(*r, *validate_release_manifest(selected(entry())));
  // Equality must cover the sizes too: 1001 against 1000 here, and a null block map size against
  // 200 in the next check.
  EXPECT_NE(*r, *validate_release_manifest(selected(entry(std::nullopt, std::nullopt, json::Value(1001)))));
  EXPECT_NE(*r, *validate_release_manifest(selected(entry(std::nullopt, std::nullopt, json::Value(1000), nullptr))));
}

// Cases that break two rules fix the order. A trailing slash with size 0 reports the URL, and a
// wrong signed name with size 0 reports the signature, so both come before the size limits. Moving
// a check changes which error is reported.
TEST_F(ReleaseValidation, RulesInOrder) {
  const std::string missing = "InvalidManifest: latest.json is missing platforms.linux-x86_64";
  const std::string exact =
      "InvalidManifest: installer URL must be exact HTTPS and end with the canonical release filename";
  const std::string disagree =
      "InvalidManifest: custom updater metadata disagrees with the URL or signature that the updater selected";
  // Adds one extra field to a valid entry, to show that unknown fields are refused by name rather
  // than ignored.
  auto with_key = [&](const std::string& key) {
    json::Value e = entry();
    e.set(key, "x");
    return e;
  };
  // Made with the same key as the good signature; only the file name in its comment is wrong.
  const std::string other_name_sig = key_.signature_text("MZ", testing::identity_comment("Other.exe"));
  // This and the next two releases lack the entry in different ways: no platforms at all, an array
  // in its place, and an object with only another target. They share one message.
  auto doc_without_platforms = selected(entry());
  doc_without_platforms.document = json::Value(json::Object{{"version", json::Value("x")}});
  auto platforms_array = selected(entry());
  platforms_array.document.set("platforms", json::Value(json::Array{}));
  auto other_target = selected(entry());
  other_target.document.set("platforms", json::Value(json::Object{{"linux", entry()}}));

  // Size limits are inclusive: 2,147,483,648 bytes pass and one more fails, as do 16,777,216 and
  // one more for the block map. Zero is refused for both, but a null block map size is accepted.
  // The :443 and capital-letter rows name the same address as the selected URL and still disagree,
  // because the entry's URL is compared as written, not in parsed form. An empty query or
  // fragment, a percent escape or a lowercase file name breaks the exact form, while port 8443 is
  // fine.
  const std::pair<SelectedRelease, std::string> cases[] = {
      {std::move(doc_without_platforms), missing},
      {std::move(platforms_array), missing},
      {std::move(other_target), missing},
      {selected(with_key("sha256")),
       "InvalidManifest: invalid linux-x86_64 metadata: unknown field `sha256`, expected one of `url`, "
       "`signature`, `size`, `blockmapSize`"},
      {selected(entry(std::nullopt, std::nullopt, json::Value(1000), nullptr)), "ok"},
      {selected(entry(std::nullopt, std::nullopt, json::Value(std::uint64_t{2'147'483'648}))), "ok"},
      {selected(entry(std::nullopt, std::nullopt, json::Value(std::uint64_t{2'147'483'649}))),
       "InvalidManifest: installer size is outside the 2 GiB limit"},
      {selected(entry(std::nullopt, std::nullopt, json::Value(0))),
       "InvalidManifest: installer size is outside the 2 GiB limit"},
      {selected(entry(std::nullopt, std::nullopt, json::Value(1000), json::Value(16'777'216))), "ok"},
      {selected(entry(std::nullopt, std::nullopt, json::Value(1000), json::Value(16'777'217))),
       "InvalidManifest: blockmapSize is outside the 16 MiB limit"},
      {selected(entry(std::nullopt, std::nullopt, json::Value(1000), json::Value(0))),
       "InvalidManifest: blockmapSize is outside the 16 MiB limit"},
      {selected(entry("https://updates.example:443/releases/" + name_)), disagree},
      {selected(entry("https://Updates.example/releases/" + name_)), disagree},
      {selected(entry(), std::nullopt, signature_ + "x"), disagree},
      {selected(entry(url_ + "?"), url_ + "?"), exact},
      {selected(entry(url_ + "#"), url_ + "#"), exact},
      {selected(entry("https://u@updates.example/releases/" + name_), "https://u@updates.example/releases/" + name_),
       exact},
      {selected(entry("https://updates.example/rel%20eases/" + name_), "https://updates.example/rel%20eases/" + name_),
       exact},
      {selected(entry(url_ + "/"), url_ + "/"), exact},
      {selected(entry("https://updates.example/releases/voxmerin-2025.1203.7-linux-x86_64.run"),
                "https://updates.example/releases/voxmerin-2025.1203.7-linux-x86_64.run"),
       exact},
      {selected(entry("http://updates.example/releases/" + name_), "http://updates.example/releases/" + name_), exact},
      {selected(entry("https://updates.example:8443/" + name_), "https://updates.example:8443/" + name_), "ok"},
      {selected(entry(std::nullopt, other_name_sig), std::nullopt, other_name_sig),
       "InvalidSignature: release signature identity is invalid: signed installer filename Other.exe does not match "
       "expected " +
           name_},
      {selected(entry(url_ + "/", std::nullopt, json::Value(0)), url_ + "/"), exact},
      {selected(entry(std::nullopt, other_name_sig, json::Value(0)), std::nullopt, other_name_sig),
       "InvalidSignature: release signature identity is invalid: signed installer filename Other.exe does not match "
       "expected " +
           name_},
  };
  for (const auto& [release, expected] : cases) {
    // Many rows share one URL, so the expected text, not this label, tells them apart.
    EXPECT_EQ(outcome(validate_release_manifest(release)), expected) << release.download_url.href();
  }
}

// The URL must already be written the way the parser would write it. The upper-case, :443, "/./"
// and trailing-space rows all parse to the same address as the first row, so only a comparison
// with the original text can refuse them. Text that does not parse, such as port 99999 (above
// 65535) or a bare file name, reports the parser's reason instead.
TEST(InstallerUrl, ExactCanonicalForm) {
  const std::string name = "Voxmerin-1-linux-x86_64.run";
  const std::string exact = "installer URL must be exact HTTPS and end with the canonical release filename";
  const std::pair<std::string, std::string> cases[] = {
      {"https://a.example/" + name, "ok"},
      {"https://a.example/x/" + name, "ok"},
      {"HTTPS://a.example/" + name, exact},
      {"https://A.example/" + name, exact},
      {"https://a.example:443/" + name, exact},
      {"https://a.example/./" + name, exact},
      {"https://a.example/" + name + " ", exact},
      {"https://a.example/", exact},
      {"https://:p@a.example/" + name, exact},
      {"https://a.example:99999/" + name, "invalid installer URL: port number out of range"},
      {name, "invalid installer URL: relative URL without a base"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = validate_installer_url(text, name);
    EXPECT_EQ(r ? "ok" : r.error().message, expected) << text;
    // Parse errors and form errors must share one variant, so callers can treat both as a bad
    // manifest.
    if (!r) {
      EXPECT_EQ(r.error().kind.variant, UpdateFailureVariant::InvalidManifest);
    }
  }
}

}  // namespace
}  // namespace voxmerin::app_update
