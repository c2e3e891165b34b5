#include "voxmerin/recording/app_wiring.hpp"

#include "voxmerin/app_core/app_state.hpp"
#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/recording/recording_runtime.hpp"
#include "voxmerin/shell/shell.hpp"

namespace voxmerin::recording {

void use_recording_runtime(app_core::AppFactories& factories) {
  factories.recording_runtime = [](app_core::App& app) -> std::shared_ptr<app_core::RecordingRuntime> {
    RecordingRuntimeDeps deps;
    deps.core = app.core_services();
    deps.state = [&app] { return app.app_state(); };
    deps.settings = [&app] {
      auto store = app.data_store();
      return store ? desktop_data_store_settings(*store) : DesktopSettings{};
    };
    deps.audio_host = platform::pulse_audio_host();
    deps.cue_player = std::make_shared<OutputDeviceCueSoundPlayer>(deps.audio_host);
    deps.spawn_blocking = [&app](std::function<void()> task) {
      return app.shell() && app.shell()->spawn_blocking(std::move(task));
    };
    deps.blocked_by_update = [&app] { return app.update_installing(); };
    deps.open_available_update_dialog = [&app]() -> Result<void, std::string> {
      auto updates = app.registry().get<app_core::AppUpdateService>();
      if (!updates) return Err(std::string("no update is currently available"));
      return updates->open_available_update_dialog();
    };
    return make_recording_runtime(std::move(deps));
  };
  factories.prepared_microphone = [](app_core::App& app) -> std::shared_ptr<app_core::PreparedMicrophoneSlot> {
    return app.recording() ? app.recording()->prepared_microphone() : nullptr;
  };
}

}  // namespace voxmerin::recording
