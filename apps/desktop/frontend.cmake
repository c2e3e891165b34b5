# The web front end: built with npm (Vite) into frontend/build and embedded
# into the program as the asset table `voxmerin_frontend_asset_table`
# (target voxmerin::frontend_assets). scripts/bootstrap installs node_modules.
set(VOXMERIN_FRONTEND_DIR ${CMAKE_CURRENT_SOURCE_DIR}/frontend)
find_program(VOXMERIN_NPM npm REQUIRED)
file(GLOB_RECURSE VOXMERIN_FRONTEND_SOURCES CONFIGURE_DEPENDS
  ${VOXMERIN_FRONTEND_DIR}/src/*
  ${VOXMERIN_FRONTEND_DIR}/static/*)
set(VOXMERIN_FRONTEND_STAMP ${CMAKE_CURRENT_BINARY_DIR}/frontend-build.stamp)
add_custom_command(
  OUTPUT ${VOXMERIN_FRONTEND_STAMP}
  COMMAND ${VOXMERIN_NPM} run build --silent
  COMMAND ${CMAKE_COMMAND} -E touch ${VOXMERIN_FRONTEND_STAMP}
  WORKING_DIRECTORY ${VOXMERIN_FRONTEND_DIR}
  DEPENDS ${VOXMERIN_FRONTEND_SOURCES}
          ${VOXMERIN_FRONTEND_DIR}/package.json
          ${VOXMERIN_FRONTEND_DIR}/package-lock.json
          ${VOXMERIN_FRONTEND_DIR}/svelte.config.js
          ${VOXMERIN_FRONTEND_DIR}/vite.config.ts
  COMMENT "Building the front end"
  VERBATIM)
voxmerin_embed_assets(voxmerin_frontend_assets
  FOLDER ${VOXMERIN_FRONTEND_DIR}/build
  SYMBOL voxmerin_frontend_asset_table
  DEPENDS ${VOXMERIN_FRONTEND_STAMP})
add_library(voxmerin::frontend_assets ALIAS voxmerin_frontend_assets)
