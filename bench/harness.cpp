#include "bench/harness.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "bench/compare.h"
#include "bench/table.h"

namespace oxbench::harness {

namespace {

using Clock = std::chrono::steady_clock;

// Hands out the whole count as one batch and reads the clock around it.
class FixedDriver final : public Driver {
 public:
  explicit FixedDriver(uint64_t iterations) noexcept : iterations_(iterations) {}

  uint64_t NextBatch() override {
    if (!started_) {
      started_ = true;
      start_ = Clock::now();
      return iterations_;
    }
    if (!stopped_) {
      stop_ = Clock::now();
      stopped_ = true;
    }
    return 0;
  }

  double Seconds() const {
    if (!stopped_) return 0;
    return std::chrono::duration<double>(stop_ - start_).count();
  }

 private:
  uint64_t iterations_;
  bool started_ = false;
  bool stopped_ = false;
  Clock::time_point start_;
  Clock::time_point stop_;
};

bool ParseUnsigned(const char* text, uint64_t* value) {
  if (*text == '\0') return false;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(text, &end, 10);
  if (*end != '\0' || parsed == 0) return false;
  *value = parsed;
  return true;
}

// "12.3 M" style: the value with an SI (or binary) prefix.
std::string WithPrefix(double value, double base) {
  static const char* const kPrefixes[] = {"", " k", " M", " G", " T"};
  static const char* const kBinary[] = {"", " Ki", " Mi", " Gi", " Ti"};
  int index = 0;
  while (value >= base && index < 4) {
    value /= base;
    ++index;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.3g%s", value,
                base == 1024 ? kBinary[index] : kPrefixes[index]);
  return text;
}

std::string Throughput(const Row& row) {
  const Measurement& m = row.result;
  if (row.seconds <= 0 || m.iterations == 0) return "";
  const double ops = static_cast<double>(m.iterations) / row.seconds;
  std::string text;
  if (m.bytesPerOp > 0) text = WithPrefix(ops * m.bytesPerOp, 1024) + "B/s";
  if (m.itemsPerOp > 0) {
    if (!text.empty()) text += ", ";
    text += WithPrefix(ops * m.itemsPerOp, 1000) + " " + m.itemUnit + "/s";
  }
  return text;
}

std::string Goal(const Measurement& m) {
  if (!m.hasGoal) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%g %s", m.goalPerOp, m.MissedGoal() ? "MISSED" : "ok");
  return text;
}

bool Selected(const Options& options, const char* name) {
  for (const std::string& exclude : options.excludes) {
    if (std::strstr(name, exclude.c_str()) != nullptr) return false;
  }
  if (options.filters.empty()) return true;
  for (const std::string& filter : options.filters) {
    if (std::strstr(name, filter.c_str()) != nullptr) return true;
  }
  return false;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (std::strncmp(argument, "--filter=", 9) == 0) {
      options->filters.emplace_back(argument + 9);
    } else if (std::strncmp(argument, "--exclude=", 10) == 0) {
      options->excludes.emplace_back(argument + 10);
    } else if (std::strncmp(argument, "--iterations=", 13) == 0) {
      if (!ParseUnsigned(argument + 13, &options->iterations)) {
        std::fprintf(stderr, "bad iteration count: %s\n", argument);
        return false;
      }
    } else if (std::strncmp(argument, "--scale=", 8) == 0) {
      char* end = nullptr;
      options->scale = std::strtod(argument + 8, &end);
      if (*end != '\0' || !(options->scale > 0)) {
        std::fprintf(stderr, "bad scale: %s\n", argument);
        return false;
      }
    } else if (std::strcmp(argument, "--no-warmup") == 0) {
      options->warmup = false;
    } else if (std::strcmp(argument, "--list") == 0) {
      options->list = true;
    } else if (std::strcmp(argument, "--compare") == 0) {
      options->compare = true;
    } else if (std::strncmp(argument, "--rounds=", 9) == 0) {
      uint64_t rounds = 0;
      if (!ParseUnsigned(argument + 9, &rounds) || rounds > 1000) {
        std::fprintf(stderr, "bad round count: %s\n", argument);
        return false;
      }
      options->rounds = static_cast<int>(rounds);
    } else if (std::strncmp(argument, "--csv=", 6) == 0) {
      options->csvPath = argument + 6;
    } else if (std::strncmp(argument, "--print-csv=", 12) == 0) {
      options->printCsv.emplace_back(argument + 12);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--filter=TEXT] [--exclude=TEXT] [--iterations=N] [--scale=F] "
                   "[--no-warmup] [--list] | --compare [--filter=TEXT] [--rounds=N] [--scale=F] "
                   "[--csv=FILE] | --print-csv=FILE...\n",
                   argv[0]);
      return false;
    }
  }
  return true;
}

Row Measure(const Benchmark& benchmark, uint64_t iterations, bool warmup) {
  if (warmup) {
    FixedDriver driver(std::max<uint64_t>(1, iterations / 20));
    Measurement first = RunBody(benchmark, driver);
    if (!first.error.empty()) return Row{benchmark.name, first, 0};
  }
  FixedDriver driver(iterations);
  Measurement result = RunBody(benchmark, driver);
  return Row{benchmark.name, result, driver.Seconds()};
}

void PrintHeader(std::size_t width, std::FILE* out) {
  width = std::max<std::size_t>(width, 9);
  const int w = static_cast<int>(width);
  std::fprintf(out, "%-*s %11s %13s %10s %7s  %-9s %s\n", w, "Benchmark", "Iterations", "ns/op",
               "allocs/op", "new/op", "goal", "throughput");
  std::fprintf(out, "%s\n", std::string(width + 11 + 13 + 10 + 7 + 9 + 22, '-').c_str());
  std::fflush(out);
}

void PrintRow(const Row& row, std::size_t width, std::FILE* out) {
  width = std::max<std::size_t>(width, 9);
  const int w = static_cast<int>(width);
  const Measurement& m = row.result;
  if (!m.error.empty()) {
    std::fprintf(out, "%-*s ERROR: %s\n", w, row.name.c_str(), m.error.c_str());
  } else {
    const double ns = row.seconds * 1e9 / static_cast<double>(m.iterations);
    std::string extra = Throughput(row);
    if (!m.note.empty()) extra += (extra.empty() ? "" : "  ") + ("(" + m.note + ")");
    std::fprintf(out, "%-*s %11llu %13.2f %10.2f %7.2f  %-9s %s\n", w, row.name.c_str(),
                 static_cast<unsigned long long>(m.iterations), ns, m.AllocsPerOp(),
                 m.NewCallsPerOp(), Goal(m).c_str(), extra.c_str());
  }
  std::fflush(out);
}

namespace {

// Prints the rows of CSV files as one table; 1 when a file is missing or a row did not meet its
// goal.
int PrintCsvFiles(const std::vector<std::string>& paths) {
  table::PrintHeader(stdout);
  int status = 0;
  for (const std::string& path : paths) {
    std::ifstream file(path);
    if (!file) {
      std::printf("(no results: %s)\n", path.c_str());
      status = 1;
      continue;
    }
    std::string line;
    table::Row row;
    while (std::getline(file, line)) {
      if (!table::FromCsv(line, &row)) continue;
      table::PrintRow(row, stdout);
      if (!table::Passed(row.result)) status = 1;
    }
  }
  return status;
}

}  // namespace

int Main(int argc, char** argv, const char* backend) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  if (!options.printCsv.empty()) return PrintCsvFiles(options.printCsv);
  if (options.compare) {
    compare::Options compareOptions;
    compareOptions.filters = options.filters;
    compareOptions.rounds = options.rounds;
    compareOptions.scale = options.scale;
    compareOptions.csvPath = options.csvPath;
    compareOptions.backend = backend;
    return compare::Run(compareOptions, stdout);
  }
  std::vector<const Benchmark*> selected;
  for (const Benchmark& benchmark : Benchmarks()) {
    if (Selected(options, benchmark.name)) selected.push_back(&benchmark);
  }
  if (options.list) {
    for (const Benchmark* benchmark : selected) std::printf("%s\n", benchmark->name);
    return 0;
  }
  if (selected.empty()) {
    std::fprintf(stderr, "no benchmark matches the filter\n");
    return 1;
  }
  std::printf("oxcore benchmarks: portable harness, %s backend\n", backend);
  std::fflush(stdout);
  std::size_t width = 0;
  for (const Benchmark* benchmark : selected) width = std::max(width, std::strlen(benchmark->name));
  PrintHeader(width, stdout);
  int failed = 0;
  for (const Benchmark* benchmark : selected) {
    uint64_t iterations = options.iterations;
    if (iterations == 0) {
      const double scaled = std::ceil(static_cast<double>(benchmark->iterations) * options.scale);
      iterations = scaled < 1 ? 1 : static_cast<uint64_t>(scaled);
    }
    const Row row = Measure(*benchmark, iterations, options.warmup);
    PrintRow(row, width, stdout);
    if (!row.result.error.empty() || row.result.MissedGoal()) ++failed;
  }
  std::printf("done: %d benchmarks, %d failed or missed their goal\n",
              static_cast<int>(selected.size()), failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace oxbench::harness
