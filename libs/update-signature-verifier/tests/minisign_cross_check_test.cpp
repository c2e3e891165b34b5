// The verifier and the test signer against Debian's minisign program: what
// minisign signs, the verifier accepts; what the test signer signs, minisign
// accepts. This keeps both sides honest about the published format.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "voxmerin/common/child_process.hpp"
#include "voxmerin/testing/minisign_signer.hpp"
#include "voxmerin/testing/temp_folder.hpp"
#include "voxmerin/common/base64.hpp"
#include "voxmerin/update_signature_verifier/verifier.hpp"

namespace voxmerin {
namespace {

using namespace std::chrono_literals;

// Gives the exit code of one minisign run. A failed spawn, a wait that fails or outlasts 30
// seconds, and an end without an exit code all come back as -1, which no expected 0 can match.
int run(std::vector<std::string> args) {
  SpawnOptions options;
  options.program = "minisign";
  options.args = std::move(args);
  options.stdin_mode = StdioMode::null;
  options.stdout_mode = StdioMode::null;
  options.stderr_mode = StdioMode::null;
  auto child = ChildProcess::spawn(options);
  if (!child) {
    ADD_FAILURE() << child.error() << " (scripts/bootstrap installs minisign)";
    return -1;
  }
  auto status = child->wait_until(std::chrono::steady_clock::now() + 30s);
  // Checked from the outside in, since each dereference needs the one before it: the wait worked,
  // the child has ended, and it left an exit code.
  return status.ok() && *status && (*status)->code ? *(*status)->code : -1;
}

Result<void, std::string> verify_path(const std::filesystem::path& path, const std::string& signature,
                                      const std::string& name) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The verifier gets a descriptor and `name`, never the path, so a file stored as installer.exe
  // can be checked against its canonical name.
  auto r = verify_update_file(fd, signature, testing::test_public_key_text(), name);
  ::close(fd);
  return r;
}

class MinisignCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    contents_ = "MZ" + std::string(100'000, '\x5a');
    std::ofstream(installer_, std::ios::binary) << contents_;
  }
  testing::TempFolder folder_;
  // Built from folder_, so it must stay declared after it: members are initialized in declaration
  // order.
  std::filesystem::path installer_ = folder_ / "installer.exe";
  std::filesystem::path key_folder_ = testing::update_keys_folder();
  std::string name_ = testing::canonical_installer_name("2025.1203.7");
  std::string contents_;
};

TEST_F(MinisignCrossCheck, MinisignSignaturesVerify) {
  const auto sig = folder_ / "installer.exe.minisig";
  ASSERT_EQ(run({"-S", "-s", (key_folder_ / "test-only-updater.key").string(), "-x", sig.string(), "-t",
                 testing::identity_comment(name_), "-m", installer_.string()}),
            0);
  // minisign writes plain text, while the verifier expects that whole text wrapped once more in
  // base64.
  const std::string text = encode_base64(testing::read_whole_file(sig));
  auto ok = verify_path(installer_, text, name_);
  EXPECT_TRUE(ok) << ok.error();

  // minisign's legacy form (-l) signs the file itself: refused.
  ASSERT_EQ(run({"-S", "-l", "-s", (key_folder_ / "test-only-updater.key").string(), "-x", sig.string(), "-t",
                 testing::identity_comment(name_), "-m", installer_.string()}),
            0);
  // The second run wrote to the same path, so this reads the legacy signature. File, key and
  // comment are unchanged, which leaves the signature form as the only reason to refuse.
  auto legacy = verify_path(installer_, encode_base64(testing::read_whole_file(sig)), name_);
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().rfind("initialize prehashed minisign signature verification: ", 0), 0u);
}

TEST_F(MinisignCrossCheck, TestSignerSignaturesVerifyWithMinisign) {
  const auto sig = folder_ / "ours.minisig";
  const auto key = testing::TestSigningKey::load();
  // The temporary stream closes at the end of the statement, so the signature is on disk before
  // minisign starts.
  std::ofstream(sig, std::ios::binary) << key.minisign_text(contents_, testing::identity_comment(name_));
  const auto pub = (key_folder_ / "test-only-updater.pub").string();
  EXPECT_EQ(run({"-V", "-H", "-p", pub, "-x", sig.string(), "-m", installer_.string()}), 0);
  // One appended byte under an unchanged signature must turn minisign's verdict around.
  std::ofstream(installer_, std::ios::binary | std::ios::app) << "!";
  EXPECT_NE(run({"-V", "-H", "-p", pub, "-x", sig.string(), "-m", installer_.string()}), 0);
}

}  // namespace
}  // namespace voxmerin
