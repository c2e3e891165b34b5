#pragma once

// Byte streams for the runner frame protocol: a reader and a writer interface,
// their file-descriptor forms (the pipes between the two programs) and
// in-memory forms (tests, benchmarks, fuzzing).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/common/result.hpp"
#include "voxmerin/json/enums.hpp"

namespace voxmerin {

// IoKind (what went wrong with a stream read or write) is the program's one
// enumeration of I/O failure kinds, declared with the others in
// voxmerin/json/enums.hpp; json::enum_name gives "invalid_data" and so on.

struct IoError {
  IoKind kind = IoKind::Other;
  std::string message;
  std::optional<std::int32_t> os_code = std::nullopt;  // the errno it was made from

  bool operator==(const IoError&) const = default;
};

// The kind of an errno value: EINTR interrupted, EPIPE broken_pipe, EAGAIN
// would_block, ENOENT not_found, EACCES and EPERM permission_denied, EEXIST
// already_exists, ETIMEDOUT timed_out, any other other.
IoKind io_kind_from_errno(int error_number);

// An I/O error for an errno value: "<system text> (os error <n>)", with the
// kind classified and the code kept.
IoError io_error_from_errno(int error_number);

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

// Reads from a file descriptor it does not own; an interrupted call is
// returned as IoKind::Interrupted.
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
  explicit SpanReader(std::span<const std::uint8_t> bytes,
                      std::size_t max_chunk = static_cast<std::size_t>(-1))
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
