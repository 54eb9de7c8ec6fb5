# Unity (jumbo) builds: the sources of a target are compiled a batch at a time as one translation
# unit, so that the heavy headers they share (nlohmann/json, Boost.Graph, GoogleTest, isl, GMP) are
# parsed and instantiated once per batch instead of once per file. That halves the CPU time of a cold
# build, which is what a two-core CI machine pays for.
#
# The files of a batch share one scope: a name in an anonymous namespace or declared static at file
# scope must not be defined again by another file of the same target, a file-scope `using namespace`
# reaches the files after it, and a macro a file defines must be #undef'd at its end. A file that
# cannot follow these rules goes into KREL_UNITY_EXCLUDED (a path from the source root) and is then
# compiled on its own; -DKREL_UNITY_BUILD=OFF compiles every file on its own.
option(KREL_UNITY_BUILD "Compile symcore, krel_core, the module and the unit tests in unity batches" ON)
# Every batch instantiates the same templates again (and in the sanitizer tree instruments them again),
# so fewer, larger batches cost less CPU; at 16 the larger targets still have batches enough to keep two
# cores busy.
set(KREL_UNITY_BATCH_SIZE 16 CACHE STRING "Number of sources in one unity batch")
# krel_core's three hundred sources still make eleven batches at 32, which saves a further seventh of its
# CPU time in both trees.
set(KREL_CORE_UNITY_BATCH_SIZE 32 CACHE STRING "Number of sources in one unity batch of krel_core")

set(KREL_UNITY_EXCLUDED
  # i and N, the loop's symbols, are file-scope constants in several structured tests.
  tests/unit/structured/structured_loop_test.cpp
  # Takes the addresses of the target constants in a unit of its own: the test of one object per process.
  tests/unit/codegen/target_constants_other_unit.cpp
  # Includes the kernel emulation's header, whose threadIdx, blockIdx and __shared__ are macros.
  tests/unit/codegen/gpu/reduce_combine_test.cpp
)

# krel_unity_build(<target> [BATCH_SIZE <n>]): compile <target> in unity batches of n sources
# (KREL_UNITY_BATCH_SIZE by default), less the excluded files.
function(krel_unity_build target)
  cmake_parse_arguments(PARSE_ARGV 1 unity "" "BATCH_SIZE" "")
  if(NOT unity_BATCH_SIZE)
    set(unity_BATCH_SIZE ${KREL_UNITY_BATCH_SIZE})
  endif()
  if(NOT KREL_UNITY_BUILD)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${unity_BATCH_SIZE})
  get_target_property(sources ${target} SOURCES)
  foreach(path IN LISTS KREL_UNITY_EXCLUDED)
    set(file "${PROJECT_SOURCE_DIR}/${path}")
    if(file IN_LIST sources)
      set_source_files_properties("${file}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
