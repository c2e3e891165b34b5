// The libsodium protector with its key file, and the fake.

#include "voxmerin/records/user_data_protector.hpp"

#include <voxmerin/testing/temp_folder.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace voxmerin {
namespace {

namespace fs = std::filesystem;

// Exercises the protector against real files in a temporary folder: what it creates, with which
// modes, and which stored texts or key files it refuses. A key is made by the first protect, not
// by construction or by unprotect, so tests that need an existing key call protect first. Building
// another protector on the same folder stands for the next start of the program, with the key file
// as the state they share. The later tests cover the default folder, taken from the environment,
// and the fake's failure switches.
class SodiumProtector : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    // Two levels below the root, neither of them created here, so the first protect has to make
    // both.
    folder_ = root_ / "share" / "ru.voxmerin.desktop";
  }
  static unsigned mode_of(const fs::path& p) {
    // Zeroed first, so a failed stat reports its failure and yields mode 0 instead of an
    // indeterminate value.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits and keeps the permission and special bits, so a stray setgid or
    // sticky bit would also fail an exact comparison.
    return st.st_mode & 07777;
  }
  testing::TempFolder temp_{"voxmerin-protector"};
  fs::path root_;
  fs::path folder_;
};

TEST_F(SodiumProtector, RoundTripWithAPrivateKeyFile) {
  auto protector = make_sodium_user_data_protector(folder_);
  EXPECT_FALSE(fs::exists(folder_));  // nothing is created before the first use
  auto stored = protector->protect("sk-Ключ-1");
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_TRUE(is_protected_secret(*stored));
  EXPECT_EQ(stored->find("sk-"), std::string::npos);
  EXPECT_NE(*stored, *protector->protect("sk-Ключ-1"));  // a fresh nonce each time
  EXPECT_EQ(mode_of(folder_), 0700u);
  EXPECT_EQ(mode_of(folder_ / "user-data.key"), 0600u);
  EXPECT_EQ(fs::file_size(folder_ / "user-data.key"), 32u);
  EXPECT_EQ(*protector->unprotect(*stored), "sk-Ключ-1");
  // A second protector (the next start) reads the same key.
  EXPECT_EQ(*make_sodium_user_data_protector(folder_)->unprotect(*stored), "sk-Ключ-1");
  EXPECT_EQ(*protector->unprotect(*protector->protect("")), "");
}

// A key write cut short by a crash leaves a copy of a key beside the key
// file; the next use of the key removes it (and nothing else).
TEST_F(SodiumProtector, StaleTemporaryKeyFilesAreRemoved) {
  ASSERT_TRUE(make_sodium_user_data_protector(folder_)->protect("sk-1").ok());
  std::ofstream(folder_ / "user-data.key.tmp-0123456789ab") << std::string(32, 'k');
  // Shares the key file's name as a prefix but lacks the ".tmp-" part, so it shows that the
  // clean-up does not reach too far.
  std::ofstream(folder_ / "user-data.key.bak") << "kept";
  ASSERT_TRUE(make_sodium_user_data_protector(folder_)->protect("sk-2").ok());
  EXPECT_FALSE(fs::exists(folder_ / "user-data.key.tmp-0123456789ab"));
  EXPECT_TRUE(fs::exists(folder_ / "user-data.key.bak"));
  EXPECT_EQ(mode_of(root_ / "share"), 0700u);  // created by us along with the key folder
}

TEST_F(SodiumProtector, StoredFormsThatDoNotOpenAreRefused) {
  auto protector = make_sodium_user_data_protector(folder_);
  const std::string stored = *protector->protect("sk-1");
  std::string tampered = stored;
  // An 'A' becomes 'B' and anything else becomes 'A', so the text differs whatever stood there,
  // while its length and marker stay the same.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(protector->unprotect(tampered).ok());
  EXPECT_FALSE(protector->unprotect(std::string(kProtectedSecretMarker) + "!!").ok());
  // Four characters are too few to hold a nonce and an authentication tag, so this must be refused
  // for its length.
  EXPECT_FALSE(protector->unprotect(std::string(kProtectedSecretMarker) + "AAAA").ok());
  // Text without the marker is refused, not handed back as if it were already plain.
  EXPECT_FALSE(protector->unprotect("sk-1").ok());

  // Another key (another user or machine, or a lost key file): refused, and
  // reading does not make a new key.
  fs::remove(folder_ / "user-data.key");
  auto next_start = make_sodium_user_data_protector(folder_);
  EXPECT_FALSE(next_start->unprotect(stored).ok());
  EXPECT_FALSE(fs::exists(folder_ / "user-data.key"));
  // Protecting is what makes the replacement key. The old text still has to be refused afterwards,
  // because it was sealed under the removed one.
  ASSERT_TRUE(next_start->protect("x").ok());
  EXPECT_FALSE(next_start->unprotect(stored).ok());
}

TEST_F(SodiumProtector, KeyFilesOfTheWrongShapeAreNotUsed) {
  fs::create_directories(folder_);
  std::ofstream(folder_ / "user-data.key") << "short";
  EXPECT_FALSE(make_sodium_user_data_protector(folder_)->protect("x").ok());
  fs::remove(folder_ / "user-data.key");
  // The link's target does not exist. Creating a key through the link would make that file, which
  // the check on "elsewhere" below rules out.
  fs::create_symlink(root_ / "elsewhere", folder_ / "user-data.key");
  EXPECT_FALSE(make_sodium_user_data_protector(folder_)->protect("x").ok());
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));

  // A plain file where a folder is needed: no folder can be made beneath it, nor can it serve as
  // the key folder itself.
  const fs::path file = root_ / "plain-file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(make_sodium_user_data_protector(file / "sub")->protect("x").ok());
  EXPECT_FALSE(make_sodium_user_data_protector(file)->protect("x").ok());
  EXPECT_FALSE(make_sodium_user_data_protector({})->protect("x").ok());
}

TEST_F(SodiumProtector, WideKeyFileModeIsNarrowed) {
  auto first = make_sodium_user_data_protector(folder_);
  const std::string stored = *first->protect("sk");
  // Replaces the mode with 0444. The unprotect that follows must both accept the key and narrow
  // the file.
  fs::permissions(folder_ / "user-data.key", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(*make_sodium_user_data_protector(folder_)->unprotect(stored), "sk");
  // Looks at the group and other bits alone, leaving the owner's bits open.
  EXPECT_EQ(mode_of(folder_ / "user-data.key") & 077, 0u);
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied, because setenv may invalidate the pointer getenv returned. An empty optional means
    // the variable was unset, which differs from set but empty, and the destructor restores either
    // state.
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive this object; the callers pass literals.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(LocalDataFolder, FollowsXdgDataHome) {
  ScopedEnv home("HOME", "/home/u");
  {
    ScopedEnv data("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(local_data_folder(), fs::path("/srv/data/ru.voxmerin.desktop"));
  }
  // The XDG rules have relative paths ignored, so the folder falls back to .local/share under the
  // HOME set above.
  ScopedEnv relative("XDG_DATA_HOME", "relative");
  EXPECT_EQ(local_data_folder(), fs::path("/home/u/.local/share/ru.voxmerin.desktop"));
}

TEST(FakeProtector, RoundTripAndRefusals) {
  FakeUserDataProtector fake;
  const std::string stored = *fake.protect("abc");
  EXPECT_TRUE(is_protected_secret(stored));
  EXPECT_EQ(*fake.unprotect(stored), "abc");
  // Switched on after the round trip has passed, so the refusal comes from the flag and not from
  // the stored text.
  fake.fail_unprotect = true;
  EXPECT_FALSE(fake.unprotect(stored).ok());
  fake.fail_protect = true;
  EXPECT_FALSE(fake.protect("abc").ok());
}

}  // namespace
}  // namespace voxmerin
