/*
 * Turns errno values and the program's own failures into one error type that can be printed in two
 * forms. An error built by from_errno carries the system's text and number, while one built by
 * custom has no number. Both printing methods test that optional number to choose their format.
 */
#include "voxmerin/common/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace voxmerin {

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
// The list macro expands this once per kind, so each returned name is spelled exactly like its
// enumerator and a new kind in the list needs no change here.
#define VOXMERIN_IO_ERROR_KIND_NAME(name) \
  case IoErrorKind::name: return #name;
    VOXMERIN_IO_ERROR_KINDS(VOXMERIN_IO_ERROR_KIND_NAME)
#undef VOXMERIN_IO_ERROR_KIND_NAME
  }
  return "Uncategorized";
}

// Case values must differ: on Linux EWOULDBLOCK equals EAGAIN and ENOTSUP equals EOPNOTSUPP, so
// adding either name would not compile.
IoErrorKind io_error_kind_from_errno(int error) {
  switch (error) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
    case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case ENETDOWN: return IoErrorKind::NetworkDown;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case ELOOP: return IoErrorKind::FilesystemLoop;
    case ESTALE: return IoErrorKind::StaleNetworkFileHandle;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case ENOSPC: return IoErrorKind::StorageFull;
    case ESPIPE: return IoErrorKind::NotSeekable;
    case EDQUOT: return IoErrorKind::QuotaExceeded;
    case EFBIG: return IoErrorKind::FileTooLarge;
    case EBUSY: return IoErrorKind::ResourceBusy;
    case ETXTBSY: return IoErrorKind::ExecutableFileBusy;
    case EDEADLK: return IoErrorKind::Deadlock;
    case EXDEV: return IoErrorKind::CrossesDevices;
    case EMLINK: return IoErrorKind::TooManyLinks;
    case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
    case E2BIG: return IoErrorKind::ArgumentListTooLong;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case EINPROGRESS: return IoErrorKind::InProgress;
    // The kind is lost for an unlisted code, but from_errno still keeps its number and text.
    default: return IoErrorKind::Uncategorized;
  }
}

IoError IoError::from_errno(int error) { return IoError{io_error_kind_from_errno(error), std::strerror(error), error}; }

IoError IoError::custom(IoErrorKind kind, std::string message) {
  return IoError{kind, std::move(message), std::nullopt};
}

// Code 2 on Linux reads "No such file or directory (os error 2)"; a custom error shows its message
// alone.
std::string IoError::display() const {
  if (!os_code) return message;
  return fmt::format("{} (os error {})", message, *os_code);
}

// Doubled braces print as single ones, as in Os { code: 2, kind: NotFound, message: "No such file
// or directory" }.
std::string IoError::debug_text() const {
  if (!os_code) return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", io_error_kind_name(kind), message);
  return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", *os_code, io_error_kind_name(kind), message);
}

}  // namespace voxmerin
