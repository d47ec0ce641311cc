# Helper functions shared by the oxcore build.
include_guard(GLOBAL)

# ---------------------------------------------------------------------------
# Warnings
# ---------------------------------------------------------------------------

# oxcore_enable_warnings(<target>)
#   -Wall -Wextra -Wpedantic (plus -Werror with OXCORE_WERROR) for the C and
#   C++ sources of <target>.  Resource (.rc) sources are left alone.
function(oxcore_enable_warnings target)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY" OR _type STREQUAL "UTILITY")
    return()
  endif()
  get_target_property(_done ${target} OXCORE_WARNINGS_APPLIED)
  if(_done)
    return()
  endif()
  set(_flags -Wall -Wextra -Wpedantic)
  if(OXCORE_WERROR)
    list(APPEND _flags -Werror)
  endif()
  target_compile_options(${target} PRIVATE
    "$<$<COMPILE_LANGUAGE:C,CXX>:${_flags}>")
  set_target_properties(${target} PROPERTIES OXCORE_WARNINGS_APPLIED TRUE)
endfunction()

# oxcore_apply_project_warnings(<source dir>)
#   Calls oxcore_enable_warnings on every build target defined in <source
#   dir> and its subdirectories that belong to this source tree.  Directories
#   added from outside the tree (e.g. /usr/src/googletest) are skipped.
function(oxcore_apply_project_warnings dir)
  get_property(_src DIRECTORY "${dir}" PROPERTY SOURCE_DIR)
  file(RELATIVE_PATH _rel "${CMAKE_SOURCE_DIR}" "${_src}")
  if(_rel MATCHES "^\\.\\.")
    return()
  endif()
  get_property(_targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t IN LISTS _targets)
    oxcore_enable_warnings(${_t})
  endforeach()
  get_property(_subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(_d IN LISTS _subdirs)
    oxcore_apply_project_warnings("${_d}")
  endforeach()
endfunction()

# ---------------------------------------------------------------------------
# Platform backends
# ---------------------------------------------------------------------------

# oxcore_backend_sources(<list-var>)
#   Leaves in <list-var> (source paths, absolute or relative to the current source directory)
#   the files of this build's backend: a Win32 build drops every *_posix.cpp, a POSIX build every
#   *_win32.cpp and whatever lies in a folder win32/ of the project tree. Every target of the tree
#   picks its backend's sources with it, so that a new backend is taught to one place.
function(oxcore_backend_sources var)
  if(WIN32)
    set(_other posix)
  else()
    set(_other win32)
  endif()
  set(_kept)
  foreach(_source IN LISTS ${var})
    get_filename_component(_absolute "${_source}" ABSOLUTE
                           BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH _relative "${PROJECT_SOURCE_DIR}" "${_absolute}")
    if(_relative MATCHES "_${_other}\\.cpp$" OR _relative MATCHES "(^|/)${_other}/")
      continue()
    endif()
    list(APPEND _kept "${_source}")
  endforeach()
  set(${var} ${_kept} PARENT_SCOPE)
endfunction()

# ---------------------------------------------------------------------------
# Paths of built programs, as the test programs see them
# ---------------------------------------------------------------------------

# oxcore_wine_path(<out-var> <absolute unix path>)
#   Wine maps drive Z: to the Unix root, so /work/main/build/x.exe is
#   Z:\work\main\build\x.exe for a program running under Wine.
#   <out-var> receives that path with single backslashes (for messages,
#   scripts, response files).
function(oxcore_wine_path out path)
  if(NOT IS_ABSOLUTE "${path}")
    message(FATAL_ERROR "oxcore_wine_path: '${path}' is not absolute")
  endif()
  string(REPLACE "/" "\\" _win "${path}")
  set(${out} "Z:${_win}" PARENT_SCOPE)
endfunction()

# oxcore_program_path(<out-var> <target>)
#   The path of executable <target> as a program of this build sees it:
#   natively $<TARGET_FILE:target>; on the Win32 cross build the Wine path
#   Z:\...\<file name> of the same file.  The result may contain generator
#   expressions (use it in test arguments, ...).  To put it into a C string
#   literal use oxcore_program_define(), which doubles the backslashes.
function(oxcore_program_path out target)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "oxcore_program_path: no target '${target}'")
  endif()
  if(NOT (WIN32 AND CMAKE_CROSSCOMPILING))
    set(${out} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  # The directory is known at configure time from the target's output
  # directory (this tree puts every program in <build>/bin); the file
  # name comes from the generator expression.
  get_target_property(_dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT _dir)
    get_target_property(_dir ${target} BINARY_DIR)
  endif()
  if(_dir MATCHES "\\$<")
    message(FATAL_ERROR "oxcore_program_path: output directory of "
                        "'${target}' must not use generator expressions")
  endif()
  oxcore_wine_path(_win "${_dir}")
  set(${out} "${_win}\\$<TARGET_FILE_NAME:${target}>" PARENT_SCOPE)
endfunction()

# oxcore_program_define(<consumer target> <MACRO> <program target>)
#   Adds -D<MACRO>="<path of program target>" (a C string literal) to
#   <consumer target>, and makes the consumer depend on the program so it is
#   always built first.
#
#   Native:   OXCORE_HOOK_EXE = "/work/main/build/native/bin/fileop-hook"
#   Win32:    OXCORE_HOOK_EXE = "Z:\\work\\main\\build\\win32\\bin\\fileop-hook.exe"
#             (i.e. the string Z:\work\main\build\win32\bin\fileop-hook.exe)
function(oxcore_program_define consumer macro program)
  oxcore_program_path(_path ${program})
  string(REPLACE "\\" "\\\\" _literal "${_path}")
  target_compile_definitions(${consumer} PRIVATE "${macro}=\"${_literal}\"")
  add_dependencies(${consumer} ${program})
endfunction()

# oxcore_dir_define(<consumer target> <MACRO> <absolute directory>)
#   Same for a directory (no trailing separator), converted for Wine on the
#   Win32 cross build.
function(oxcore_dir_define consumer macro dir)
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    oxcore_wine_path(_path "${dir}")
  else()
    set(_path "${dir}")
  endif()
  string(REPLACE "\\" "\\\\" _literal "${_path}")
  target_compile_definitions(${consumer} PRIVATE "${macro}=\"${_literal}\"")
endfunction()

# ---------------------------------------------------------------------------
# Programs
# ---------------------------------------------------------------------------

# oxcore_lean_program(<target>)
#   Link settings for a program whose start-up is measured (the hook, the server, and the minimal
#   C programs they are compared with). Natively: linked as a static position-independent
#   executable with --gc-sections over the library's per-function sections, so that starting the
#   program maps no shared library at all (the dynamic loader's work and the pages of libstdc++
#   and libc it touched were most of the hook's start-up time and memory). Static-pie rather than
#   plain -static: a plain static program registers its unwind tables at start and sorts them
#   all at its first exception, which cost the hook more than the whole rest of its run; a
#   static-pie finds them through its own sorted header as a dynamic program does. Sanitizer
#   builds keep the shared runtime, whose operator new the sanitizer must interpose. On Win32 (linked fully static by the toolchain): no debug sections in the
#   executable, since Wine reads a PE image's sections, debug ones included, into memory at start.
#   With the library built shared (BUILD_SHARED_LIBS natively) a program cannot be static: it is
#   an ordinary dynamic executable then (oxcore_shared_library_program).
function(oxcore_lean_program target)
  get_target_property(_library_type oxcore TYPE)
  if(WIN32)
    target_link_options(${target} PRIVATE -Wl,--strip-debug -Wl,--gc-sections)
  elseif(_library_type STREQUAL "SHARED_LIBRARY")
    oxcore_shared_library_program(${target})
  elseif(NOT OXCORE_SANITIZE_FLAGS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_link_options(${target} PRIVATE -static-pie -Wl,--gc-sections)
  endif()
endfunction()

# oxcore_shared_library_program(<target>)
#   A program of the tree that loads liboxcore.so finds it once installed too: its install RPATH
#   is the library folder relative to its own ($ORIGIN/../lib), so a moved prefix keeps working.
#   Nothing to do when the library is static.
function(oxcore_shared_library_program target)
  get_target_property(_library_type oxcore TYPE)
  if(NOT _library_type STREQUAL "SHARED_LIBRARY")
    return()
  endif()
  include(GNUInstallDirs)
  file(RELATIVE_PATH _up "/_/${CMAKE_INSTALL_BINDIR}" "/_/${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${_up}")
endfunction()
