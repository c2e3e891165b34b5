#pragma once

// Byte streams for the runner frame protocol: a reader and a writer interface,
// their file-descriptor forms (the pipes between the two programs) and
// in-memory forms (tests, benchmarks, fuzzing).

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/common/io_error.hpp"
#include "voxmerin/common/result.hpp"

namespace voxmerin {

// Failures are the program's one IoError (voxmerin/common/io_error.hpp).

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // One read call of at most buffer.size() bytes; 0 means end of input.
  virtual Result<std::size_t, IoError> read(std::span<std::uint8_t> buffer) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) = 0;
  virtual Result<void, IoError> flush() = 0;
};

// Fills the whole buffer, retrying interrupted reads; an end of input before
// the buffer is full is unexpected_eof "failed to fill whole buffer".
Result<void, IoError> read_exact(ByteReader& reader, std::span<std::uint8_t> buffer);

// Writes every byte of `pieces`, in order, to a file descriptor with writev:
// straight from the callers' memory, no copy into one buffer. A partial write
// goes on where it stopped (inside a piece too), an interrupted call is
// retried, a call that writes nothing with bytes left is write_zero "failed to
// write whole buffer", any other failure is returned.
Result<void, IoError> write_all_fd(int fd, std::span<const std::span<const std::uint8_t>> pieces);

// The loop of write_all_fd over any writev-like call (which returns what
// writev returns and leaves the cause of a failure in errno); tests give one
// that takes a few bytes at a time or is interrupted.
using WritevCall = std::function<ssize_t(const struct iovec* iov, int count)>;
Result<void, IoError> write_all_vectored(const WritevCall& writev_call,
                                         std::span<const std::span<const std::uint8_t>> pieces);

// Reads from a file descriptor it does not own; an interrupted call is
// returned as IoErrorKind::Interrupted.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override;

 private:
  int fd_;
};

// Buffered writer over a file descriptor it does not own. Bytes reach the
// descriptor when the buffer fills and on flush().
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) override;
  Result<void, IoError> flush() override;

 private:
  Result<void, IoError> write_through(std::span<const std::uint8_t> bytes);

  int fd_;
  std::vector<std::uint8_t> buffer_;
};

// Reads from a byte span, at most `max_chunk` bytes per call.
class SpanReader final : public ByteReader {
 public:
  explicit SpanReader(std::span<const std::uint8_t> bytes, std::size_t max_chunk = static_cast<std::size_t>(-1))
      : bytes_(bytes), max_chunk_(max_chunk) {}
  Result<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override;
  std::size_t remaining() const { return bytes_.size() - offset_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
  std::size_t max_chunk_;
};

// Appends everything to a byte vector; counts flushes.
class VectorWriter final : public ByteWriter {
 public:
  Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) override;
  Result<void, IoError> flush() override;

  std::vector<std::uint8_t> bytes;
  int flushes = 0;
};

}  // namespace voxmerin
