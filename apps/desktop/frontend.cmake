# The web front end: built with Vite in the build folder (frontend/build there)
# and embedded into the program as the asset table `voxmerin_frontend_asset_table`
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
# The pages are built in the build folder, from a copy of the front end's
# folder in which the contract written from the native table (voxmerin-devtool
# contract typescript, apps/desktop/src/frontend_contract) takes the place of
# the committed contract.generated.ts: a change of the table reaches the pages
# with no hand edit, and the build writes nothing into the source tree. The
# committed copy serves npm run build and Vitest from a plain checkout; the
# test devtool.contract.typescript fails while it differs from the table, and
# the target update_frontend_contract rewrites it.
set(VOXMERIN_FRONTEND_STAGE ${CMAKE_CURRENT_BINARY_DIR}/frontend)
set(VOXMERIN_FRONTEND_CONTRACT_BUILT ${CMAKE_CURRENT_BINARY_DIR}/contract.generated.ts)
add_custom_command(
  OUTPUT ${VOXMERIN_FRONTEND_CONTRACT_BUILT}
  COMMAND voxmerin_devtool contract typescript ${VOXMERIN_FRONTEND_CONTRACT_BUILT}
  DEPENDS voxmerin_devtool
  COMMENT "Writing the pages' command contract"
  VERBATIM)
add_custom_target(update_frontend_contract
  COMMAND voxmerin_devtool contract typescript ${VOXMERIN_FRONTEND_DIR}/src/lib/ipc/contract.generated.ts
  COMMENT "Rewriting the committed contract.generated.ts from the native command table"
  VERBATIM)

# The copy holds what the front end's folder holds but what git ignores there,
# so that Tailwind's source detection reads the same files as in the folder
# itself. Its own .gitignore keeps the copy's generated files and the linked
# node_modules out of that detection; the copy is made a repository of its own
# because the detection does not read the ignore files of a folder that the
# enclosing repository ignores (the build folder).
file(GLOB VOXMERIN_FRONTEND_ENTRIES RELATIVE ${VOXMERIN_FRONTEND_DIR} ${VOXMERIN_FRONTEND_DIR}/*)
list(REMOVE_ITEM VOXMERIN_FRONTEND_ENTRIES node_modules build build-tests .svelte-kit .gitignore)
set(VOXMERIN_FRONTEND_COPY_FOLDERS "")
set(VOXMERIN_FRONTEND_COPY_FILES "")
foreach(entry IN LISTS VOXMERIN_FRONTEND_ENTRIES)
  if(IS_DIRECTORY ${VOXMERIN_FRONTEND_DIR}/${entry})
    list(APPEND VOXMERIN_FRONTEND_COPY_FOLDERS ${entry})
  else()
    list(APPEND VOXMERIN_FRONTEND_COPY_FILES ${VOXMERIN_FRONTEND_DIR}/${entry})
  endif()
endforeach()
set(VOXMERIN_FRONTEND_COPY_COMMANDS "")
foreach(folder IN LISTS VOXMERIN_FRONTEND_COPY_FOLDERS)
  list(APPEND VOXMERIN_FRONTEND_COPY_COMMANDS
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${VOXMERIN_FRONTEND_DIR}/${folder} ${VOXMERIN_FRONTEND_STAGE}/${folder})
endforeach()
list(TRANSFORM VOXMERIN_FRONTEND_COPY_FOLDERS PREPEND ${VOXMERIN_FRONTEND_STAGE}/ OUTPUT_VARIABLE VOXMERIN_FRONTEND_STAGED_FOLDERS)
file(MAKE_DIRECTORY ${VOXMERIN_FRONTEND_STAGE})
file(WRITE ${VOXMERIN_FRONTEND_STAGE}/.gitignore "node_modules\n/build/\n/.svelte-kit/\n")
find_package(Git QUIET)
if(GIT_FOUND AND NOT EXISTS ${VOXMERIN_FRONTEND_STAGE}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} init -q ${VOXMERIN_FRONTEND_STAGE} OUTPUT_QUIET ERROR_QUIET)
endif()

file(GLOB_RECURSE VOXMERIN_FRONTEND_SOURCES CONFIGURE_DEPENDS
  ${VOXMERIN_FRONTEND_DIR}/src/*
  ${VOXMERIN_FRONTEND_DIR}/static/*)
set(VOXMERIN_FRONTEND_STAMP ${CMAKE_CURRENT_BINARY_DIR}/frontend-build.stamp)
add_custom_command(
  OUTPUT ${VOXMERIN_FRONTEND_STAMP}
  # A fresh copy each time, so that a file deleted from the sources leaves the pages too.
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${VOXMERIN_FRONTEND_STAGED_FOLDERS} ${VOXMERIN_FRONTEND_STAGE}/node_modules
  ${VOXMERIN_FRONTEND_COPY_COMMANDS}
  COMMAND ${CMAKE_COMMAND} -E copy ${VOXMERIN_FRONTEND_COPY_FILES} ${VOXMERIN_FRONTEND_STAGE}
  COMMAND ${CMAKE_COMMAND} -E copy ${VOXMERIN_FRONTEND_CONTRACT_BUILT}
          ${VOXMERIN_FRONTEND_STAGE}/src/lib/ipc/contract.generated.ts
  COMMAND ${CMAKE_COMMAND} -E create_symlink ${VOXMERIN_FRONTEND_DIR}/node_modules
          ${VOXMERIN_FRONTEND_STAGE}/node_modules
  # The tools run on the pinned node directly: npm is not needed to build.
  COMMAND ${VOXMERIN_NODE} node_modules/@sveltejs/kit/svelte-kit.js sync
  COMMAND ${CMAKE_COMMAND} -E env "PATH=${VOXMERIN_NODE_BIN}:$ENV{PATH}" ${VOXMERIN_NODE} node_modules/vite/bin/vite.js build
  COMMAND ${CMAKE_COMMAND} -E touch ${VOXMERIN_FRONTEND_STAMP}
  WORKING_DIRECTORY ${VOXMERIN_FRONTEND_STAGE}
  DEPENDS ${VOXMERIN_FRONTEND_SOURCES}
          ${VOXMERIN_FRONTEND_CONTRACT_BUILT}
          ${VOXMERIN_FRONTEND_COPY_FILES}
  COMMENT "Building the front end"
  VERBATIM)
voxmerin_embed_assets(voxmerin_frontend_assets
  FOLDER ${VOXMERIN_FRONTEND_STAGE}/build
  SYMBOL voxmerin_frontend_asset_table
  DEPENDS ${VOXMERIN_FRONTEND_STAMP})
add_library(voxmerin::frontend_assets ALIAS voxmerin_frontend_assets)
