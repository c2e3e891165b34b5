#include "voxmerin/app_core/app.hpp"
#include "voxmerin/desktop_commands/desktop_commands.hpp"
#include "voxmerin/processing/app_wiring.hpp"
#include "voxmerin/recording/app_wiring.hpp"
#include "voxmerin/shell/app_context.hpp"

extern const voxmerin::EmbeddedAssetTable voxmerin_frontend_asset_table;

int main(int argc, char** argv) {
  voxmerin::app_core::AppFactories factories = voxmerin::app_core::basic_app_factories();
  factories.register_commands = voxmerin::desktop_commands::register_app_desktop_commands;
  voxmerin::recording::use_recording_runtime(factories);
  voxmerin::processing::use_processing_worker(factories);
  return voxmerin::app_core::desktop_main(
      argc, argv, [] { return voxmerin::desktop_app_context(voxmerin_frontend_asset_table); }, std::move(factories));
}
