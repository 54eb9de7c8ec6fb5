# Every dependency is a Debian 12 package installed by scripts/setup.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GMP REQUIRED IMPORTED_TARGET gmpxx gmp)
pkg_check_modules(ISL REQUIRED IMPORTED_TARGET isl)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS graph)
find_package(CURL REQUIRED)
find_package(Threads REQUIRED)
if(KREL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# Stack traces. GCC's libbacktrace symbolises frames in-process, with function names and source lines
# also in position-independent executables and shared objects (where Boost 1.74's addr2line back end,
# which passes run-time addresses, finds nothing) and without starting a process per frame. A compiler
# that does not ship it falls back to addr2line. Both need libdl.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LIBRARIES backtrace)
check_cxx_source_compiles("#include <backtrace.h>
int main() { return backtrace_create_state(nullptr, 0, nullptr, nullptr) != nullptr; }" KREL_HAVE_LIBBACKTRACE)
unset(CMAKE_REQUIRED_LIBRARIES)
add_library(krel_stacktrace INTERFACE)
if(KREL_HAVE_LIBBACKTRACE)
  target_compile_definitions(krel_stacktrace INTERFACE BOOST_STACKTRACE_USE_BACKTRACE)
  target_link_libraries(krel_stacktrace INTERFACE Boost::headers backtrace ${CMAKE_DL_LIBS})
else()
  target_compile_definitions(krel_stacktrace INTERFACE BOOST_STACKTRACE_USE_ADDR2LINE)
  target_link_libraries(krel_stacktrace INTERFACE Boost::headers ${CMAKE_DL_LIBS})
endif()

if(KREL_BUILD_PYTHON)
  # Always Debian's interpreter: the python3 first on PATH may be another build without numpy.
  set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python 3.11 interpreter")
  set(PYBIND11_FINDPYTHON ON)
  find_package(Python 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Module)
  find_package(pybind11 2.10 REQUIRED CONFIG)
endif()
if(KREL_BUILD_BENCH AND NOT KREL_SANITIZE)
  find_package(benchmark REQUIRED)
endif()
