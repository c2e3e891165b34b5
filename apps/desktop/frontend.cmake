# The web front end: built with npm (Vite) into frontend/build and embedded
# into the program as the asset table `voxmerin_frontend_asset_table`
# (target voxmerin::frontend_assets). scripts/bootstrap installs node_modules
# and the pinned Node.js into third_party/node, which is preferred here.
set(VOXMERIN_FRONTEND_DIR ${CMAKE_CURRENT_SOURCE_DIR}/frontend)
set(VOXMERIN_NODE_MIN_VERSION 20.19)
find_program(VOXMERIN_NODE node HINTS ${PROJECT_SOURCE_DIR}/third_party/node/bin REQUIRED)
get_filename_component(VOXMERIN_NODE_BIN ${VOXMERIN_NODE} DIRECTORY)
execute_process(COMMAND ${VOXMERIN_NODE} --version
  OUTPUT_VARIABLE VOXMERIN_NODE_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE node_rc)
string(REGEX REPLACE "^v" "" VOXMERIN_NODE_VERSION "${VOXMERIN_NODE_VERSION}")
if(NOT node_rc EQUAL 0 OR VOXMERIN_NODE_VERSION VERSION_LESS VOXMERIN_NODE_MIN_VERSION)
  message(FATAL_ERROR "The front end needs Node.js ${VOXMERIN_NODE_MIN_VERSION} or newer; "
    "${VOXMERIN_NODE} is '${VOXMERIN_NODE_VERSION}'. Run scripts/bootstrap, which installs "
    "the pinned Node.js into third_party/node.")
endif()
# The pages' copy of the command contract, written from the native table
# (voxmerin-devtool contract typescript, apps/desktop/src/frontend_contract)
# before the pages are built, so a change of the table reaches them with no
# hand edit. The copy in the source tree is committed, so npm run build and
# Vitest work from a plain checkout too; it is rewritten only when it changes,
# and the test devtool.contract.typescript fails while the two disagree.
set(VOXMERIN_FRONTEND_CONTRACT ${VOXMERIN_FRONTEND_DIR}/src/lib/ipc/contract.generated.ts)
set(VOXMERIN_FRONTEND_CONTRACT_BUILT ${CMAKE_CURRENT_BINARY_DIR}/contract.generated.ts)
add_custom_command(
  OUTPUT ${VOXMERIN_FRONTEND_CONTRACT_BUILT}
  COMMAND voxmerin_devtool contract typescript ${VOXMERIN_FRONTEND_CONTRACT_BUILT}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VOXMERIN_FRONTEND_CONTRACT_BUILT} ${VOXMERIN_FRONTEND_CONTRACT}
  DEPENDS voxmerin_devtool
  COMMENT "Writing the pages' command contract"
  VERBATIM)
file(GLOB_RECURSE VOXMERIN_FRONTEND_SOURCES CONFIGURE_DEPENDS
  ${VOXMERIN_FRONTEND_DIR}/src/*
  ${VOXMERIN_FRONTEND_DIR}/static/*)
set(VOXMERIN_FRONTEND_STAMP ${CMAKE_CURRENT_BINARY_DIR}/frontend-build.stamp)
add_custom_command(
  OUTPUT ${VOXMERIN_FRONTEND_STAMP}
  # The tools run on the pinned node directly: npm is not needed to build.
  COMMAND ${VOXMERIN_NODE} node_modules/@sveltejs/kit/svelte-kit.js sync
  COMMAND ${CMAKE_COMMAND} -E env "PATH=${VOXMERIN_NODE_BIN}:$ENV{PATH}" ${VOXMERIN_NODE} node_modules/vite/bin/vite.js build
  COMMAND ${CMAKE_COMMAND} -E touch ${VOXMERIN_FRONTEND_STAMP}
  WORKING_DIRECTORY ${VOXMERIN_FRONTEND_DIR}
  DEPENDS ${VOXMERIN_FRONTEND_SOURCES}
          ${VOXMERIN_FRONTEND_CONTRACT_BUILT}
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
