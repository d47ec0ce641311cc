#!/usr/bin/env bash
# Checks that oxcore's own C and C++ sources and headers are laid out as .clang-format says, and
# fails naming those that are not:
#
#   scripts/check_format.sh            every project source (oxcore/, tests/, tools/, server/,
#                                      hook/, bench/, fuzz/, examples/); build trees never
#   scripts/check_format.sh FILE...    only those files
#   scripts/check_format.sh --list     print the project sources, one a line
#
# scripts/apply_format.sh lays them out in place. The native leg of scripts/test.sh runs this check
# when OXCORE_FORMAT_CHECK=1.
#
# Environment: OXCORE_CLANG_FORMAT (default clang-format-14, the Debian 12 package that
# scripts/setup.sh installs: one version, so every machine lays the code out alike), OXCORE_JOBS
# (files checked at a time, default nproc).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

CLANG_FORMAT="${OXCORE_CLANG_FORMAT:-clang-format-14}"
SOURCE_DIRS=(oxcore tests tools server hook bench fuzz examples)

# project_sources: the C and C++ files under SOURCE_DIRS, relative to ROOT. In a git checkout the
# files git tracks or would track (not the ignored build trees); elsewhere every such file outside
# a build/ folder.
project_sources() {
  if git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$ROOT" ls-files --cached --others --exclude-standard -- "${SOURCE_DIRS[@]}"
  else
    find "${SOURCE_DIRS[@]}" -name build -prune -o -type f -print
  fi | grep -E '\.(c|cc|cpp|h|hpp)$' | sort -u | while IFS= read -r file; do
    if [[ -f "$file" ]]; then echo "$file"; fi
  done
}

if [[ "${1:-}" == "--list" ]]; then
  project_sources
  exit 0
fi

if ! command -v "$CLANG_FORMAT" >/dev/null 2>&1; then
  echo "check_format.sh: $CLANG_FORMAT not found (scripts/setup.sh installs it)" >&2
  exit 2
fi

files=("$@")
if [[ ${#files[@]} -eq 0 ]]; then mapfile -t files < <(project_sources); fi

# Each file that clang-format would change, with the count of its lines that would change.
export CLANG_FORMAT ROOT
unformatted="$(printf '%s\0' "${files[@]}" | xargs -0 -r -n 8 -P "${OXCORE_JOBS:-$(nproc)}" \
  bash -c 'for file; do
             lines="$("$CLANG_FORMAT" --style="file:$ROOT/.clang-format" "$file" |
                      diff "$file" - | grep -c "^<" || true)"
             if [[ "$lines" != 0 ]]; then echo "  $file: $lines lines to change"; fi
           done' check_format | sort)"

if [[ -n "$unformatted" ]]; then
  echo "check_format.sh: $(wc -l <<<"$unformatted") of ${#files[@]} files are not laid out as" \
       ".clang-format says (scripts/apply_format.sh lays them out):"
  echo "$unformatted"
  exit 1
fi
echo "check_format.sh: ${#files[@]} files laid out as .clang-format says"
