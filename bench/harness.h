// The portable benchmark harness: runs each body for a fixed number of iterations (after a short
// warm-up run), times the loop with std::chrono::steady_clock and reports nanoseconds per
// operation, library heap allocations per operation (base::HeapAllocationCount), global operator
// new calls per operation (new_counter.cpp) and throughput.
// It is the only driver on the Win32 build, where there is no Google Benchmark; natively it is
// built as well, so both drivers can be compared on the same bodies.
//
//   oxcore_bench_harness [--filter=TEXT] [--exclude=TEXT] [--iterations=N] [--scale=F]
//                        [--no-warmup] [--list]
//   oxcore_bench_harness --compare [--filter=TEXT] [--rounds=N] [--scale=F] [--csv=FILE]
//   oxcore_bench_harness --print-csv=FILE [--print-csv=FILE...]
//
//   --filter=TEXT   only benchmarks whose name contains TEXT (several filters: any of them)
//   --exclude=TEXT  leave out benchmarks whose name contains TEXT (may be repeated)
//   --iterations=N  run every benchmark N times instead of its own count (smoke runs)
//   --scale=F       multiply every benchmark's own count by F
//   --compare       run the comparison table instead (compare.h): --filter selects rows by
//                   name, --rounds sets the interleaved rounds (default 9), --csv writes the
//                   machine-readable table
//   --print-csv     print the rows of CSV files written by --compare or by the whole-program
//                   runner as one table
//
// Rows are printed as the benchmarks finish; the last line is "done: N benchmarks, M failed or
// missed their goal", so a caller can tell a complete run from one that died on the way.
// Exit status: 0 when every benchmark ran and met its allocation goal, 1 otherwise, 2 for bad
// arguments.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/loop.h"

namespace oxbench::harness {

struct Options {
  std::vector<std::string> filters;
  std::vector<std::string> excludes;
  uint64_t iterations = 0;  // 0: each benchmark's own count
  double scale = 1.0;
  bool warmup = true;
  bool list = false;
  bool compare = false;
  int rounds = 9;
  std::string csvPath;
  std::vector<std::string> printCsv;
};

struct Row {
  std::string name;
  Measurement result;
  double seconds = 0;  // the timed loop
};

// Parses the options above; false (with a message on stderr) for anything else.
bool ParseOptions(int argc, char** argv, Options* options);

// Runs one benchmark: a warm-up of a twentieth of the iterations (at least one), then the
// measured run of `iterations`.
Row Measure(const Benchmark& benchmark, uint64_t iterations, bool warmup);

// The table's header for names up to `width` characters, and one line per row.
void PrintHeader(std::size_t width, std::FILE* out);
void PrintRow(const Row& row, std::size_t width, std::FILE* out);

// The whole program: selects, runs and prints the benchmarks, returns the exit status.
int Main(int argc, char** argv, const char* backend);

}  // namespace oxbench::harness
