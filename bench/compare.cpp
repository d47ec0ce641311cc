#include "bench/compare.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "bench/harness.h"
#include "bench/loop.h"
#include "bench/table.h"

namespace oxbench::compare {

namespace {

const Benchmark* Find(const char* name) {
  for (const Benchmark& benchmark : Benchmarks()) {
    if (std::strcmp(benchmark.name, name) == 0) return &benchmark;
  }
  return nullptr;
}

bool Selected(const Options& options, const char* row) {
  if (options.filters.empty()) return true;
  for (const std::string& filter : options.filters) {
    if (std::strstr(row, filter.c_str()) != nullptr) return true;
  }
  return false;
}

// Each timed run of a round lasts about this long (times the scale option).
constexpr double kRunSeconds = 0.025;

// One timed run: nanoseconds per item (per operation when the body names no items), or the
// body's error; `seconds` gets the run's length.
bool TimeOnce(const Benchmark& benchmark, uint64_t iterations, double* nsPerItem,
              std::string* error, double* seconds = nullptr) {
  const harness::Row run = harness::Measure(benchmark, iterations, false);
  if (seconds != nullptr) *seconds = run.seconds;
  const Measurement& m = run.result;
  if (!m.error.empty()) {
    *error = m.error;
    return false;
  }
  if (m.iterations == 0 || run.seconds <= 0) {
    *error = "nothing was measured";
    return false;
  }
  const double perOp = run.seconds * 1e9 / static_cast<double>(m.iterations);
  *nsPerItem = m.itemsPerOp > 0 ? perOp / m.itemsPerOp : perOp;
  return true;
}

// The iteration count that makes one run last about kRunSeconds * scale: grows a short run until
// it takes a measurable time (which also warms caches and lazily built state), then scales it.
bool Calibrate(const Benchmark& benchmark, double scale, uint64_t* iterations, std::string* error) {
  // From a twentieth of the body's own count: short enough, and long enough that fixed costs
  // (threads starting) do not decide the count.
  uint64_t n = std::max<uint64_t>(1, benchmark.iterations / 20);
  double ns = 0;
  double seconds = 0;
  for (;;) {
    if (!TimeOnce(benchmark, n, &ns, error, &seconds)) return false;
    if (seconds >= 0.002 || n >= (uint64_t{1} << 40)) break;
    n *= seconds < 0.0002 ? 10 : 2;
  }
  const double wanted = static_cast<double>(n) * kRunSeconds * scale / seconds;
  *iterations = wanted < 1 ? 1 : static_cast<uint64_t>(std::ceil(wanted));
  return true;
}

table::Row RunRow(const RowSpec& spec, const Options& options) {
  table::Row row;
  row.backend = options.backend;
  row.row = spec.row;
  row.library = spec.library;
  row.comparator = spec.comparator;
  row.goal = spec.goal;
  row.unit = "ns/item";
  const Benchmark* library = Find(spec.library);
  const Benchmark* comparator = Find(spec.comparator);
  if (library == nullptr) {
    row.result = "skipped";
    return row;
  }
  uint64_t libraryIterations = 0;
  uint64_t comparatorIterations = 0;
  std::vector<double> mine;
  std::vector<double> theirs;
  std::string error;
  double ns = 0;
  // Calibration runs first (untimed for the table), then the rounds; every other round starts
  // with the comparator, so neither side always runs on a warmer machine.
  if (!Calibrate(*library, options.scale, &libraryIterations, &error) ||
      (comparator != nullptr &&
       !Calibrate(*comparator, options.scale, &comparatorIterations, &error))) {
    row.result = "error: " + error;
    return row;
  }
  for (int round = 0; round < options.rounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool libraryTurn = (side == 0) == (round % 2 == 0);
      if (!libraryTurn && comparator == nullptr) continue;
      const Benchmark& body = libraryTurn ? *library : *comparator;
      if (!TimeOnce(body, libraryTurn ? libraryIterations : comparatorIterations, &ns, &error)) {
        row.result = "error: " + error;
        return row;
      }
      (libraryTurn ? mine : theirs).push_back(ns);
    }
  }
  row.libraryMedian = table::Median(mine);
  row.librarySpread = table::SpreadPercent(mine);
  if (comparator == nullptr) {
    row.result = std::string("library only: ") +
                 (spec.missing != nullptr ? spec.missing : "no comparator on this backend");
    return row;
  }
  row.comparatorMedian = table::Median(theirs);
  row.comparatorSpread = table::SpreadPercent(theirs);
  row.ratio = row.comparatorMedian > 0 ? row.libraryMedian / row.comparatorMedian : 0;
  row.result = table::Verdict(row.ratio, row.goal);
  return row;
}

}  // namespace

int Run(const Options& options, std::FILE* out) {
  std::FILE* csv = nullptr;
  if (!options.csvPath.empty()) {
    csv = std::fopen(options.csvPath.c_str(), "w");
    if (csv == nullptr) {
      std::fprintf(stderr, "cannot write %s\n", options.csvPath.c_str());
      return 1;
    }
    std::fprintf(csv, "%s\n", table::kCsvHeader);
  }
  std::fprintf(out, "oxcore comparison table: %s backend, %d interleaved rounds per row\n",
               options.backend, options.rounds);
  table::PrintHeader(out);
  int failed = 0;
  int rows = 0;
  for (const RowSpec& spec : Rows()) {
    if (!Selected(options, spec.row)) continue;
    ++rows;
    const table::Row row = RunRow(spec, options);
    table::PrintRow(row, out);
    if (csv != nullptr) {
      std::fprintf(csv, "%s\n", table::ToCsv(row).c_str());
      std::fflush(csv);
    }
    if (!table::Passed(row.result)) ++failed;
  }
  if (csv != nullptr) std::fclose(csv);
  std::fprintf(out, "done: %d rows, %d missed their goal or failed\n", rows, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace oxbench::compare
