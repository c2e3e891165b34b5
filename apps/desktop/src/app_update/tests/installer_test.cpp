// The installer's last checks and its start from the open, verified file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "voxmerin/app_update/installer.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/testing/minisign_signer.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::app_update {
namespace {

// Supplies files, signatures and a matching public key, so that a case fails only for the reason
// it sets up.
class Installer : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const auto path = folder_.path() / name;
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the function returns. The file gets no execute bit, and launching must work without
    // one.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), 0600);
    return path;
  }
  std::string sign(const std::string& bytes) {
    // The signature covers both the bytes and a comment that carries kName.
    return key_.signature_text(bytes, voxmerin::testing::identity_comment(kName));
  }
  std::string script(const std::string& word) {
    // Leaves a trace of which script ran and with what arguments.
    return "#!/bin/sh\necho " + word + " \"$@\" > " + (folder_.path() / "ran.txt").string() + "\n";
  }

  static constexpr std::string_view kName = "Voxmerin-2025.1203.8-linux-x86_64.run";
  voxmerin::testing::TempFolder folder_;
  voxmerin::testing::TestSigningKey key_ = voxmerin::testing::TestSigningKey::load();
  std::string public_key_ = voxmerin::testing::test_public_key_text();
};

TEST_F(Installer, OnlyASignedRunnableLinuxProgramPasses) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // Each case is signed over its own bytes, so the signature is not what refuses it. A single byte
  // is too short for the header read. The ELF literal is split because E is a hex digit and would
  // otherwise join the \x7f escape.
  const Case cases[] = {
      {"MZ\x90\x00windows", "verified update is not a runnable Linux program"},
      {"#", "read protected updater header: failed to fill whole buffer"},
      {"#!/bin/sh\nexit 0\n", ""},
      {std::string("\x7f"
                   "ELF\x02\x01\x01",
                   7),
       ""},
  };
  for (const auto& c : cases) {
    const auto path = write("installer.run", c.bytes);
    auto verified = open_verified_installer(path, kName, sign(c.bytes), public_key_);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << (verified ? "" : verified.error());
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error(), c.error);
    }
  }
  const auto path = write("installer.run", "#!/bin/sh\nexit 0\n");
  // The signature is valid, but for different bytes.
  auto tampered = open_verified_installer(path, kName, sign("#!/bin/sh\nexit 1\n"), public_key_);
  EXPECT_FALSE(tampered);
  EXPECT_FALSE(open_verified_installer(folder_.path() / "missing.run", kName, sign(""), public_key_));
}

TEST_F(Installer, TheVerifiedFileRunsEvenWhenThePathIsSwappedAfterTheCheck) {
  const std::string good = script("verified");
  const auto path = write("installer.run", good);
  auto verified = open_verified_installer(path, kName, sign(good), public_key_);
  ASSERT_TRUE(verified) << verified.error();
  // Someone replaces the file at the path between the check and the start.
  const auto other = write("other.run", script("swapped"));
  ::chmod(other.c_str(), 0700);
  // The rename changes what the path names, while the open file still refers to the old content.
  // Starting by path would write "swapped".
  std::filesystem::rename(other, path);

  ASSERT_TRUE(launch_installer(std::move(verified).value(), {"--hidden", "a b"}));
  const auto ran = folder_.path() / "ran.txt";
  // The shell creates the file before echo fills it, so existence alone is too early to read.
  ASSERT_TRUE(voxmerin::testing::eventually(
      [&] { return std::filesystem::exists(ran) && std::filesystem::file_size(ran) > 0; }));
  std::ifstream in(ran);
  std::string line;
  std::getline(in, line);
  // The fixed flags come first, and the caller's arguments follow --args. Echo joins with spaces,
  // so this line cannot show that "a b" stayed one argument.
  EXPECT_EQ(line, "verified --passive --restart --update --args --hidden a b");
}

}  // namespace
}  // namespace voxmerin::app_update
