/*
 * Keeps long recordings out of memory by moving their samples to a file in a private folder.
 * Appending fills memory up to the sink's limit; the first batch that does not fit moves
 * everything to disk, and later batches go straight there. Finishing flushes the file, compares
 * its length with the sample count and hands over the folder. A LiveSpill owns that folder and
 * deletes it when destroyed, so a failure on the way leaves no audio behind if the removal works.
 * A separate sweep removes folders left by earlier runs.
 */
#include "voxmerin/audio_input/spill.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "voxmerin/common/clock.hpp"
#include "voxmerin/common/user_temp.hpp"
#include "voxmerin/common/utf.hpp"

namespace voxmerin {
namespace fs = std::filesystem;
namespace {

using Kind = AudioInputErrorKind;

AudioInputError io_error(std::string_view action, int error) {
  AudioInputError e =
      audio_error(Kind::RecordingRuntimeFailed, "failed to " + std::string(action) + ": " + std::strerror(error));
  e.os_code = error;
  return e;
}

AudioInputError io_error(std::string_view action, const std::error_code& error) {
  // Only these two categories hold errno values here, so other errors keep their text but get no
  // os_code.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return io_error(action, error.value());
  }
  return audio_error(Kind::RecordingRuntimeFailed, "failed to " + std::string(action) + ": " + error.message());
}

// Tells apart folders that one process creates within the same millisecond.
std::atomic<std::uint64_t> g_spill_sequence{0};

}  // namespace

LiveSpill::LiveSpill(fs::path pcm_path, fs::path folder_path)
    : pcm_path_(std::move(pcm_path)), folder_path_(std::move(folder_path)) {}
// A moved-from path has no guaranteed content, so folder_path_ is explicitly emptied. An empty
// folder path means that nothing is owned, and the source's destructor then deletes nothing.
LiveSpill::LiveSpill(LiveSpill&& other) noexcept
    : pcm_path_(std::move(other.pcm_path_)), folder_path_(std::exchange(other.folder_path_, {})) {}
LiveSpill& LiveSpill::operator=(LiveSpill&& other) noexcept {
  if (this != &other) {
    release();
    pcm_path_ = std::move(other.pcm_path_);
    folder_path_ = std::exchange(other.folder_path_, {});
  }
  return *this;
}
LiveSpill::~LiveSpill() { release(); }
void LiveSpill::release() {
  if (folder_path_.empty()) return;
  std::error_code ignored;
  // Runs from the destructor, where an error could not be returned, so a failed removal is
  // ignored.
  fs::remove_all(folder_path_, ignored);
  folder_path_.clear();
}

SpillWriter::SpillWriter(UniqueFd fd) : fd_(std::move(fd)) { buffer_.reserve(8192); }
SpillWriter::~SpillWriter() {
  // An error is lost here, so code that needs to know must call flush itself first, as
  // finish_live_spill does.
  if (fd_) (void)flush();
}

namespace {
// Like write_all of libs/common, but keeps the errno for the error record.
Result<void, int> write_fully(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // One call may write fewer bytes than asked, so the loop advances by what was accepted. A
    // signal leads to a retry, and a zero return becomes EIO so that the loop cannot spin forever.
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(errno);
    }
    if (n == 0) return Err(EIO);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Ok();
}
}  // namespace

// Bytes reach the file in the order given. With 6000 buffered, 3000 more do not fit in 8192, so
// the 6000 are written and the 3000 buffered. A block of 10000 goes directly to the file after the
// flush.
Result<void, int> SpillWriter::write(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() <= 8192) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return Ok();
  }
  if (auto r = flush(); !r) return r;
  if (bytes.size() <= 8192) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return Ok();
  }
  return write_fully(fd_.get(), bytes.data(), bytes.size());
}

Result<void, int> SpillWriter::flush() {
  if (buffer_.empty()) return Ok();
  auto r = write_fully(fd_.get(), buffer_.data(), buffer_.size());
  // The buffer is cleared even after a failure, so a later flush, such as the one in the
  // destructor, cannot write the same bytes twice.
  buffer_.clear();
  return r;
}

// Measures the file itself, so bytes still in the buffer are missing until flush has run.
Result<std::uint64_t, int> SpillWriter::size() const {
  struct stat st {};
  if (fstat(fd_.get(), &st) != 0) return Err(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

AudioInputResult<void> write_live_spill_samples(SpillingSink& sink, std::span<const float> samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &samples[i], 4);
    // Samples are stored low byte first on any host: 1.0f has the bits 0x3F800000 and becomes 00
    // 00 80 3F.
    bytes[4 * i] = static_cast<std::uint8_t>(bits);
    bytes[4 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    bytes[4 * i + 2] = static_cast<std::uint8_t>(bits >> 16);
    bytes[4 * i + 3] = static_cast<std::uint8_t>(bits >> 24);
  }
  if (auto r = sink.writer.write(bytes); !r) return Err(io_error("write live spill PCM", r.error()));
  std::uint64_t total;
  if (__builtin_add_overflow(sink.samples_written, samples.size(), &total)) {
    return Err(audio_error(Kind::InvalidAudioData, "live spill sample count overflow"));
  }
  sink.samples_written = total;
  return Ok();
}

AudioInputResult<void> spill_recording_to_disk(RecordingSink& sink) {
  auto& memory = std::get<InMemorySink>(sink.state);
  std::uint64_t sequence = g_spill_sequence.fetch_add(1);
  fs::path root = sink.spill_root;
  if (root.empty()) {
    auto dir = user_temp_folder();
    if (!dir)
      return Err(audio_error(Kind::RecordingRuntimeFailed, "failed to create live spill directory: " + dir.error()));
    root = *dir;
  }
  fs::path folder =
      root / (std::string(kLiveSpillPrefix) + std::to_string(getpid()) + "-" +
              std::to_string(unix_millis(std::chrono::system_clock::now())) + "-" + std::to_string(sequence));
  // mkdir fails if the name exists, so a folder made by someone else is never reused. Mode 0700
  // keeps other users out.
  if (mkdir(folder.c_str(), 0700) != 0) return Err(io_error("create live spill directory", errno));
  // Takes ownership as soon as the folder exists, so the failures below remove it.
  LiveSpill spill(folder / kLiveSpillFileName, folder);
  int fd = ::open(spill.pcm_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Err(io_error("create live spill PCM", errno));  // spill goes, with the folder
  // The samples must be moved out first: the emplace destroys the memory sink that they live in.
  std::vector<float> held = std::move(memory.samples);
  sink.state.emplace<SpillingSink>(SpillingSink{std::move(spill), SpillWriter(UniqueFd(fd)), 0});
  return write_live_spill_samples(std::get<SpillingSink>(sink.state), held);
}

AudioInputResult<void> append_recording_samples(RecordingSink& sink, std::span<const float> samples) {
  if (auto* spilling = std::get_if<SpillingSink>(&sink.state)) return write_live_spill_samples(*spilling, samples);
  auto& memory = std::get<InMemorySink>(sink.state);
  // Filling memory exactly to the limit is allowed. With a limit of 1000 and 900 held, a batch of
  // 200 exceeds the room of 100, so the 900 are written first and then all 200, which keeps the
  // order.
  std::uint64_t room = memory.memory_limit > memory.samples.size() ? memory.memory_limit - memory.samples.size() : 0;
  if (samples.size() > room) {
    if (auto r = spill_recording_to_disk(sink); !r) return r;
    return write_live_spill_samples(std::get<SpillingSink>(sink.state), samples);
  }
  memory.samples.insert(memory.samples.end(), samples.begin(), samples.end());
  return Ok();
}

AudioInputResult<SpilledAudio> finish_live_spill(SpillingSink&& consumed) {
  SpillingSink sink = std::move(consumed);  // released (folder removed) on every failure
  if (auto r = sink.writer.flush(); !r) return Err(io_error("flush live spill PCM", r.error()));
  auto size = sink.writer.size();
  if (!size) return Err(io_error("inspect live spill PCM", size.error()));
  // From 2^62 samples on, the multiplication by 4 would overflow 64 bits.
  if (sink.samples_written >= (std::uint64_t{1} << 62)) {
    return Err(audio_error(Kind::InvalidAudioData, "live spill byte count overflow"));
  }
  std::uint64_t expected = sink.samples_written * 4;
  // Catches a file that is shorter or longer than the samples counted: 1000 samples must give
  // exactly 4000 bytes.
  if (*size != expected) {
    return Err(audio_error(Kind::RecordingRuntimeFailed, "live spill PCM length mismatch: expected " +
                                                             std::to_string(expected) + " bytes, got " +
                                                             std::to_string(*size)));
  }
  { SpillWriter closing = std::move(sink.writer); }
  // The writer is closed by now. Moving the spill out passes on the duty to delete the folder, so
  // the local sink leaves it alone.
  return SpilledAudio{std::move(sink.spill), sink.samples_written};
}

// Returns how many folders were removed; a root that does not exist counts as zero. The first
// error ends the sweep, and folders removed before it stay removed.
AudioInputResult<std::uint64_t> cleanup_stale_live_spills(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return std::uint64_t{0};
    return Err(io_error("read live spill root", ec));
  }
  uid_t uid = getuid();
  std::uint64_t removed = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Err(io_error("read live spill entry", ec));
    const auto& path = it->path();
    auto name = path.filename().string();
    if (!is_valid_utf8(name) || name.rfind(kLiveSpillPrefix, 0) != 0) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a link to a folder is seen as a link and skipped below.
    if (lstat(path.c_str(), &st) != 0) return Err(io_error("read live spill entry", errno));
    // Only real folders of ours: no links, nothing another user left here.
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid) continue;
    fs::remove_all(path, ec);
    if (ec) return Err(io_error("remove stale live spill", ec));
    ++removed;
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so its error
  // has to be checked here.
  if (ec) return Err(io_error("read live spill entry", ec));
  return removed;
}

}  // namespace voxmerin
