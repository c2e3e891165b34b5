#pragma once

// One running copy per user: the first start holds a lock and listens for
// later starts, which hand over their arguments and working folder and end.

#include <voxmerin/common/result.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace voxmerin::platform {

struct SecondStart {
  std::vector<std::string> args;  // the program path excluded
  std::string working_directory;
};

enum class SingleInstanceRole {
  primary,    // this process holds the lock
  forwarded,  // a running copy took the arguments; this process should end with 0
};

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Takes the lock, or hands `args` and `cwd` to the copy that holds it.
  // `on_second_start` is called on a listener thread of the primary.
  virtual Result<SingleInstanceRole, std::string> acquire(const std::vector<std::string>& args, const std::string& cwd,
                                                          std::function<void(SecondStart)> on_second_start) = 0;
  // Stops listening and lets go of the lock (before a restart starts the new
  // process). Safe to call twice.
  virtual void release() = 0;
};

// The lock file and socket live in `folder` (created 0700 when missing):
// `<app_id>.lock` (flock) and `<app_id>.sock`. The primary reads up to 16
// connections side by side, each within 2 s of its own, so that clients which
// connect and say nothing cannot hold up a start; a connection that ends
// before a whole hand-over is no start.
std::unique_ptr<SingleInstance> make_linux_single_instance(const std::string& app_id,
                                                           const std::filesystem::path& folder);
// The per-user folder: $XDG_RUNTIME_DIR, else the checked per-user temporary
// folder (0700, owned by the user).
Result<std::filesystem::path, std::string> default_single_instance_folder();

// An in-process double: instances made from one FakeSingleInstanceHub share
// one lock.
class FakeSingleInstanceHub {
 public:
  FakeSingleInstanceHub();
  std::unique_ptr<SingleInstance> make();
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace voxmerin::platform
