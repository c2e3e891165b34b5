/*
 * Measures and reads raw PCM files whose samples take four bytes, so byte sizes and offsets are
 * sample numbers times four. One function turns the file's length into a sample count, the other
 * reads a half-open range of samples by position and converts the bytes to floats. Failures come
 * back as text for the caller to show.
 */
#include "voxmerin/model_runner/pcm.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "voxmerin/audio_input/convert.hpp"
#include "voxmerin/common/io_error.hpp"
#include "voxmerin/common/unique_fd.hpp"

namespace voxmerin::model_runner {

namespace {

std::string os_error_text(int error) { return IoError::from_errno(error).display(); }

}  // namespace

Result<std::uint64_t, std::string> pcm_sample_count(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return Err("Не удалось прочитать временный PCM: " + os_error_text(errno));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size == 0) return Err(std::string("FFmpeg не вернул аудиоданные"));
  // A remainder means the last sample was cut short: 4002 bytes are refused, while 4000 bytes give
  // 1000 samples.
  if (size % 4 != 0) return Err(std::string("FFmpeg вернул повреждённый аудиопоток"));
  return size / 4;
}

Result<std::vector<float>, std::string> read_pcm_range(const std::filesystem::path& path, std::uint64_t start_sample,
                                                       std::uint64_t end_sample) {
  if (end_sample < start_sample) return Err(std::string("Временной диапазон аудио повреждён"));
  // Keeps start_sample * 4 further down from wrapping round.
  if (start_sample > std::numeric_limits<std::uint64_t>::max() / 4) {
    return Err(std::string("Смещение PCM превышает допустимое значение"));
  }
  const std::uint64_t count = end_sample - start_sample;
  // 2^62 samples times four is 2^64, which would wrap to 0 and get past the size check below.
  if (count >= (std::uint64_t{1} << 62)) return Err(std::string("Фрагмент PCM слишком велик"));

  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Err(os_error_text(errno));
  // Comes after the open, so an empty range of a missing file is still an error.
  if (count == 0) return std::vector<float>();
  // Offsets beyond off_t cannot be read by this system: its own error.
  if (start_sample * 4 > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      count * 4 > static_cast<std::uint64_t>(std::numeric_limits<std::size_t>::max())) {
    return Err(os_error_text(EOVERFLOW));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count * 4));
  std::size_t filled = 0;
  auto offset = static_cast<off_t>(start_sample * 4);
  while (filled < bytes.size()) {
    const ssize_t n = ::pread(fd.get(), bytes.data() + filled, bytes.size() - filled, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(os_error_text(errno));
    }
    // The file ended inside the range: the whole read fails instead of giving fewer samples than
    // asked.
    if (n == 0) return Err(std::string("failed to fill whole buffer"));
    filled += static_cast<std::size_t>(n);
    offset += n;
  }
  return pcm_bytes_to_f32_samples(bytes);
}

}  // namespace voxmerin::model_runner
