#pragma once

// Protection of user secrets at rest (the AI command's API key).
//
// A protector turns a secret into a stored text that is useless without the
// current user's key, and back. The stored text begins with a marker, so a
// reader can tell it from a plain key written by an older program.
//
// The Linux protector seals with libsodium's secretbox (XSalsa20-Poly1305)
// under a random 32-byte key kept in `<local data folder>/user-data.key`
// (mode 0600, folder 0700). The stored form is the marker followed by the
// base64 of nonce and sealed bytes.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "voxmerin/common/result.hpp"

namespace voxmerin {

// Prefix of every protected stored text.
inline constexpr std::string_view kProtectedSecretMarker = "voxmerin-protected:v1:";

inline bool is_protected_secret(std::string_view stored) {
  return stored.substr(0, kProtectedSecretMarker.size()) == kProtectedSecretMarker;
}

class UserDataProtector {
 public:
  virtual ~UserDataProtector() = default;
  // The stored form of `secret` (marker included), or why it cannot be made.
  virtual Result<std::string, std::string> protect(std::string_view secret) const = 0;
  // The secret of a stored form, or why it cannot be recovered (another
  // user's or machine's key, a lost key file, damaged bytes).
  virtual Result<std::string, std::string> unprotect(std::string_view stored) const = 0;
};

// The local data folder of the program: `$XDG_DATA_HOME/ru.voxmerin.desktop`,
// or `~/.local/share/ru.voxmerin.desktop` when XDG_DATA_HOME is unset or not
// absolute. Empty when neither variable gives a folder.
std::filesystem::path local_data_folder();

// The libsodium protector keeping its key file in `folder`. The key is read
// (or created, 0600, in a folder made 0700) on first use.
std::unique_ptr<UserDataProtector> make_sodium_user_data_protector(std::filesystem::path folder);

// For tests: a reversible stand-in whose stored form is the marker, "fake:"
// and the secret reversed; `fail_protect`/`fail_unprotect` make it refuse.
class FakeUserDataProtector final : public UserDataProtector {
 public:
  bool fail_protect = false;
  bool fail_unprotect = false;
  Result<std::string, std::string> protect(std::string_view secret) const override;
  Result<std::string, std::string> unprotect(std::string_view stored) const override;
};

}  // namespace voxmerin
