/*
 * Replaces a file in one step: the new contents go to a locked temporary file in the target's
 * folder, are synced, and are then renamed over the target, so a reader sees either the old
 * contents or the new ones. One AtomicWrite serves one call; its run() takes the steps in a fixed
 * order, and its destructor removes the temporary file when the rename was not reached. The
 * options' hook can make a chosen step fail. A separate cleanup finds leftovers by the name
 * pattern that unique_suffix() writes.
 */
#include "voxmerin/common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "voxmerin/common/locked_temp_file.hpp"
#include "voxmerin/common/unique_fd.hpp"
#include "voxmerin/common/uuid.hpp"

namespace voxmerin {
namespace {

// ".<name>.tmp-": the temporary files of a target all begin so.
std::string temp_name_prefix(const std::filesystem::path& target) { return "." + target.filename().string() + ".tmp-"; }

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "<pid>.<counter>.<12 hex digits>", as unique_suffix() writes it.
bool is_unique_suffix(std::string_view s) {
  // Two rounds strip the pid and the counter, each with its dot: "812.3.00ff12ab34cd" leaves
  // "00ff12ab34cd" for the last check.
  for (int part = 0; part < 2; ++part) {
    std::size_t n = 0;
    while (n < s.size() && is_digit(s[n])) ++n;
    if (n == 0 || n == s.size() || s[n] != '.') return false;
    s.remove_prefix(n + 1);
  }
  return s.size() == 12 && std::all_of(s.begin(), s.end(), is_lower_hex);
}

std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  std::uint8_t random[6] = {};
  (void)fill_random_bytes(random, sizeof random);  // the counter keeps names unique in this process regardless
  // At most 36 bytes are used: 11 for the pid, 10 for the counter, 2 dots, 12 hex digits and the
  // final 0.
  char text[64];
  std::snprintf(text, sizeof text, "%d.%u.%02x%02x%02x%02x%02x%02x", static_cast<int>(::getpid()), counter.fetch_add(1),
                random[0], random[1], random[2], random[3], random[4], random[5]);
  return text;
}

class AtomicWrite {
 public:
  AtomicWrite(const std::filesystem::path& path, const AtomicWriteOptions& options) : path_(path), options_(options) {}

  // The name goes before lock_ is closed, so the temporary file stays locked for as long as it can
  // be found.
  ~AtomicWrite() {
    fd_.reset();
    if (!temp_.empty()) ::unlink(temp_.c_str());
    lock_.reset();
  }

  Result<void, AtomicWriteError> run(std::string_view contents) {
    // rename(2) cannot cross file systems, so the temporary file must sit beside its target.
    const std::filesystem::path folder = path_.has_parent_path() ? path_.parent_path() : ".";

    for (int attempt = 0;; ++attempt) {
      const std::filesystem::path candidate = folder / (temp_name_prefix(path_) + unique_suffix());
      if (int e = injected(AtomicWriteStep::create_temp)) return fail(AtomicWriteStep::create_temp, e);
      auto created = create_locked_temp_file(candidate, options_.mode);
      if (created) {
        fd_ = std::move(*created);
        // Set only after creation succeeded, so the destructor cannot unlink a file that another
        // writer made.
        temp_ = candidate;
        break;
      }
      const int error = created.error();
      // EEXIST and EAGAIN lead to another try with a fresh suffix, up to 17 in all; another error
      // ends the loop at once.
      if ((error != EEXIST && error != EAGAIN) || attempt >= 16) return fail(AtomicWriteStep::create_temp, error);
    }
    // The lock on the temporary file must outlast the close step: a second
    // descriptor holds it until the file has its final name.
    lock_.reset(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!lock_) return fail(AtomicWriteStep::create_temp, errno);

    // fchmod ignores the umask, which can narrow a mode given at creation.
    if (int e = step(AtomicWriteStep::set_mode, [&] { return ::fchmod(fd_.get(), options_.mode); })) {
      return fail(AtomicWriteStep::set_mode, e);
    }
    if (int e = step(AtomicWriteStep::write, [&] { return write_fully(contents); })) {
      return fail(AtomicWriteStep::write, e);
    }
    // Must come before the rename: after a crash the new name could otherwise lead to missing or
    // partial data.
    if (int e = step(AtomicWriteStep::sync_file, [&] { return ::fsync(fd_.get()); })) {
      return fail(AtomicWriteStep::sync_file, e);
    }
    // release() gives up the descriptor first, so a failed close is not repeated by the
    // destructor.
    if (int e = step(AtomicWriteStep::close, [&] { return ::close(fd_.release()); })) {
      return fail(AtomicWriteStep::close, e);
    }
    if (int e = step(AtomicWriteStep::rename, [&] { return ::rename(temp_.c_str(), path_.c_str()); })) {
      return fail(AtomicWriteStep::rename, e);
    }
    temp_.clear();  // it is the target now
    lock_.reset();

    // From here on the target already has the new contents, so an error from this step does not
    // mean that the old file is still there.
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
  UniqueFd lock_;               // holds the temporary file's lock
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

// The suffix check spares files that merely share the prefix, such as ".notes.tmp-backup" beside
// "notes".
std::size_t remove_stale_atomic_temp_files(const std::filesystem::path& target) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  const std::string prefix = temp_name_prefix(target);
  return remove_stale_temp_files(folder, [&](std::string_view name) {
    return name.starts_with(prefix) && is_unique_suffix(name.substr(prefix.size()));
  });
}

}  // namespace voxmerin
