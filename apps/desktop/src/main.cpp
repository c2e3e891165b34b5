/*
 * Passes the command line to desktop_main with a callback that builds the context from the
 * embedded frontend assets, and returns its result as the exit code.
 */
#include "voxmerin/app_core/desktop_main.hpp"
#include "voxmerin/shell/app_context.hpp"

extern const voxmerin::EmbeddedAssetTable voxmerin_frontend_asset_table;

int main(int argc, char** argv) {
  return voxmerin::app_core::desktop_main(argc, argv,
                                          [] { return voxmerin::desktop_app_context(voxmerin_frontend_asset_table); });
}
