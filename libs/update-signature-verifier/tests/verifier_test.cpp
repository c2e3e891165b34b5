/*
 * Checks the updater's signature verifier from the outside in: strict base64, the minisign text
 * layout, the signed file name, the key and algorithm, and finally the file's contents. The
 * fixture signs a generated file with the test key, and most tests then damage one layer and
 * compare the error text, which tells at which step the verifier stopped. To reach an inner layer
 * a test must keep the outer ones valid, so damaged texts are encoded or signed again before use.
 * The last two tests call the public key decoder and the base64 decoder directly.
 */
#include "voxmerin/update_signature_verifier/verifier.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "voxmerin/testing/minisign_signer.hpp"
#include "voxmerin/testing/temp_folder.hpp"
#include "voxmerin/common/base64.hpp"

namespace voxmerin {
namespace {

using testing::canonical_installer_name;
using testing::identity_comment;

// The name signed into signature_ and the default that verify() expects, so a test that passes
// neither has matching names.
const std::string kName = canonical_installer_name("2025.1203.7");

// gtest builds a new fixture for each test, so folder, file and signature are never shared between
// tests.
class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::string("MZ") + std::string(200'000, 'x') + "end";
    // Every 97th byte is replaced by the low byte of its offset, which mixes zero and non-ASCII
    // values into the text: offset 0 becomes 0x00, offset 97 becomes 'a' and offset 194 becomes
    // 0xC2.
    for (std::size_t i = 0; i < file_.size(); i += 97) file_[i] = static_cast<char>(i & 0xFF);
    signature_ = key_.signature_text(file_, identity_comment(kName));
  }

  // Verifies `contents` written to a fresh file against the texts.
  Result<void, std::string> verify(const std::string& contents, const std::string& signature,
                                   const std::string& public_key, const std::string& name = kName) {
    const auto path = folder_ / "installer.exe";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns void and cannot stand in
    // a function that returns a value.
    EXPECT_GE(fd, 0);
    auto result = verify_update_file(fd, signature, public_key, name);
    ::close(fd);
    return result;
  }
  Result<void, std::string> verify_signature(const std::string& signature) {
    return verify(file_, signature, public_key_);
  }
  // The error text, or "ok".
  static std::string text(const Result<void, std::string>& r) { return r ? "ok" : r.error(); }
  // A valid signature text whose base64 needs padding, with the padding cut off.
  std::string unpadded_signature() const {
    // Padding depends on the text's length modulo 3. Each added character moves it by one, so a
    // length that happens to need no padding needs some in the next round. The changed comment
    // does no harm, as the outer base64 is refused before the comment is looked at.
    for (std::string comment = identity_comment(kName);; comment += "0") {
      std::string s = key_.signature_text(file_, comment);
      if (s.back() == '=') return s.substr(0, s.find('='));
    }
  }

  testing::TempFolder folder_;
  testing::TestSigningKey key_ = testing::TestSigningKey::load();
  std::string public_key_ = testing::test_public_key_text();
  std::string file_;
  std::string signature_;
};

TEST_F(SignatureTest, SignedFileVerifiesAndTheLineEndingFormsAreEquivalent) {
  EXPECT_EQ(text(verify_signature(signature_)), "ok");
  const std::string inner = key_.minisign_text(file_, identity_comment(kName));
  std::string crlf;
  // Turns each LF into CRLF, and only that; the next check instead drops the last LF. Both texts
  // must still be accepted, although their outer base64 differs from signature_.
  for (char c : inner) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(text(verify_signature(encode_base64(crlf))), "ok");
  EXPECT_EQ(text(verify_signature(encode_base64(inner.substr(0, inner.size() - 1)))), "ok");

  const auto pub = testing::read_whole_file(testing::update_keys_folder() / "test-only-updater.pub");
  EXPECT_EQ(text(verify(file_, signature_, encode_base64(pub.substr(0, pub.size() - 1)))), "ok");
  EXPECT_EQ(text(decode_updater_public_key(public_key_)), "ok");
}

TEST_F(SignatureTest, FileOfOtherLengthOrContentFailsAtTheFinalStep) {
  const std::string fails = "verify updater minisign signature: ";
  EXPECT_EQ(text(verify(file_ + "!", signature_, public_key_)).substr(0, fails.size()), fails);
  EXPECT_EQ(text(verify(file_.substr(0, file_.size() - 1), signature_, public_key_)).substr(0, fails.size()), fails);
  std::string changed = file_;
  // Flips the lowest bit of one byte, here 'x' to 'y'. The length stays the same, so only the
  // content can give the change away.
  changed[150'000] ^= 1;
  EXPECT_EQ(text(verify(changed, signature_, public_key_)).substr(0, fails.size()), fails);
  // An empty file is read once and verified like any other.
  EXPECT_EQ(text(verify("", key_.signature_text("", identity_comment(kName)), public_key_)), "ok");
}

TEST_F(SignatureTest, OuterBase64MustBeExact) {
  struct Case {
    std::string name, signature, key;
  };
  const std::string key = public_key_;
  // Each case spoils either the signature or the key and leaves the other intact.
  const Case cases[] = {
      {"space inside", signature_.substr(0, 8) + " " + signature_.substr(8), key},
      {"leading space", " " + signature_, key},
      {"trailing line feed", signature_ + "\n", key},
      {"line break inside the key", signature_, key.substr(0, 76) + "\n" + key.substr(76)},
      {"trailing space after the key", signature_, key + " "},
      {"padding left out", unpadded_signature(), key},
      {"non-zero trailing bits", "QR==", key},
  };
  for (const Case& c : cases) {
    const std::string got = text(verify(file_, c.signature, c.key));
    // An altered key tells that the key is the spoiled input, so the error must name it; otherwise
    // it must name the signature.
    const std::string label = c.key == key ? "updater signature" : "updater public key";
    EXPECT_EQ(got.rfind("decode outer base64 " + label + ": ", 0), 0u) << c.name << ": " << got;
  }
  // 'R' is 010001, but a single byte takes only its top two bits, so the lower four, 0001, must be
  // zero. "QQ==" is the one accepted spelling of that byte.
  EXPECT_EQ(text(verify_signature("QR==")), "decode outer base64 updater signature: non-zero trailing bits in base64");
}

// The four lines of a minisign text, and back.
std::vector<std::string> lines_of(const std::string& inner) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Only text ended by a line feed counts as a line: "a\nb\n" gives two lines, "a\nb" just the
  // first. joined() is therefore the exact inverse only for text that ends in a line feed.
  for (std::size_t lf; (lf = inner.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(inner.substr(start, lf - start));
  }
  return lines;
}
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

TEST_F(SignatureTest, DecodedTextMustBeUtf8WithTheExactLineLayout) {
  const std::string inner = key_.minisign_text(file_, identity_comment(kName));
  const auto lines = lines_of(inner);
  ASSERT_EQ(lines.size(), 4u);
  // Works on a copy, so each case differs from the valid text in one line only. The indexes are 0
  // untrusted comment, 1 signature, 2 trusted comment, 3 signature over the trusted comment.
  auto with = [&](std::size_t index, std::string line) {
    auto copy = lines;
    copy[index] = std::move(line);
    return joined(copy);
  };
  const std::string not_format = "decoded updater signature is not in the exact minisign text format";
  const std::pair<std::string, std::string> cases[] = {
      {"\xff" + inner, "decoded updater signature is not UTF-8 minisign text"},
      {inner + "\n", not_format},
      {inner + "\r\n", not_format},
      {joined({lines[1], lines[2], lines[3]}), not_format},
      {with(0, "untrusted comment:signature"), not_format},
      {with(2, "trusted  comment: " + identity_comment(kName)),
       "decoded updater signature is missing its trusted minisign comment"},
      {with(1, "ED!!" + lines[1].substr(4)), "decode minisign updater signature: invalid signature encoding: "},
      {with(3, lines[3].substr(4)), "decode minisign updater signature: trusted comment signature has 61 bytes"},
      {key_.minisign_text(file_, identity_comment(kName), "EX"),
       "decode minisign updater signature: unsupported signature algorithm"},
  };
  // Compared as prefixes, since some messages go on with details of the decoding error.
  for (const auto& [decoded, expected_prefix] : cases) {
    const std::string got = text(verify_signature(encode_base64(decoded)));
    EXPECT_EQ(got.rfind(expected_prefix, 0), 0u) << decoded << " -> " << got;
  }
}

TEST_F(SignatureTest, TrustedCommentMustNameTheExactFile) {
  const std::string not_canonical = "updater signature trusted comment is not the canonical timestamp/file format";
  const std::string no_identity = "updater signature trusted comment has no exact file identity";
  // The timestamp must be digits only, but it is not read as a bounded number: 26 digits still
  // give "ok". An empty file name passes the format and fails at the comparison, hence the two
  // spaces in that message.
  const std::pair<std::string, std::string> cases[] = {
      {"timestamp:\tfile:" + kName, not_canonical},
      {"timestamp:12a4\tfile:" + kName, not_canonical},
      {"timestamp:-1\tfile:" + kName, not_canonical},
      {"timestamp:1\tfile:" + kName + "\t", not_canonical},
      {"timestamp:1 \tfile:" + kName, not_canonical},
      {"file:" + kName + "\ttimestamp:1", no_identity},
      {"timestamp:1", no_identity},
      {"timestamp:1\tfile", no_identity},
      {"timestamp:1\tname:" + kName, no_identity},
      {"timestamp:1\tfile:", "signed installer filename  does not match expected " + kName},
      {"timestamp:1\tfile:voxmerin-2025.1203.7-windows-x86_64-nsis.exe",
       "signed installer filename voxmerin-2025.1203.7-windows-x86_64-nsis.exe does not match expected " + kName},
      {"timestamp:99999999999999999999999999\tfile:" + kName, "ok"},
  };
  for (const auto& [comment, expected] : cases) {
    // Signed anew with each comment, so the signatures themselves hold and only the comment's
    // wording decides.
    const std::string signature = key_.signature_text(file_, comment);
    EXPECT_EQ(text(verify_signature(signature)), expected) << comment;
    // The identity check alone, without file or key, must give the same answer as the full
    // verification.
    EXPECT_EQ(text(check_signature_file_identity(signature, kName)), expected) << comment;
  }
}

TEST_F(SignatureTest, OtherKeyAndLegacySignaturesFailBeforeTheFileIsRead) {
  // A folder as the "file": any read would fail with "read installer: ...".
  const int dir = ::open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const std::string init = "initialize prehashed minisign signature verification: ";
  // One text carries a foreign key id of eight 0x01 bytes, the other the legacy algorithm "Ed";
  // both are otherwise well formed.
  const std::string other_id = key_.minisign_text(file_, identity_comment(kName), "ED", std::string(8, '\x01'));
  const std::string legacy = key_.minisign_text(file_, identity_comment(kName), "Ed");
  for (const std::string& inner : {other_id, legacy}) {
    const auto r = verify_update_file(dir, encode_base64(inner), public_key_, kName);
    EXPECT_EQ(text(r).rfind(init, 0), 0u) << text(r);
  }
  // The counterpart to the loop: a good signature does get as far as reading and fails there,
  // which proves that the errors above came before any read.
  EXPECT_EQ(text(verify_update_file(dir, signature_, public_key_, kName)),
            "read installer: Is a directory (os error 21)");
  ::close(dir);
}

TEST_F(SignatureTest, TrustedCommentIsCoveredByTheGlobalSignature) {
  const std::string inner = key_.minisign_text(file_, identity_comment(kName, "1700000000"));
  std::string forged = inner;
  // The new timestamp has the same length and is still canonical, and the file is untouched.
  // Format, identity and file signature therefore pass, and only the signature over the comment
  // can fail.
  forged.replace(forged.find("1700000000"), 10, "1700000001");
  EXPECT_EQ(text(verify_signature(encode_base64(forged))),
            "verify updater minisign signature: the trusted comment signature does not match");
}

TEST(UpdaterPublicKey, DecodingNamesWhatIsWrong) {
  const auto pub = testing::read_whole_file(testing::update_keys_folder() / "test-only-updater.pub");
  const std::size_t lf = pub.find('\n');
  const std::string comment = pub.substr(0, lf + 1);
  // Leaves out the first line with its line feed (lf + 1 characters) and the final line feed,
  // hence the 2. This relies on the key file ending in exactly one line feed.
  const std::string line = pub.substr(lf + 1, pub.size() - lf - 2);
  auto raw = *decode_strict_base64(line);
  std::string other_alg = raw;
  // The first two bytes hold the algorithm; this turns "Ed" into "ED", which is valid for
  // signatures but not for keys.
  other_alg[1] = 'D';
  const std::pair<std::string, std::string> cases[] = {
      {pub + "\n", "decoded updater public key is not in the exact minisign text format"},
      {line + "\n", "decoded updater public key is not in the exact minisign text format"},
      {comment + encode_base64(other_alg) + "\n", "decode minisign updater public key: unsupported key algorithm"},
      {comment + encode_base64(raw.substr(0, 41)) + "\n",
       "decode minisign updater public key: public key has 41 bytes, expected 42"},
  };
  for (const auto& [decoded, expected] : cases) {
    // Encoded again so that the outer base64 passes and the error comes from the layer under test.
    auto r = decode_updater_public_key(encode_base64(decoded));
    ASSERT_FALSE(r) << decoded;
    EXPECT_EQ(r.error().rfind(expected, 0), 0u) << r.error();
  }
  EXPECT_EQ(
      decode_updater_public_key("").error(),
      "decoded updater public key is not in the exact minisign text format (2 lines, the first an untrusted comment)");
}

TEST(StrictBase64, OneSpellingPerText) {
  // The second text is the decoded value or the error. In "TWF=" the 'F' is 000101, and its last
  // two bits, 01, belong to no byte; "TWE=" has 00 there and is accepted. The URL-safe '-' is
  // refused, with its offset counted from 0.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"TQ==", "M"},
      {"TWE=", "Ma"},
      {"TWFu", "Man"},
      {"TR==", "non-zero trailing bits in base64"},
      {"TWF=", "non-zero trailing bits in base64"},
      {"TQ", "invalid base64 length 2"},
      {"TQ=A", "invalid base64 padding"},
      {"T===", "invalid base64 padding"},
      {"====", "invalid base64 padding"},
      {"TW-u", "invalid base64 character 0x2d at offset 2"},
      {"TW u", "invalid base64 character 0x20 at offset 2"},
  };
  for (const auto& [in, expected] : cases) {
    auto r = decode_strict_base64(in);
    EXPECT_EQ(r ? *r : r.error(), expected) << in;
  }
  // Lengths 0 to 4 cover two, one and no padding characters. The last string needs its explicit
  // length 3, or it would end at the zero byte.
  for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"), std::string("abcd"),
                            std::string("\xff\x00\x7f", 3)}) {
    EXPECT_EQ(*decode_strict_base64(encode_base64(bytes)), bytes);
  }
}

}  // namespace
}  // namespace voxmerin
