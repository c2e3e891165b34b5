# voxmerin_embed_assets(<target> FOLDER <dir> SYMBOL <name> [DEPENDS <files>])
# Builds a static library <target> holding the files of <dir> as an embedded
# asset table: `extern const voxmerin::EmbeddedAssetTable <name>;`.
# Without DEPENDS the table is regenerated whenever a file of the folder
# changes or appears (the folder is globbed again at build time); with DEPENDS
# (the output of the step that fills the folder) whenever those change.
function(voxmerin_embed_assets target)
  cmake_parse_arguments(ARG "" "FOLDER;SYMBOL" "DEPENDS" ${ARGN})
  if(NOT ARG_FOLDER OR NOT ARG_SYMBOL)
    message(FATAL_ERROR "voxmerin_embed_assets(${target}): FOLDER and SYMBOL are required")
  endif()
  if(ARG_DEPENDS)
    set(files ${ARG_DEPENDS})
  else()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${ARG_FOLDER}/*)
  endif()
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
