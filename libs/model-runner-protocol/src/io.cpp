/*
 * Moves bytes between memory and file descriptors or in-memory buffers, turning short reads and
 * partial writes into whole transfers. Descriptor output ends in one loop, write_all_vectored,
 * which write_all_fd binds to writev and FdWriter reaches through write_through. FdWriter holds
 * small writes back, so a caller has to flush before waiting for the other side to react.
 */
#include "voxmerin/model_runner_protocol/io.hpp"

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace voxmerin {

namespace {

constexpr std::size_t kWriteBufferLimit = 64 * 1024;

}  // namespace

// An empty buffer succeeds without a read. On failure, the bytes already taken from the reader are
// not put back.
Result<void, IoError> read_exact(ByteReader& reader, std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto got = reader.read(buffer);
    if (!got) {
      if (got.error().kind == IoErrorKind::Interrupted) continue;
      return Err(std::move(got).error());
    }
    if (*got == 0) return Err(IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"});
    buffer = buffer.subspan(*got);
  }
  return Ok{};
}

Result<std::size_t, IoError> FdReader::read(std::span<std::uint8_t> buffer) {
  ssize_t n = ::read(fd_, buffer.data(), buffer.size());
  if (n < 0) return Err(IoError::from_errno(errno));
  return static_cast<std::size_t>(n);
}

Result<void, IoError> write_all_vectored(const WritevCall& writev_call,
                                         std::span<const std::span<const std::uint8_t>> pieces) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (std::span<const std::uint8_t> piece : pieces) {
    // Empty pieces are left out: a call made up of them alone would return 0 and be taken for
    // WriteZero. Flushing an empty FdWriter therefore makes no call.
    if (!piece.empty()) iov.push_back(iovec{const_cast<std::uint8_t*>(piece.data()), piece.size()});
  }
  std::size_t first = 0;
  while (first < iov.size()) {
    // writev refuses more than IOV_MAX entries; the rest go in later rounds.
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = writev_call(iov.data() + first, count);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      return Err(IoError::from_errno(error));
    }
    if (n == 0) return Err(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    // Drop the pieces written in full, then the written start of the next.
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    // With pieces of 9 and 400 bytes and n = 100, the first is dropped, left becomes 91, and the
    // second resumes 91 bytes in with 309 to go.
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return Ok{};
}

Result<void, IoError> write_all_fd(int fd, std::span<const std::span<const std::uint8_t>> pieces) {
  return write_all_vectored([fd](const iovec* iov, int count) { return ::writev(fd, iov, count); }, pieces);
}

Result<void, IoError> FdWriter::write_through(std::span<const std::uint8_t> bytes) {
  const std::span<const std::uint8_t> pieces[] = {bytes};
  return write_all_fd(fd_, pieces);
}

Result<void, IoError> FdWriter::write_all(std::span<const std::uint8_t> bytes) {
  // With 60,000 bytes held and 10,000 new, 70,000 passes 65,536: the old bytes are flushed and the
  // new ones buffered.
  if (buffer_.size() + bytes.size() > kWriteBufferLimit) {
    auto flushed = flush();
    if (!flushed) return flushed;
    // Large blocks skip the buffer, after the flush so that earlier bytes still go first.
    if (bytes.size() >= kWriteBufferLimit) return write_through(bytes);
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return Ok{};
}

Result<void, IoError> FdWriter::flush() {
  auto written = write_through(buffer_);
  // Cleared on failure too, so a later flush cannot repeat bytes that already went out.
  buffer_.clear();
  return written;
}

Result<std::size_t, IoError> SpanReader::read(std::span<std::uint8_t> buffer) {
  std::size_t n = std::min({buffer.size(), remaining(), max_chunk_});
  if (n > 0) std::memcpy(buffer.data(), bytes_.data() + offset_, n);
  offset_ += n;
  return n;
}

Result<void, IoError> VectorWriter::write_all(std::span<const std::uint8_t> bytes) {
  this->bytes.insert(this->bytes.end(), bytes.begin(), bytes.end());
  return Ok{};
}

Result<void, IoError> VectorWriter::flush() {
  ++flushes;
  return Ok{};
}

}  // namespace voxmerin
