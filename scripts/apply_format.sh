#!/usr/bin/env bash
# Lays out oxcore's own C and C++ sources and headers in place as .clang-format says: every
# project source that scripts/check_format.sh checks, or only the FILEs given.
#
#   scripts/apply_format.sh [FILE...]
#
# Environment: OXCORE_CLANG_FORMAT (default clang-format-14, the same as the check's), OXCORE_JOBS
# (files at a time, default nproc).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

CLANG_FORMAT="${OXCORE_CLANG_FORMAT:-clang-format-14}"
if ! command -v "$CLANG_FORMAT" >/dev/null 2>&1; then
  echo "apply_format.sh: $CLANG_FORMAT not found (scripts/setup.sh installs it)" >&2
  exit 2
fi

files=("$@")
if [[ ${#files[@]} -eq 0 ]]; then
  mapfile -t files < <(bash "$ROOT/scripts/check_format.sh" --list)
fi
printf '%s\0' "${files[@]}" | xargs -0 -r -n 8 -P "${OXCORE_JOBS:-$(nproc)}" \
  "$CLANG_FORMAT" -i --style="file:$ROOT/.clang-format"
echo "apply_format.sh: ${#files[@]} files laid out"
