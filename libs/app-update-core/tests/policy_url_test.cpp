/*
 * Covers version numbers, the update policy document that carries one, and URL parsing. Version
 * and policy results are turned into text, so accepted values and error messages share one
 * comparison. URL results are compared with a stored table of Node's answers, and a further test
 * runs Node itself to confirm that table. The stored table therefore serves even where no Node
 * binary is present.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "voxmerin/app_update/policy.hpp"
#include "voxmerin/app_update/url.hpp"
#include "voxmerin/common/child_process.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/testing/harness.hpp"

namespace voxmerin::app_update {
namespace {

// Prints the year as parsed, so a legacy `99` shows as 99 and not as 2099.
std::string fmt_date_ver(const DateVer& v) {
  return std::to_string(v.year) + "/" + std::to_string(v.mdd) + "/" + std::to_string(v.bn);
}

std::string version_text(std::string_view text) {
  auto v = parse_date_ver(text);
  return v ? fmt_date_ver(*v) : v.error();
}

// The first broken rule decides the message, so reordering the checks changes results. `20a5` has
// four characters and passes the length rule before failing on digits, and a missing part is
// treated like an empty one. `0.1.0` is accepted as a special form although its month and build
// would fail, yet `00.1.0` is not. February 29 passes for 2024 and 24 but not for 2025. The
// largest build number is 9007199254740991, which is 2^53 - 1.
TEST(DateVer, ParsingRulesInOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"0.1.0", "0/1/0"},
      {"2025.1203.7", "2025/1203/7"},
      {"99.101.1", "99/101/1"},
      {"24.229.1", "24/229/1"},
      {"2024.229.1", "2024/229/1"},
      {"2025.1231.9007199254740991", "2025/1231/9007199254740991"},
      {"0.1.0.0", "DateVer must contain exactly YYYY.MDD.BN or legacy YY.MDD.BN"},
      {"2025.101.1.", "DateVer must contain exactly YYYY.MDD.BN or legacy YY.MDD.BN"},
      {"00.1.0", "DateVer year must not have a leading zero"},
      {"2025", "DateVer MDD must contain a month and a two-digit day"},
      {"2025.101", "DateVer BN must be decimal digits"},
      {"", "DateVer year must contain exactly four digits, or two for a legacy version"},
      {"202.101.1", "DateVer year must contain exactly four digits, or two for a legacy version"},
      {"20a5.101.1", "DateVer year must be decimal digits"},
      {"2009.101.1", "DateVer year must represent 2010 through 2099"},
      {"2100.101.1", "DateVer year must represent 2010 through 2099"},
      {"09.101.1", "DateVer year must not have a leading zero"},
      {"2025.1301.1", "DateVer month must be between 1 and 12"},
      {"2025.099.1", "DateVer MDD must not have a leading zero"},
      {"2025.100.1", "DateVer day is invalid for its month"},
      {"2025.431.1", "DateVer day is invalid for its month"},
      {"2025.229.1", "DateVer day is invalid for its month"},
      {"2025.0101.1", "DateVer MDD must not have a leading zero"},
      {"2025.101.0", "DateVer BN must be positive"},
      {"2025.101.01", "DateVer BN must not have a leading zero"},
      {"2025.101.9007199254740992", "DateVer BN exceeds the safe integer range"},
      {"2025.101.123456789012345678901", "DateVer BN is too large"},
      {"2025.101.+1", "DateVer BN must be decimal digits"},
      {"2025.101.-1", "DateVer BN must be decimal digits"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(version_text(text), expected) << text;
}

TEST(DateVer, ReleaseOrderComparesNumbersWithLegacyYears) {
  const auto v = [](std::string_view t) { return *parse_date_ver(t); };
  // Two-digit years are compared as 20YY: 25 and 2025 are equal, so here the build numbers 7 and 8
  // decide.
  EXPECT_TRUE(compare_date_ver(v("25.1203.7"), v("2025.1203.8")) < 0);
  EXPECT_TRUE(compare_date_ver(v("25.1203.7"), v("2025.1203.7")) == 0);
  // As text, "10" would sort before "9"; the parts must be compared as numbers.
  EXPECT_TRUE(compare_date_ver(v("2025.1203.10"), v("2025.1203.9")) > 0);
  EXPECT_TRUE(compare_date_ver(v("0.1.0"), v("10.101.1")) < 0);
  // The year outweighs the rest, although 1231 is greater than 101.
  EXPECT_TRUE(compare_date_ver(v("2025.1231.5"), v("2026.101.1")) < 0);
}

TEST(UpdatePolicy, DocumentForms) {
  const auto read = [](std::string_view body) -> std::string {
    auto r = parse_update_policy(body);
    if (!r) return r.error();
    // Two layers: the result says whether the document was valid, the optional inside whether it
    // names a version. A null version is valid and must stay distinct from an error.
    return *r ? fmt_date_ver(**r) : "none";
  };
  const std::string only = "update policy must contain only the requiredBelowVersion field";
  EXPECT_EQ(read(R"({"requiredBelowVersion":null})"), "none");
  EXPECT_EQ(read(" {\"requiredBelowVersion\":\"2025.1203.7\"}\r\n\t"), "2025/1203/7");
  EXPECT_EQ(read(R"({})"), only);
  EXPECT_EQ(read(R"({"requiredBelowVersion":null,"x":1})"), only);
  // A repeated key is refused even when both values agree, with the same message as an extra or
  // missing field.
  EXPECT_EQ(read(R"({"requiredBelowVersion":null,"requiredBelowVersion":null})"), only);
  EXPECT_EQ(read(R"({"RequiredBelowVersion":null})"), only);
  EXPECT_EQ(read(R"({"requiredBelowVersion":20251203})"),
            "requiredBelowVersion must be a DateVer YYYY.MDD.BN string, legacy YY.MDD.BN, legacy 0.1.0, or null");
  EXPECT_EQ(read(R"([])"), "update policy must be a JSON object");
  // A string of the right type but with a bad date passes on the version parser's own message.
  EXPECT_EQ(read(R"({"requiredBelowVersion":"2025.100.1"})"), "DateVer day is invalid for its month");
  // Searching from position 0 and expecting 0 tests for a prefix, so the parser's detail after it
  // may vary.
  EXPECT_EQ(read(R"({"requiredBelowVersion":null} x)").rfind("invalid update policy JSON: ", 0), 0u);
  EXPECT_NE(read(R"({"requiredBelowVersion":)").find("line 1 column"), std::string::npos);
}

// ---- URLs ----

struct Vector {
  // None means the input is parsed on its own, without a base.
  std::optional<std::string> base;
  std::string input;
  std::optional<std::string> href;  // none: node refuses it
};

std::vector<Vector> load_vectors() {
  std::ifstream in(std::string(VOXMERIN_SOURCE_DIR) + "/libs/app-update-core/tests/url_vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  auto doc = json::parse(text.str());
  std::vector<Vector> out;
  // An unreadable or malformed table yields no vectors; the caller's minimum count turns that into
  // a failure.
  if (!doc || !doc->is_array()) return out;
  for (const auto& v : doc->as_array()) {
    Vector vector;
    // A null base or href in the table leaves the optional empty.
    if (v.find("base")->is_string()) vector.base = v.find("base")->as_string();
    vector.input = v.find("input")->as_string();
    if (v.find("href")->is_string()) vector.href = v.find("href")->as_string();
    out.push_back(std::move(vector));
  }
  return out;
}

std::optional<std::string> ours(const Vector& v) {
  std::optional<Url> base;
  if (v.base) base = *Url::parse(*v.base);
  // The base is passed by pointer, so the local optional has to outlive this call. A null pointer
  // stands for no base.
  auto url = Url::parse(v.input, base ? &*base : nullptr);
  // A refusal becomes none, the same form as a null `href` in the table, so refused inputs are
  // compared like the others.
  if (!url) return std::nullopt;
  return url->href();
}

// tests/url_vectors.json holds node's `new URL(input, base).href` for each case.
TEST(Url, SerialisesAsNodeDoes) {
  const auto vectors = load_vectors();
  // Without this an empty table would let the loop pass with nothing checked.
  ASSERT_GT(vectors.size(), 30u);
  for (const Vector& v : vectors) {
    EXPECT_EQ(ours(v), v.href) << v.input << " against " << v.base.value_or("(no base)");
  }
}

// The stored vectors are node's own answers: ask node again.
TEST(Url, VectorsAreNodesAnswers) {
  const std::string node = std::string(VOXMERIN_SOURCE_DIR) + "/third_party/node/bin/node";
  if (!std::filesystem::exists(node)) {
    // A missing binary is a failure where the harness is required and a skip elsewhere.
    if (testing::harness_required()) FAIL() << node << " is missing (scripts/bootstrap installs it)";
    GTEST_SKIP() << node << " is missing";
  }
  SpawnOptions options;
  options.program = node;
  // With `-e` there is no script path, so `process.argv[1]` is the table's path. A URL that Node
  // refuses throws and leaves `h` null, which matches a null `href`. Each mismatch is printed with
  // Node's answer, and one is enough for exit code 1.
  options.args = {"-e",
                  "const v = JSON.parse(require('fs').readFileSync(process.argv[1]));"
                  "let bad = 0; for (const c of v) { let h = null; try { h = c.base === null ? new URL(c.input).href "
                  ": new URL(c.input, c.base).href } catch (e) {} if (h !== c.href) { bad++; "
                  "console.log(JSON.stringify([c, h])) } } process.exit(bad ? 1 : 0);",
                  std::string(VOXMERIN_SOURCE_DIR) + "/libs/app-update-core/tests/url_vectors.json"};
  options.stdin_mode = StdioMode::null;
  options.stdout_mode = StdioMode::pipe;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  // Output is drained before waiting: a child with many mismatches could otherwise fill the pipe
  // and block, and the wait would never end.
  auto out = read_to_end(child->stdout_pipe().get());
  auto status = child->wait();
  ASSERT_TRUE(status);
  // Shows the mismatches Node printed as the failure message.
  EXPECT_EQ(status->code, 0) << (out ? *out : std::string());
}

TEST(Url, PartsOfAParsedUrl) {
  auto url = *Url::parse("https://user:pw@Host.Example:8443/a/b.exe?q=1#frag");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.username(), "user");
  EXPECT_EQ(url.password(), "pw");
  // The host comes back in lower case, while the other parts keep their spelling.
  EXPECT_EQ(url.host(), "host.example");
  EXPECT_EQ(url.port(), 8443);
  EXPECT_EQ(url.path(), "/a/b.exe");
  EXPECT_EQ(url.query(), "q=1");
  EXPECT_EQ(url.fragment(), "frag");
  url.remove_fragment();
  // The suffix goes on the path, ahead of the query: `b.exe?q=1` becomes `b.exe.blockmap?q=1`. The
  // fragment is already removed and does not return.
  url.append_to_path(".blockmap");
  EXPECT_EQ(url.href(), "https://user:pw@host.example:8443/a/b.exe.blockmap?q=1");
  EXPECT_EQ(Url::parse("https://a/?")->query(), "");
  EXPECT_EQ(Url::parse("mailto:x@y")->hierarchical(), false);
  EXPECT_EQ(Url::parse("x/y").error(), "relative URL without a base");
}

}  // namespace
}  // namespace voxmerin::app_update
