# The speech library from the npm package that scripts/bootstrap unpacks into
# third_party/sherpa-onnx (shared libraries only; our declarations of its C
# interface live with the model runner).
#
#   include(cmake/SherpaOnnx.cmake)
#   target_link_libraries(<target> PRIVATE voxmerin::sherpa_onnx)
#   voxmerin_copy_sherpa_onnx_beside(<executable target>)

if(TARGET voxmerin::sherpa_onnx)
  return()
endif()

set(VOXMERIN_SHERPA_ONNX_DIR ${PROJECT_SOURCE_DIR}/third_party/sherpa-onnx)
set(VOXMERIN_SHERPA_ONNX_LIBS
  ${VOXMERIN_SHERPA_ONNX_DIR}/libsherpa-onnx-c-api.so
  ${VOXMERIN_SHERPA_ONNX_DIR}/libonnxruntime.so)
foreach(lib IN LISTS VOXMERIN_SHERPA_ONNX_LIBS)
  if(NOT EXISTS ${lib})
    message(FATAL_ERROR "${lib} is missing: run scripts/bootstrap")
  endif()
endforeach()

add_library(voxmerin_sherpa_onnx SHARED IMPORTED GLOBAL)
add_library(voxmerin::sherpa_onnx ALIAS voxmerin_sherpa_onnx)
set_target_properties(voxmerin_sherpa_onnx PROPERTIES
  IMPORTED_LOCATION ${VOXMERIN_SHERPA_ONNX_DIR}/libsherpa-onnx-c-api.so
  IMPORTED_SONAME libsherpa-onnx-c-api.so
  INTERFACE_LINK_OPTIONS "LINKER:-rpath-link,${VOXMERIN_SHERPA_ONNX_DIR}")

# Copies the two libraries next to the executable and makes it look for them
# there ($ORIGIN) rather than in the source tree.
function(voxmerin_copy_sherpa_onnx_beside target)
  set_target_properties(${target} PROPERTIES
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN"
    BUILD_WITH_INSTALL_RPATH ON)
  # DT_RPATH rather than DT_RUNPATH: the copies beside the program win over
  # LD_LIBRARY_PATH.
  target_link_options(${target} PRIVATE LINKER:--disable-new-dtags)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VOXMERIN_SHERPA_ONNX_LIBS} $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()
