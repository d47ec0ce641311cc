// The portable benchmark program (see harness.h).
#include "bench/harness.h"

#ifndef OXBENCH_BACKEND
#define OXBENCH_BACKEND "unknown"
#endif

int main(int argc, char** argv) { return oxbench::harness::Main(argc, argv, OXBENCH_BACKEND); }
