#!/usr/bin/env bash
# Builds the libFuzzer target with clang and runs it for a bounded time.
# Fails on any crash, leak, time-out or sanitizer report.
#
# Usage: fuzz/run.sh [SECONDS [BUILD_DIR]]
#   SECONDS    total fuzzing time (default 60)
#   BUILD_DIR  where to build (default: build-fuzz at the top of the tree)
#
# The checked-in seeds in fuzz/corpus are only read; new inputs go to
# BUILD_DIR/corpus, and a failing input to BUILD_DIR/artifacts.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
seconds=${1:-60}
build=${2:-$top/build-fuzz}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" --parallel "${JOBS:-$(nproc)}"

mkdir -p "$build/corpus" "$build/artifacts"
rm -f "$build/artifacts"/*

# GLib's slice allocator keeps freed blocks reachable, which hides leaks.
export G_SLICE=always-malloc G_DEBUG=gc-friendly
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export LSAN_OPTIONS=suppressions=$top/tests/sanitizers/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

rc=0
"$build/velmor_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
  "$build/corpus" "$here/corpus" || rc=$?

if [ "$rc" -ne 0 ] || [ -n "$(ls -A "$build/artifacts")" ]; then
  echo "fuzz: FAILED (exit $rc); inputs in $build/artifacts:" >&2
  ls -l "$build/artifacts" >&2
  exit 1
fi
echo "fuzz: no crash, leak or sanitizer report in ${seconds}s"
