// The comparison table: each row runs a library benchmark beside its comparator (the same work
// done the way a user could do it with the standard library or plain C, or the hardware's own
// limit) in one process, in interleaved rounds, and reports both medians, their spread, the
// ratio and the row's goal.
//
// Adding a row takes two steps (see also bench/README.md):
//   1. write the two bodies with OXBENCH (bench_*.cpp for the library side, comparators.cpp for
//      the comparator), doing the same amount of work per operation; SetItemsPerOp on both makes
//      the table show time per item;
//   2. add one line to kRows in rows.cpp: {row, library body, comparator body, goal}.
// A row whose comparator is missing on a backend (one that needs a package the Win32 build lacks)
// still measures its library side and says why the comparator is missing; a row whose library
// body is missing is reported as skipped. A goal of 0 marks a row that is reported without a
// goal (a scaling row), never as missed.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace oxbench::compare {

struct RowSpec {
  const char* row;                // the row's name in the table
  const char* library;            // the registered name of the library body
  const char* comparator;         // the registered name of the comparator body
  double goal;                    // the largest acceptable ratio library / comparator; 0: none
  const char* missing = nullptr;  // why the comparator may be missing on a backend
};

// Every row of the table, in table order (rows.cpp).
const std::vector<RowSpec>& Rows();

struct Options {
  std::vector<std::string> filters;  // rows whose name contains any of these (all when empty)
  int rounds = 9;                    // interleaved rounds per row
  double scale = 1.0;                // multiplies each body's own iteration count
  std::string csvPath;               // where the machine-readable table goes (empty: nowhere)
  const char* backend = "unknown";
};

// Runs the selected rows, prints the table to `out`, writes the CSV file; returns 0 when every
// row ran and met its goal, 1 otherwise.
int Run(const Options& options, std::FILE* out);

}  // namespace oxbench::compare
