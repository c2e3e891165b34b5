# cmake -DSOURCE=<file> -DDEST=<file> -DSHA256=<hex> -P copy_checked.cmake
# Copies SOURCE to DEST after checking its SHA-256.
if(NOT EXISTS "${SOURCE}")
  message(FATAL_ERROR "${SOURCE} is missing: run scripts/bootstrap")
endif()
file(SHA256 "${SOURCE}" actual)
if(NOT actual STREQUAL SHA256)
  message(FATAL_ERROR "${SOURCE}: sha256 ${actual}, expected ${SHA256}")
endif()
get_filename_component(dest_dir "${DEST}" DIRECTORY)
file(MAKE_DIRECTORY "${dest_dir}")
file(COPY_FILE "${SOURCE}" "${DEST}")
