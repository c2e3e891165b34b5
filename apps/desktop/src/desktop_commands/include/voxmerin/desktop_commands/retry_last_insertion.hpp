#pragma once

// desktop_retry_last_insertion: the overview's offer to insert a dictation
// whose delivery failed once more. The main window is minimised, and after a
// short pause the stored text goes to whatever application then has the
// keyboard focus, through a key output of the retry's own; the last
// dictation is then marked inserted (only if it is still the same one and
// still failed), "desktop-home-changed" goes out and a fresh HomeSnapshot is
// answered.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "voxmerin/desktop_commands/home_snapshot.hpp"
#include "voxmerin/desktop_commands/desktop_commands.hpp"

namespace voxmerin::desktop_commands {

inline constexpr std::chrono::milliseconds kRetryInsertionPause{150};

// How the blocking retry ended: inserted, nothing to retry (unavailable), a
// delivery that told the user itself or was called off (not_delivered), or
// an attempt that went wrong (failed), with its text.
struct LastInsertionRetryOutcome {
  enum class Kind { inserted, unavailable, not_delivered, failed };
  Kind kind = Kind::inserted;
  std::string text;
  bool operator==(const LastInsertionRetryOutcome&) const = default;
};

// The blocking retry: the pause, the store's last dictation and settings,
// the delivery of a non-empty text, the marking.
LastInsertionRetryOutcome retry_last_dictation_insertion(CommandHost& host, DesktopDataStore& store,
                                                         std::string_view id,
                                                         std::chrono::milliseconds pause = kRetryInsertionPause);

// The whole command: the snapshot after the retry, or its AppError.
Result<HomeSnapshot, AppError> retry_last_insertion(const CommandContext& context, std::string_view id,
                                                    std::chrono::milliseconds pause = kRetryInsertionPause);

void register_retry_last_insertion(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host,
                                   std::shared_ptr<const DataStoreSlot> stores);

}  // namespace voxmerin::desktop_commands
