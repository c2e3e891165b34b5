#pragma once

// The temporary PCM file: headerless little-endian f32 samples, mono,
// 16,000 Hz, sample i at byte 4·i. FFmpeg writes it for a file transcription
// ("audio.pcm"), the recording's spill for a long dictation ("audio.f32le");
// recognition only reads it, one chunk at a time.
//
//   auto total = pcm_sample_count(path);            // compare with what you expect
//   auto samples = read_pcm_range(path, 0, 480'000);  // at most one chunk in memory

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "voxmerin/common/result.hpp"

namespace voxmerin::model_runner {

inline constexpr std::uint64_t kPcmSampleRate = 16'000;

// The file's size / 4. Errors: "Не удалось прочитать временный PCM: " and the
// system's text; "FFmpeg не вернул аудиоданные" (0 bytes); "FFmpeg вернул
// повреждённый аудиопоток" (not a multiple of 4). The two texts name FFmpeg
// for a dictation spill as well.
Result<std::uint64_t, std::string> pcm_sample_count(const std::filesystem::path& path);

// The samples of [start_sample, end_sample). Errors, checked in this order:
// "Временной диапазон аудио повреждён" (end < start), "Смещение PCM превышает
// допустимое значение" (4·start beyond 64 bits), "Фрагмент PCM слишком велик"
// (2^62 samples or more), then the system's text, or "failed to fill whole
// buffer" when the file ends inside the range. An empty range reads nothing.
Result<std::vector<float>, std::string> read_pcm_range(const std::filesystem::path& path, std::uint64_t start_sample,
                                                       std::uint64_t end_sample);

}  // namespace voxmerin::model_runner
