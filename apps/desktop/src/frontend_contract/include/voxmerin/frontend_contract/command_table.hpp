#pragma once

// The command contract between the pages and the native side, in one table:
// every command's name, route, the page that calls it and the page's name for
// it, its arguments (JSON keys in reading order, with their shapes) and its
// answer; the three pages with the windows that show them; and the defaults
// the pages start from without a native side. The dispatcher routes by this
// table, and `voxmerin-devtool contract typescript` writes the pages' copy
// (contract.generated.ts) from it, so a change here reaches the pages with the
// next build.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/frontend_contract/shape.hpp"

namespace voxmerin::frontend_contract {

enum class CommandRoute : std::uint8_t { synchronous, asynchronous };

// The page that calls a command.
enum class Surface : std::uint8_t { main, widget, notification };

struct SurfaceSpec {
  Surface surface = Surface::main;
  std::string_view name;                                 // the pages' name for it ("main")
  std::string_view window_label;                         // the window that shows the page
  std::vector<std::string_view> fallback_window_labels;  // the windows of later attempts
};

struct CommandArg {
  std::string_view key;  // the JSON key in the argument object
  const Shape* shape = nullptr;
};

struct CommandSpec {
  std::string_view name;  // what the page calls
  CommandRoute route = CommandRoute::synchronous;
  Surface surface = Surface::main;
  std::string_view page_key;      // the page's name for the command ("getHome")
  std::vector<CommandArg> args;   // in reading order
  const Shape* answer = nullptr;  // the success answer
  bool window = false;            // the handler also receives the calling window
};

// A default value of the data file in the form the pages get it.
struct DefaultValue {
  std::string_view page_name;  // the pages' function that answers it ("defaultDesktopSettings")
  const Shape* shape = nullptr;
  std::string json;  // the compact JSON form
};

const std::vector<SurfaceSpec>& surface_table();
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);
std::vector<DefaultValue> default_values();

}  // namespace voxmerin::frontend_contract
