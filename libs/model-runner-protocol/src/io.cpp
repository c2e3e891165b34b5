#include "voxmerin/model_runner_protocol/io.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace voxmerin {

namespace {

constexpr std::size_t kWriteBufferLimit = 64 * 1024;

}  // namespace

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

Result<void, IoError> FdWriter::write_through(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::from_errno(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return Ok{};
}

Result<void, IoError> FdWriter::write_all(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > kWriteBufferLimit) {
    auto flushed = flush();
    if (!flushed) return flushed;
    if (bytes.size() >= kWriteBufferLimit) return write_through(bytes);
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return Ok{};
}

Result<void, IoError> FdWriter::flush() {
  auto written = write_through(buffer_);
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
