# Runs the layer check on the tree under faulty/, which breaks the tables once in each way the
# check knows and otherwise follows them (an allowed include of a lower layer, includes of the
# layer above), and expects exactly these reports.
#   cmake -DCHECK=<check_layers.cmake> -DFAULTY=<faulty tree> -P check_rejects.cmake
set(_expected
  "core/ -> app/ through app/other.h is not in the table of edges"
  "oxcore/core/user.cpp includes oxcore/core/missing.h, which does not exist"
  "oxcore/stray/lost.h: the folder stray/ is in no row of the layer table"
  "no file includes app/stale.h across this edge any more"
  "a cycle of includes among (or below) these headers: app/loop.h, app/other.h")
execute_process(
  COMMAND "${CMAKE_COMMAND}" "-DROOT=${FAULTY}" -P "${CHECK}"
  RESULT_VARIABLE _status
  OUTPUT_VARIABLE _out
  ERROR_VARIABLE _err
  TIMEOUT 60)
if(_status EQUAL 0)
  message(FATAL_ERROR "the check passed a tree that breaks its tables:\n${_out}${_err}")
endif()
string(REGEX REPLACE "\n *" " " _flat "${_err}")
foreach(_report IN LISTS _expected)
  string(FIND "${_flat}" "${_report}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "missing report \"${_report}\" in:\n${_err}")
  endif()
endforeach()
# Nothing else is reported: each report is one indented line of its own.
string(REGEX MATCHALL "\n    [^\n]+" _reports "${_err}")
list(LENGTH _reports _count)
list(LENGTH _expected _wanted)
if(NOT _count EQUAL _wanted)
  message(FATAL_ERROR "${_count} reports, ${_wanted} expected:\n${_err}")
endif()
