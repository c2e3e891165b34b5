/*
 * Tests the update cache on disk: a pending folder for the downloaded release and a current one
 * for the base of the running version, each with an installer, a manifest and sometimes a block
 * map. commit() lays out a finished folder, and the tests then damage, promote, verify or replace
 * it. Signatures are made with a test key over the actual bytes, so verification really runs. Most
 * failures are compared as exact text, so a change of wording shows up here.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "voxmerin/testing/update_fixtures.hpp"
#include "voxmerin/app_update/cache.hpp"
#include "voxmerin/testing/minisign_signer.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::app_update {
namespace {
namespace fs = std::filesystem;

// Members are initialised in the order of declaration, and root_ needs temp_ just as verification_
// needs name_, so they must not be reordered.
class UpdateCacheTest : public ::testing::Test {
 protected:
  // Fixed to one version. sign() puts this name into each signature, even when the folder is
  // committed under another version.
  const std::string name_ = canonical_installer_file_name("2025.101.2");
  voxmerin::testing::TempFolder temp_;
  fs::path root_ = temp_ / "app-update";
  voxmerin::testing::TestSigningKey key_ = voxmerin::testing::TestSigningKey::load();
  // The last member is the slot where a failed signature check leaves its failure. It outlives a
  // single store, so a test that expects it empty must reset it first.
  InstallerVerificationContext verification_{voxmerin::testing::test_public_key_text(), name_, std::nullopt};

  std::string sign(std::string_view installer) {
    return key_.signature_text(installer, voxmerin::testing::identity_comment(name_));
  }

  static void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next line reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string read(const fs::path& path) { return voxmerin::testing::read_whole_file(path); }

  // A committed folder holding `installer` (and its block map when `with_map`).
  CachedUpdateManifest commit(const std::string& folder, const std::string& version, const std::string& installer,
                              bool with_map = true) {
    // The size and signature come from the installer given, so the manifest is consistent until a
    // test changes a file behind its back.
    CachedUpdateManifest m{version, sign(installer), installer.size(), std::nullopt};
    write(root_ / folder / "installer.run", installer);
    if (with_map) {
      const std::string map = fixtures::block_map_for(installer);
      m.blockmapSize = map.size();
      write(root_ / folder / "installer.blockmap", map);
    }
    write(root_ / folder / "manifest.json", serialize_cached_update_manifest(m));
    return m;
  }
  std::string folder_state(const std::string& folder) {
    // Folds three outcomes into one string: the error text, the version of a readable folder, or
    // "none" when there is nothing committed.
    auto r = read_update_cache_folder(root_ / folder);
    if (!r) return r.error();
    return *r ? (*r)->version : "none";
  }
};

// A missing block map size is written as null rather than left out.
TEST_F(UpdateCacheTest, ManifestWrittenFormIsOneCompactLine) {
  EXPECT_EQ(serialize_cached_update_manifest({"2025.101.2", "c2ln", 5, 7}),
            R"({"version":"2025.101.2","signature":"c2ln","installerSize":5,"blockmapSize":7})");
  EXPECT_EQ(serialize_cached_update_manifest({"v", "s", 5, std::nullopt}),
            R"({"version":"v","signature":"s","installerSize":5,"blockmapSize":null})");
}

TEST_F(UpdateCacheTest, FolderReadRules) {
  const std::string installer = fixtures::installer_bytes(5000);
  CachedUpdateManifest m = commit("pending", "2025.101.2", installer);
  EXPECT_EQ(folder_state("pending"), "2025.101.2");
  EXPECT_EQ(folder_state("current"), "none");

  const auto manifest = root_ / "pending" / "manifest.json";
  const std::string line = serialize_cached_update_manifest(m);
  // Pads the manifest with spaces to exactly 65536 bytes, which is still accepted; one more byte
  // below is refused by size, before the content matters.
  write(manifest, line + std::string(65'536 - line.size(), ' '));
  EXPECT_EQ(folder_state("pending"), "2025.101.2");
  write(manifest, line + std::string(65'537 - line.size(), ' '));
  EXPECT_EQ(folder_state("pending"), "cached file exceeds the 65536-byte limit");

  // Each row is read against the same folder, with an installer of 5000 bytes and a block map
  // beside it. A row that passes its own check therefore fails at a later one: a version of 128
  // characters gets as far as the uncommitted block map, and a size of 2147483648 is in range but
  // does not match the 5000 bytes.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version":"2025.101.2","signature":"s","installerSize":5000,"blockmapSize":1,"x":1})",
       "parse cached update manifest: unknown field `x`, expected one of `version`, `signature`, `installerSize`, "
       "`blockmapSize` at line 1 column 81"},
      {R"({"version":"","signature":"s","installerSize":5000})", "cached update version is empty or too long"},
      {R"({"version":")" + std::string(129, 'v') + R"(","signature":"s","installerSize":5000})",
       "cached update version is empty or too long"},
      {R"({"version":")" + std::string(128, 'v') + R"(","signature":"s","installerSize":5000})",
       "cache contains a blockmap not committed by its manifest"},
      {R"({"version":"v","signature":"","installerSize":5000})", "cached update signature is empty or too long"},
      {R"({"version":"v","signature":"s","installerSize":0})", "cached installer size is outside the allowed range"},
      {R"({"version":"v","signature":"s","installerSize":2147483649})",
       "cached installer size is outside the allowed range"},
      {R"({"version":"v","signature":"s","installerSize":2147483648})",
       "cached installer size mismatch: expected 2147483648, got 5000"},
      {R"({"version":"v","signature":"s","installerSize":4999})",
       "cached installer size mismatch: expected 4999, got 5000"},
      {R"({"version":"v","signature":"s","installerSize":5000,"blockmapSize":0})",
       "cached blockmap size is outside the allowed range"},
      {R"({"version":"v","signature":"s","installerSize":5000,"blockmapSize":16777217})",
       "cached blockmap size is outside the allowed range"},
      {R"({"version":"v","signature":"s","installerSize":5000,"blockmapSize":16777216})",
       "cached blockmap size mismatch: expected 16777216, got " + std::to_string(*m.blockmapSize)},
      {R"({"version":"v","signature":"s","installerSize":5000,"blockmapSize":null})",
       "cache contains a blockmap not committed by its manifest"},
  };
  for (const auto& [text, expected] : cases) {
    write(manifest, text);
    EXPECT_EQ(folder_state("pending"), expected) << text;
  }
  // With the block map gone, a manifest that names none is valid.
  fs::remove(root_ / "pending" / "installer.blockmap");
  write(manifest, R"({"version":"v","signature":"s","installerSize":5000})");
  EXPECT_EQ(folder_state("pending"), "v");
}

// Covers folders without a manifest first and damaged but committed folders after them.
TEST_F(UpdateCacheTest, ReconcileRemovesInterruptedWritesAndUncommittedFolders) {
  write(root_ / "pending" / "installer.run", "MZ");  // a store interrupted before its manifest
  write(root_ / "current" / "manifest.json.part", "{");
  write(root_ / "current" / "installer.run.part", "MZ");
  auto outcome = reconcile_update_cache(root_, "2025.101.1");
  ASSERT_TRUE(outcome) << outcome.error();
  // The 2 counts the files ending in .part. The folders removed for lack of a manifest are not
  // counted and do not change the action.
  EXPECT_EQ(*outcome, (CacheReconcileOutcome{2, CacheReconcileAction::None}));
  EXPECT_FALSE(fs::exists(root_ / "pending"));
  EXPECT_FALSE(fs::exists(root_ / "current"));  // nothing but part files: no manifest
  EXPECT_EQ(cache_reconcile_action_name(outcome->action), "removed_part_files");

  // Damaged folders go too: a short installer, an unknown manifest key.
  const std::string installer = fixtures::installer_bytes(3000);
  commit("current", "2025.101.1", installer);
  // Drops the first byte, leaving 2999 where the manifest says 3000.
  write(root_ / "current" / "installer.run", installer.substr(1));
  commit("pending", "2025.101.2", installer);
  write(root_ / "pending" / "manifest.json", R"({"version":"2025.101.2","signature":"s","installerSize":3000,"y":0})");
  ASSERT_TRUE(reconcile_update_cache(root_, "2025.101.1"));
  EXPECT_FALSE(fs::exists(root_ / "current"));
  EXPECT_FALSE(fs::exists(root_ / "pending"));
}

// Runs the same cache under three versions in turn, since the running version alone decides what
// becomes of each folder.
TEST_F(UpdateCacheTest, ReconcilePromotesTheInstalledDownloadOrDropsAnOldBase) {
  // Different seeds with equal length, so only reading the bytes can tell which installer ended up
  // in current.
  const std::string old_installer = fixtures::installer_bytes(3000, 1),
                    new_installer = fixtures::installer_bytes(3000, 2);
  commit("current", "2025.101.1", old_installer);
  commit("pending", "2025.101.2", new_installer);
  // Still running 2025.101.1: nothing to do.
  EXPECT_EQ(*reconcile_update_cache(root_, "2025.101.1"), (CacheReconcileOutcome{0, CacheReconcileAction::None}));
  // Now 2025.101.2 runs: its download becomes the base.
  auto promoted = reconcile_update_cache(root_, "2025.101.2");
  ASSERT_TRUE(promoted) << promoted.error();
  EXPECT_EQ(promoted->action, CacheReconcileAction::PromotedPending);
  EXPECT_FALSE(fs::exists(root_ / "pending"));
  EXPECT_EQ(folder_state("current"), "2025.101.2");
  EXPECT_EQ(read(root_ / "current" / "installer.run"), new_installer);

  // A base of another version than the running one goes; a newer pending stays.
  commit("pending", "2025.101.4", old_installer);
  // The current folder holds 2025.101.2 from the promotion above, which is not the running
  // 2025.101.3.
  EXPECT_EQ(reconcile_update_cache(root_, "2025.101.3")->action, CacheReconcileAction::RemovedMismatchedCurrent);
  EXPECT_FALSE(fs::exists(root_ / "current"));
  EXPECT_EQ(folder_state("pending"), "2025.101.4");
}

// Replaces waiting and renaming with hooks, so the retry schedule can be checked without spending
// its 16 seconds.
TEST_F(UpdateCacheTest, PromotionRetriesWhileTheFolderIsBusy) {
  const std::string installer = fixtures::installer_bytes(3000);
  std::vector<int> waits;
  int refusals = 5;
  // The rename hook returns 0 for success or an errno value, and the wait hook only notes how long
  // it was asked to sleep.
  UpdateCacheHooks hooks{[&](std::chrono::seconds s) { waits.push_back(static_cast<int>(s.count())); },
                         [&](const fs::path& from, const fs::path& to) {
                           // Counts down on each call: with 5 refusals the first five attempts
                           // fail and the sixth really renames.
                           if (refusals-- > 0) return EBUSY;
                           return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
                         }};
  commit("current", "2025.101.1", installer);
  commit("pending", "2025.101.2", installer);
  ASSERT_TRUE(reconcile_update_cache(root_, "2025.101.2", hooks));
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 3, 5, 5}));
  EXPECT_EQ(folder_state("current"), "2025.101.2");

  commit("pending", "2025.101.3", installer);
  waits.clear();
  // One refusal more than there are retries: six attempts, five waits between them, then the
  // error.
  refusals = 6;
  auto failed = reconcile_update_cache(root_, "2025.101.3", hooks);
  EXPECT_EQ(failed.error(), "promote pending update cache: Device or resource busy (os error 16)");
  EXPECT_EQ(waits.size(), 5u);
  // The old base was removed before the rename was tried, so a failed promotion leaves no base but
  // keeps the download.
  EXPECT_FALSE(fs::exists(root_ / "current"));
  EXPECT_EQ(folder_state("pending"), "2025.101.3");  // the next check tries again

  refusals = 0;
  // A different error, to show that the message carries whatever errno the rename gave.
  hooks.rename = [](const fs::path&, const fs::path&) { return EXDEV; };
  EXPECT_EQ(reconcile_update_cache(root_, "2025.101.3", hooks).error(),
            "promote pending update cache: Invalid cross-device link (os error 18)");
}

// Compares two ways to reach a pending download: confirming it against an offer, which removes
// what does not fit, and loading it, which only reads.
TEST_F(UpdateCacheTest, PendingConfirmationAndLoading) {
  const std::string installer = fixtures::installer_bytes(4000);
  const CachedUpdateManifest m = commit("pending", "2025.101.2", installer);
  const OfferedRelease offered{m.version, m.signature, m.installerSize};
  auto confirmed = confirm_pending_update(root_, offered, verification_);
  ASSERT_TRUE(confirmed) << confirmed.error();
  ASSERT_TRUE(*confirmed);
  EXPECT_EQ((*confirmed)->installer_path, root_ / "pending" / "installer.run");
  EXPECT_EQ(load_verified_pending_update(root_, verification_)->manifest, m);

  // Another release is offered: the old download goes.
  EXPECT_FALSE(*confirm_pending_update(root_, {m.version, m.signature, m.installerSize + 1}, verification_));
  // The offer differed by one byte in size. That is a successful call with an empty result, not an
  // error, and it still removes the folder.
  EXPECT_FALSE(fs::exists(root_ / "pending"));
  EXPECT_EQ(load_verified_pending_update(root_, verification_).error(), "no complete pending update is cached");

  // Same size, other bytes: the signature check fails and the folder goes.
  commit("pending", "2025.101.2", installer);
  std::string tampered = installer;
  // Flips one bit and keeps the length, so the size check passes and only the signature can
  // notice.
  tampered[100] ^= 1;
  write(root_ / "pending" / "installer.run", tampered);
  // rfind with position 0 tests for a prefix; the rest of the message is the verifier's own
  // wording and is left open.
  EXPECT_EQ(load_verified_pending_update(root_, verification_).error().rfind("verify updater minisign signature: ", 0),
            0u);
  EXPECT_TRUE(fs::exists(root_ / "pending"));  // loading never removes
  EXPECT_EQ(
      confirm_pending_update(root_, offered, verification_).error().rfind("verify updater minisign signature: ", 0),
      0u);
  EXPECT_FALSE(fs::exists(root_ / "pending"));
}

// A base that cannot be used is an empty result rather than an error, so each refusal is
// dereferenced before it is tested.
TEST_F(UpdateCacheTest, CurrentBaseNeedsTheRunningVersionAndABlockMap) {
  const std::string installer = fixtures::installer_bytes(4000);
  commit("current", "2025.101.1", installer);
  auto base = load_current_update_base(root_, "2025.101.1");
  ASSERT_TRUE(base && *base);
  EXPECT_EQ(*(*base)->blockmap, read(root_ / "current" / "installer.blockmap"));
  EXPECT_EQ((*base)->installer_path, root_ / "current" / "installer.run");
  EXPECT_FALSE(*load_current_update_base(root_, "2025.101.2"));
  commit("current", "2025.101.1", installer, /*with_map=*/false);
  // commit() without a map does not delete the one written earlier, and a block map not named in
  // the manifest would be an error instead of the empty result wanted here.
  fs::remove(root_ / "current" / "installer.blockmap");
  EXPECT_FALSE(*load_current_update_base(root_, "2025.101.1"));
}

// Starts with one good store and then repeats it with a single input spoiled each time, checking
// that no pending folder is left after the failures.
TEST_F(UpdateCacheTest, StoresCommitEverythingOrNothing) {
  const std::string installer = fixtures::installer_bytes(70'000);
  const std::string map = fixtures::block_map_for(installer);
  const CachedUpdateManifest m{"2025.101.2", sign(installer), installer.size(), map.size()};
  // The callback writes the installer into the descriptor it is given. The second member is a slot
  // for the fetch failure, separate from the signature slot in verification_.
  FullFetchContext fetch{
      [&](int fd) -> Result<void, UpdateFailure> {
        if (::write(fd, installer.data(), installer.size()) != static_cast<ssize_t>(installer.size())) {
          return Err(UpdateFailure{{UpdateFailureVariant::Io, 0}, "short write", {}});
        }
        return Ok{};
      },
      std::nullopt};
  ASSERT_TRUE(store_full_update(root_, m, map, fetch, verification_));
  EXPECT_EQ(read(root_ / "pending" / "manifest.json"), serialize_cached_update_manifest(m));
  EXPECT_EQ(read(root_ / "pending" / "installer.blockmap"), map);
  EXPECT_EQ(read(root_ / "pending" / "installer.run"), installer);
  EXPECT_FALSE(fs::exists(root_ / "pending" / "installer.run.part"));
  // The folder is open to its owner alone, mode 0700.
  EXPECT_EQ(fs::status(root_ / "pending").permissions() & fs::perms::all, fs::perms::owner_all);

  // Block map bytes the manifest does not commit: refused, and the earlier download is gone.
  CachedUpdateManifest no_map = m;
  no_map.blockmapSize.reset();
  EXPECT_EQ(store_full_update(root_, no_map, map, fetch, verification_).error(),
            "blockmap bytes do not match the manifest");
  EXPECT_FALSE(fs::exists(root_ / "pending"));

  // A failed signature check: no pending, the text in the slot.
  CachedUpdateManifest wrong = m;
  // A genuine signature, but over other bytes, so the transfer succeeds and verification is what
  // fails.
  wrong.signature = sign(installer + "x");
  auto refused = store_full_update(root_, wrong, map, fetch, verification_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(verification_.failure, refused.error());
  EXPECT_FALSE(fs::exists(root_ / "pending"));

  // A failed fetch: its classified failure in the fetch slot, its message as the text.
  verification_.failure.reset();
  FullFetchContext failing{
      [](int) -> Result<void, UpdateFailure> {
        return Err(UpdateFailure{UpdateFailureKind::http(503), "full installer request returned HTTP 503", {}});
      },
      std::nullopt};
  EXPECT_EQ(store_full_update(root_, m, map, failing, verification_).error(),
            "full installer request returned HTTP 503");
  EXPECT_EQ(failing.failure->kind, UpdateFailureKind::http(503));
  EXPECT_FALSE(verification_.failure);
  EXPECT_FALSE(fs::exists(root_ / "pending"));

  // A short transfer fails the size check.
  FullFetchContext short_fetch{[&](int fd) -> Result<void, UpdateFailure> {
                                 (void)!::write(fd, installer.data(), 10);
                                 return Ok{};
                               },
                               std::nullopt};
  EXPECT_EQ(store_full_update(root_, m, map, short_fetch, verification_).error(),
            "cached reconstructed installer size mismatch: expected 70000, got 10");

  CachedUpdateManifest long_signature = m;
  long_signature.signature = std::string(65'537, 's');
  EXPECT_EQ(store_full_update(root_, long_signature, map, fetch, verification_).error(),
            "cached update signature is empty or too long");
}

// The transfer gets two open descriptors, the current installer to read and the part file to fill;
// here it simply copies one into the other.
TEST_F(UpdateCacheTest, DifferentialStoreReadsTheCurrentInstaller) {
  const std::string installer = fixtures::installer_bytes(5000);
  const CachedUpdateManifest m{"2025.101.2", sign(installer), installer.size(), std::nullopt};
  // Only the installer is written, without a manifest, because the store is handed the path
  // directly.
  write(root_ / "current" / "installer.run", installer);
  const DifferentialTransfer copy_all = [](int current, int part) -> Result<void, std::string> {
    char buffer[8192];
    // The 5000 bytes fit into one read of the 8192-byte buffer; the next read returns 0 and ends
    // the loop.
    for (ssize_t n; (n = ::read(current, buffer, sizeof(buffer))) > 0;) {
      if (::write(part, buffer, static_cast<std::size_t>(n)) != n) return Err(std::string("write"));
    }
    return Ok{};
  };
  ASSERT_TRUE(
      store_differential_update(root_, m, std::nullopt, root_ / "current" / "installer.run", copy_all, verification_));
  EXPECT_EQ(folder_state("pending"), "2025.101.2");
  EXPECT_FALSE(fs::exists(root_ / "pending" / "installer.blockmap"));
  EXPECT_EQ(store_differential_update(root_, m, std::nullopt, root_ / "absent.exe", copy_all, verification_).error(),
            "open current cached installer: No such file or directory (os error 2)");
  // The good download stored a few lines above is gone too, although the failure was only in
  // opening the base.
  EXPECT_FALSE(fs::exists(root_ / "pending"));
}

// Removing what is not there counts as success, which callers can rely on when they clean up.
TEST_F(UpdateCacheTest, SmallOperations) {
  EXPECT_TRUE(remove_update_cache_folder(root_ / "absent"));
  EXPECT_TRUE(remove_pending_update_cache(root_));
  // The writer does not create the parent folder, so it already fails at its part file.
  EXPECT_EQ(write_cache_file_atomically(root_ / "missing" / "manifest.json", "{}").error(),
            "create update cache part: No such file or directory (os error 2)");
  write(root_ / "x" / "old", "1");
  ASSERT_TRUE(write_cache_file_atomically(root_ / "x" / "old", "2"));
  EXPECT_EQ(read(root_ / "x" / "old"), "2");
  EXPECT_FALSE(fs::exists(root_ / "x" / "old.part"));
  // The expected size is one byte over the limit and is refused for that, although the file itself
  // holds a single byte.
  EXPECT_EQ(open_cached_installer(root_ / "x" / "old", 2'147'483'649).error(),
            "cached file exceeds the 2147483648-byte limit");
  // Within the limit this time, so the comparison with the real size of 1 decides.
  EXPECT_EQ(open_cached_installer(root_ / "x" / "old", 2).error(),
            "cached file changed while opening: expected 2, got 1");
  EXPECT_EQ(read_cached_file(root_ / "x" / "none", 10).error(),
            "read cached file metadata: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace voxmerin::app_update
