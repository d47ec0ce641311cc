# Install rules: the public headers under include/oxcore/ (the include paths of the tree), the
# library, the exported CMake package (find_package(oxcore CONFIG) -> oxcore::oxcore), oxcore.pc,
# the programs with their man pages and bash completions, and the docs.
#
#   cmake --install <build> --prefix <prefix>
#
# Both package files locate the prefix relative to themselves, so an installed tree may be moved.
include_guard(GLOBAL)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(OXCORE_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/oxcore" CACHE STRING
    "Where the CMake package files go, relative to the prefix")

# The public headers alone (oxcore/CMakeLists.txt says which they are), each at its path.
get_target_property(_oxcore_public_headers oxcore OXCORE_PUBLIC_HEADERS)
foreach(_header IN LISTS _oxcore_public_headers)
  get_filename_component(_header_dir "${_header}" DIRECTORY)
  install(FILES "${PROJECT_SOURCE_DIR}/oxcore/${_header}"
          DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/oxcore/${_header_dir}")
endforeach()

install(TARGETS oxcore EXPORT oxcoreTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
        INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(EXPORT oxcoreTargets
        NAMESPACE oxcore::
        DESTINATION "${OXCORE_INSTALL_CMAKEDIR}")

configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/package/oxcoreConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/package/oxcoreConfig.cmake"
  INSTALL_DESTINATION "${OXCORE_INSTALL_CMAKEDIR}")
# 0.x: a new minor version may change the API.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/package/oxcoreConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/package/oxcoreConfig.cmake"
              "${PROJECT_BINARY_DIR}/package/oxcoreConfigVersion.cmake"
        DESTINATION "${OXCORE_INSTALL_CMAKEDIR}")

# pkg-config: the prefix is found from the .pc file's own folder.
file(RELATIVE_PATH _oxcore_pc_up "/_/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/_")
string(REGEX REPLACE "/$" "" _oxcore_pc_up "${_oxcore_pc_up}")
set(OXCORE_PC_PREFIX "\${pcfiledir}/${_oxcore_pc_up}")
if(WIN32)
  set(OXCORE_PC_CFLAGS "-DOXCORE_WIN32=1 -DWIN32_LEAN_AND_MEAN -DNOMINMAX")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # Stack traces walk the frame pointers (as the CMake target's usage requirement says).
    string(APPEND OXCORE_PC_CFLAGS " -fno-omit-frame-pointer")
  endif()
  set(_oxcore_pc_system "")
else()
  set(OXCORE_PC_CFLAGS "-DOXCORE_POSIX=1")
  set(_oxcore_pc_system "-pthread")
endif()
if(OXCORE_SANITIZE_FLAGS)
  list(JOIN OXCORE_SANITIZE_FLAGS " " _oxcore_pc_sanitize)
  string(APPEND _oxcore_pc_system " ${_oxcore_pc_sanitize}")
endif()
get_target_property(_oxcore_type oxcore TYPE)
if(_oxcore_type STREQUAL "SHARED_LIBRARY")
  set(OXCORE_PC_LIBS "-L\${libdir} -loxcore")
  set(OXCORE_PC_LIBS_PRIVATE "${_oxcore_pc_system}")
else()
  # A static library: its own needs are part of every link.
  set(OXCORE_PC_LIBS "-L\${libdir} -loxcore ${_oxcore_pc_system}")
  set(OXCORE_PC_LIBS_PRIVATE "")
endif()
configure_file("${PROJECT_SOURCE_DIR}/cmake/package/oxcore.pc.in"
               "${PROJECT_BINARY_DIR}/package/oxcore.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/package/oxcore.pc"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# Each program with its man page (man/<program>.1.in, the version filled in by the build) and,
# for those that take options, its bash completion (completions/<program>). Windows builds
# install the programs alone.
foreach(_program fileop-hook fileop-server nccall ncdump)
  if(NOT TARGET ${_program})
    continue()
  endif()
  install(TARGETS ${_program} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  if(WIN32)
    continue()
  endif()
  configure_file("${PROJECT_SOURCE_DIR}/man/${_program}.1.in"
                 "${PROJECT_BINARY_DIR}/man/${_program}.1" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/man/${_program}.1"
          DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  if(EXISTS "${PROJECT_SOURCE_DIR}/completions/${_program}")
    install(FILES "${PROJECT_SOURCE_DIR}/completions/${_program}"
            DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")
  endif()
endforeach()

install(FILES "${PROJECT_SOURCE_DIR}/README.md"
              "${PROJECT_SOURCE_DIR}/docs/protocol.md"
              "${PROJECT_SOURCE_DIR}/docs/architecture.md"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
