#include "voxmerin/platform/clipboard_system.hpp"
namespace voxmerin::platform {
ClipboardSystemFactory x11_clipboard_factory() {
  return []() -> Result<std::unique_ptr<ClipboardSystem>, ClipboardSystemError> {
    return Err(ClipboardSystemError{"not yet", {}});
  };
}
}  // namespace voxmerin::platform
