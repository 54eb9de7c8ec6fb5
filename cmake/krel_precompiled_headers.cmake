# Precompiled headers: the headers that nearly every source of krel_core, krel_module_startup or a unit
# test includes (the standard library, nlohmann/json, Boost.Graph, isl, GMP; for the tests also
# GoogleTest and the IR and builder headers of krel) are parsed once per tree into a precompiled header
# instead of once per unity batch. That takes about a quarter off the CPU time of compiling a test
# batch and a tenth off a batch of krel_core.
#
# Like a unity batch, the precompiled header makes these declarations visible to every file of the
# target, so a file that forgets an include still compiles here: include what a file uses, and
# -DKREL_PRECOMPILED_HEADERS=OFF (with -DKREL_UNITY_BUILD=OFF) checks that it does.
option(KREL_PRECOMPILED_HEADERS "Precompile the headers shared by krel_core and by the unit tests" ON)

set(KREL_LIBRARY_PCH_HEADERS
  <algorithm> <cstdint> <filesystem> <fstream> <functional> <map> <memory> <optional> <set> <sstream>
  <stdexcept> <string> <unordered_map> <unordered_set> <utility> <variant> <vector>
  <nlohmann/json.hpp> <boost/graph/adjacency_list.hpp> <boost/stacktrace/stacktrace.hpp> <gmpxx.h>
  <isl/map.h> <isl/set.h>)

# Only headers of the lower layers, which the tests of every component include anyway. They are named
# as the sources name them, not by absolute path, so that the header text, and with it ccache's key, is
# the same in every checkout.
set(KREL_TEST_PCH_HEADERS ${KREL_LIBRARY_PCH_HEADERS} <gtest/gtest.h>
  [["krel/ir/exceptions.h"]] [["krel/symbolic/symbolic.h"]] [["krel/builder/structured_krel_builder.h"]]
  [["krel/serializer/json_serializer.h"]] [["krel/serializer/library_node_serializer.h"]]
  [["krel/analysis/analysis_manager.h"]])

if(KREL_PRECOMPILED_HEADERS AND CCACHE_PROGRAM)
  # ccache caches a compilation that uses a precompiled header only with this sloppiness (it cannot see
  # the macros the header defines), and only when GCC names the header in its preprocessed output or
  # clang leaves the time out of it.
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CMAKE_COMMAND}" -E env CCACHE_SLOPPINESS=pch_defines,time_macros
      "${CCACHE_PROGRAM}")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang stamps a precompiled header with the time it was made, and ccache would read every new stamp
    # as a change of the header.
    add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
  endif()
endif()

# krel_library_precompiled_headers(<target>): <target> compiles with the precompiled library headers.
function(krel_library_precompiled_headers target)
  if(NOT KREL_PRECOMPILED_HEADERS)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${KREL_LIBRARY_PCH_HEADERS})
endfunction()

# krel_test_precompiled_headers(<target>): the unit-test executable <target> compiles with the one
# precompiled header of all unit tests. GCC uses a precompiled header only under the same options and
# macros it was made with, so it is made by a target of its own that carries the unit tests' usage
# requirements and options; <target> must carry no others.
function(krel_test_precompiled_headers target)
  if(NOT KREL_PRECOMPILED_HEADERS)
    return()
  endif()
  if(NOT TARGET krel_test_pch)
    set(source "${PROJECT_BINARY_DIR}/krel_test_pch.cpp")
    file(CONFIGURE OUTPUT "${source}" CONTENT "// The unit tests' precompiled header is made with this file.\n")
    add_library(krel_test_pch OBJECT "${source}")
    target_link_libraries(krel_test_pch PRIVATE krel_core krel_test_support GTest::gtest)
    # Position-independent like an executable's code (-fPIE, not a library's -fPIC): GCC refuses a
    # precompiled header made with the other.
    set_target_properties(krel_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(krel_test_pch PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
    krel_unit_test_options(krel_test_pch)
    target_precompile_headers(krel_test_pch PRIVATE ${KREL_TEST_PCH_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM krel_test_pch)
endfunction()
