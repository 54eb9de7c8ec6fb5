# Where the module finds the run-time files that generated code is compiled and linked against
# (krel/compile/vexo_paths.h): in a build tree through the source record below, in an installed package
# in its vexo/ folder.

# The build tree records its source tree at its top, so that the module and the test programs of a build
# folder anywhere (not only one directly inside the sources) find the run-time headers of their own
# sources. Written only when it changes, and as it stands (file(CONFIGURE) would expand a "${...}" or
# "@...@" in the path).
set(krel_source_record "${CMAKE_BINARY_DIR}/vexo_source_dir.txt")
set(krel_recorded_source "")
if(EXISTS "${krel_source_record}")
  file(READ "${krel_source_record}" krel_recorded_source)
endif()
if(NOT krel_recorded_source STREQUAL "${PROJECT_SOURCE_DIR}\n")
  file(WRITE "${krel_source_record}" "${PROJECT_SOURCE_DIR}\n")
endif()

# `cmake --install` puts the package vexo/ into this folder below the prefix: the module and the package's
# Python files, include/ (the run-time headers), lib/ (the run-time libraries) and libexec/vexo/<target>/.
# The module recognises an installed package only below a folder ".../python3.N/site-packages/" or
# ".../python3[.N]/dist-packages/".
set(KREL_PYTHON_INSTALL_DIR "lib/python3.11/dist-packages" CACHE STRING
    "Folder below the install prefix that receives the Python package vexo")
set(KREL_PACKAGE_INSTALL_DIR "${KREL_PYTHON_INSTALL_DIR}/vexo")

# krel_install_runtime_library(<target>...): shared libraries that generated code links, into the package's
# lib/; a library that links another of them finds it beside itself.
function(krel_install_runtime_library)
  set_target_properties(${ARGN} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${ARGN} LIBRARY DESTINATION "${KREL_PACKAGE_INSTALL_DIR}/lib")
endfunction()

# krel_install_runtime_headers(<folder>): the headers below <folder> (its include/ in the source tree), into
# the package's include/.
function(krel_install_runtime_headers folder)
  install(DIRECTORY "${folder}/" DESTINATION "${KREL_PACKAGE_INSTALL_DIR}/include")
endfunction()

# The run-time pieces of the device targets, targets/<name>/rt/: their headers into include/ and their
# libexec/ tree into libexec/, as the package layout reads them. A target's rt libraries are installed where
# they are built, with krel_install_runtime_library.
function(krel_install_target_runtimes)
  file(GLOB rt_folders LIST_DIRECTORIES true CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/targets/*/rt")
  foreach(rt ${rt_folders})
    if(IS_DIRECTORY "${rt}/include")
      krel_install_runtime_headers("${rt}/include")
    endif()
    if(IS_DIRECTORY "${rt}/libexec")
      install(DIRECTORY "${rt}/libexec/" DESTINATION "${KREL_PACKAGE_INSTALL_DIR}/libexec")
    endif()
  endforeach()
endfunction()
