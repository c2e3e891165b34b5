# voxmerin_embed_assets(<target> FOLDER <dir> SYMBOL <name>)
# Builds a static library <target> holding the files of <dir> as an embedded
# asset table: `extern const voxmerin::EmbeddedAssetTable <name>;`.
# The table is regenerated whenever a file of the folder changes or appears
# (the folder is globbed again at build time).
function(voxmerin_embed_assets target)
  cmake_parse_arguments(ARG "" "FOLDER;SYMBOL" "" ${ARGN})
  if(NOT ARG_FOLDER OR NOT ARG_SYMBOL)
    message(FATAL_ERROR "voxmerin_embed_assets(${target}): FOLDER and SYMBOL are required")
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${ARG_FOLDER}/*)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}_table.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND voxmerin_embed_assets ${ARG_FOLDER} ${output} ${ARG_SYMBOL}
    DEPENDS voxmerin_embed_assets ${files}
    COMMENT "Embedding the files of ${ARG_FOLDER}"
    VERBATIM)
  add_library(${target} STATIC ${output})
  target_link_libraries(${target} PUBLIC voxmerin::shell)
endfunction()
