#include "voxmerin/common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "voxmerin/common/unique_fd.hpp"
#include "voxmerin/common/uuid.hpp"

namespace voxmerin {
namespace {

std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  std::uint8_t random[6] = {};
  (void)fill_random_bytes(random, sizeof random);  // the counter keeps names unique in this process regardless
  char text[64];
  std::snprintf(text, sizeof text, "%d.%u.%02x%02x%02x%02x%02x%02x", static_cast<int>(::getpid()),
                counter.fetch_add(1), random[0], random[1], random[2], random[3], random[4], random[5]);
  return text;
}

class AtomicWrite {
 public:
  AtomicWrite(const std::filesystem::path& path, const AtomicWriteOptions& options)
      : path_(path), options_(options) {}

  ~AtomicWrite() {
    fd_.reset();
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  Result<void, AtomicWriteError> run(std::string_view contents) {
    const std::filesystem::path folder = path_.has_parent_path() ? path_.parent_path() : ".";

    for (int attempt = 0;; ++attempt) {
      const std::filesystem::path candidate = folder / ("." + path_.filename().string() + ".tmp-" + unique_suffix());
      if (int e = injected(AtomicWriteStep::create_temp)) return fail(AtomicWriteStep::create_temp, e);
      const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options_.mode);
      if (fd >= 0) {
        fd_.reset(fd);
        temp_ = candidate;
        break;
      }
      if (errno != EEXIST || attempt >= 16) return fail(AtomicWriteStep::create_temp, errno);
    }

    if (int e = step(AtomicWriteStep::set_mode, [&] { return ::fchmod(fd_.get(), options_.mode); })) {
      return fail(AtomicWriteStep::set_mode, e);
    }
    if (int e = step(AtomicWriteStep::write, [&] { return write_fully(contents); })) {
      return fail(AtomicWriteStep::write, e);
    }
    if (int e = step(AtomicWriteStep::sync_file, [&] { return ::fsync(fd_.get()); })) {
      return fail(AtomicWriteStep::sync_file, e);
    }
    if (int e = step(AtomicWriteStep::close, [&] { return ::close(fd_.release()); })) {
      return fail(AtomicWriteStep::close, e);
    }
    if (int e = step(AtomicWriteStep::rename, [&] { return ::rename(temp_.c_str(), path_.c_str()); })) {
      return fail(AtomicWriteStep::rename, e);
    }
    temp_.clear();  // it is the target now

    if (int e = injected(AtomicWriteStep::sync_folder)) return fail(AtomicWriteStep::sync_folder, e);
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) return fail(AtomicWriteStep::sync_folder, errno);
    return Ok{};
  }

 private:
  // 0, or -1 with errno set.
  int write_fully(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) {
        errno = EIO;
        return -1;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
  }

  int injected(AtomicWriteStep s) const { return options_.inject_failure ? options_.inject_failure(s) : 0; }

  // Runs `call` unless a failure is injected; returns the errno of a failure, or 0.
  template <class Call>
  int step(AtomicWriteStep s, Call call) {
    if (int e = injected(s)) return e;
    return call() == 0 ? 0 : errno;
  }

  Err<AtomicWriteError> fail(AtomicWriteStep s, int error) {
    std::string message = "failed to ";
    message += atomic_write_step_name(s);
    message += " for " + path_.string() + ": " + std::strerror(error);
    return Err(AtomicWriteError{s, error, std::move(message)});
  }

  const std::filesystem::path& path_;
  const AtomicWriteOptions& options_;
  UniqueFd fd_;
  std::filesystem::path temp_;  // the temporary file while it exists
};

}  // namespace

std::string_view atomic_write_step_name(AtomicWriteStep step) {
  switch (step) {
    case AtomicWriteStep::create_temp: return "create_temp";
    case AtomicWriteStep::set_mode: return "set_mode";
    case AtomicWriteStep::write: return "write";
    case AtomicWriteStep::sync_file: return "sync_file";
    case AtomicWriteStep::close: return "close";
    case AtomicWriteStep::rename: return "rename";
    case AtomicWriteStep::sync_folder: return "sync_folder";
  }
  return "unknown";
}

Result<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& path, std::string_view contents,
                                                     const AtomicWriteOptions& options) {
  return AtomicWrite(path, options).run(contents);
}

}  // namespace voxmerin
