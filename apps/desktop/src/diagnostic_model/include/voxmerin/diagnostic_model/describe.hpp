#pragma once

// Russian description lines of a cause, for the start-up failure report and
// the fatal-error dialog. The lines keep the machine names of the cause (its
// category and kind names as its JSON form writes them) and show its numbers
// in fixed formats.
//
//   describe_diagnostic_causes(Cause::io(IoKind::NotFound, 2))
//     -> {"Причина: io / not_found", "Исходный код ОС: 2"}

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "voxmerin/diagnostic_model/cause.hpp"

namespace voxmerin {

// The lines of one cause, never empty.
std::vector<std::string> describe_diagnostic_causes(const Cause& cause);

// The lines of every cause of a list, cause after cause.
std::vector<std::string> collect_cause_descriptions(const CauseList& causes);

// The code in decimal, with a minus sign when negative, or "недоступен" when
// absent. Signed codes (system and COM codes) and unsigned ones (clipboard
// formats) both keep their value.
std::string format_code_or_unavailable(std::optional<std::int64_t> code);

// The name a description gives the step at which a snapshot try failed
// ("GlobalLock", "snapshot_budget", ...).
std::string_view clipboard_snapshot_step_name(ClipboardSnapshotFailure failure);

}  // namespace voxmerin
