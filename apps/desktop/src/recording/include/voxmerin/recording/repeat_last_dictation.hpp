#pragma once

// Repeat of the last dictation: its hotkey inserts the text of the last
// dictation once more into the focused application, through the text
// delivery with the user's insertion settings, and a last dictation whose
// insertion had failed is then marked inserted.
//
// The hotkey dispatch claims the text output, sets the state's flags and
// starts the thread "voxmerin-repeat-last-dictation" with
// `run_repeat_last_dictation` as its body; its guard gives the text output
// and `busy` back when the body returns.

#include <functional>
#include <memory>

#include "voxmerin/core/core_services.hpp"
#include "voxmerin/core/shutdown.hpp"
#include "voxmerin/desktop_data/store.hpp"
#include "voxmerin/hotkey_runtime/hotkey_runtime_host.hpp"
#include "voxmerin/key_output/key_output.hpp"

namespace voxmerin::recording {

struct RepeatLastDictationDeps {
  std::shared_ptr<core::CoreServices> core;
  std::shared_ptr<DesktopDataStore> store;
  // The program's key output (shared with the quick add).
  std::function<std::shared_ptr<KeyOutputHandle>()> key_output;
};

// The body of the repeat thread; `state.cancelled` stops a delivery that
// waits for released keys, `state.hotkey_released` is the repeat hotkey's.
void run_repeat_last_dictation(const RepeatLastDictationDeps& deps, RepeatLastDictationState& state);

// Shutdown: a waiting delivery gives up and a thread that has not begun
// returns at once.
void mark_repeat_shutting_down(RepeatLastDictationState& state);
// Joins the last repeat thread by the deadline (component
// "repeat_last_dictation").
void shutdown_repeat_last_dictation(RepeatLastDictationState& state, const core::ShutdownBudget& budget,
                                    core::ShutdownIssueLog& issues);

}  // namespace voxmerin::recording
