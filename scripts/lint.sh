#!/usr/bin/env bash
# lint.sh [format [--fix] | tidy BUILD_DIR | all BUILD_DIR]: the tree's format and lint checks.
#   format          clang-format --dry-run -Werror over every tracked C/C++ file (`.clang-format`);
#                   a file it would change fails the check. --fix rewrites only the files that fail.
#   tidy BUILD_DIR  clang-tidy (`.clang-tidy`) over the library's and the tools' sources in the compile
#                   database of BUILD_DIR (configured with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON), with the
#                   headers of the tree they include; any finding fails the check.
#   all BUILD_DIR   both.
# With no argument: format. scripts/test.sh runs format before any build and tidy over its
# normal build. NURA_LINT_JOBS sets clang-tidy's parallel runs (default: the number of cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-format}
[ $# -gt 0 ] && shift

# Debian's clang-format and clang-tidy (14 on bookworm, installed by `scripts/setup.sh test`).
# The versioned name is preferred where several are installed, so every machine formats alike.
pick() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null; then echo "$name"; return 0; fi
  done
  echo "lint.sh: none of $* is installed (scripts/setup.sh test installs it)" >&2
  return 1
}

check_format() {
  local fix=0
  [ "${1:-}" = --fix ] && fix=1
  local clang_format
  clang_format=$(pick clang-format-14 clang-format)
  if ! git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
    echo "lint.sh: $root is not a git checkout; the format check lists the tracked files" >&2
    return 1
  fi
  local files=() f
  while IFS= read -r -d '' f; do
    [ -f "$root/$f" ] && files+=("$f")  # a deleted file that is still tracked is skipped
  done < <(git -C "$root" ls-files -z -- '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp' '*.inl')
  echo "== format: $($clang_format --version | head -n 1) over ${#files[@]} files =="
  # In batches, in parallel; a file that needs changes is named in the first line of each of its
  # differences ("file:line:column: error: code should be clang-formatted").
  local report failed=()
  report=$(mktemp)
  (cd "$root" && printf '%s\0' "${files[@]}" |
    xargs -0 -n 40 -P "$(nproc)" "$clang_format" --dry-run -Werror >/dev/null 2>"$report") || true
  mapfile -t failed < <(sed -n 's/^\([^ :][^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' "$report" | sort -u)
  if [ ${#failed[@]} -eq 0 ] && grep -q . "$report"; then
    cat "$report" >&2  # clang-format itself failed (a bad .clang-format, an unreadable file)
    rm -f "$report"
    return 1
  fi
  rm -f "$report"
  if [ ${#failed[@]} -eq 0 ]; then
    echo "format: clean"
    return 0
  fi
  if [ $fix -eq 1 ]; then
    (cd "$root" && "$clang_format" -i "${failed[@]}")
    printf 'format: rewrote %s\n' "${failed[@]}"
    return 0
  fi
  # The first differences of each file, then the list and the command that fixes them.
  (cd "$root" && "$clang_format" --dry-run -Werror "${failed[@]}" 2>&1 | head -n 60) || true
  printf 'format: not clang-format clean: %s\n' "${failed[@]}"
  echo "format: ${#failed[@]} files; fix with: clang-format -i FILE, or scripts/lint.sh format --fix" >&2
  return 1
}

check_tidy() {
  local build=${1:-}
  if [ -z "$build" ] || [ ! -f "$build/compile_commands.json" ]; then
    echo "lint.sh tidy: BUILD_DIR/compile_commands.json is missing;" \
      "configure BUILD_DIR with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON" >&2
    return 1
  fi
  build=$(cd "$build" && pwd)
  local clang_tidy runner
  clang_tidy=$(pick clang-tidy-14 clang-tidy)
  runner=$(pick run-clang-tidy-14 run-clang-tidy)
  local jobs=${NURA_LINT_JOBS:-$(nproc)}
  echo "== clang-tidy: $($clang_tidy --version | grep -i version | head -n 1 | sed 's/^ *//'), $jobs jobs =="
  # Sources only: a header is checked through the sources that include it, and only the tree's own
  # headers (never Boost's, nlohmann's or the system's) are reported. Generated sources in the build
  # tree and the tests are left out.
  local log status=0
  log=$(mktemp)
  "$runner" -clang-tidy-binary "$(command -v "$clang_tidy")" -p "$build" -j "$jobs" -quiet \
    -header-filter="^$root/(include/nura|common|tools)/" "^$root/(common|tools)/" >"$log" 2>&1 || status=$?
  # run-clang-tidy echoes each command it runs and colours clang-tidy's output; what matters are the
  # findings and compiler errors.
  sed -i 's/\x1b\[[0-9;]*m//g' "$log"
  local findings
  findings=$(grep -cE ': (warning|error): ' "$log" || true)
  if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
    grep -vE '^(clang-tidy|[0-9]+ warnings? (and [0-9]+ errors? )?generated|Suppressed [0-9]+ warnings|Use -header-filter)' "$log" || true
    rm -f "$log"
    echo "clang-tidy: $findings findings (fix them, or see docs/DEVELOPING.md for NOLINT and .clang-tidy)" >&2
    return 1
  fi
  rm -f "$log"
  echo "clang-tidy: clean"
}

case "$mode" in
  format) check_format "$@" ;;
  tidy) check_tidy "$@" ;;
  all)
    status=0
    check_format || status=1
    check_tidy "$@" || status=1
    exit $status
    ;;
  *)
    echo "usage: lint.sh [format [--fix] | tidy BUILD_DIR | all BUILD_DIR]" >&2
    exit 2
    ;;
esac
