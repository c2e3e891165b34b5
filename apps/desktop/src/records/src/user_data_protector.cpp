/*
 * Encrypts short secrets for storage with a random key kept in a file in the user's data folder,
 * and decrypts them again. The first call that needs the key loads it and caches it in the
 * protector; only protecting may create a missing key file, since a new key could not open an old
 * value. A new key is written to a locked temporary file and linked into place, then read back
 * through the same path as an existing one. A second protector without encryption produces
 * predictable values and can be told to fail.
 */
#include "voxmerin/records/user_data_protector.hpp"
#include "voxmerin/common/result.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "voxmerin/common/locked_temp_file.hpp"
#include "voxmerin/common/private_folder.hpp"
#include "voxmerin/common/unique_fd.hpp"

namespace voxmerin {
namespace {

constexpr std::string_view kKeyFileName = "user-data.key";
constexpr std::string_view kFakeTag = "fake:";

std::string errno_text(std::string_view what, int err) {
  return std::string(what) + ": " + std::system_category().message(err);
}

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Makes `folder` (and its parents) and narrows the folder itself to 0700.
Result<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
  if (auto made = create_private_folders(folder); !made) {
    return Err(std::string("cannot create ") + folder.string() + ": " + std::system_category().message(made.error()));
  }
  struct stat st {};
  // stat follows symbolic links, so a link to a directory this user owns is accepted, and it is
  // the target that gets checked and narrowed.
  if (::stat(folder.c_str(), &st) != 0) return Err(errno_text("cannot inspect key folder", errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return Err(std::string("key folder is not a directory owned by this user: ") + folder.string());
  }
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return Err(errno_text("cannot restrict key folder", errno));
  }
  return Ok{};
}

// Reads the key file; nullopt when it does not exist. Opened without
// waiting: a FIFO in its place is refused below instead of holding the open.
Result<std::optional<Key>, std::string> read_key_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail if the key file's own name is a symbolic link. That is reported
  // as an error and not as a missing key, so no new key is created in response.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<Key>{};
    return Err(errno_text("cannot open key file", errno));
  }
  struct stat st {};
  // The checks use the open descriptor and not the path, so they describe the very file that is
  // read below, even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Err(errno_text("cannot inspect key file", errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return Err(std::string("key file is not a regular file owned by this user"));
  }
  // Any group or other permission bit is removed before the key is read: mode 0640 has 0040 set
  // and becomes 0600.
  if ((st.st_mode & 0077) != 0 && ::fchmod(fd.get(), 0600) != 0) {
    return Err(errno_text("cannot restrict key file", errno));
  }
  Key key{};
  std::size_t got = 0;
  // read may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until the key is full or the file ends.
  while (got < key.size()) {
    const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(errno_text("cannot read key file", errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  unsigned char extra = 0;
  // The file must hold exactly one key. A short file leaves got too small; a longer one lets this
  // extra read return 1 instead of 0.
  if (got != key.size() || ::read(fd.get(), &extra, 1) != 0) {
    sodium_memzero(key.data(), key.size());
    return Err(std::string("key file has the wrong size"));
  }
  return std::optional<Key>{key};
}

constexpr std::string_view kKeyTempPrefix = "user-data.key.tmp-";

// "user-data.key.tmp-" and 12 lower-case hex digits.
bool is_key_temp_name(std::string_view name) {
  if (!name.starts_with(kKeyTempPrefix)) return false;
  name.remove_prefix(kKeyTempPrefix.size());
  return name.size() == 12 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A fresh temporary key file beside `path`, held locked until it is closed,
// so that a writer that dies leaves it recognisable as stale.
Result<std::pair<UniqueFd, std::string>, std::string> create_key_temp(const std::filesystem::path& path) {
  for (int attempt = 0;; ++attempt) {
    // Six random bytes give the 12 hex digits that is_key_temp_name expects. Change one without
    // the other and stale files are no longer recognised.
    unsigned char random[6];
    randombytes_buf(random, sizeof random);
    char hex[sizeof random * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, random, sizeof random);
    std::string temp = (path.parent_path() / (std::string(kKeyTempPrefix) + hex)).string();
    auto fd = create_locked_temp_file(temp, 0600);
    if (fd) return std::make_pair(std::move(*fd), std::move(temp));
    // A name that is taken or locked leads to a new random name; other errors end the loop at
    // once. Attempts count from 0, so the seventeenth failure is returned.
    if ((fd.error() != EEXIST && fd.error() != EAGAIN) || attempt >= 16) {
      return Err(errno_text("cannot create key file", fd.error()));
    }
  }
}

// Writes a new random key: a private temporary file linked into place, so
// that a reader never sees a half-written key and an existing key is never
// replaced.
Result<void, std::string> create_key_file(const std::filesystem::path& path) {
  auto created = VOXMERIN_TRY(create_key_temp(path));
  auto& [fd, temp] = created;
  Key key{};
  randombytes_buf(key.data(), key.size());
  // The steps run in order and stop at the first failure. fsync comes before the link, so the
  // final name is not given to a key whose bytes have not been flushed.
  const bool written =
      ::fchmod(fd.get(), 0600) == 0 &&
      write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(key.data()), key.size())).ok() &&
      ::fsync(fd.get()) == 0;
  sodium_memzero(key.data(), key.size());
  if (!written) {
    ::unlink(temp.c_str());
    return Err(std::string("cannot write key file ") + temp);
  }
  const int linked = ::link(temp.c_str(), path.c_str());
  // Saved at once because the unlink below may overwrite errno.
  const int link_errno = errno;
  ::unlink(temp.c_str());
  fd.reset();  // the lock goes only now that the temporary name is gone
  // EEXIST means another process placed its key first. That counts as success: load_key then reads
  // the file in place, and the key generated here is dropped.
  if (linked != 0 && link_errno != EEXIST) return Err(errno_text("cannot place key file", link_errno));
  return Ok{};
}

// Stores a secret as the marker followed by base64 of nonce, authentication tag and ciphertext.
// The mutex guards the cached key, so one object can serve several threads.
class SodiumUserDataProtector final : public UserDataProtector {
 public:
  explicit SodiumUserDataProtector(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~SodiumUserDataProtector() override {
    if (key_) sodium_memzero(key_->data(), key_->size());
  }

  Result<std::string, std::string> protect(std::string_view secret) const override {
    std::lock_guard lock(mutex_);
    VOXMERIN_TRY(load_key(true));
    // A 5-byte secret needs 24 bytes of nonce, 16 of tag and 5 of ciphertext, 45 in all, which
    // become 60 base64 characters.
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + secret.size());
    unsigned char* nonce = box.data();
    // Each call draws a fresh nonce, so protecting the same secret twice gives different text. The
    // nonce is not secret and travels in front of the ciphertext.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), nonce, key_->data());
    std::string encoded(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoded length includes the terminating NUL, which must not end up in the stored string.
    encoded.resize(std::strlen(encoded.c_str()));
    return std::string(kProtectedSecretMarker) + encoded;
  }

  Result<std::string, std::string> unprotect(std::string_view stored) const override {
    if (!is_protected_secret(stored)) return Err(std::string("value is not a protected secret"));
    const std::string_view text = stored.substr(kProtectedSecretMarker.size());
    // Decoded base64 is shorter than its text, so the text's size is enough room.
    std::vector<unsigned char> box(text.size());
    std::size_t length = 0;
    // Runs before the key is loaded, so damaged text is reported even when there is no key file.
    // The minimum length also keeps the two subtractions below from wrapping; a box of exactly
    // that length holds an empty secret.
    if (sodium_base642bin(box.data(), box.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
      return Err(std::string("protected secret is damaged"));
    }
    std::lock_guard lock(mutex_);
    VOXMERIN_TRY(load_key(false));
    const std::size_t sealed = length - crypto_secretbox_NONCEBYTES;
    std::string secret(sealed - crypto_secretbox_MACBYTES, '\0');
    // The tag is verified as part of opening, so a changed value or a different key fails here
    // instead of yielding garbage.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(secret.data()),
                                   box.data() + crypto_secretbox_NONCEBYTES, sealed, box.data(), key_->data()) != 0) {
      return Err(std::string("protected secret does not open with this user's key"));
    }
    return secret;
  }

 private:
  // The caller must hold mutex_. On failure key_ stays empty, so the next call tries again from
  // the start.
  Result<void, std::string> load_key(bool create) const {
    if (key_) return Ok{};
    if (sodium_init() < 0) return Err(std::string("libsodium cannot be initialised"));
    if (folder_.empty()) return Err(std::string("no local data folder"));
    const auto path = folder_ / kKeyFileName;
    // A key write cut short by a crash leaves its temporary copy of a key.
    remove_stale_temp_files(folder_, is_key_temp_name);
    // The first pass may find no file and create one; the second reads whatever is then in place,
    // whether this process or another put it there.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto existing = read_key_file(path);
      VOXMERIN_TRY(existing);
      if (*existing) {
        key_ = **existing;
        return Ok{};
      }
      if (!create) return Err(std::string("key file not found: ") + path.string());
      if (auto folder = ensure_private_folder(folder_); !folder) return folder;
      if (auto made = create_key_file(path); !made) return made;
    }
    return Err(std::string("key file vanished while it was created"));
  }

  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  mutable std::optional<Key> key_;
};

}  // namespace

// Relative or unset variables are skipped. An empty path means that no folder was found, which
// load_key reports as an error.
std::filesystem::path local_data_folder() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && data_home[0] == '/') {
    return std::filesystem::path(data_home) / "ru.voxmerin.desktop";
  }
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share" / "ru.voxmerin.desktop";
  }
  return {};
}

std::unique_ptr<UserDataProtector> make_sodium_user_data_protector(std::filesystem::path folder) {
  return std::make_unique<SodiumUserDataProtector>(std::move(folder));
}

// Stores the secret reversed behind a tag, so "abc" becomes the marker followed by "fake:cba". The
// plain text is thus absent from the stored form unless it reads the same backwards.
Result<std::string, std::string> FakeUserDataProtector::protect(std::string_view secret) const {
  if (fail_protect) return Err(std::string("protection refused"));
  std::string stored(kProtectedSecretMarker);
  stored += kFakeTag;
  stored.append(secret.rbegin(), secret.rend());
  return stored;
}

Result<std::string, std::string> FakeUserDataProtector::unprotect(std::string_view stored) const {
  if (fail_unprotect) return Err(std::string("unprotection refused"));
  if (!is_protected_secret(stored)) return Err(std::string("value is not a protected secret"));
  const std::string_view body = stored.substr(kProtectedSecretMarker.size());
  if (body.substr(0, kFakeTag.size()) != kFakeTag) return Err(std::string("not a fake-protected secret"));
  // Reading backwards puts the tag last, so stopping five characters early drops it: "fake:cba"
  // gives "abc".
  return std::string(body.rbegin(), body.rend() - static_cast<std::ptrdiff_t>(kFakeTag.size()));
}

}  // namespace voxmerin
