#pragma once

// Signs test installers the way the update publisher does (minisign,
// prehashed Ed25519), with the repository's TEST-ONLY key pair in
// tests/fixtures/update-keys/. Link libsodium and voxmerin::update_signature_verifier;
// VOXMERIN_SOURCE_DIR names the checkout. Used by tests and benchmarks.
//
//   auto key = voxmerin::testing::TestSigningKey::load();
//   std::string sig = key.signature_text(bytes, "timestamp:1\tfile:Voxmerin-2025.101.1-linux-x86_64.run");
//   std::string pub = voxmerin::testing::test_public_key_text();

#include <sodium.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "voxmerin/common/base64.hpp"

namespace voxmerin::testing {

inline std::filesystem::path update_keys_folder() {
  return std::filesystem::path(VOXMERIN_SOURCE_DIR) / "tests" / "fixtures" / "update-keys";
}

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The updater public key text of the test pair: base64 of the .pub file.
inline std::string test_public_key_text() {
  return encode_base64(read_whole_file(update_keys_folder() / "test-only-updater.pub"));
}

inline std::string canonical_installer_name(std::string_view version) {
  return "Voxmerin-" + std::string(version) + "-linux-x86_64.run";
}

inline std::string identity_comment(std::string_view file_name, std::string_view timestamp = "1700000000") {
  return "timestamp:" + std::string(timestamp) + "\tfile:" + std::string(file_name);
}

class TestSigningKey {
 public:
  // Reads the unencrypted minisign secret key file.
  static TestSigningKey load(const std::filesystem::path& path = update_keys_folder() / "test-only-updater.key") {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    const std::string text = read_whole_file(path);
    const std::size_t first = text.find('\n');
    const std::size_t second = text.find('\n', first + 1);
    auto raw = decode_strict_base64(text.substr(first + 1, second - first - 1));
    TestSigningKey key;
    // sig alg 2, kdf alg 2, checksum alg 2, salt 32, opslimit 8, memlimit 8,
    // then key id 8, secret key 64, checksum 32.
    if (!raw || raw->size() != 158 || raw->substr(2, 2) != std::string(2, '\0')) {
      throw std::runtime_error("not an unencrypted minisign secret key: " + path.string());
    }
    std::memcpy(key.key_id_.data(), raw->data() + 54, 8);
    std::memcpy(key.secret_.data(), raw->data() + 62, 64);
    return key;
  }

  std::string key_id() const { return std::string(reinterpret_cast<const char*>(key_id_.data()), 8); }

  std::string sign(std::string_view message) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret_.data());
    return sig;
  }

  // The four-line minisign signature text. `algorithm` "ED" signs the
  // BLAKE2b-512 digest of the file (prehashed), "Ed" the file itself (legacy).
  std::string minisign_text(std::string_view file, std::string_view trusted_comment, std::string_view algorithm = "ED",
                            std::string key_id_override = {}) const {
    std::string signed_part;
    if (algorithm == "ED") {
      std::string digest(crypto_generichash_BYTES_MAX, '\0');
      crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                         reinterpret_cast<const unsigned char*>(file.data()), file.size(), nullptr, 0);
      signed_part = sign(digest);
    } else {
      signed_part = sign(file);
    }
    const std::string global = sign(signed_part + std::string(trusted_comment));
    const std::string id = key_id_override.empty() ? key_id() : key_id_override;
    return "untrusted comment: signature from minisign secret key\n" +
           encode_base64(std::string(algorithm) + id + signed_part) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" + encode_base64(global) + "\n";
  }

  // The signature text as the release documents carry it: base64 of the above.
  std::string signature_text(std::string_view file, std::string_view trusted_comment) const {
    return encode_base64(minisign_text(file, trusted_comment));
  }

 private:
  std::array<unsigned char, 8> key_id_{};
  std::array<unsigned char, 64> secret_{};
};

}  // namespace voxmerin::testing
