/*
 * Keeps a recognition session on disk as a folder of its own, with the sound in audio.wav and a
 * Russian-language report in session.log. Opening the archive comes first: it claims a folder
 * name, takes the sample count, rate and channels from the recording and writes the sound. The
 * OpenedArchive it returns then carries those facts to the log writer, which joins them with the
 * caller's ArchiveRecord. A folder that cannot be made ends the archive, while a failed audio file
 * is only noted in the OpenedArchive, so that the log can still be written.
 */
#include "voxmerin/processing/recognition_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <variant>

#include "voxmerin/common/atomic_file.hpp"
#include "voxmerin/common/io_error.hpp"
#include "voxmerin/common/private_folder.hpp"
#include "voxmerin/common/unique_fd.hpp"

namespace voxmerin::processing {

// The directory case leaves the switch and shares the final return, so a value outside the enum
// also yields a word instead of running off the end.
std::string_view archive_stage_name(ArchiveStage stage) {
  switch (stage) {
    case ArchiveStage::audio: return "audio";
    case ArchiveStage::log: return "log";
    case ArchiveStage::directory: break;
  }
  return "directory";
}

// For example, the log stage with the reason "disk full" gives "recognition archive log stage
// failed: disk full".
std::string archive_failure_text(ArchiveStage stage, std::string_view reason) {
  return "recognition archive " + std::string(archive_stage_name(stage)) + " stage failed: " + std::string(reason);
}

std::string_view archive_status_word(ArchiveStatus status) {
  switch (status) {
    case ArchiveStatus::empty_result: return "empty_result";
    case ArchiveStatus::no_audio: return "no_audio";
    case ArchiveStatus::recognition_error: return "recognition_error";
    case ArchiveStatus::cancelled: return "cancelled";
    case ArchiveStatus::recognized: break;
  }
  return "recognized";
}

// Creates the folder as well as choosing its name: a successful mkdir is what claims the name. On
// success the caller owns a new, empty directory.
Result<ArchiveFolder, std::string> choose_archive_folder(const std::filesystem::path& root,
                                                         std::string_view base_name) {
  // The name is joined to root below, so a slash, "." or ".." would place the session outside root
  // or on root itself.
  const std::filesystem::path base(base_name);
  if (base_name.empty() || base_name == "." || base_name == ".." || base_name.find('/') != std::string_view::npos ||
      base.has_root_path()) {
    return Err(std::string("session directory base name must be one non-empty path component"));
  }
  // The archive holds the user's speech: only the user may enter it.
  if (auto made = create_private_folders(root); !made) return Err(std::string(std::strerror(made.error())));
  // The first try uses the bare name, later ones add a number from 2: "name", "name (2)", "name
  // (3)", up to "name (9999)".
  for (int n = 1; n <= 9999; ++n) {
    std::string name(base_name);
    if (n > 1) name += " (" + std::to_string(n) + ")";
    const std::filesystem::path candidate = root / name;
    // mkdir tests and claims in one step, so two processes choosing at the same moment cannot both
    // get the same folder. A separate existence check would leave a gap between them.
    if (::mkdir(candidate.c_str(), 0700) == 0) return ArchiveFolder{std::move(name), candidate};
    // Only a taken name is worth another try; a full disk or a missing permission would fail the
    // same way for each number.
    if (errno != EEXIST) return Err(std::string(std::strerror(errno)));
  }
  return Err(std::string("failed to choose a collision-free session directory name"));
}

namespace {

// WAVE fields are little-endian, so the low byte goes first whatever the host's byte order: 0xFFFE
// is written as FE FF.
void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
// Same low-byte-first order over four bytes: 60 becomes 3C 00 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The RIFF header of an IEEE-float WAVE file in the extensible form.
std::string wav_header(std::uint16_t channels, std::uint32_t rate, std::uint64_t samples) {
  // The count covers all channels together, four bytes per float. The product is kept in 64 bits
  // because a long recording can pass what a 32-bit size field holds.
  const std::uint64_t data_bytes64 = samples * 4;
  // Clamped 60 below the 32-bit maximum, so that the RIFF size, which adds 60, cannot wrap to a
  // small number. Past that limit the header states the largest size it can while the samples are
  // still written in full.
  const std::uint32_t data_bytes =
      data_bytes64 > 0xffffffffull - 60 ? 0xffffffffu - 60u : static_cast<std::uint32_t>(data_bytes64);
  std::string h = "RIFF";
  // The RIFF size counts what follows this field: 4 bytes for "WAVE", 8 + 40 for the format chunk
  // and 8 for the data chunk's header make 60, plus the samples.
  put_u32(h, 60 + data_bytes);
  h += "WAVEfmt ";
  // The format chunk is 40 bytes: 16 of basic fields, 2 for the extension's length and 22 of
  // extension. Adding or dropping a field below means changing this size and the 60 above.
  put_u32(h, 40);
  put_u16(h, 0xFFFE);
  put_u16(h, channels);
  put_u32(h, rate);
  // Bytes per second, then bytes per frame of all channels: 16000 Hz mono gives 64000 and 4.
  put_u32(h, rate * channels * 4u);
  put_u16(h, static_cast<std::uint16_t>(channels * 4u));
  put_u16(h, 32);
  // Length of the extension: 2 bytes of valid bits, 4 of channel mask and 16 of format GUID.
  put_u16(h, 22);
  put_u16(h, 32);
  // One speaker bit per channel from the lowest up, so mono gives 1 and stereo gives 3. Channels
  // past the eighteenth get no bit, since the mask stops at 18.
  const unsigned mask_bits = channels < 18 ? channels : 18;
  put_u32(h, mask_bits >= 32 ? 0xffffffffu : ((1u << mask_bits) - 1u));
  // KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
  static constexpr std::array<unsigned char, 16> kFloatGuid = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                               0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  h.append(reinterpret_cast<const char*>(kFloatGuid.data()), kFloatGuid.size());
  h += "data";
  put_u32(h, data_bytes);
  return h;
}

// Takes the code as an argument so that callers pass errno directly after the failed call, before
// another call can overwrite it.
std::string errno_text(int error) { return IoError::from_errno(error).display(); }

// Streams the spill through a 64 KiB buffer, exactly `samples` samples.
Result<void, std::string> copy_spill(int out, const std::filesystem::path& spill, std::uint64_t samples) {
  UniqueFd in(::open(spill.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Err(errno_text(errno));
  std::vector<char> buffer(64 * 1024);
  // Counting down from the announced size keeps the file in step with the header: a longer spill
  // is cut at `samples`, a shorter one is an error.
  std::uint64_t remaining = samples * 4;
  while (remaining > 0) {
    const std::size_t want = remaining < buffer.size() ? static_cast<std::size_t>(remaining) : buffer.size();
    const ssize_t n = ::read(in.get(), buffer.data(), want);
    if (n < 0) {
      // A signal interrupted the read before it delivered anything, so the same read is repeated.
      if (errno == EINTR) continue;
      return Err(errno_text(errno));
    }
    // End of file with bytes still owed would leave a WAVE file shorter than its header says.
    if (n == 0) return Err(std::string("failed to fill whole buffer: the live spill file ended early"));
    VOXMERIN_TRY(voxmerin::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n))));
    remaining -= static_cast<std::uint64_t>(n);
  }
  return Ok{};
}

// The facts must describe this same recording, because the header is written from them before the
// samples. A failure part way leaves the partial file in place.
Result<void, std::string> write_audio_wav(const std::filesystem::path& path, const RecordedAudio& audio,
                                          const OpenedArchive& facts) {
  // Mode 0600 keeps the recorded speech readable by its owner only.
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return Err(errno_text(errno));
  const std::string header = wav_header(facts.channel_count, facts.sample_rate, facts.sample_count);
  VOXMERIN_TRY(voxmerin::write_all(out.get(), header));
  if (const auto* memory = std::get_if<InMemoryAudio>(&audio)) {
    VOXMERIN_TRY(voxmerin::write_all(out.get(), std::string_view(reinterpret_cast<const char*>(memory->samples.data()),
                                                                 memory->samples.size() * sizeof(float))));
  } else {
    VOXMERIN_TRY(copy_spill(out.get(), std::get<SpilledAudio>(audio).spill.pcm_path(), facts.sample_count));
  }
  // Success is reported only after the kernel has been asked to put the audio on disk, so late
  // write errors can still surface here.
  if (::fsync(out.get()) != 0) return Err(errno_text(errno));
  return Ok{};
}

std::string or_missing(std::string_view text) { return text.empty() ? std::string("н/д") : std::string(text); }

// Positions are at 16 kHz, the rate of recognised audio, not the rate of the recording: sample
// 24000 gives "1.50".
std::string seconds_text(std::uint64_t sample) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(sample) / 16000.0);
  return buf;
}

// `write` turns one item into text; the separator goes before each item but the first, so none
// trails.
template <class T, class F>
std::string joined_or_missing(const std::vector<T>& items, F write) {
  if (items.empty()) return "н/д";
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += write(items[i]);
  }
  return out;
}

// Tests by division before multiplying, since an unsigned product wraps silently. With a = 2^63
// and b = 2, max / a is 1 and 2 > 1, so the result is the maximum.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace

Result<OpenedArchive, std::string> open_recognition_archive(const std::filesystem::path& root,
                                                            std::string_view base_name, const RecordedAudio& audio) {
  auto folder = VOXMERIN_TRY(choose_archive_folder(root, base_name));
  OpenedArchive archive;
  archive.folder = std::move(folder);
  if (const auto* memory = std::get_if<InMemoryAudio>(&audio)) {
    // Counts single values, not frames: one second of 48000 Hz stereo is 96000.
    archive.sample_count = memory->samples.size();
    archive.sample_rate = memory->sample_rate;
    archive.channel_count = memory->channels;
  } else {
    // A spill carries only its sample count; its format is fixed at 16 kHz mono, as the two lines
    // below record.
    archive.sample_count = std::get<SpilledAudio>(audio).sample_count;
    archive.sample_rate = 16000;
    archive.channel_count = 1;
  }
  // A session without samples gets a folder and no audio.wav.
  if (archive.sample_count > 0) {
    if (auto written = write_audio_wav(archive.folder.path / "audio.wav", audio, archive); !written) {
      archive.audio_failures.push_back(archive_failure_text(ArchiveStage::audio, written.error()));
    }
  }
  return archive;
}

// Builds the whole report in memory. An absent value is shown as "н/д" instead of its line being
// dropped, so the fixed sections keep their layout.
std::string session_log_text(const OpenedArchive& archive, const ArchiveRecord& r) {
  std::vector<std::string> lines = {
      "=== Результат распознавания ===",
      "Сырой текст:",
      or_missing(r.raw_text),
      "",
      "Итоговый текст:",
      or_missing(r.final_text),
      "",
      "=== Сессия ===",
      "Директория сессии: " + archive.folder.name,
      "Статус: " + std::string(archive_status_word(r.status)),
      "Начало: " + r.start_display_time,
      "Начало Unix: " + std::to_string(r.start_unix_ms) + " мс",
      "Конец: " + r.end_display_time,
      "Конец Unix: " + std::to_string(r.end_unix_ms) + " мс",
      "Микрофон: " + or_missing(r.microphone.value_or("")),
      "Режим хоткея: " + std::string(json::enum_name(r.hotkey_mode)),
      "",
      "=== Аудио ===",
  };
  // Zero channels or a zero rate would divide by zero below; the lines printed further down still
  // show the stored values.
  const std::uint64_t channels = archive.channel_count == 0 ? 1 : archive.channel_count;
  const std::uint64_t rate = archive.sample_rate == 0 ? 1 : archive.sample_rate;
  // Frames times 1000 over the rate: 96000 stereo samples at 48000 Hz are 48000 frames, hence 1000
  // ms. Saturation makes an absurd count give a large duration, not a wrapped small one.
  const std::uint64_t captured = saturating_mul(archive.sample_count / channels, 1000) / rate;
  // The hold time not covered by sound: held 1500 ms and captured 1400 ms gives 100. Capture
  // running longer than the hold gives 0, as the unsigned difference would wrap.
  const std::uint64_t start_loss =
      r.hold_duration_ms > r.captured_audio_duration_ms ? r.hold_duration_ms - r.captured_audio_duration_ms : 0;
  lines.push_back("Длительность удержания: " + std::to_string(r.hold_duration_ms) + " мс");
  lines.push_back("Частота дискретизации: " + std::to_string(archive.sample_rate) + " Гц");
  lines.push_back("Каналов: " + std::to_string(archive.channel_count));
  lines.push_back("Длина аудио в сэмплах: " + std::to_string(archive.sample_count));
  lines.push_back("Длительность захваченного аудио: " + std::to_string(captured) + " мс");
  lines.push_back("Потеря на старте: " + std::to_string(start_loss) + " мс");
  lines.push_back("");
  lines.push_back("=== Распознавание ===");
  lines.push_back("Длительность распознавания: " +
                  (r.recognition_duration_ms ? std::to_string(*r.recognition_duration_ms) + " мс" : "н/д"));
  // The section appears only if VAD was really used for the outcome; having an outcome is not
  // enough.
  if (r.segmentation && r.segmentation->vad_used) {
    const auto& s = *r.segmentation;
    auto range = [](const SampleRange& x) {
      return seconds_text(x.start_sample) + "-" + seconds_text(x.end_sample) + " с";
    };
    auto pause = [&](const SampleRange& x) {
      // Sample distance to milliseconds at 16 kHz, so 8000 samples are 500 ms. An empty or
      // reversed range counts as 0.
      const std::uint64_t d = x.end_sample > x.start_sample ? (x.end_sample - x.start_sample) * 1000 / 16000 : 0;
      return range(x) + " (" + std::to_string(d) + " мс)";
    };
    lines.push_back("");
    lines.push_back("=== VAD ===");
    lines.push_back("VAD использован: да");
    lines.push_back("Речевых сегментов VAD: " + std::to_string(s.speech_ranges.size()));
    lines.push_back("Диапазоны сегментов VAD: " + joined_or_missing(s.speech_ranges, range));
    lines.push_back("Паузы между сегментами VAD: " + joined_or_missing(s.pauses, pause));
    lines.push_back("Точек разреза VAD: " + std::to_string(s.cut_points.size()));
    lines.push_back("Позиции точек разреза VAD: " +
                    joined_or_missing(s.cut_points, [](std::uint64_t p) { return seconds_text(p) + " с"; }));
    lines.push_back("Чанков распознавания после VAD: " + std::to_string(s.chunks.size()));
    lines.push_back("Распознано чанков: " + std::to_string(s.recognized_chunks));
    lines.push_back("Диапазоны чанков VAD: " + joined_or_missing(s.chunks, range));
    lines.push_back("Fallback на single-chunk: нет");
    lines.push_back("Длительность VAD сегментации: " +
                    (s.vad_duration_ms ? std::to_string(*s.vad_duration_ms) + " мс" : "н/д"));
    if (s.fallback_reason) lines.push_back("Причина fallback VAD: " + *s.fallback_reason);
  }
  if (r.error) {
    lines.push_back("");
    lines.push_back("=== Ошибка ===");
    lines.push_back("Ошибка:");
    lines.push_back(or_missing(*r.error));
  }
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Expects the folder made by open_recognition_archive. The text is complete before the file is
// opened, and a write error goes back to the caller.
Result<void, std::string> write_session_log(const OpenedArchive& archive, const ArchiveRecord& record) {
  const std::string text = session_log_text(archive, record);
  const std::filesystem::path path = archive.folder.path / "session.log";
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return Err(errno_text(errno));
  return voxmerin::write_all(out.get(), text);
}

}  // namespace voxmerin::processing
