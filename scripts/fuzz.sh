#!/usr/bin/env bash
# Builds and runs the libFuzzer targets (fuzz/): Clang with ASan, UBSan and libFuzzer.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]   build build/fuzz, then run each target (decode, client,
#                                           server; default all) for SECONDS (default 60), all at
#                                           once, each its own process
#   scripts/fuzz.sh --run BUILD_DIR SECONDS run the targets of an already built tree (the fuzz leg
#                                           of scripts/test.sh), writing BUILD_DIR/leg-counts
#   scripts/fuzz.sh --corpus                remake fuzz/corpus/ with the corpus generator
#
# Each target starts from its committed corpus (fuzz/corpus/TARGET, never written to) and a working
# corpus of its own (BUILD_DIR/fuzz-corpus/TARGET, kept between runs). A run fails on a crash, a
# sanitizer report, a leak, an input that takes more than 10 s or a process over 2 GiB; the input
# is left in BUILD_DIR/fuzz-artifacts/TARGET/ and the target's log in BUILD_DIR/fuzz-logs/. The
# summary gives each target's executions. To replay one input: BUILD_DIR/bin/oxfuzz_TARGET FILE.
#
# Environment: OXCORE_JOBS (build jobs), OXCORE_CMAKE_ARGS (extra configure arguments).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
# shellcheck source=scripts/lib.sh
source "$ROOT/scripts/lib.sh"

TARGETS=(decode client server)

# fuzz_configure BUILD_DIR [cmake args...]: the fuzz tree (library and targets only).
fuzz_configure() {
  local dir="$1"; shift
  oxcore_configure "$dir" "${OXCORE_FUZZ_CMAKE_ARGS[@]}" "$@"
}

# fuzz_run BUILD_DIR SECONDS TARGET...: runs the targets side by side; prints one line each and
# writes "PASSED FAILED 0" to BUILD_DIR/leg-counts (each target is one case).
fuzz_run() {
  local dir="$1" seconds="$2"; shift 2
  local targets=("$@") target pids=() passed=0 failed=0 status executions
  mkdir -p "$dir/fuzz-logs"
  for target in "${targets[@]}"; do
    mkdir -p "$dir/fuzz-corpus/$target" "$dir/fuzz-artifacts/$target"
    # Leaks are looked for after every input that allocated more than it freed (libFuzzer's own
    # check); UBSan reports end the process (the tree is built without recovery).
    ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
    "$dir/bin/oxfuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$dir/fuzz-artifacts/$target/" \
      "$dir/fuzz-corpus/$target" "$ROOT/fuzz/corpus/$target" \
      >"$dir/fuzz-logs/$target.log" 2>&1 </dev/null &
    pids+=("$!")
  done
  local i
  for i in "${!targets[@]}"; do
    target="${targets[$i]}"
    status=0
    wait "${pids[$i]}" || status=$?
    executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/fuzz-logs/$target.log" |
                  tail -n 1)"
    if [[ "$status" -eq 0 ]]; then
      passed=$((passed + 1))
      echo "fuzz $target: OK, ${executions:-?} executions in ${seconds} s"
    else
      failed=$((failed + 1))
      echo "fuzz $target: FAILED (exit $status, ${executions:-?} executions); the end of its log:"
      tail -n 40 "$dir/fuzz-logs/$target.log" | sed 's/^/    /'
      echo "    inputs: $(ls "$dir/fuzz-artifacts/$target" 2>/dev/null | tr '\n' ' ')"
    fi
  done
  echo "$passed $failed 0" >"$dir/leg-counts"
  [[ "$failed" -eq 0 ]]
}

case "${1:-}" in
  --run)
    shift
    dir="$1" seconds="$2"
    fuzz_run "$dir" "$seconds" "${TARGETS[@]}"
    ;;
  --corpus)
    dir="$ROOT/build/fuzz"
    read -r -a extra <<<"${OXCORE_CMAKE_ARGS:-}"
    fuzz_configure "$dir" "${extra[@]}"
    cmake --build "$dir" -j "${OXCORE_JOBS:-$(nproc)}" --target oxfuzz_corpus
    for target in "${TARGETS[@]}"; do
      rm -rf "$ROOT/fuzz/corpus/$target"
      mkdir -p "$ROOT/fuzz/corpus/$target"
    done
    "$dir/bin/oxfuzz_corpus" "$ROOT/fuzz/corpus"
    echo "corpus written to fuzz/corpus/"
    ;;
  *)
    seconds="${1:-60}"
    if [[ $# -gt 0 ]]; then shift; fi
    targets=("$@")
    if [[ ${#targets[@]} -eq 0 ]]; then targets=("${TARGETS[@]}"); fi
    dir="$ROOT/build/fuzz"
    read -r -a extra <<<"${OXCORE_CMAKE_ARGS:-}"
    fuzz_configure "$dir" "${extra[@]}"
    cmake --build "$dir" -j "${OXCORE_JOBS:-$(nproc)}" --target oxfuzz_all
    fuzz_run "$dir" "$seconds" "${targets[@]}"
    ;;
esac
