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
#include "voxmerin/records/replacements.hpp"

namespace voxmerin::desktop_commands {

// The answer of desktop_validate_replacements: [{"ruleId","kind"}, ...] in
// the rules' order, at most one per rule.
std::string replacement_validation_issues_json(const std::vector<ReplacementRule>& rules);

void register_replacement_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host);

}  // namespace voxmerin::desktop_commands
