#pragma once

// The program's one I/O error: a kind (the full list a failure can name),
// the errno when the system raised it, and a message. Every errno is sorted
// into a kind by io_error_kind_from_errno, and nowhere else.
//
//   if (::read(fd, ...) < 0) return Err(IoError::from_errno(errno));
//   return Err(IoError::custom(IoErrorKind::InvalidData, "invalid monitoring identity"));
//   log(error.display());   // "Permission denied (os error 13)"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace voxmerin {

#define VOXMERIN_IO_ERROR_KINDS(X) \
  X(NotFound)                      \
  X(PermissionDenied)              \
  X(ConnectionRefused)             \
  X(ConnectionReset)               \
  X(HostUnreachable)               \
  X(NetworkUnreachable)            \
  X(ConnectionAborted)             \
  X(NotConnected)                  \
  X(AddrInUse)                     \
  X(AddrNotAvailable)              \
  X(NetworkDown)                   \
  X(BrokenPipe)                    \
  X(AlreadyExists)                 \
  X(WouldBlock)                    \
  X(NotADirectory)                 \
  X(IsADirectory)                  \
  X(DirectoryNotEmpty)             \
  X(ReadOnlyFilesystem)            \
  X(FilesystemLoop)                \
  X(StaleNetworkFileHandle)        \
  X(InvalidInput)                  \
  X(InvalidData)                   \
  X(TimedOut)                      \
  X(WriteZero)                     \
  X(StorageFull)                   \
  X(NotSeekable)                   \
  X(QuotaExceeded)                 \
  X(FileTooLarge)                  \
  X(ResourceBusy)                  \
  X(ExecutableFileBusy)            \
  X(Deadlock)                      \
  X(CrossesDevices)                \
  X(TooManyLinks)                  \
  X(InvalidFilename)               \
  X(ArgumentListTooLong)           \
  X(Interrupted)                   \
  X(Unsupported)                   \
  X(UnexpectedEof)                 \
  X(OutOfMemory)                   \
  X(InProgress)                    \
  X(Other)                         \
  X(Uncategorized)

enum class IoErrorKind {
#define VOXMERIN_IO_ERROR_KIND_ENUM(name) name,
  VOXMERIN_IO_ERROR_KINDS(VOXMERIN_IO_ERROR_KIND_ENUM)
#undef VOXMERIN_IO_ERROR_KIND_ENUM
};

// "NotFound", "PermissionDenied", ...
std::string_view io_error_kind_name(IoErrorKind kind);

// The kind of an errno value: ENOENT NotFound, EACCES and EPERM
// PermissionDenied, EEXIST AlreadyExists, EINVAL InvalidInput, EPIPE
// BrokenPipe, EINTR Interrupted, ...; a value without a kind of its own is
// Uncategorized.
IoErrorKind io_error_kind_from_errno(int error);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;                                 // without the os error suffix
  std::optional<std::int32_t> os_code = std::nullopt;  // errno, when the system raised it

  bool operator==(const IoError&) const = default;

  // From errno: the system's text as the message, the kind classified, the code kept.
  static IoError from_errno(int error);
  // An error the program raises itself: no system code.
  static IoError custom(IoErrorKind kind, std::string message);

  // The message, followed by " (os error N)" for a system error.
  std::string display() const;
  // The developer's form, which the program's exit writes after "Error: ":
  // Os { code: 20, kind: NotADirectory, message: "Not a directory" } for a
  // system error, Custom { kind: Other, error: "text" } for one the program
  // raised. The message goes in as it is.
  std::string debug_text() const;
};

}  // namespace voxmerin
