#pragma once

// The pages' copy of the command contract (contract.generated.ts), written
// from the native tables: the enumeration unions, record interfaces and
// tagged unions the commands and events reach, each page's commands with their
// names, argument keys and types and answers, the pages' window labels, each
// page's events with their names and payloads, and the data file's defaults
// as functions that answer a fresh value.

#include <span>
#include <string>

#include "voxmerin/common/result.hpp"
#include "voxmerin/frontend_contract/command_table.hpp"
#include "voxmerin/frontend_contract/event_table.hpp"

namespace voxmerin::devtool {

struct ContractTables {
  std::span<const frontend_contract::SurfaceSpec> surfaces;
  std::span<const frontend_contract::CommandSpec> commands;
  std::span<const frontend_contract::EventSpec> events;
  std::span<const frontend_contract::DefaultValue> defaults;
};

// The file's text, or why the tables cannot be written (two records of one
// name, a default that does not fit its shape).
Result<std::string, std::string> write_typescript_contract(const ContractTables& tables);

// A TypeScript string literal in single quotes.
std::string typescript_string(std::string_view text);

}  // namespace voxmerin::devtool
