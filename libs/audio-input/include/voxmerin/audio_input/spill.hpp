#pragma once

// Live spill: a converted recording past its memory limit continues in a
// file "audio.f32le" (headerless little-endian f32, mono, 16 kHz) inside a
// folder "voxmerin-live-spill-<pid>-<unix ms>-<seq>" of the per-user
// temporary folder (folder 0700, file 0600).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "voxmerin/audio_input/capture.hpp"
#include "voxmerin/common/unique_fd.hpp"

namespace voxmerin {

inline constexpr std::string_view kLiveSpillPrefix = "voxmerin-live-spill-";
inline constexpr std::string_view kLiveSpillFileName = "audio.f32le";

// Owns a spill folder; destroying it removes the folder with its file.
class LiveSpill {
 public:
  LiveSpill(std::filesystem::path pcm_path, std::filesystem::path folder_path);
  LiveSpill(LiveSpill&& other) noexcept;
  LiveSpill& operator=(LiveSpill&& other) noexcept;
  LiveSpill(const LiveSpill&) = delete;
  LiveSpill& operator=(const LiveSpill&) = delete;
  ~LiveSpill();

  const std::filesystem::path& pcm_path() const { return pcm_path_; }
  const std::filesystem::path& folder_path() const { return folder_path_; }

 private:
  void release();
  std::filesystem::path pcm_path_;
  std::filesystem::path folder_path_;
};

// 8192-byte buffered writer over a file descriptor.
class SpillWriter {
 public:
  explicit SpillWriter(UniqueFd fd);
  SpillWriter(SpillWriter&& other) noexcept = default;
  SpillWriter& operator=(SpillWriter&&) = delete;
  ~SpillWriter();
  // errno on failure.
  Result<void, int> write(std::span<const std::uint8_t> bytes);
  Result<void, int> flush();
  Result<std::uint64_t, int> size() const;

 private:
  UniqueFd fd_;
  std::vector<std::uint8_t> buffer_;
};

struct InMemorySink {
  std::vector<float> samples;
  std::uint64_t memory_limit = 0;
};

struct SpillingSink {
  LiveSpill spill;
  SpillWriter writer;
  std::uint64_t samples_written = 0;
};

struct RecordingSink {
  std::variant<InMemorySink, SpillingSink> state;
  // Where spill folders go; resolved at the spill when empty.
  std::filesystem::path spill_root;
};

struct InMemoryAudio {
  std::vector<float> samples;
  CaptureSampleFormat sample_format;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

struct SpilledAudio {
  LiveSpill spill;
  std::uint64_t sample_count = 0;
};

using RecordedAudio = std::variant<InMemoryAudio, SpilledAudio>;

AudioInputResult<void> append_recording_samples(RecordingSink& sink, std::span<const float> samples);
AudioInputResult<void> spill_recording_to_disk(RecordingSink& sink);
AudioInputResult<void> write_live_spill_samples(SpillingSink& sink, std::span<const float> samples);
AudioInputResult<SpilledAudio> finish_live_spill(SpillingSink&& sink);

// Removes stale spill folders of ours directly under `root`; returns how many.
AudioInputResult<std::uint64_t> cleanup_stale_live_spills(const std::filesystem::path& root);

}  // namespace voxmerin
