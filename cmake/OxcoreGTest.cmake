# Provides GTest::gtest, GTest::gtest_main, GTest::gmock, GTest::gmock_main.
#
# Native build: the system GoogleTest (Debian libgtest-dev / libgmock-dev)
# through find_package(GTest); if that is missing or lacks GoogleMock, the
# sources in /usr/src/googletest (Debian package googletest) are built.
# Win32 cross build: always built from source with the cross compiler.
include_guard(GLOBAL)

set(OXCORE_GOOGLETEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
    "GoogleTest source tree, used when no installed GoogleTest fits the target")

option(OXCORE_GTEST_FROM_SOURCE
       "Build GoogleTest from source even when an installed one exists" OFF)

set(_oxcore_gtest_from_source TRUE)
if(NOT CMAKE_CROSSCOMPILING AND NOT OXCORE_GTEST_FROM_SOURCE)
  find_package(GTest QUIET)
  if(TARGET GTest::gtest AND TARGET GTest::gtest_main AND TARGET GTest::gmock)
    set(_oxcore_gtest_from_source FALSE)
    message(STATUS "oxcore: using installed GoogleTest ${GTest_VERSION}")
  endif()
endif()

if(_oxcore_gtest_from_source)
  if(NOT EXISTS "${OXCORE_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR
      "GoogleTest sources not found in ${OXCORE_GOOGLETEST_SOURCE_DIR} "
      "(install the Debian package 'googletest', or run scripts/setup.sh)")
  endif()
  message(STATUS "oxcore: building GoogleTest from ${OXCORE_GOOGLETEST_SOURCE_DIR}")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory("${OXCORE_GOOGLETEST_SOURCE_DIR}"
                   "${CMAKE_BINARY_DIR}/_deps/googletest" EXCLUDE_FROM_ALL)
  foreach(_lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${_lib})
      add_library(GTest::${_lib} ALIAS ${_lib})
    endif()
  endforeach()
endif()
