#pragma once

// I/O errors of the logs and the identity file: a category (the full list a
// log failure can name), the system error code when the system raised it,
// and a display text.

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/json/enums.hpp"

namespace voxmerin {

#define VOXMERIN_IO_ERROR_KINDS(X)                                                            \
  X(NotFound) X(PermissionDenied) X(ConnectionRefused) X(ConnectionReset) X(HostUnreachable) \
  X(NetworkUnreachable) X(ConnectionAborted) X(NotConnected) X(AddrInUse) X(AddrNotAvailable) \
  X(NetworkDown) X(BrokenPipe) X(AlreadyExists) X(WouldBlock) X(NotADirectory) X(IsADirectory) \
  X(DirectoryNotEmpty) X(ReadOnlyFilesystem) X(FilesystemLoop) X(StaleNetworkFileHandle)       \
  X(InvalidInput) X(InvalidData) X(TimedOut) X(WriteZero) X(StorageFull) X(NotSeekable)        \
  X(QuotaExceeded) X(FileTooLarge) X(ResourceBusy) X(ExecutableFileBusy) X(Deadlock)          \
  X(CrossesDevices) X(TooManyLinks) X(InvalidFilename) X(ArgumentListTooLong) X(Interrupted)   \
  X(Unsupported) X(UnexpectedEof) X(OutOfMemory) X(InProgress) X(Other) X(Uncategorized)

enum class IoErrorKind {
#define VOXMERIN_IO_ERROR_KIND_ENUM(name) name,
  VOXMERIN_IO_ERROR_KINDS(VOXMERIN_IO_ERROR_KIND_ENUM)
#undef VOXMERIN_IO_ERROR_KIND_ENUM
};

// "NotFound", "PermissionDenied", ...
std::string_view io_error_kind_name(IoErrorKind kind);
// The usual sorting of an errno value (ENOENT NotFound, EACCES and EPERM
// PermissionDenied, EEXIST AlreadyExists, ...); unknown values Uncategorized.
IoErrorKind io_error_kind_from_errno(int error);
// The class a diagnostic carries: ten categories keep their name, every
// other one is `other`.
IoKind io_kind_of(IoErrorKind kind);

struct SystemIoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::optional<std::int32_t> os_code;  // errno, when the system raised it
  std::string message;

  // From errno: the system's text followed by " (os error N)".
  static SystemIoError from_errno(int error);
  // An error the program raises itself: no system code.
  static SystemIoError custom(IoErrorKind kind, std::string message);

  // The message, followed by " (os error N)" for a system error.
  std::string display() const;
};

}  // namespace voxmerin
