# Helpers that give every library, test binary and tool the same flags.

set(BRINDELL_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports impossible sizes inside inlined std::string code (GCC bugs
  # 105329, 105651); they are not findings about our code.
  list(APPEND BRINDELL_WARNINGS -Wno-restrict -Wno-stringop-overflow -Wno-array-bounds)
  # In a unity batch every source is an included file, and g++ then reports
  # a type that holds a file-local type, which is only a fault in a header.
  list(APPEND BRINDELL_WARNINGS -Wno-subobject-linkage)
  # At -O1 (the CI build) g++ 12 follows moves of std::optional only half way
  # and calls their members maybe uninitialised all over; -O2 builds keep
  # the warning.
  if(BRINDELL_RELEASE_OPT STREQUAL "-O1" AND CMAKE_BUILD_TYPE STREQUAL "Release")
    list(APPEND BRINDELL_WARNINGS -Wno-maybe-uninitialized)
  endif()
endif()
if(BRINDELL_WERROR)
  list(APPEND BRINDELL_WARNINGS -Werror)
endif()

# Unity builds: the sources of one target are compiled a batch at a time, so
# the heavy headers (the standard library, nlohmann::json, fmt, gtest) are
# parsed and their templates instantiated once per batch instead of once per
# file. File-local names therefore must not clash inside a library; the build
# says so at once when they do. The batch size is the measured sweet spot
# between a cold build (bigger is cheaper) and the rebuild after touching one
# file (smaller is cheaper); scripts/build gives CI, whose builds are cold,
# one unit per target.
option(BRINDELL_UNITY "Compile each target's sources in batches (unity build)" ON)
set(BRINDELL_UNITY_BATCH 8 CACHE STRING "Source files per unity batch")

# The tests' own units need no optimisation: they mostly instantiate gtest and
# gmock templates, which -O0 compiles in about half the time, and they run in
# seconds either way. The code under test keeps the build type's level.
set(BRINDELL_TEST_OPT "-O0" CACHE STRING "Optimisation flags for the test binaries' own units")

# One precompiled header for the heavy headers almost every target includes,
# and one for test binaries: a precompiled header is only taken by units
# compiled with the same optimisation, and the tests' adds gtest and gmock.
set(_brindell_pch_headers
    <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
    <optional> <string> <string_view> <thread> <unordered_map> <utility> <vector>
    <fmt/format.h> <nlohmann/json.hpp> <tl/expected.hpp> [["cmake/pch_instances.h"]])
# The last one instantiates once what nearly every unit would (the header
# says what); found from the repository's root, so the generated header
# reads the same in every clone.
#
# Each clone compiles its own (cmake/pch-compile says why) and a checksum
# beside it stands in for its bytes in ccache's hash. A unit takes clang's
# precompiled file alone (-include-pch brings the header with it): CMake
# also hands clang the header by its absolute path behind -Xclang, which
# ccache hashes as it is, so every unit's hash was one clone's.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -Xclang -include-pch -Xclang <PCH_FILE>)
endif()
# With clang the precompiled header also carries the code of the inline
# functions and templates it instantiates (-fpch-codegen): it is generated
# once, into the header's own object (brindell_pch_code, which every target
# built on the header links), where every unit used to generate its own
# copy for the linker to throw away. That takes about a fifth off a heavy
# test unit's compile; the copies are weak symbols, so the two headers'
# objects may both be linked.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  option(BRINDELL_PCH_CODEGEN "Generate the precompiled headers' code once, in their own objects" ON)
else()
  set(BRINDELL_PCH_CODEGEN OFF)
endif()
set(_brindell_pch_launcher "${PROJECT_SOURCE_DIR}/cmake/pch-compile;${PROJECT_SOURCE_DIR}")
if(BRINDELL_PCH_CODEGEN)
  list(APPEND _brindell_pch_launcher "--codegen")
endif()
function(brindell_setup_pch)
  add_library(brindell_pch OBJECT "${PROJECT_SOURCE_DIR}/cmake/pch.cpp")
  target_compile_options(brindell_pch PRIVATE ${BRINDELL_WARNINGS})
  target_link_libraries(brindell_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt tl::expected)
  target_precompile_headers(brindell_pch PRIVATE ${_brindell_pch_headers})
  target_compile_options(brindell_pch PRIVATE "SHELL:-idirafter ${PROJECT_SOURCE_DIR}")
  set_target_properties(brindell_pch PROPERTIES CXX_COMPILER_LAUNCHER "${_brindell_pch_launcher}")
  if(BRINDELL_PCH_CODEGEN)
    add_library(brindell_pch_code STATIC $<TARGET_OBJECTS:brindell_pch>)
  endif()
  if(BRINDELL_TESTS)
    add_library(brindell_test_pch OBJECT "${PROJECT_SOURCE_DIR}/cmake/pch.cpp")
    target_compile_options(brindell_test_pch PRIVATE ${BRINDELL_WARNINGS} ${BRINDELL_TEST_OPT})
    target_link_libraries(brindell_test_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt tl::expected
                          GTest::gmock GTest::gtest)
    target_precompile_headers(brindell_test_pch PRIVATE ${_brindell_pch_headers}
                              <gmock/gmock.h> <gtest/gtest.h> [["cmake/pch_test_instances.h"]])
    target_compile_options(brindell_test_pch PRIVATE "SHELL:-idirafter ${PROJECT_SOURCE_DIR}")
    set_target_properties(brindell_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "${_brindell_pch_launcher}")
    if(BRINDELL_PCH_CODEGEN)
      add_library(brindell_test_pch_code STATIC $<TARGET_OBJECTS:brindell_test_pch>)
    endif()
  endif()
endfunction()

# The batches are written here rather than by CMake's UNITY_BUILD, whose
# batch files include each source by its absolute path: a clone elsewhere
# then had other batch files, and ccache missed every unit. Ours name a
# source from the repository's root, found through -idirafter on that root
# (searched last, so no other include resolves differently), which reads the
# same in every clone and keeps __FILE__ what -fmacro-prefix-map makes of
# it. C++ sources under the repository batch in their listed order; others,
# and those marked SKIP_UNITY_BUILD_INCLUSION, compile alone.
function(_brindell_unity target)
  if(NOT BRINDELL_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir/Unity")
  set(kept "")
  set(batch "")
  set(count 0)
  set(index 0)
  foreach(src IN LISTS sources)
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_source_file_property(skip "${src}" SKIP_UNITY_BUILD_INCLUSION)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
    if(skip OR NOT abs MATCHES "\\.(cpp|cc|cxx)$" OR rel MATCHES "^\\.\\./")
      list(APPEND kept "${src}")
      continue()
    endif()
    string(APPEND batch "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL BRINDELL_UNITY_BATCH)
      file(CONFIGURE OUTPUT "${dir}/unity_${index}_cxx.cxx" CONTENT "/* batch of ${target} */\n${batch}")
      list(APPEND kept "${dir}/unity_${index}_cxx.cxx")
      math(EXPR index "${index} + 1")
      set(batch "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    file(CONFIGURE OUTPUT "${dir}/unity_${index}_cxx.cxx" CONTENT "/* batch of ${target} */\n${batch}")
    list(APPEND kept "${dir}/unity_${index}_cxx.cxx")
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
  target_compile_options(${target} PRIVATE "SHELL:-idirafter ${PROJECT_SOURCE_DIR}")
endfunction()

# Source positions (__FILE__, std::source_location) name files from the
# repository's root, so they read the same in every clone: the logger's own
# records are told apart by their folder, and ccache's objects are shared
# between clones.
set(BRINDELL_PREFIX_MAP "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")

# _brindell_common(<target> [TEST])
function(_brindell_common target)
  target_compile_options(${target} PRIVATE ${BRINDELL_WARNINGS} ${BRINDELL_PREFIX_MAP})
  # The build mode is not here: only config/build_mode.cpp sees it.
  target_compile_definitions(${target} PRIVATE BRINDELL_VERSION="${PROJECT_VERSION}")
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json fmt::fmt tl::expected)
  if("TEST" IN_LIST ARGN)
    target_compile_options(${target} PRIVATE ${BRINDELL_TEST_OPT})
    target_precompile_headers(${target} REUSE_FROM brindell_test_pch)
    set(pch_code brindell_test_pch_code)
  else()
    target_precompile_headers(${target} REUSE_FROM brindell_pch)
    set(pch_code brindell_pch_code)
  endif()
  if(BRINDELL_PCH_CODEGEN)
    target_link_libraries(${target} PRIVATE ${pch_code})
    # The header objects' unused functions go with what they call
    # (cmake/pch-compile says why).
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE "-Wl,--gc-sections")
    endif()
  endif()
  _brindell_unity(${target})
endfunction()

# The modules the program loads on first use (the PDF reader) are built
# beside it in src/desktop, where it looks for them; an executable elsewhere
# in the build (a test, a benchmark, a tool) finds them through its run path.
function(_brindell_module_path target)
  set_property(TARGET ${target} APPEND PROPERTY BUILD_RPATH "${PROJECT_BINARY_DIR}/src/desktop")
endfunction()

# brindell_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Declares the library of one source folder. Its include root is src/, so code
# includes "base/error/error.h", "config/config.h" and so on.
function(brindell_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  _brindell_common(${name})
endfunction()

# brindell_tests(<library> SOURCES ... [DEPS ...] [ENGINE_TESTS <gtest filter>]
#                [BROWSER_TESTS <gtest filter>] [ENGINE_BROWSER_TESTS <gtest filter>])
# One gtest binary per library, registered with CTest. The tests that
# ENGINE_TESTS selects run a real outside engine; they carry the CTest label
# "engine" (ctest -L engine / -LE engine). BROWSER_TESTS are the others that
# start Chromium, ENGINE_BROWSER_TESTS the engine tests that do (a part of
# ENGINE_TESTS). Every test binary's main is testing_main's.
#
# What a test holds is declared as CTest resources, which ctest shares out
# where it is given a resource file (scripts/test writes one): an engine test
# holds one "cpus" slot (one processor of its own: see
# src/testing/main/test_main.cpp), a browser test one "chromium" slot, of
# which a machine has a few. Both kinds wait on slow work with deadlines
# that grow with the machine's load (testing/common/wait.h), up to eight
# times their figures (the longest browser script's is 400 s), so CTest's own
# limit for them is an hour: it only catches a test that hangs outside its
# waits.
function(brindell_tests lib)
  if(NOT BRINDELL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "ENGINE_TESTS;BROWSER_TESTS;ENGINE_BROWSER_TESTS" "SOURCES;DEPS" ${ARGN})
  set(exe ${lib}_test)
  add_executable(${exe} ${ARG_SOURCES})
  target_link_libraries(${exe} PRIVATE ${lib} ${ARG_DEPS} GTest::gmock GTest::gtest testing_main Threads::Threads)
  # The folders are named relative to the binary and made whole when it
  # runs (testing/main/test_dirs.h): an absolute path in a unit's command
  # line made it one clone's, and ccache missed every test unit elsewhere.
  file(RELATIVE_PATH testdata_rel "${CMAKE_CURRENT_BINARY_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  file(RELATIVE_PATH tools_rel "${CMAKE_CURRENT_BINARY_DIR}" "${PROJECT_BINARY_DIR}/tools/bin")
  target_compile_definitions(${exe} PRIVATE
    "BRINDELL_TESTDATA_DIR=::brindell::testkit::BesideExecutable(\"${testdata_rel}\")"
    "BRINDELL_TOOLS_DIR=::brindell::testkit::BesideExecutable(\"${tools_rel}\")")
  target_compile_options(${exe} PRIVATE "SHELL:-include ${PROJECT_SOURCE_DIR}/src/testing/main/test_dirs.h")
  _brindell_common(${exe} TEST)
  _brindell_module_path(${exe})
  set(plain_limit 300)
  set(slow_limit 3600)
  # The ordinary tests: all that neither kind selects.
  set(held "${ARG_ENGINE_TESTS}")
  if(ARG_BROWSER_TESTS AND held)
    set(held "${held}:${ARG_BROWSER_TESTS}")
  elseif(ARG_BROWSER_TESTS)
    set(held "${ARG_BROWSER_TESTS}")
  endif()
  if(held)
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${held}" PROPERTIES TIMEOUT ${plain_limit})
  else()
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${plain_limit})
  endif()
  if(ARG_BROWSER_TESTS)
    set(filter "${ARG_BROWSER_TESTS}")
    if(ARG_ENGINE_TESTS)
      set(filter "${filter}-${ARG_ENGINE_TESTS}")
    endif()
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 TEST_FILTER "${filter}"
                         PROPERTIES TIMEOUT ${slow_limit} LABELS browser RESOURCE_GROUPS "chromium:1")
  endif()
  if(ARG_ENGINE_TESTS)
    set(filter "${ARG_ENGINE_TESTS}")
    if(ARG_ENGINE_BROWSER_TESTS)
      set(filter "${filter}-${ARG_ENGINE_BROWSER_TESTS}")
    endif()
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 TEST_FILTER "${filter}"
                         PROPERTIES TIMEOUT ${slow_limit} LABELS engine RESOURCE_GROUPS "cpus:1")
  endif()
  if(ARG_ENGINE_BROWSER_TESTS)
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_ENGINE_BROWSER_TESTS}"
                         PROPERTIES TIMEOUT ${slow_limit} LABELS engine RESOURCE_GROUPS "cpus:1,chromium:1")
  endif()
endfunction()

# brindell_test_dirs(<test binary> <NAME> <absolute folder> ...)
# Defines each NAME in the binary's units as its folder, named relative to
# the binary as BRINDELL_TESTDATA_DIR is, so the units stay the same in
# every clone.
function(brindell_test_dirs exe)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name folder)
    file(RELATIVE_PATH rel "${CMAKE_CURRENT_BINARY_DIR}" "${folder}")
    if(rel STREQUAL "")
      set(rel ".")
    endif()
    target_compile_definitions(${exe} PRIVATE "${name}=::brindell::testkit::BesideExecutable(\"${rel}\")")
  endwhile()
endfunction()

# brindell_executable(<name> SOURCES ... [DEPS ...])
function(brindell_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
  _brindell_common(${name})
  _brindell_module_path(${name})
endfunction()

# brindell_module(<name> SOURCES ... [DEPS ...] [LINK ...])
# A module the program loads at run time (dlopen). DEPS are the project's
# libraries it uses: the loading executable links them and exports their
# symbols, so the module resolves them from there and does not link them.
# LINK are the outside libraries the module itself links.
function(brindell_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LINK" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${BRINDELL_WARNINGS} ${BRINDELL_PREFIX_MAP})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json fmt::fmt tl::expected ${ARG_LINK})
  _brindell_unity(${name})
endfunction()

# brindell_folder_ctest(<folder> ...)
# Every folder is added from the top (CMakeLists.txt), so a folder's own
# CTestTestfile holds its own tests alone, and `ctest --test-dir
# build/src/skillcontrol` passed without a word about the sub-folders'
# tests. Each folder's file here also reads those of its nearest sub-folders,
# unless ctest started at the top, which reads every folder itself. A test
# binary that was not built is a failing <binary>_NOT_BUILT test there
# (GoogleTest's discovery), so such a run fails and names it.
function(brindell_folder_ctest)
  if(NOT BRINDELL_TESTS)
    return()
  endif()
  set(folders ${ARGN})
  set(gen "${PROJECT_BINARY_DIR}/ctest-folders")
  file(WRITE "${gen}/top.cmake" "set(BRINDELL_CTEST_FROM_TOP ON)\n")
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY TEST_INCLUDE_FILES "${gen}/top.cmake")
  # Each folder goes to its nearest folder above: that one reads it, and the
  # folders below it are read by it in turn.
  set(parents "")
  foreach(child IN LISTS folders)
    set(up "${child}")
    while(TRUE)
      get_filename_component(up "${up}" DIRECTORY)
      if(up STREQUAL "")
        break()
      endif()
      if(up IN_LIST folders)
        string(MAKE_C_IDENTIFIER "${up}" id)
        if(NOT DEFINED _children_${id})
          list(APPEND parents "${up}")
        endif()
        list(APPEND _children_${id} "${child}")
        break()
      endif()
    endwhile()
  endforeach()
  foreach(parent IN LISTS parents)
    string(MAKE_C_IDENTIFIER "${parent}" id)
    set(body "if(NOT BRINDELL_CTEST_FROM_TOP)\n")
    foreach(child IN LISTS _children_${id})
      string(APPEND body "  include(\"${PROJECT_BINARY_DIR}/${child}/CTestTestfile.cmake\")\n")
    endforeach()
    string(APPEND body "endif()\n")
    file(WRITE "${gen}/${id}.cmake" "${body}")
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}/${parent}" APPEND PROPERTY TEST_INCLUDE_FILES "${gen}/${id}.cmake")
  endforeach()
endfunction()
