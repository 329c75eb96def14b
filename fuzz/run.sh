#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the libFuzzer targets with clang and runs each for a bounded time:
# velmor_fuzz (calls through a proxy to a skeleton) and velmor_state_fuzz
# (velmor-service's state-file loader). Fails on any crash, leak, time-out
# or sanitizer report.
#
# Usage: fuzz/run.sh [SECONDS [BUILD_DIR]]
#   SECONDS    total fuzzing time, shared equally by the targets (default 60)
#   BUILD_DIR  where to build (default: build-fuzz at the top of the tree)
#
# The checked-in seeds in fuzz/corpus and fuzz/state-corpus are only read;
# new inputs go to BUILD_DIR/corpus and BUILD_DIR/state-corpus, and a failing
# input to BUILD_DIR/artifacts, prefixed with its target's name.
set -euo pipefail
usage() {
  echo "usage: fuzz/run.sh [SECONDS [BUILD_DIR]]"
  echo "Builds the libFuzzer targets with clang and runs them for SECONDS in all (default 60, BUILD_DIR build-fuzz)."
}
. "$(dirname "$0")/../scripts/options.sh"
no_options "$@"

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
seconds=${1:-60}
build=${2:-$top/build-fuzz}

cmake -S "$here" -B "$build" -G Ninja -DVELMOR_WERROR="${VELMOR_WERROR:-OFF}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" --parallel "${JOBS:-$(nproc)}"

mkdir -p "$build/corpus" "$build/state-corpus" "$build/artifacts"
rm -f "$build/artifacts"/*

# GLib's slice allocator keeps freed blocks reachable, which hides leaks.
export G_SLICE=always-malloc G_DEBUG=gc-friendly
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export LSAN_OPTIONS=suppressions=$top/tests/sanitizers/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

each=$((seconds / 2))
[ "$each" -ge 1 ] || each=1

rc=0
# fuzz TARGET CORPUS SEEDS: runs TARGET for $each seconds.
fuzz() {
  local target=$1 corpus=$2 seeds=$3
  echo "fuzz: $target for ${each}s"
  "$build/$target" -max_total_time="$each" -timeout=30 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
    "$corpus" "$seeds" || rc=$?
}
fuzz velmor_fuzz "$build/corpus" "$here/corpus"
fuzz velmor_state_fuzz "$build/state-corpus" "$here/state-corpus"

if [ "$rc" -ne 0 ] || [ -n "$(ls -A "$build/artifacts")" ]; then
  echo "fuzz: FAILED (exit $rc); inputs in $build/artifacts:" >&2
  ls -l "$build/artifacts" >&2
  exit 1
fi
echo "fuzz: no crash, leak or sanitizer report in ${seconds}s (${each}s for each target)"
