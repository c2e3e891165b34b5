#pragma once

// The overview's status block (desktop_get_home): whether dictation can start
// now and why not, the hotkey, the microphone a recording would use, the last
// dictation and today's figures. Never fails: every problem found becomes a
// dictation state.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "voxmerin/desktop_commands/desktop_commands.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/records/frontend_results.hpp"

namespace voxmerin::desktop_commands {

// The reply of desktop_get_home (and of desktop_retry_last_insertion): HomeSnapshot.
std::string serialize_home_snapshot(const HomeSnapshot& snapshot);

enum class MicrophoneVerdict { available, no_microphone, permission_denied, failed };
enum class HotkeyVerdict { fine, conflict, failed };

struct MicrophoneChoice {
  MicrophoneVerdict verdict = MicrophoneVerdict::available;
  std::string label;
};

// The microphone a recording would use, from the listing and the settings'
// choice (none: the default device, else the first); the last recording
// start's failure refines an available verdict.
MicrophoneChoice resolve_home_microphone(const AudioInputResult<std::vector<InputDeviceDescriptor>>& devices,
                                         const std::optional<std::string>& microphone_id,
                                         const std::optional<core::MicrophoneStartFailure>& last_start_failure);

// From the listener's error state (conflict when another listener holds the
// hotkeys, AlreadyActiveListener), or else whether the runtime stored an error.
HotkeyVerdict hotkey_verdict(const std::optional<HotkeyListenerError>& listener_error, bool runtime_error);

DictationState home_dictation_state(WidgetStatus widget, MicrophoneVerdict microphone, HotkeyVerdict hotkey);

HomeSnapshot read_home_snapshot(const CommandContext& context);

void register_home_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host,
                            std::shared_ptr<const DataStoreSlot> stores);

}  // namespace voxmerin::desktop_commands
