#pragma once

// The autoreplacement section: desktop_get_replacements,
// desktop_save_replacements and desktop_reset_replacements (each answering
// the stored rules with the import generation, under the store's edit lock
// and the import-generation check), and desktop_validate_replacements (the
// faulty fields of the regexp rules of an unsaved list, as data; no lock).

#include <memory>
#include <string>
#include <vector>

#include "voxmerin/desktop_commands/desktop_commands.hpp"
#include "voxmerin/records/frontend_results.hpp"
#include "voxmerin/records/replacements.hpp"

namespace voxmerin::desktop_commands {

// The answer of desktop_validate_replacements: the faulty regexp rules in the
// rules' order, at most one issue per rule.
std::vector<ReplacementValidationIssue> replacement_validation_issues(const std::vector<ReplacementRule>& rules);

void register_replacement_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host,
                                   std::shared_ptr<const DataStoreSlot> stores);

}  // namespace voxmerin::desktop_commands
