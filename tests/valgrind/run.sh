#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs every test executable of a build once under valgrind memcheck.
#
# Usage: tests/valgrind/run.sh BUILD_DIR
#
# The tests come from CTest, so every executable registered there is picked
# up; tests whose command is not an ELF file of the build (cmake -P scripts,
# shell wrappers) are skipped. A run fails on any memcheck error: invalid
# reads or writes, uses of uninitialised values, and bytes definitely or
# indirectly lost. Logs go to BUILD_DIR/valgrind/NAME.log.
#
# Death tests re-execute the test binary; with --trace-children=no that child
# runs natively, so they run and pass here like every other test.
#
# Environment:
#   VALGRIND_JOBS     executables run at once (default: CPUs, at most 4)
#   VALGRIND_TIMEOUT  seconds allowed per executable (default 900)
#   VALGRIND_EXTRA    more valgrind options, e.g. --track-origins=yes
set -euo pipefail

usage() {
  echo "usage: tests/valgrind/run.sh BUILD_DIR"
  echo "Runs every test executable of BUILD_DIR once under valgrind memcheck."
}
. "$(dirname "$0")/../../scripts/options.sh"
no_options "$@"
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -ne 1 ]; then
  usage >&2
  exit 2
fi
build=$(cd "$1" && pwd)
logs=$build/valgrind
mkdir -p "$logs"
rm -f "$logs"/*.log

command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }
glib_supp=$(pkg-config --variable=prefix glib-2.0)/share/glib-2.0/valgrind/glib.supp
[ -f "$glib_supp" ] || { echo "GLib's suppressions not found at $glib_supp" >&2; exit 2; }

jobs=${VALGRIND_JOBS:-$(nproc)}
[ "$jobs" -gt 4 ] && jobs=4
timeout_s=${VALGRIND_TIMEOUT:-900}

# GLib's slice allocator and lazy clearing would hide leaks and make
# memcheck report reused memory as initialised.
export G_SLICE=always-malloc G_DEBUG=gc-friendly

valgrind_cmd=(
  valgrind --tool=memcheck --leak-check=full
  --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect
  --error-exitcode=1 --num-callers=40 --trace-children=no
  --suppressions="$glib_supp" --suppressions="$here/velmor.supp"
)
# Word splitting wanted: a list of options.
# shellcheck disable=SC2206
valgrind_cmd+=(${VALGRIND_EXTRA:-})

json=$(mktemp)
list=$(mktemp)
trap 'rm -f "$json" "$list"' EXIT
ctest --test-dir "$build" --show-only=json-v1 >"$json"
cmake -DJSON="$json" -DOUT="$list" -P "$here/list_tests.cmake"

# Runs one test under valgrind; its record is in the arguments.
run_one() {
  local name=$1 workdir=$2 n_env=$3
  shift 3
  local env=("${@:1:$n_env}")
  shift "$n_env"
  local exe=$1
  shift
  local log=$logs/$name.log
  local start=$SECONDS rc=0
  (
    cd "${workdir:-$build}"
    env ${env[@]+"${env[@]}"} timeout --kill-after=30 "$timeout_s" \
      "${valgrind_cmd[@]}" --log-file="$log.vg" "$exe" "$@"
  ) >"$log" 2>&1 || rc=$?
  cat "$log.vg" >>"$log" 2>/dev/null || true
  rm -f "$log.vg"
  local secs=$((SECONDS - start))
  if [ "$rc" -eq 0 ]; then
    printf '%-40s ok      %4ds\n' "$name" "$secs"
  else
    [ "$rc" -eq 124 ] && rc="timeout"
    printf '%-40s FAILED  %4ds  (exit %s, log %s)\n' "$name" "$secs" "$rc" "$log"
    return 1
  fi
}

sep=$'\x1f'
records=()
skipped=()
while IFS= read -r line; do
  IFS=$sep read -r -a fields <<<"$line"
  exe=${fields[3 + fields[2]]:-}
  if [ -n "$exe" ] && [[ $exe == "$build"/* ]] && [ -x "$exe" ] \
    && [ "$(head -c4 "$exe" | od -An -c | tr -d ' ')" = '177ELF' ]; then
    records+=("$line")
  else
    skipped+=("${fields[0]}")
  fi
done <"$list"

if [ ${#records[@]} -eq 0 ]; then
  echo "no test executables in $build" >&2
  exit 1
fi
[ ${#skipped[@]} -eq 0 ] || echo "not executables of the build, skipped: ${skipped[*]}"
echo "valgrind memcheck on ${#records[@]} test executables, $jobs at a time"

failed=0
running=0
for line in "${records[@]}"; do
  IFS=$sep read -r -a fields <<<"$line"
  run_one "${fields[@]}" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=$((failed + 1))
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=$((failed + 1))
  running=$((running - 1))
done

passed=$((${#records[@]} - failed))
if [ "$failed" -ne 0 ]; then
  # The memcheck records of each failed run, and its test failures.
  for log in "$logs"/*.log; do
    grep -qE '== ERROR SUMMARY: 0 errors' "$log" && ! grep -qE '^\[  FAILED  \]' "$log" && continue
    echo
    echo "===== $(basename "$log" .log)"
    if grep -qE '== ERROR SUMMARY' "$log"; then
      grep -E '^\[  FAILED  \]|Failure$' "$log" || true
      sed -n '/^==[0-9]*== \(Invalid\|Conditional\|Use of\|Syscall\|Mismatched\|.* lost in loss record\)/,/^==[0-9]*== $/p' "$log"
    else
      tail -n 40 "$log" # killed or crashed before memcheck's summary
    fi
  done
  echo
fi
echo "valgrind: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
