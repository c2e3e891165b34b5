/*
 * Switches autostart on and off in two places, the registry's Run value and the mirror entry, and
 * reports on both. Every registry step opens or creates the key with just the access it needs,
 * makes one call and closes the handle before the code is judged. The order differs: enabling
 * writes the mirror first and takes it back if the registry fails, while disabling removes the
 * registry value first and goes on to the mirror only when that value is gone.
 */
#include "voxmerin/platform/run_key_autostart.hpp"

#include "voxmerin/common/shared_helpers.hpp"

namespace voxmerin::platform {

namespace {

std::string failure(std::string_view what, std::uint32_t code) {
  return std::string(what) + ": " + registry_io_error(code).display();
}

class RunKeyAutostart : public Autostart {
 public:
  RunKeyAutostart(std::shared_ptr<Registry> registry, std::unique_ptr<Autostart> mirror, std::string command)
      : registry_(std::move(registry)), mirror_(std::move(mirror)), command_(std::move(command)) {}

  Result<bool, std::string> is_enabled() override {
    RegistryKey key = 0;
    std::uint32_t code = registry_->open_key(RegistryRoot::current_user, run_key_, kKeyRead, key);
    if (code == kErrorSuccess) {
      std::uint32_t size = 0;
      // With no data buffer this only asks whether the value exists; its command is not compared
      // with command_.
      code = registry_->query_value(key, name_, nullptr, nullptr, &size);
      registry_->close_key(key);
      if (code == kErrorSuccess) return true;
    }
    // A missing key and a missing value both end here as kErrorFileNotFound and leave the answer
    // to the mirror. Another code is an error, since the state is then unknown.
    if (code != kErrorFileNotFound) return Err(failure("cannot read the autostart entry", code));
    return mirror_->is_enabled();
  }

  Result<void, std::string> enable() override {
    // The entry the desktop reads goes first: one it refuses leaves no Run
    // value behind that would report the autostart as on.
    VOXMERIN_TRY(mirror_->enable());
    RegistryKey key = 0;
    std::uint32_t code = registry_->create_key(RegistryRoot::current_user, run_key_, kKeySetValue, key);
    if (code == kErrorSuccess) {
      const std::u16string text = encode_wide_registry_text(command_);
      // The size is in bytes, two for each UTF-16 unit.
      code = registry_->set_value(key, name_, kRegSz, reinterpret_cast<const std::uint8_t*>(text.data()),
                                  static_cast<std::uint32_t>(text.size() * 2));
      registry_->close_key(key);
    }
    // The result of taking the mirror back is dropped, so the caller gets the error that caused
    // it.
    if (code != kErrorSuccess) {
      (void)mirror_->disable();
      return Err(failure("cannot write the autostart entry", code));
    }
    return Ok{};
  }

  Result<void, std::string> disable() override {
    RegistryKey key = 0;
    std::uint32_t code = registry_->open_key(RegistryRoot::current_user, run_key_, kKeySetValue, key);
    if (code == kErrorSuccess) {
      code = registry_->delete_value(key, name_);
      registry_->close_key(key);
    }
    // Nothing to delete counts as done, so disabling twice works. On another error the mirror is
    // left in place.
    if (code != kErrorSuccess && code != kErrorFileNotFound) {
      return Err(failure("cannot remove the autostart entry", code));
    }
    return mirror_->disable();
  }

 private:
  std::shared_ptr<Registry> registry_;
  std::unique_ptr<Autostart> mirror_;
  std::string command_;
  std::u16string run_key_ = encode_wide_registry_text(kRunKeyPath);
  std::u16string name_ = encode_wide_registry_text(kAutostartValueName);
};

}  // namespace

std::string run_key_command(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::string command = "\"" + program.string() + "\"";
  for (const std::string& arg : args) command += " " + arg;
  return command;
}

std::unique_ptr<Autostart> make_run_key_autostart(std::shared_ptr<Registry> registry, std::unique_ptr<Autostart> mirror,
                                                  std::filesystem::path program, std::vector<std::string> args) {
  return std::make_unique<RunKeyAutostart>(std::move(registry), std::move(mirror), run_key_command(program, args));
}

}  // namespace voxmerin::platform
