include(GoogleTest)

# krel_add_unit_test(<component> [LIBS <lib>...])
# One GoogleTest executable per folder tests/unit/<component>/, from every .cpp in it. Links krel_core
# (which brings symcore) unless LIBS names what to link instead.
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
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} krel_test_support GTest::gtest GTest::gtest_main)
  krel_unity_build(${target})
  if(KREL_SANITIZE)
    # Under the sanitizers a process start costs more than most cases: one CTest test per executable keeps
    # the suite fast, and GoogleTest still names every failing case in the output.
    add_test(NAME ${component} COMMAND ${target})
    set_tests_properties(${component} PROPERTIES ENVIRONMENT "KREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    return()
  endif()
  # PRE_TEST: listing the tests at build time would run every binary on each build.
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${component}."
    PROPERTIES ENVIRONMENT "KREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
