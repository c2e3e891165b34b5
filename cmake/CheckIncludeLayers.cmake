# The include graph of the desktop program keeps its layers: every #include
# of a project header ("voxmerin/<module>/...") goes to the module's own
# headers or to a module below it, never up. Run as a script:
#
#   cmake -DVOXMERIN_SOURCE_DIR=<tree> -P cmake/CheckIncludeLayers.cmake
#
# and it fails (listing every offending include) when
#   - a desktop module includes a module listed after it in the layers below;
#   - a file outside apps/desktop/src/app_core and main.cpp includes a header
#     of app_core (the composition root: nothing but main includes it);
#   - a library under libs/ includes a desktop module.
# Files of a module's tests and fakes count as the module's own.

# The desktop modules, lowest first: a module may include the modules listed
# before it. Data, diagnostics, the update machinery and the front end's
# command contract; the floor (core); the runtimes; the roof (app_core).
set(VOXMERIN_DESKTOP_LAYERS
  diagnostic_model records diagnostics desktop_data app_update frontend_contract
  core
  model_runner text_context voice_commands text_delivery hotkey_runtime windows legacy_installation
  file_transcription ai_command recording processing desktop_commands
  app_core
)

cmake_minimum_required(VERSION 3.25)

if(NOT VOXMERIN_SOURCE_DIR)
  message(FATAL_ERROR "CheckIncludeLayers: set VOXMERIN_SOURCE_DIR")
endif()
set(root ${VOXMERIN_SOURCE_DIR})
set(desktop ${root}/apps/desktop/src)

file(GLOB module_dirs LIST_DIRECTORIES true RELATIVE ${desktop} ${desktop}/*)
foreach(dir IN LISTS module_dirs)
  if(IS_DIRECTORY ${desktop}/${dir} AND NOT dir IN_LIST VOXMERIN_DESKTOP_LAYERS)
    message(FATAL_ERROR "CheckIncludeLayers: the desktop module '${dir}' has no layer; add it to "
                        "VOXMERIN_DESKTOP_LAYERS in cmake/CheckIncludeLayers.cmake")
  endif()
endforeach()

file(GLOB_RECURSE sources LIST_DIRECTORIES false
  ${root}/apps/*.hpp ${root}/apps/*.cpp ${root}/apps/*.h
  ${root}/libs/*.hpp ${root}/libs/*.cpp ${root}/libs/*.h
  ${root}/tests/*.hpp ${root}/tests/*.cpp
  ${root}/bench/*.hpp ${root}/bench/*.cpp
  ${root}/tools/*.hpp ${root}/tools/*.cpp
  ${root}/fuzz/*.hpp ${root}/fuzz/*.cpp)
list(FILTER sources EXCLUDE REGEX "/node_modules/")

# Who owns each public header: a desktop module, or a library (the include
# folder's name alone does not tell: libs/app-update-core and the module
# app_update share "voxmerin/app_update/").
foreach(file IN LISTS sources)
  if(file MATCHES "/include/(voxmerin/.+)$")
    string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}" key)
    file(RELATIVE_PATH rel ${root} ${file})
    if(rel MATCHES "^apps/desktop/src/([^/]+)/")
      set(owner_${key} ${CMAKE_MATCH_1})
    else()
      set(owner_${key} library)
    endif()
  endif()
endforeach()

set(violations "")
foreach(file IN LISTS sources)
  file(RELATIVE_PATH rel ${root} ${file})
  # The including side: a desktop module, main.cpp, a library, or the rest.
  set(from "")
  set(from_index -1)
  if(rel MATCHES "^apps/desktop/src/([^/]+)/")
    set(from ${CMAKE_MATCH_1})
    list(FIND VOXMERIN_DESKTOP_LAYERS ${from} from_index)
  elseif(rel STREQUAL "apps/desktop/src/main.cpp")
    set(from main)
  elseif(rel MATCHES "^libs/")
    set(from library)
  endif()

  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]voxmerin/")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "[\"<](voxmerin/[^\">]+)[\">]")
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}" key)
    set(to "${owner_${key}}")
    list(FIND VOXMERIN_DESKTOP_LAYERS "${to}" to_index)
    if(to_index EQUAL -1 OR to STREQUAL from)
      continue()  # a library header (or a generated one), or the module's own
    endif()
    string(STRIP "${line}" line)
    if(to STREQUAL "app_core" AND NOT from STREQUAL "main")
      list(APPEND violations "${rel}: ${line} (only main.cpp includes the application core)")
    elseif(from STREQUAL "library")
      list(APPEND violations "${rel}: ${line} (a library includes a desktop module)")
    elseif(from_index GREATER -1 AND to_index GREATER from_index)
      list(APPEND violations "${rel}: ${line} (${from} is below ${to})")
    endif()
  endforeach()
endforeach()

if(violations)
  list(LENGTH violations count)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "${count} include(s) against the layers of cmake/CheckIncludeLayers.cmake:\n  ${text}")
endif()
message(STATUS "include layers: no upward include")
