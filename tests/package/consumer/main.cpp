// Runs every example of the installed architecture guide; prints "examples passed" when all of
// them return true.
#include <cstdio>

#include "examples.inc"

int main() {
  int failures = 0;
  for (const ConsumerExample& example : kExamples) {
    const bool passed = example.run();
    std::printf("%s: %s\n", example.name, passed ? "ok" : "FAILED");
    if (!passed) ++failures;
  }
  if (failures == 0) std::printf("examples passed\n");
  return failures;
}
