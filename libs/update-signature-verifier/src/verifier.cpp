/*
 * Decodes a minisign public key and signature and checks an installer read from a file descriptor
 * against them. verify_update_file runs the cheap checks first (both texts, the signed file name,
 * key id and algorithm), then hashes the file and verifies two signatures: one over the digest,
 * one over the first signature and the trusted comment. Each step returns its error at once
 * through Result, so success is reached only after the last check. The other two public functions
 * reuse the same decoders without reading a file.
 */
#include "voxmerin/update_signature_verifier/verifier.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "voxmerin/common/utf.hpp"
#include "voxmerin/common/base64.hpp"

namespace voxmerin {
namespace {

constexpr std::string_view kKeyLabel = "updater public key";
constexpr std::string_view kSignatureLabel = "updater signature";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  std::array<unsigned char, 2> algorithm{};
  KeyId key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  // An owned copy without its prefix, since the decoded text it is cut from ends with
  // decode_signature.
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

std::string hex(const KeyId& id) {
  std::string out;
  // minisign prints key ids as the little-endian number they encode.
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

Result<std::string, std::string> decode_minisign_text(std::string_view text, std::string_view label) {
  auto bytes = decode_strict_base64(text);
  if (!bytes) return Err(fmt::format("decode outer base64 {}: {}", label, bytes.error()));
  if (!is_valid_utf8(*bytes)) return Err(fmt::format("decoded {} is not UTF-8 minisign text", label));
  return std::move(bytes).value();
}

// A line ends at LF; a CR right before that LF is not part of the line; a
// final LF opens no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Empty lines count: "a\n\nb" gives three lines, while "a\n" gives one.
    start = lf + 1;
  }
  return lines;
}

// The returned views point into text, so the caller must keep the decoded string alive while it
// uses them.
Result<std::vector<std::string_view>, std::string> check_minisign_text_lines(std::string_view text, std::size_t count,
                                                                             std::string_view label) {
  auto lines = split_lines(text);
  if (lines.size() != count || !lines[0].starts_with(kUntrustedPrefix)) {
    return Err(
        fmt::format("decoded {} is not in the exact minisign text format ({} lines, the first an "
                    "untrusted comment)",
                    label, count));
  }
  if (count == 4 && !lines[2].starts_with(kTrustedPrefix)) {
    return Err(std::string("decoded updater signature is missing its trusted minisign comment"));
  }
  return lines;
}

template <std::size_t N>
Result<std::array<unsigned char, N>, std::string> decode_fixed(std::string_view line, std::string_view what) {
  auto bytes = decode_strict_base64(line);
  if (!bytes) return Err(fmt::format("invalid {} encoding: {}", what, bytes.error()));
  // The exact length is required before the copy, so memcpy fills the whole array and does not
  // read past the decoded bytes.
  if (bytes->size() != N) return Err(fmt::format("{} has {} bytes, expected {}", what, bytes->size(), N));
  std::array<unsigned char, N> out{};
  std::memcpy(out.data(), bytes->data(), N);
  return out;
}

Result<PublicKey, std::string> decode_public_key(std::string_view text) {
  auto decoded = VOXMERIN_TRY(decode_minisign_text(text, kKeyLabel));
  auto lines = VOXMERIN_TRY(check_minisign_text_lines(decoded, 2, kKeyLabel));
  // Two algorithm bytes, eight of key id and 32 of key make 42; the offsets 2 and 10 below follow
  // from this layout.
  auto raw = decode_fixed<2 + 8 + crypto_sign_PUBLICKEYBYTES>(lines[1], "public key");
  if (!raw) return Err("decode minisign updater public key: " + raw.error());
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return Err(std::string("decode minisign updater public key: unsupported key algorithm"));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), raw->data() + 10, key.key.size());
  return key;
}

Result<Signature, std::string> decode_signature(std::string_view text) {
  auto decoded = VOXMERIN_TRY(decode_minisign_text(text, kSignatureLabel));
  auto lines = VOXMERIN_TRY(check_minisign_text_lines(decoded, 4, kSignatureLabel));
  auto raw = decode_fixed<2 + 8 + crypto_sign_BYTES>(lines[1], "signature");
  if (!raw) return Err("decode minisign updater signature: " + raw.error());
  Signature sig;
  std::memcpy(sig.algorithm.data(), raw->data(), 2);
  // Both forms decode here; verify_update_file later refuses "Ed", so a file identity check alone
  // can still pass with it.
  if (sig.algorithm[0] != 'E' || (sig.algorithm[1] != 'd' && sig.algorithm[1] != 'D')) {
    return Err(std::string("decode minisign updater signature: unsupported signature algorithm"));
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, sig.key_id.size());
  std::memcpy(sig.signature.data(), raw->data() + 10, sig.signature.size());
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_fixed<crypto_sign_BYTES>(lines[3], "trusted comment signature");
  if (!global) return Err("decode minisign updater signature: " + global.error());
  sig.global_signature = *global;
  return sig;
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<void, std::string> check_trusted_comment_identity(const Signature& sig, std::string_view expected) {
  std::vector<std::string_view> fields;
  std::string_view rest = sig.trusted_comment;
  for (;;) {
    const std::size_t tab = rest.find('\t');
    // Without a tab the count is npos and substr takes the rest, so even an empty comment gives
    // one field.
    fields.push_back(rest.substr(0, tab));
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  constexpr std::string_view kFile = "file:";
  constexpr std::string_view kTimestamp = "timestamp:";
  if (fields.size() < 2 || fields[1].size() < kFile.size() || !fields[1].starts_with(kFile)) {
    return Err(std::string("updater signature trusted comment has no exact file identity"));
  }
  // The size must exceed the prefix, since all_digits is true for an empty string and "timestamp:"
  // alone would pass. A third field is refused too, so the comment carries nothing beyond time and
  // name.
  if (fields[0].size() <= kTimestamp.size() || !fields[0].starts_with(kTimestamp) ||
      !all_digits(fields[0].substr(kTimestamp.size())) || fields.size() > 2) {
    return Err(std::string("updater signature trusted comment is not the canonical timestamp/file format"));
  }
  const std::string_view name = fields[1].substr(kFile.size());
  if (name != expected) {
    return Err(fmt::format("signed installer filename {} does not match expected {}", name, expected));
  }
  return Ok{};
}

bool sodium_ready() {
  // A function-local static runs sodium_init once, even with several threads, and keeps its
  // outcome. The call returns 1 when the library was set up before, which also counts as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<void, std::string> decode_updater_public_key(std::string_view public_key_text) {
  VOXMERIN_TRY(decode_public_key(public_key_text));
  return Ok{};
}

Result<void, std::string> check_signature_file_identity(std::string_view signature_text,
                                                        std::string_view expected_file_name) {
  auto sig = VOXMERIN_TRY(decode_signature(signature_text));
  return check_trusted_comment_identity(sig, expected_file_name);
}

Result<void, std::string> verify_update_file(int fd, std::string_view signature_text, std::string_view public_key_text,
                                             std::string_view expected_file_name) {
  auto key = VOXMERIN_TRY(decode_public_key(public_key_text));
  auto sig = VOXMERIN_TRY(decode_signature(signature_text));
  if (auto identity = check_trusted_comment_identity(sig, expected_file_name); !identity) return identity;

  constexpr std::string_view kInit = "initialize prehashed minisign signature verification: ";
  if (!sodium_ready()) return Err(std::string(kInit) + "the crypto library could not be initialised");
  // Verification with a different key would fail anyway; comparing the ids here gives a clearer
  // error and spares reading the file.
  if (sig.key_id != key.key_id) {
    return Err(
        fmt::format("{}signature key id {} does not match public key id {}", kInit, hex(sig.key_id), hex(key.key_id)));
  }
  // The signature checked below covers a digest, so the "Ed" form, which signs the file itself,
  // cannot be verified by this streaming path.
  if (sig.algorithm[1] != 'D') {
    return Err(std::string(kInit) + "legacy signatures of the whole file are not accepted, only prehashed ones");
  }

  crypto_generichash_state state;
  // No key and 64 bytes of output: the digest must be made just as the signer made it, or
  // verification fails.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buffer(kSignatureReadBuffer);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal may interrupt the read before any data arrives; trying again loses nothing.
      if (errno == EINTR) continue;
      // Saved at once, because the calls that build the message may change errno.
      const int e = errno;
      return Err(fmt::format("read installer: {} (os error {})", std::strerror(e), e));
    }
    if (n == 0) break;
    // Only the n bytes just read are hashed, as a read may fill less than the buffer.
    crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(n));
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());

  constexpr std::string_view kVerify = "verify updater minisign signature: ";
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) != 0) {
    return Err(std::string(kVerify) + "the signature does not match the file");
  }
  // The second signature covers the 64 signature bytes followed by the comment text without its
  // prefix. It ties the file name compared earlier to this signature; without it, the comment
  // could be replaced by one that names another file.
  std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_comment += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0) {
    return Err(std::string(kVerify) + "the trusted comment signature does not match");
  }
  return Ok{};
}

}  // namespace voxmerin
