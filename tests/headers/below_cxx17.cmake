# Compiles HEADER (a path below SOURCE_DIR) alone as C++14 with COMPILER and expects the
# compilation to fail with one error, the library's error about the language version (what else
# the compiler says about C++17 constructs may follow as warnings).
#   cmake -DCOMPILER=... -DSOURCE_DIR=... -DHEADER=oxcore/data/map.h -DDEFINE=OXCORE_POSIX=1 -P ...
set(_expected "oxcore needs C++17 or later")
set(_unit "${CMAKE_CURRENT_BINARY_DIR}/below_cxx17.cpp")
file(WRITE "${_unit}" "#include \"${HEADER}\"\n")
execute_process(
  COMMAND "${COMPILER}" -std=c++14 -fsyntax-only "-D${DEFINE}" "-I${SOURCE_DIR}" "${_unit}"
  RESULT_VARIABLE _status
  OUTPUT_VARIABLE _out
  ERROR_VARIABLE _err
  TIMEOUT 60)
if(_status EQUAL 0)
  message(FATAL_ERROR "${HEADER} compiled as C++14 without an error")
endif()
string(REGEX MATCH "error:[^\n]*" _first "${_err}")
string(FIND "${_first}" "${_expected}" _at)
if(_at EQUAL -1)
  message(FATAL_ERROR "${HEADER} as C++14: the first error is not the language check.\n"
                      "first: ${_first}\n${_err}")
endif()
string(REGEX MATCHALL ": error:" _errors "${_err}")
list(LENGTH _errors _count)
if(NOT _count EQUAL 1)
  message(FATAL_ERROR "${HEADER} as C++14: ${_count} errors, not the language check alone.\n"
                      "${_err}")
endif()
message(STATUS "${HEADER} as C++14: ${_first}")
