// The native benchmark program: the bodies registered with OXBENCH, run by Google Benchmark.
// Takes Google Benchmark's flags (--benchmark_filter, --benchmark_min_time, ...). Each benchmark
// reports time per operation, the counters allocs/op (library heap allocations per operation on
// the benchmark's thread) and new/op (global operator new calls, see new_counter.cpp) and, where a
// body sets them, items or bytes per second; the label names the allocation goal and whether it was
// met. Exit status 1 when a benchmark failed or missed its goal in its final run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/loop.h"

namespace {

// Lets Google Benchmark's state decide the iterations: one batch of everything it asks for.
class GoogleDriver final : public oxbench::Driver {
 public:
  explicit GoogleDriver(benchmark::State& state) noexcept : state_(state) {}

  uint64_t NextBatch() override {
    const benchmark::IterationCount batch = state_.max_iterations;
    if (batch > 0 && state_.KeepRunningBatch(batch)) return static_cast<uint64_t>(batch);
    return 0;
  }

 private:
  benchmark::State& state_;
};

// The outcome of each benchmark's latest run (Google Benchmark runs a body several times while
// it settles the iteration count; only the last run counts).
std::map<std::string, oxbench::Measurement>& LastResults() {
  static std::map<std::string, oxbench::Measurement> results;
  return results;
}

void RunWithGoogle(const oxbench::Benchmark& benchmark, benchmark::State& state) {
  GoogleDriver driver(state);
  oxbench::Measurement m = oxbench::RunBody(benchmark, driver);
  LastResults()[benchmark.name] = m;
  if (!m.error.empty()) {
    state.SkipWithError(m.error.c_str());
    return;
  }
  state.counters["allocs/op"] = benchmark::Counter(m.AllocsPerOp());
  state.counters["new/op"] = benchmark::Counter(m.NewCallsPerOp());
  const double iterations = static_cast<double>(m.iterations);
  if (m.itemsPerOp > 0) state.SetItemsProcessed(static_cast<int64_t>(iterations * m.itemsPerOp));
  if (m.bytesPerOp > 0) state.SetBytesProcessed(static_cast<int64_t>(iterations * m.bytesPerOp));
  std::string label;
  if (m.hasGoal) {
    char text[64];
    std::snprintf(text, sizeof text, "goal %g allocs/op: %s", m.goalPerOp,
                  m.MissedGoal() ? "MISSED" : "ok");
    label = text;
  }
  if (m.itemsPerOp > 0 && std::string(m.itemUnit) != "items") {
    if (!label.empty()) label += "; ";
    label += std::string("items = ") + m.itemUnit;
  }
  if (!m.note.empty()) {
    if (!label.empty()) label += "; ";
    label += m.note;
  }
  if (!label.empty()) state.SetLabel(label);
}

}  // namespace

int main(int argc, char** argv) {
  for (const oxbench::Benchmark& benchmark : oxbench::Benchmarks()) {
    const oxbench::Benchmark* entry = &benchmark;
    benchmark::RegisterBenchmark(
        entry->name, [entry](benchmark::State& state) { RunWithGoogle(*entry, state); });
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  int status = 0;
  for (const auto& [name, m] : LastResults()) {
    if (!m.error.empty()) {
      std::printf("FAILED: %s: %s\n", name.c_str(), m.error.c_str());
      status = 1;
    } else if (m.MissedGoal()) {
      std::printf("MISSED GOAL: %s: %.2f allocs/op + %.2f new/op, goal %g\n", name.c_str(),
                  m.AllocsPerOp(), m.NewCallsPerOp(), m.goalPerOp);
      status = 1;
    }
  }
  return status;
}
