#pragma once

// The running program's key output: clipboard failures that nobody waits
// for (a late restore, a prepared content that expired) go to the
// application's clipboard reports, and the session's lock state is read at
// each insertion (until the hotkey set-up has made it, the session counts as
// unlocked).

#include <memory>

#include "voxmerin/app_core/app.hpp"
#include "voxmerin/key_output/key_output.hpp"

namespace voxmerin::text_delivery {

// The program's one key output (the dictation, the AI and voice commands,
// the quick add, the repeat of the last dictation and the retry of a failed
// insertion go through it, so their keys and clipboard states never
// interleave): made on first use, reporting under main_key_output, and kept
// in the application's managed state.
std::shared_ptr<KeyOutputHandle> program_key_output(app_core::App& app);

// The application's clipboard reports under `reporter`: for an insertion
// whose outcomes are reported apart from the dictation's (the retry).
OutcomeReporter app_clipboard_outcome_reporter(app_core::App& app, app_core::ClipboardReporter reporter);

}  // namespace voxmerin::text_delivery
