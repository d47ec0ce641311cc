// Helpers for the pipe tests: pipe names unique to the process, so that parallel test runs never
// meet on one pipe.
#pragma once

#include <cstdint>
#include <string>

#include "oxcore/data/string.h"

namespace oxcore::pipetest {

uint32_t ProcessId();

// `\\.\pipe\oxcore-test-<pid>-<tag>-<n>` with a counter n; autoreleased.
data::IOXString* UniquePipeName(const char* tag);

// The text of a library string (ASCII in these tests).
std::string Text(const data::IOXString* string);

}  // namespace oxcore::pipetest
