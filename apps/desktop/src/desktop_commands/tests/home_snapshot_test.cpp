/*
 * Checks how the overview's state is worked out from plain values, with no store, audio device or
 * running listener. The device listing, the chosen device and the last failed start are reduced to
 * a microphone verdict with a label, and the listener's error with a flag to a hotkey verdict.
 * Both verdicts then meet the widget status, and one dictation state comes out. The written form
 * of the snapshot is checked separately, as exact text. The functions share no state, so the tests
 * can run in any order.
 */
#include "voxmerin/desktop_commands/home_snapshot.hpp"

#include <gtest/gtest.h>

namespace voxmerin::desktop_commands {
namespace {

using Devices = AudioInputResult<std::vector<InputDeviceDescriptor>>;
using core::MicrophoneStartFailure;

// The id is what the settings refer to and the label is what the user reads; they differ in the
// tests so that one cannot pass for the other.
InputDeviceDescriptor device(std::string id, std::string label, bool is_default = false) {
  InputDeviceDescriptor d;
  d.id = std::move(id);
  d.label = std::move(label);
  d.is_default = is_default;
  return d;
}

// The text is the same for each kind, so a verdict can depend on nothing but the kind.
Devices failing(AudioInputErrorKind kind) { return Err(AudioInputError{kind, "boom", std::nullopt, std::nullopt}); }

// The comparison is on the exact text, so a renamed or reordered key or a changed default shows
// up. Apart from the hotkey and its mode the values are defaults, and an absent last dictation is
// written as null, not left out.
TEST(HomeSnapshotRecord, WritesEveryKeyInOrder) {
  HomeSnapshot home;
  home.hotkey = "Ctrl+Space";
  home.hotkeyMode = HotkeyMode::Toggle;
  EXPECT_EQ(serialize_home_snapshot(home),
            R"({"dictationState":"ready","hotkey":"Ctrl+Space","hotkeyMode":"toggle","recognitionLanguage":"Русский",)"
            R"("microphoneLabel":"","lastDictation":null,"todayWords":0,"todaySavedTimeMs":0})");
}

TEST(HomeMicrophone, ChoiceAndVerdictFromTheListingTheSettingsAndTheLastStart) {
  // The default device stands second, so code that simply took the first entry would answer
  // "Первый" and fail.
  const Devices two = std::vector{device("a", "Первый"), device("b", "Второй", true)};
  const Devices no_default = std::vector{device("a", "Первый"), device("b", "Второй")};
  struct Case {
    const char* name;
    Devices devices;
    std::optional<std::string> chosen;
    std::optional<MicrophoneStartFailure> last_start;
    MicrophoneVerdict verdict;
    std::string label;
  };
  // A chosen device that is gone gives no_microphone even though a default is plugged in: the
  // user's choice is not replaced silently. A failed start changes the verdict but keeps the
  // label, since the device is still known; a failed listing has no device to name, so its label
  // is empty.
  const std::vector<Case> cases = {
      {"default flagged", two, std::nullopt, std::nullopt, MicrophoneVerdict::available, "Второй"},
      {"no default: first", no_default, std::nullopt, std::nullopt, MicrophoneVerdict::available, "Первый"},
      {"chosen present", two, "a", std::nullopt, MicrophoneVerdict::available, "Первый"},
      {"chosen unplugged: no fall-back", two, "gone", std::nullopt, MicrophoneVerdict::no_microphone, ""},
      {"no device", Devices(std::vector<InputDeviceDescriptor>{}), std::nullopt, std::nullopt,
       MicrophoneVerdict::no_microphone, ""},
      {"permission denied start", two, std::nullopt, MicrophoneStartFailure::permission_denied,
       MicrophoneVerdict::permission_denied, "Второй"},
      {"failed start", two, std::nullopt, MicrophoneStartFailure::error, MicrophoneVerdict::failed, "Второй"},
      {"listing: permission", failing(AudioInputErrorKind::PermissionDenied), std::nullopt, std::nullopt,
       MicrophoneVerdict::permission_denied, ""},
      {"listing: not found", failing(AudioInputErrorKind::MicrophoneNotFound), std::nullopt, std::nullopt,
       MicrophoneVerdict::no_microphone, ""},
      {"listing: enumeration", failing(AudioInputErrorKind::DeviceEnumerationFailed), std::nullopt, std::nullopt,
       MicrophoneVerdict::failed, ""},
  };
  for (const Case& c : cases) {
    const MicrophoneChoice choice = resolve_home_microphone(c.devices, c.chosen, c.last_start);
    EXPECT_EQ(choice.verdict, c.verdict) << c.name;
    EXPECT_EQ(choice.label, c.label) << c.name;
  }
}

// First the hotkey verdict alone, then the order in which the three inputs count.
TEST(HomeDictationState, PrecedenceOfRecordingMicrophoneAndHotkey) {
  // The listener's error state decides by its kind, whatever its message says.
  const auto listener = [](HotkeyListenerErrorKind kind, std::string message) {
    return std::optional<HotkeyListenerError>(HotkeyListenerError{kind, std::move(message)});
  };
  EXPECT_EQ(hotkey_verdict(listener(HotkeyListenerErrorKind::AlreadyActiveListener, "held elsewhere"), false),
            HotkeyVerdict::conflict);
  // The message speaks of a conflict on purpose; the verdict is still failed, because just the
  // kind AlreadyActiveListener means a conflict.
  EXPECT_EQ(hotkey_verdict(listener(HotkeyListenerErrorKind::HeartbeatLost, "hotkey conflict already in use"), true),
            HotkeyVerdict::failed);
  EXPECT_EQ(hotkey_verdict(listener(HotkeyListenerErrorKind::BackendStartFailed, "hook lost"), false),
            HotkeyVerdict::failed);
  // With no listener error the flag alone decides between failed and fine.
  EXPECT_EQ(hotkey_verdict(std::nullopt, true), HotkeyVerdict::failed);
  EXPECT_EQ(hotkey_verdict(std::nullopt, false), HotkeyVerdict::fine);

  struct Case {
    WidgetStatus widget;
    MicrophoneVerdict microphone;
    HotkeyVerdict hotkey;
    DictationState expected;
  };
  // An active widget wins over both verdicts: Listening gives Recording even with a failed
  // microphone and a hotkey conflict. When it is hidden the microphone comes next, so
  // no_microphone with a conflict gives NoMicrophone, and the hotkey counts once the microphone is
  // available. Error can come from either verdict.
  for (const Case& c : std::vector<Case>{
           {WidgetStatus::Listening, MicrophoneVerdict::failed, HotkeyVerdict::conflict, DictationState::Recording},
           {WidgetStatus::Preparing, MicrophoneVerdict::available, HotkeyVerdict::fine, DictationState::Recording},
           {WidgetStatus::AiProcessing, MicrophoneVerdict::no_microphone, HotkeyVerdict::fine,
            DictationState::Processing},
           {WidgetStatus::Hidden, MicrophoneVerdict::no_microphone, HotkeyVerdict::conflict,
            DictationState::NoMicrophone},
           {WidgetStatus::Hidden, MicrophoneVerdict::permission_denied, HotkeyVerdict::fine,
            DictationState::PermissionDenied},
           {WidgetStatus::Hidden, MicrophoneVerdict::failed, HotkeyVerdict::fine, DictationState::Error},
           {WidgetStatus::Hidden, MicrophoneVerdict::available, HotkeyVerdict::conflict,
            DictationState::HotkeyConflict},
           {WidgetStatus::Hidden, MicrophoneVerdict::available, HotkeyVerdict::failed, DictationState::Error},
           {WidgetStatus::Hidden, MicrophoneVerdict::available, HotkeyVerdict::fine, DictationState::Ready},
       }) {
    // A scoped enum does not print by itself, so the failing row is named by its three numbers.
    EXPECT_EQ(home_dictation_state(c.widget, c.microphone, c.hotkey), c.expected)
        << static_cast<int>(c.widget) << "/" << static_cast<int>(c.microphone) << "/" << static_cast<int>(c.hotkey);
  }
}

}  // namespace
}  // namespace voxmerin::desktop_commands
