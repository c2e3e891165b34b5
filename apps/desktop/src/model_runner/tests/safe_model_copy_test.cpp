// The per-user safe copy of the model files and its manifest.

#include <gtest/gtest.h>

#include "voxmerin/model_runner/safe_model_copy.hpp"
#include "voxmerin/testing/files.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::model_runner {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// Syncs small stand-alone model files from a source folder into a per-user folder and checks which
// groups were copied. The two flags of a result stand for the ASR files and the VAD file, in that
// order. Tests change the version, a copy, the manifest or a source between calls to sync(), so
// each result shows what that one change caused. The folder root is checked separately, from a
// cache path and a home path.
class SafeModelCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each content is a four-character prefix plus the file name, which fixes the sizes in the
    // manifest: "asr:tokens.txt" is 4 + 10 = 14 bytes.
    for (auto name : kAsrModelFiles) write_file(source / name, "asr:" + std::string(name));
    for (auto name : kVadModelFiles) write_file(source / name, "vad:" + std::string(name));
  }
  Result<SafeModelSyncResult, std::string> sync(std::string_view version = "1.0.0") {
    return sync_safe_model_copy(source, safe, version);
  }

  // Must stay above the two paths, since members are initialised in declaration order and both are
  // built from it.
  TempFolder dir;
  fs::path source = dir / "models/gigaam";
  fs::path safe = dir / "cache/ru.voxmerin.desktop/safe-models";
};

TEST_F(SafeModelCopy, CopiesOnceAndReusesACurrentCopy) {
  EXPECT_EQ(*sync(), (SafeModelSyncResult{true, true}));
  EXPECT_EQ(read_file(safe / "tokens.txt"), "asr:tokens.txt");
  // The comparison is exact: any permission for the group or for others would fail it.
  EXPECT_EQ(fs::status(safe).permissions(), fs::perms::owner_all);
  EXPECT_EQ(read_file(safe / "asset-manifest.json"),
            "{\n"
            "  \"files\": {\n"
            "    \"decoder.onnx\": {\n      \"appVersion\": \"1.0.0\",\n      \"size\": 16\n    },\n"
            "    \"encoder.onnx\": {\n      \"appVersion\": \"1.0.0\",\n      \"size\": 16\n    },\n"
            "    \"joiner.onnx\": {\n      \"appVersion\": \"1.0.0\",\n      \"size\": 15\n    },\n"
            "    \"silero_vad.onnx\": {\n      \"appVersion\": \"1.0.0\",\n      \"size\": 19\n    },\n"
            "    \"tokens.txt\": {\n      \"appVersion\": \"1.0.0\",\n      \"size\": 14\n    }\n"
            "  }\n"
            "}");

  EXPECT_EQ(*sync(), (SafeModelSyncResult{false, false}));
  // The files have not changed, so the new version alone makes both groups stale.
  EXPECT_EQ(*sync("1.1.0"), (SafeModelSyncResult{true, true}));
  EXPECT_NE(read_file(safe / "asset-manifest.json").find("\"appVersion\": \"1.1.0\""), std::string::npos);
}

TEST_F(SafeModelCopy, ACopyThatChangedIsCopiedAgainWithItsGroupOnly) {
  ASSERT_TRUE(sync().ok());
  // Same size, other bytes: a size check alone would keep it.
  write_file(safe / "joiner.onnx", "evil:joiner.onn");
  // Both texts are 15 bytes long, so the change shows only in the content. The VAD flag stays
  // false because that group is still current.
  EXPECT_EQ(*sync(), (SafeModelSyncResult{true, false}));
  EXPECT_EQ(read_file(safe / "joiner.onnx"), "asr:joiner.onnx");

  write_file(safe / "silero_vad.onnx", "short");
  EXPECT_EQ(*sync(), (SafeModelSyncResult{false, true}));

  // A link planted in place of a copy is replaced, its target left alone.
  write_file(dir / "elsewhere", "asr:tokens.txt");
  fs::remove(safe / "tokens.txt");
  // The target holds the same bytes as the real copy, so comparing content through the link would
  // find no difference; the link itself has to be noticed.
  fs::create_symlink(dir / "elsewhere", safe / "tokens.txt");
  EXPECT_EQ(*sync(), (SafeModelSyncResult{true, false}));
  EXPECT_FALSE(fs::is_symlink(safe / "tokens.txt"));
}

TEST_F(SafeModelCopy, ADamagedManifestCopiesBothGroups) {
  ASSERT_TRUE(sync().ok());
  write_file(safe / "asset-manifest.json", "{\"files\": ");
  // The copied files are still intact here; without a readable manifest they are not accepted as
  // current.
  EXPECT_EQ(*sync(), (SafeModelSyncResult{true, true}));
  EXPECT_TRUE(deserialize_safe_asset_manifest(read_file(safe / "asset-manifest.json")).ok());
}

TEST_F(SafeModelCopy, MissingSourcesAreNamedAndNothingIsCopied) {
  fs::remove(source / "joiner.onnx");
  fs::remove(source / "silero_vad.onnx");
  EXPECT_EQ(sync().error(), "missing safe model source files: joiner.onnx, silero_vad.onnx");
  // The sources are checked before the safe folder is created, so a failed sync leaves no partial
  // copy behind.
  EXPECT_FALSE(fs::exists(safe));

  ASSERT_TRUE(fs::remove(source / "tokens.txt"));
  fs::create_directory(source / "tokens.txt");
  // A directory under the right name counts as missing too. The names come in group order, ASR
  // before VAD, not alphabetically.
  EXPECT_EQ(sync().error(), "missing safe model source files: joiner.onnx, tokens.txt, silero_vad.onnx");
}

TEST(SafeModelRoot, IsAPerUserCacheFolder) {
  EXPECT_EQ(*safe_model_root("/c", "/home/u"), fs::path("/c/ru.voxmerin.desktop/safe-models"));
  EXPECT_EQ(*safe_model_root("", "/home/u"), fs::path("/home/u/.cache/ru.voxmerin.desktop/safe-models"));
  // A relative cache path is treated like an empty one and falls back to .cache under the home
  // folder.
  EXPECT_EQ(*safe_model_root("relative", "/home/u"), fs::path("/home/u/.cache/ru.voxmerin.desktop/safe-models"));
  EXPECT_FALSE(safe_model_root(std::nullopt, std::nullopt).ok());
}

}  // namespace
}  // namespace voxmerin::model_runner
