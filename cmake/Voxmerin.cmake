# Helpers shared by every CMakeLists.txt of the project.

# Our own code builds with every warning as an error.
# (The clang build of the fuzz targets keeps the warnings but not the error:
# the project is held to g++'s set.)
function(voxmerin_warnings target)
  if(VOXMERIN_FUZZ)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  endif()
  # g++ 12 at -O3 (Release) reports -Wrestrict and -Wfree-nonheap-object inside
  # libstdc++'s own inlined std::string and std::future code wherever a string
  # is built with operator+ from a literal (GCC bugs 105329, 105651): false
  # positives in the library headers, not in our code. Off for g++ 12 only.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-free-nonheap-object)
  endif()
endfunction()

# voxmerin_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library `voxmerin_<name>` (alias voxmerin::<name>) whose public
# headers live in include/ beside its CMakeLists.txt.
function(voxmerin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target voxmerin_${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  add_library(voxmerin::${name} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  voxmerin_warnings(${target})
endfunction()

# The tests of the threaded modules: recording, processing, the model runner
# client, the hotkey runtime and listener, key output, the shell's bridge and
# control socket.
set(VOXMERIN_TSAN_TESTS
  recording_tests
  processing_tests
  model_runner_client_unit_tests model_runner_client_tests
  hotkey_runtime_tests hotkey_runtime_x11_tests
  hotkey_listener_tests hotkey_listener_x11_tests
  key_output_tests key_output_x11_tests
  shell_unit_tests shell_x11_tests)

# voxmerin_test(<name> SOURCES ... [LIBS ...] [LABELS unit|x11|audio|net|e2e ...]
#               [TIMEOUT seconds] [ENVIRONMENT VAR=value ...])
# A GoogleTest executable whose cases are registered one by one with ctest
# (unit tests of the libraries and the dictation pipeline also get the label
# sanitize, the tests of the threaded modules the label tsan).
function(voxmerin_test name)
  if(NOT VOXMERIN_BUILD_TESTS OR VOXMERIN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  foreach(label IN LISTS ARG_LABELS)
    if(NOT label MATCHES "^(unit|x11|audio|net|e2e)$")
      message(FATAL_ERROR "voxmerin_test(${name}): unknown label '${label}'")
    endif()
  endforeach()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # The sanitizer step (scripts/test.d/sanitize) builds the unit tests of the
  # libraries and of the dictation pipeline once more with AddressSanitizer
  # and UndefinedBehaviorSanitizer and runs them by this extra label.
  set(labels ${ARG_LABELS})
  if("unit" IN_LIST ARG_LABELS)
    foreach(dir IN ITEMS libs apps/desktop/src/processing apps/desktop/src/text_delivery)
      string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${PROJECT_SOURCE_DIR}/${dir}/" at)
      if(at EQUAL 0)
        list(APPEND labels sanitize)
        break()
      endif()
    endforeach()
  endif()
  # The thread-sanitizer step (scripts/test.d/tsan) builds the tests of the
  # modules whose threads share state once more with ThreadSanitizer and runs
  # them by this extra label.
  if(name IN_LIST VOXMERIN_TSAN_TESTS)
    list(APPEND labels tsan)
  endif()
  # Tests that share one harness service (the virtual microphone, the X
  # server's keyboard and clipboard) run one at a time.
  set(locks "")
  if("audio" IN_LIST ARG_LABELS OR "e2e" IN_LIST ARG_LABELS)
    list(APPEND locks pulseaudio)
  endif()
  if("x11" IN_LIST ARG_LABELS OR "e2e" IN_LIST ARG_LABELS)
    list(APPEND locks xserver)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} voxmerin::test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VOXMERIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VOXMERIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  voxmerin_warnings(${name})
  # Line tables are enough for a test's backtraces and sanitizer reports, and
  # compile a third faster than full debug information (Debug keeps it).
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # List-valued properties do not survive gtest_discover_tests' PROPERTIES, so
  # a second include file sets them on the discovered cases.
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  set(props "LABELS [==[${labels}]==]")
  # Test programs are not laid out beside the HTTP helper, as the desktop
  # program is: they are told where it is.
  list(PREPEND ARG_ENVIRONMENT "VOXMERIN_HTTP_HELPER=${PROJECT_BINARY_DIR}/bin/voxmerin-http-helper")
  string(APPEND props " ENVIRONMENT [==[${ARG_ENVIRONMENT}]==]")
  if(locks)
    string(APPEND props " RESOURCE_LOCK [==[${locks}]==]")
  endif()
  file(WRITE ${props_file}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()

# voxmerin_benchmark(<name> SOURCES ... [LIBS ...])
function(voxmerin_benchmark name)
  if(NOT VOXMERIN_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  voxmerin_warnings(${name})
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt.
function(voxmerin_add_subfolders)
  file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir IN LISTS dirs)
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# libsodium as the imported target PkgConfig::SODIUM, found once for the
# whole build.
macro(voxmerin_find_sodium)
  find_package(PkgConfig REQUIRED)
  if(NOT TARGET PkgConfig::SODIUM)
    pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)
  endif()
endmacro()
