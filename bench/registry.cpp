/*
 * Holds the process's benchmarks in one list sorted by name, and runs the body of one against a
 * driver. Constructing a Registration adds to the list, Benchmarks exposes it, and RunBody turns
 * whatever a body throws into an error text in its measurement.
 */
#include <algorithm>
#include <cstring>
#include <exception>

#include "bench/loop.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"

namespace oxbench {

namespace {

// The list is built on first use, so a Registration constructed during static initialisation finds
// it ready whatever the order of the source files.
std::vector<Benchmark>& Registry() {
  static std::vector<Benchmark> registry;
  return registry;
}

std::string MessageOf(const oxcore::base::IOXException& exception) {
  oxcore::base::AutoReleaseScope pool;
  std::string text = "exception";
  if (oxcore::data::IOXString* message = exception.Message()) {
    const char* utf8 = message->UTF8String();
    // The text is copied out before the pool's scope ends; a null or empty message leaves the
    // fallback word.
    if (utf8 != nullptr && *utf8 != '\0') text = utf8;
  }
  return text;
}

}  // namespace

Registration::Registration(const char* name, uint64_t iterations, Body body) {
  std::vector<Benchmark>& registry = Registry();
  // Adding and sorting move elements, so references into the list do not survive a later
  // registration.
  registry.push_back(Benchmark{name, iterations == 0 ? 1 : iterations, body});
  std::sort(registry.begin(), registry.end(),
            [](const Benchmark& a, const Benchmark& b) { return std::strcmp(a.name, b.name) < 0; });
}

const std::vector<Benchmark>& Benchmarks() { return Registry(); }

Measurement RunBody(const Benchmark& benchmark, Driver& driver) {
  Loop loop(driver);
  try {
    benchmark.body(loop);
  } catch (const oxcore::base::IOXException& exception) {
    loop.Fail(MessageOf(exception));
  } catch (const std::exception& exception) {
    loop.Fail(exception.what());
  } catch (...) {
    loop.Fail("unknown exception");
  }
  Measurement& result = loop.Result();
  // An error already recorded is kept.
  if (result.error.empty() && !result.ran) result.error = "the body did not run its loop";
  return result;
}

}  // namespace oxbench
