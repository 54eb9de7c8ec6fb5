include(GoogleTest)

# krel_unit_test_options(<target>): the compile options of the unit tests' own code. The code under test
# keeps the tree's flags. Test code needs no optimisation: at -O0 a test batch compiles in two thirds of
# the CPU time it takes at -O2. Line tables are all a failing test's backtrace needs, and full debug
# information costs a third of the compile time.
function(krel_unit_test_options target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-O0;-g1>")
endfunction()

# krel_add_unit_test(<component> [LIBS <lib>...])
# One GoogleTest executable per folder tests/unit/<component>/, from every .cpp in it. Links krel_core
# (which brings symcore) unless LIBS names what to link instead. The executables that link krel_core or
# krel_module_startup share one precompiled header.
function(krel_add_unit_test component)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT ARG_LIBS)
    set(ARG_LIBS krel_core)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/unit/${component}/*.cpp")
  if(NOT sources)
    return()
  endif()
  set(target test_${component})
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} krel_test_support krel_no_thread_left GTest::gtest
                        GTest::gtest_main)
  krel_unity_build(${target})
  krel_unit_test_options(${target})
  if(ARG_LIBS STREQUAL "krel_core" OR ARG_LIBS STREQUAL "krel_module_startup")
    krel_test_precompiled_headers(${target})
  endif()
  if(KREL_SANITIZE)
    # Under the sanitizers a process start (and the leak check at its exit) costs more than most cases, so
    # an executable runs as a few GoogleTest shards, one per eight source files: few processes, yet the
    # biggest executable no longer runs alone on one core while the other idles. CTest starts the tests
    # of higher COST first; the file count stands in for the time an executable takes, so that the
    # biggest begin at once instead of ending the run. GoogleTest still names every failing case.
    list(LENGTH sources files)
    math(EXPR shards "(${files} + 7) / 8")
    math(EXPR last "${shards} - 1")
    foreach(index RANGE ${last})
      set(name ${component})
      if(shards GREATER 1)
        set(name ${component}.shard${index})
      endif()
      add_test(NAME ${name} COMMAND ${target})
      set_tests_properties(${name} PROPERTIES COST ${files} ENVIRONMENT
        "KREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
    endforeach()
    return()
  endif()
  # PRE_TEST: listing the tests at build time would run every binary on each build.
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${component}."
    PROPERTIES ENVIRONMENT "KREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
