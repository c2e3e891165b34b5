/*
 * Gathers the settings, the device listing, hotkey errors, statistics and the widget status into
 * one reply for the home command. Microphone and hotkey conditions are first reduced to small
 * verdicts by functions that work on plain values, then merged with the widget status into a
 * single dictation state. The merge is a priority order: a visible dictation hides microphone
 * trouble, and microphone trouble hides hotkey trouble. No lock is held across the reads here, so
 * the values in one snapshot may come from slightly different moments.
 */
#include "voxmerin/desktop_commands/home_snapshot.hpp"

#include <algorithm>

#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/desktop_data/history.hpp"

namespace voxmerin::desktop_commands {

std::string serialize_home_snapshot(const HomeSnapshot& snapshot) { return *json::to_compact(snapshot); }

namespace {

using core::CommandCall;

}  // namespace

// Judged in order: a listing error, an empty list, the choice of a device, then the last start
// failure. The early returns leave the label empty; once a device is chosen its label is kept,
// even when a start failure turns the verdict bad.
MicrophoneChoice resolve_home_microphone(const AudioInputResult<std::vector<InputDeviceDescriptor>>& devices,
                                         const std::optional<std::string>& microphone_id,
                                         const std::optional<core::MicrophoneStartFailure>& last_start_failure) {
  if (!devices) {
    switch (devices.error().kind) {
      case AudioInputErrorKind::NoMicrophone:
      case AudioInputErrorKind::MicrophoneNotFound: return {MicrophoneVerdict::no_microphone, {}};
      case AudioInputErrorKind::PermissionDenied: return {MicrophoneVerdict::permission_denied, {}};
      default: return {MicrophoneVerdict::failed, {}};
    }
  }
  if (devices->empty()) return {MicrophoneVerdict::no_microphone, {}};
  const InputDeviceDescriptor* chosen = nullptr;
  if (!microphone_id) {
    // Without a saved id the device flagged as default is taken, or the first one if none is
    // flagged. front() is valid because an empty list has already returned above.
    auto flagged = std::find_if(devices->begin(), devices->end(), [](const auto& d) { return d.is_default; });
    chosen = flagged != devices->end() ? &*flagged : &devices->front();
  } else {
    auto same = std::find_if(devices->begin(), devices->end(), [&](const auto& d) { return d.id == *microphone_id; });
    // A saved id that is missing from the listing does not fall back to the default device. With
    // devices a and b present and c saved, the verdict is no_microphone.
    if (same == devices->end()) return {MicrophoneVerdict::no_microphone, {}};
    chosen = &*same;
  }
  MicrophoneChoice choice{MicrophoneVerdict::available, chosen->label};
  if (last_start_failure) {
    switch (*last_start_failure) {
      case core::MicrophoneStartFailure::no_microphone: choice.verdict = MicrophoneVerdict::no_microphone; break;
      case core::MicrophoneStartFailure::permission_denied:
        choice.verdict = MicrophoneVerdict::permission_denied;
        break;
      case core::MicrophoneStartFailure::error: choice.verdict = MicrophoneVerdict::failed; break;
    }
  }
  return choice;
}

// A listener error outranks the runtime flag. The flag can only lead to failed; conflict comes
// solely from a listener that reports another one already active.
HotkeyVerdict hotkey_verdict(const std::optional<HotkeyListenerError>& listener_error, bool runtime_error) {
  if (listener_error) {
    return listener_error->kind == HotkeyListenerErrorKind::AlreadyActiveListener ? HotkeyVerdict::conflict
                                                                                  : HotkeyVerdict::failed;
  }
  return runtime_error ? HotkeyVerdict::failed : HotkeyVerdict::fine;
}

// Each switch either returns or breaks out to the next, so Ready needs a hidden widget, an
// available microphone and a fine hotkey. Listening with no_microphone still gives Recording,
// while Hidden with permission_denied and conflict gives PermissionDenied.
DictationState home_dictation_state(WidgetStatus widget, MicrophoneVerdict microphone, HotkeyVerdict hotkey) {
  switch (widget) {
    case WidgetStatus::Preparing:
    case WidgetStatus::Listening: return DictationState::Recording;
    case WidgetStatus::Recognizing:
    case WidgetStatus::AiProcessing: return DictationState::Processing;
    case WidgetStatus::Hidden: break;
  }
  switch (microphone) {
    case MicrophoneVerdict::no_microphone: return DictationState::NoMicrophone;
    case MicrophoneVerdict::permission_denied: return DictationState::PermissionDenied;
    case MicrophoneVerdict::failed: return DictationState::Error;
    case MicrophoneVerdict::available: break;
  }
  switch (hotkey) {
    case HotkeyVerdict::conflict: return DictationState::HotkeyConflict;
    case HotkeyVerdict::failed: return DictationState::Error;
    case HotkeyVerdict::fine: break;
  }
  return DictationState::Ready;
}

HomeSnapshot read_home_snapshot(const CommandContext& context) {
  const DesktopSettings settings = desktop_data_store_settings(context.store);
  const auto devices = context.host.list_input_devices();
  // The start failure refines only a resolved microphone, so it is read after the listing.
  std::optional<core::MicrophoneStartFailure> start_failure;
  // This only says that the listing has entries. The saved id may still be absent from it, and
  // then the start failure is read but has no effect on the verdict.
  const bool resolved = devices && !devices->empty();
  if (resolved) start_failure = context.state.last_start_failure();
  const MicrophoneChoice microphone = resolve_home_microphone(devices, settings.microphoneId, start_failure);
  const std::optional<HotkeyListenerError> listener_error = context.host.hotkey_listener_error();
  // The runtime flag is not queried when a listener error exists, since hotkey_verdict would
  // ignore it.
  const bool runtime_error = !listener_error && context.state.hotkey_runtime_error();
  const HotkeyVerdict hotkey = hotkey_verdict(listener_error, runtime_error);
  const OverviewStatistics statistics = desktop_data_store_overview_statistics(context.store);
  const WidgetStatus widget = context.state.widget_status();

  HomeSnapshot snapshot;
  snapshot.dictationState = home_dictation_state(widget, microphone.verdict, hotkey);
  snapshot.hotkey = settings.hotkey;
  snapshot.hotkeyMode = settings.hotkeyMode;
  snapshot.microphoneLabel = microphone.label;
  snapshot.lastDictation = desktop_data_store_last_dictation_preview(context.store);
  snapshot.todayWords = statistics.todayWords;
  snapshot.todaySavedTimeMs = statistics.todaySavedTimeMs;
  return snapshot;
}

void register_home_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host,
                            std::shared_ptr<const DataStoreSlot> stores) {
  // The handler shares ownership of the host and the slot, so both live as long as it is
  // registered. The store is asked for on each call, and a failed lookup ends the command before
  // anything is read.
  dispatcher.set_handler("desktop_get_home", [host, stores](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(state, call.state<CommandState>("appState"));
    VOXMERIN_COMMAND_TRY(store, stores->require(call.command));
    return reply_with(read_home_snapshot({*host, *state, *store}));
  });
}

}  // namespace voxmerin::desktop_commands
