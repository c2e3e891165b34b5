// The installer signature check streams the whole installer through
// BLAKE2b-512 (goal: at least disk speed, 500 MB/s); the differential planner
// hashes every chunk of the cached installer and matches two block maps.
// Both on a 100 MB installer in 64 KiB chunks, files in the page cache.
//
//   build/bench/bench_update

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "voxmerin/app_update/block_map.hpp"
#include "voxmerin/app_update/manifests.hpp"
#include "voxmerin/app_update/plan.hpp"
#include "voxmerin/testing/minisign_signer.hpp"
#include "voxmerin/testing/update_fixtures.hpp"
#include "voxmerin/update_signature_verifier/verifier.hpp"

namespace {

namespace au = voxmerin::app_update;
constexpr std::size_t kInstallerSize = 100 * 1000 * 1000;
constexpr std::size_t kChunk = 65'536;

// A 100 MB installer, a copy with every 50th chunk changed, their block maps
// and the installer's signature; files in a folder of their own.
struct Fixture {
  std::filesystem::path folder;
  std::string name = au::canonical_installer_file_name("2025.1203.7");
  std::string signature, public_key, current_map, target_map;

  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/voxmerin-bench.XXXXXX";
    folder = ::mkdtemp(pattern.data());
    std::string installer = au::fixtures::installer_bytes(kInstallerSize, 3);
    std::ofstream(folder / "current.exe", std::ios::binary) << installer;
    current_map = au::fixtures::block_map_for(installer, kChunk);
    const auto key = voxmerin::testing::TestSigningKey::load();
    signature = key.signature_text(installer, voxmerin::testing::identity_comment(name));
    public_key = voxmerin::testing::test_public_key_text();
    for (std::size_t at = 0; at < installer.size(); at += 50 * kChunk) installer[at] ^= 1;
    target_map = au::fixtures::block_map_for(installer, kChunk);
  }
  ~Fixture() { std::filesystem::remove_all(folder); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VerifyInstaller100MB(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    const int fd = ::open((f.folder / "current.exe").c_str(), O_RDONLY | O_CLOEXEC);
    auto ok = voxmerin::verify_update_file(fd, f.signature, f.public_key, f.name);
    ::close(fd);
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kInstallerSize));
}
BENCHMARK(BM_VerifyInstaller100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseBlockMap100MB(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(au::parse_block_map(f.target_map, kInstallerSize));
  state.counters["chunks"] = static_cast<double>((kInstallerSize + kChunk - 1) / kChunk);
}
BENCHMARK(BM_ParseBlockMap100MB)->Unit(benchmark::kMillisecond);

// Both maps parsed and the cached installer hashed chunk by chunk.
void BM_PlanDifferential100MB(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto current = au::parse_block_map(f.current_map, kInstallerSize);
    auto target = au::parse_block_map(f.target_map, kInstallerSize);
    const int fd = ::open((f.folder / "current.exe").c_str(), O_RDONLY | O_CLOEXEC);
    auto outcome = au::plan_block_transfer(*current, *target, fd, kInstallerSize);
    ::close(fd);
    const auto* plan = std::get_if<au::DifferentialPlan>(&outcome);
    if (plan == nullptr) state.SkipWithError("not planned");
    benchmark::DoNotOptimize(outcome);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kInstallerSize));
}
BENCHMARK(BM_PlanDifferential100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The largest map the reader accepts: 100,000 chunks.
void BM_ParseBlockMapChunkLimit(benchmark::State& state) {
  au::fixtures::MapFile file{"installer", 0, {}, {}};
  const std::string sum = au::fixtures::checksum_text("x");
  for (int i = 0; i < 100'000; ++i) {
    file.checksums.push_back(sum);
    file.sizes.push_back(1000);
  }
  const std::string map = au::fixtures::gzip(au::fixtures::map_json({file}));
  for (auto _ : state) benchmark::DoNotOptimize(au::parse_block_map(map, 100'000'000));
}
BENCHMARK(BM_ParseBlockMapChunkLimit)->Unit(benchmark::kMillisecond);

}  // namespace
