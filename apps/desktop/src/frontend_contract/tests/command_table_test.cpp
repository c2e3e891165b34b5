/*
 * Checks the hand-kept tables against what they have to agree with: the command table against
 * itself and the shell's capability sets, the shapes against the records they describe, and the
 * default values against the settings code. Most checks walk a whole table, so a new row is
 * covered without a new test.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "voxmerin/frontend_contract/command_table.hpp"
#include "voxmerin/records/records.hpp"
#include "voxmerin/shell/app_context.hpp"

namespace voxmerin::frontend_contract {
namespace {

TEST(CommandTable, NamesAndPageKeysAreUnique) {
  std::set<std::string_view> names;
  // A page key may repeat on another surface, so uniqueness is checked on the pair; command names
  // must be unique across all surfaces.
  std::set<std::pair<Surface, std::string_view>> page_keys;
  for (const CommandSpec& spec : command_table()) {
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    EXPECT_TRUE(page_keys.insert({spec.surface, spec.page_key}).second) << spec.page_key;
    std::set<std::string_view> keys;
    for (const CommandArg& arg : spec.args) EXPECT_TRUE(keys.insert(arg.key).second) << spec.name << ' ' << arg.key;
    EXPECT_NE(spec.answer, nullptr) << spec.name;
    // Compares addresses: the lookup has to return the table's own row, not an equal copy.
    EXPECT_EQ(find_command(spec.name), &spec);
  }
  // The capital H makes this an unknown name, so the lookup has to be case-sensitive.
  EXPECT_EQ(find_command("desktop_get_Home"), nullptr);
}

// The shell lets a window call only what its page may call; its capability
// sets and the table must name the same windows and commands.
TEST(CommandTable, EveryPageMayCallItsCommandsFromEachOfItsWindows) {
  const Capabilities caps = desktop_capabilities();
  // Has to stop the test on a mismatch, because the loop below indexes both lists with the same i.
  // It also fixes the order: set i belongs to page i.
  ASSERT_EQ(caps.sets.size(), surface_table().size());
  for (std::size_t i = 0; i < surface_table().size(); ++i) {
    const SurfaceSpec& page = surface_table()[i];
    // The main label comes first and the fallbacks follow in table order; the comparison below
    // depends on that order.
    std::vector<std::string> labels{std::string(page.window_label)};
    labels.insert(labels.end(), page.fallback_window_labels.begin(), page.fallback_window_labels.end());
    EXPECT_EQ(caps.sets[i].windows, labels) << page.name;
    for (const std::string& label : labels) {
      for (const CommandSpec& spec : command_table()) {
        // a small page never calls another small page's commands
        const bool other_small_page =
            page.surface != Surface::main && spec.surface != page.surface && spec.surface != Surface::main;
        // One case is left unasserted: a small page and a command of the main surface. The
        // capability sets may decide that either way.
        if (spec.surface == page.surface) {
          EXPECT_TRUE(caps.allows_command(label, spec.name)) << label << ' ' << spec.name;
        } else if (other_small_page) {
          EXPECT_FALSE(caps.allows_command(label, spec.name)) << label << ' ' << spec.name;
        }
      }
    }
  }
}

TEST(Shapes, RecordsAreDescribedFromTheirJsonTables) {
  const Shape& files = shape_of<FilesSnapshot>();
  ASSERT_EQ(files.kind, ShapeKind::record);
  EXPECT_EQ(files.name, "FilesSnapshot");
  ASSERT_EQ(files.fields.size(), 2u);
  EXPECT_EQ(files.fields[1].key, "items");
  const Shape& items = *files.fields[1].shape;
  ASSERT_EQ(items.kind, ShapeKind::list);
  const Shape& item = *items.element;
  EXPECT_EQ(item.name, "FileTranscriptionItem");
  // Searches by key, so the order of the item's fields may change without breaking the checks
  // below.
  auto field = [&](std::string_view key) {
    for (const ShapeField& f : item.fields) {
      if (f.key == key) return f;
    }
    return ShapeField{};
  };
  EXPECT_EQ(field("status").shape->kind, ShapeKind::enumeration);
  EXPECT_EQ(field("status").shape->names.front(), "queued");
  EXPECT_EQ(field("error").shape->kind, ShapeKind::optional);
  EXPECT_EQ(field("error").shape->element->kind, ShapeKind::declared) << "the pages declare AppError";
  EXPECT_EQ(field("progress").shape->kind, ShapeKind::number);
}

TEST(Shapes, DefaultsAreTheDataFilesDefaults) {
  const auto defaults = default_values();
  ASSERT_FALSE(defaults.empty());
  EXPECT_EQ(defaults.front().page_name, "defaultDesktopSettings");
  // Compares compact JSON text, so a changed value, key or field order in the defaults shows up
  // here.
  EXPECT_EQ(defaults.front().json, *json::to_compact(default_desktop_settings()));
}

}  // namespace
}  // namespace voxmerin::frontend_contract
