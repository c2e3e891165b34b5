#pragma once

// The running program's key output: clipboard failures that nobody waits
// for (a late restore, a prepared content that expired) go to the
// application's clipboard reports under `reporter`, and the session's lock
// state is read at each insertion (until the hotkey set-up has made it, the
// session counts as unlocked).

#include <memory>

#include "voxmerin/app_core/app.hpp"
#include "voxmerin/key_output/key_output.hpp"

namespace voxmerin::text_delivery {

std::shared_ptr<KeyOutputHandle> new_app_key_output(app_core::App& app, app_core::ClipboardReporter reporter);

// The program's one shared key output (the dictation, the quick add and the
// repeat of the last dictation insert through it, so their insertions are
// serialised): made on first use with the main reporter and kept in the
// application's managed state.
std::shared_ptr<KeyOutputHandle> program_key_output(app_core::App& app);

}  // namespace voxmerin::text_delivery
