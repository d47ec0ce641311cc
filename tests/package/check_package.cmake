# Run by the package.* tests (see CMakeLists.txt beside this file):
#   cmake -DOXCORE_MODE=installed|shared -D... -P check_package.cmake
# installed: installs OXCORE_BUILD_DIR into <work>/prefix.
# shared:    configures OXCORE_SOURCE_DIR with the programs (no tests or benchmarks) and
#            BUILD_SHARED_LIBS=ON into <work>/build, builds it and installs it into <work>/prefix;
#            the installed programs must start and load the installed liboxcore.so.
# Then both: configures, builds and runs the consumer project against <work>/prefix.
cmake_minimum_required(VERSION 3.20)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _status OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(NOT _status EQUAL 0)
    string(REPLACE ";" " " _command "${ARGN}")
    message(FATAL_ERROR "failed (${_status}): ${_command}\n${_out}")
  endif()
  set(run_output "${_out}" PARENT_SCOPE)
endfunction()

set(_work "${OXCORE_WORK_DIR}")
set(_prefix "${_work}/prefix")
file(REMOVE_RECURSE "${_work}")
file(MAKE_DIRECTORY "${_work}")

set(_generator -G "${OXCORE_GENERATOR}")
if(OXCORE_MAKE_PROGRAM)
  list(APPEND _generator "-DCMAKE_MAKE_PROGRAM=${OXCORE_MAKE_PROGRAM}")
endif()
set(_toolchain)
if(OXCORE_TOOLCHAIN_FILE)
  list(APPEND _toolchain "-DCMAKE_TOOLCHAIN_FILE=${OXCORE_TOOLCHAIN_FILE}")
else()
  list(APPEND _toolchain "-DCMAKE_CXX_COMPILER=${OXCORE_CXX_COMPILER}"
                         "-DCMAKE_C_COMPILER=${OXCORE_C_COMPILER}")
endif()

if(OXCORE_MODE STREQUAL "installed")
  run("${CMAKE_COMMAND}" --install "${OXCORE_BUILD_DIR}" --prefix "${_prefix}")
  set(_programs fileop-hook fileop-server nccall ncdump)
elseif(OXCORE_MODE STREQUAL "shared")
  run("${CMAKE_COMMAND}" -S "${OXCORE_SOURCE_DIR}" -B "${_work}/build" ${_generator} ${_toolchain}
      -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DOXCORE_BUILD_TESTS=OFF
      -DOXCORE_BUILD_BENCH=OFF -DOXCORE_BUILD_PROGRAMS=ON -DOXCORE_INSTALL=ON)
  run("${CMAKE_COMMAND}" --build "${_work}/build")
  run("${CMAKE_COMMAND}" --install "${_work}/build" --prefix "${_prefix}")
  set(_programs fileop-hook fileop-server nccall ncdump)
  file(GLOB _shared "${_prefix}/lib*/liboxcore.so*" "${_prefix}/lib*/*/liboxcore.so*")
  if(NOT _shared)
    message(FATAL_ERROR "no liboxcore.so installed under ${_prefix}")
  endif()
  # The build tree goes first, so that only the installed library can serve the programs.
  file(REMOVE_RECURSE "${_work}/build")
  foreach(_program fileop-server nccall ncdump)
    run("${_prefix}/bin/${_program}" --version)
    if(NOT run_output MATCHES "^${_program}.* [0-9]+\\.[0-9]+\\.[0-9]+")
      message(FATAL_ERROR "installed ${_program} --version said:\n${run_output}")
    endif()
  endforeach()
  run("${_prefix}/bin/fileop-hook")  # no arguments: exits 0 at once
  run(ldd "${_prefix}/bin/nccall")
  if(NOT run_output MATCHES "liboxcore\\.so[^\n]*=> ${_prefix}/")
    message(FATAL_ERROR "installed nccall does not load the installed liboxcore.so:\n${run_output}")
  endif()
else()
  message(FATAL_ERROR "OXCORE_MODE must be installed or shared")
endif()

# What the prefix must hold.
set(_suffix "")
if(OXCORE_TOOLCHAIN_FILE AND OXCORE_EMULATOR)
  set(_suffix ".exe")
endif()
foreach(_program IN LISTS _programs)
  if(NOT EXISTS "${_prefix}/bin/${_program}${_suffix}")
    message(FATAL_ERROR "not installed: bin/${_program}${_suffix}")
  endif()
endforeach()
file(GLOB_RECURSE _config "${_prefix}/*/oxcoreConfig.cmake")
file(GLOB_RECURSE _version "${_prefix}/*/oxcoreConfigVersion.cmake")
file(GLOB_RECURSE _pc "${_prefix}/*/pkgconfig/oxcore.pc")
foreach(_file _config _version _pc)
  if(NOT ${_file})
    message(FATAL_ERROR "not installed: ${_file}")
  endif()
endforeach()
foreach(_file include/oxcore/base/object.h include/oxcore/ncomm/service.h
              share/doc/oxcore/protocol.md share/doc/oxcore/architecture.md)
  if(NOT EXISTS "${_prefix}/${_file}")
    message(FATAL_ERROR "not installed: ${_file}")
  endif()
endforeach()
# The library's internal headers stay out of the installed tree, and so do the other backend's.
set(_not_installed include/oxcore/ncomm/server_internal.h include/oxcore/io/pipe_internal.h
                   include/oxcore/io/record_framer.h include/oxcore/ncomm/event_loop.h
                   include/oxcore/system/posix_calls.h)
if(OXCORE_CROSSCOMPILING)
  list(APPEND _not_installed include/oxcore/thread/tls_slot_posix.h)
  set(_backend_header include/oxcore/win32/win32_calls.h)
else()
  list(APPEND _not_installed include/oxcore/thread/tls_slot_win32.h include/oxcore/win32)
  set(_backend_header include/oxcore/thread/tls_slot_posix.h)
endif()
foreach(_file IN LISTS _not_installed)
  if(EXISTS "${_prefix}/${_file}")
    message(FATAL_ERROR "installed, though not public: ${_file}")
  endif()
endforeach()
if(NOT EXISTS "${_prefix}/${_backend_header}")
  message(FATAL_ERROR "not installed: ${_backend_header}")
endif()
get_filename_component(_pcdir "${_pc}" DIRECTORY)

# Natively: each program's man page is installed and shows (man -l, without warnings), and it and
# the bash completion (for the programs that take options) know every option --help lists.
if(NOT OXCORE_CROSSCOMPILING)
  set(_completed fileop-server nccall ncdump)
  foreach(_program IN LISTS _programs)
    set(_page "${_prefix}/share/man/man1/${_program}.1")
    if(NOT EXISTS "${_page}")
      message(FATAL_ERROR "not installed: share/man/man1/${_program}.1")
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env MANWIDTH=200 LC_ALL=C.UTF-8
                            man --warnings -l "${_page}"
                    RESULT_VARIABLE _status OUTPUT_VARIABLE _shown ERROR_VARIABLE _warnings)
    if(NOT _status EQUAL 0 OR NOT _warnings STREQUAL ""
       OR NOT _shown MATCHES "NAME\n +${_program} - ")
      message(FATAL_ERROR "man -l ${_page} (${_status}):\n${_warnings}\n${_shown}")
    endif()
    if(_program STREQUAL "fileop-hook")
      continue()
    endif()
    run("${_prefix}/bin/${_program}" --help)
    string(REGEX MATCHALL "--[a-z][a-z-]*" _options "${run_output}")
    list(REMOVE_DUPLICATES _options)
    set(_completion "${_prefix}/share/bash-completion/completions/${_program}")
    if(NOT EXISTS "${_completion}")
      message(FATAL_ERROR "not installed: share/bash-completion/completions/${_program}")
    endif()
    string(REPLACE "-" "_" _function "_${_program}")
    run(bash -c "source '${_completion}' && COMP_WORDS=(${_program} --) && COMP_CWORD=1 && \
${_function} && printf '%s\\n' \"\${COMPREPLY[@]}\"")
    set(_offered "${run_output}")
    foreach(_option IN LISTS _options)
      if(NOT _shown MATCHES "${_option}[^a-z-]")
        message(FATAL_ERROR "the man page of ${_program} does not know ${_option}")
      endif()
      if(NOT _offered MATCHES "(^|\n)${_option}\n")
        message(FATAL_ERROR "the completion of ${_program} does not offer ${_option}:\n${_offered}")
      endif()
    endforeach()
  endforeach()
endif()

# The consumer. pkg-config sees only the prefix's .pc files; a cross build also searches
# below the prefix for packages and libraries, which its toolchain's root path would hide.
set(ENV{PKG_CONFIG_PATH} "${_pcdir}")
set(_cross)
if(OXCORE_CROSSCOMPILING)
  set(ENV{PKG_CONFIG_LIBDIR} "${_pcdir}")
  list(APPEND _cross "-DCMAKE_STAGING_PREFIX=${_prefix}")
endif()
run("${CMAKE_COMMAND}" -S "${OXCORE_CONSUMER_DIR}" -B "${_work}/consumer" ${_generator}
    ${_toolchain} ${_cross} "-DCMAKE_BUILD_TYPE=${OXCORE_BUILD_TYPE}"
    "-DCMAKE_PREFIX_PATH=${_prefix}"
    "-DOXCORE_ARCHITECTURE_DOC=${_prefix}/share/doc/oxcore/architecture.md")
run("${CMAKE_COMMAND}" --build "${_work}/consumer")

string(REPLACE "|" ";" _emulator "${OXCORE_EMULATOR}")
foreach(_consumer consumer_config consumer_pkgconfig)
  set(_exe "${_work}/consumer/${_consumer}${_suffix}")
  if(NOT EXISTS "${_exe}")
    message(FATAL_ERROR "not built: ${_exe}")
  endif()
  run(${_emulator} "${_exe}")
  if(NOT run_output MATCHES "examples passed")
    message(FATAL_ERROR "${_consumer} said:\n${run_output}")
  endif()
  message(STATUS "${_consumer}: ${run_output}")
endforeach()
