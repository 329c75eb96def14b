#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs the benchmarks and prints a summary: medians and ratios of the timings
# measured side by side in one run, callgrind instructions per call,
# allocations per dispatched call and bus messages per one-shot call.
#
# Usage: bench/run.sh [build-dir]   (default ./build)
# Environment:
#   REPS   repetitions of each timing (default 10)
#   CALLS  calls of one callgrind run; each variant runs with CALLS and with
#          2*CALLS calls, and the difference divided by CALLS is the cost of
#          one call without start-up and shut-down (default 2000)
#   K      one-shot calls whose bus messages are counted (default 100)
#   KEEP   set to keep the raw outputs (the directory is printed)
set -euo pipefail

build=${1:-./build}
bin="$build/bench"
reps=${REPS:-10}
calls=${CALLS:-2000}
k=${K:-100}
for b in bench_skeleton bench_calls bench_oneshot; do
  [ -x "$bin/$b" ] || { echo "run.sh: $bin/$b not found; build first" >&2; exit 1; }
done

out=$(mktemp -d -t velmor-bench.XXXXXX)
if [ -n "${KEEP:-}" ]; then
  echo "raw outputs in $out" >&2
else
  trap 'rm -rf "$out"' EXIT
fi

# quiet LOG COMMAND...: standard output in LOG, standard error (the private
# dbus-daemon chatters there) in LOG.err; shows both if the command fails.
quiet() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>"$log.err"; then
    echo "run.sh: failed: $*" >&2
    cat "$log" "$log.err" >&2
    exit 1
  fi
}

# --- timings: every benchmark of a program in one run, the repetitions of
# all of them randomly interleaved ------------------------------------------
timing() {
  local name=$1
  shift
  echo "timing: $name ($reps repetitions)" >&2
  quiet "$out/$name.log" "$bin/$name" --benchmark_repetitions="$reps" \
    --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true \
    --benchmark_out_format=json --benchmark_out="$out/$name.json" "$@"
}

# field FILE BENCHMARK KEY: KEY of the median of BENCHMARK in a JSON report
# (one field per line, as Google Benchmark writes it).
field() {
  awk -v row="$2/real_time_median" -v key="\"$3\": " '
    /^ *"name": / { name = $0; sub(/^ *"name": "/, "", name); sub(/",?$/, "", name); next }
    name == row && index($0, key) {
      v = substr($0, index($0, key) + length(key)); sub(/,$/, "", v); gsub(/"/, "", v)
      print v; exit
    }' "$1"
}
us() { awk -v v="$1" 'BEGIN { printf "%.1f", v / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
percent() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.2f%%", (a / b - 1) * 100 }'; }

timing bench_skeleton
timing bench_calls
timing bench_oneshot
echo "allocations with G_SLICE=always-malloc" >&2
quiet "$out/slice.log" env G_SLICE=always-malloc "$bin/bench_skeleton" \
  --benchmark_filter='round_trip/(skeleton|raw_vtable)' --benchmark_repetitions=3 \
  --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true \
  --benchmark_out_format=json --benchmark_out="$out/slice.json"
echo "bus messages of $k calls of each kind" >&2
quiet "$out/messages.txt" "$bin/bench_oneshot" --count-messages="$k"

# --- callgrind: instructions per call -------------------------------------
have_valgrind=
if command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null; then
  have_valgrind=1
fi

# cg TAG PROGRAM MODE...: runs "PROGRAM MODE... --calls=N" under callgrind
# for N = CALLS and 2*CALLS.
cg() {
  local tag=$1 name=$2
  shift 2
  local n
  for n in "$calls" $((2 * calls)); do
    echo "callgrind: $name $* --calls=$n" >&2
    quiet "$out/cg.$tag.$n.log" valgrind --tool=callgrind \
      --callgrind-out-file="$out/cg.$tag.$n.out" "$bin/$name" "$@" --calls="$n"
  done
}
total() { awk '/^(summary|totals):/ { print $2; exit }' "$1"; }
# inclusive FILE PATTERN: inclusive instructions of the first function whose
# name contains PATTERN.
inclusive() {
  callgrind_annotate --inclusive=yes --threshold=100 "$1" 2>/dev/null |
    grep -F -- "$2" | head -n 1 | awk '{ gsub(/,/, "", $1); print $1 }'
}
per_call() { awk -v a="$1" -v b="$2" -v n="$calls" 'BEGIN { printf "%.0f", (b - a) / n }'; }
cg_total() { per_call "$(total "$out/cg.$1.$calls.out")" "$(total "$out/cg.$1.$((2 * calls)).out")"; }
cg_incl() {
  per_call "$(inclusive "$out/cg.$1.$calls.out" "$2")" \
    "$(inclusive "$out/cg.$1.$((2 * calls)).out" "$2")"
}

if [ -n "$have_valgrind" ]; then
  cg skeleton bench_skeleton --serve-only=skeleton
  cg raw bench_skeleton --serve-only=raw
  cg velmor bench_calls --measure=velmor
  cg hand bench_calls --measure=hand_written
fi

# --- summary ---------------------------------------------------------------
s=$out/bench_skeleton.json c=$out/bench_calls.json o=$out/bench_oneshot.json
echo
echo "Timings: real time per call (us), median of $reps repetitions"
printf '  %-44s %10s %10s %8s\n' "measured / baseline" "measured" "baseline" "ratio"
# pair LABEL FILE A B: two benchmarks of one run.
pair() {
  local ma mb
  ma=$(us "$(field "$2" "$3" real_time)") mb=$(us "$(field "$2" "$4" real_time)")
  printf '  %-44s %10s %10s %8s\n' "$1" "$ma" "$mb" "$(ratio "$ma" "$mb")"
}
# alternating LABEL FILE BENCHMARK A B: one call of each per iteration.
alternating() {
  local ma mb r
  ma=$(field "$2" "$3" "$4") mb=$(field "$2" "$3" "$5") r=$(field "$2" "$3" ratio)
  printf '  %-44s %10.1f %10.1f %8.3f\n' "$1" "$ma" "$mb" "$r"
}
pair "skeleton / raw vtable" "$s" round_trip/skeleton round_trip/raw_vtable
alternating "  same, alternating call by call" "$s" round_trip/alternating skeleton_us raw_us
pair "velmor call / hand-written" "$c" get_user_sync/velmor get_user_sync/hand_written
alternating "  same, alternating call by call" "$c" get_user_sync/alternating velmor_us \
  hand_written_us
pair "one-shot / reused proxy" "$o" reboot/one_shot reboot/reused_proxy
pair "one-shot, system bus held / reused proxy" "$o" reboot/one_shot_bus_held reboot/reused_proxy

echo
echo "Allocations per call in the service thread"
printf '  %-44s %10s %10s %8s\n' "" "skeleton" "raw" "excess"
allocs() {
  local a b
  a=$(field "$2" round_trip/skeleton service_allocs) b=$(field "$2" round_trip/raw_vtable service_allocs)
  printf '  %-44s %10.2f %10.2f %+8.2f\n' "$1" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN { print a - b }')"
}
allocs "malloc family (GSlice blocks not seen)" "$s"
allocs "with G_SLICE=always-malloc" "$out/slice.json"

echo
if [ -n "$have_valgrind" ]; then
  echo "Callgrind: instructions per call, (I(2N) - I(N)) / N with N = $calls"
  printf '  %-44s %10s %10s %8s\n' "" "measured" "baseline" "excess"
  cg_row() { printf '  %-44s %10s %10s %8s\n' "$1" "$2" "$3" "$(percent "$2" "$3")"; }
  cg_row "service process, all threads: skeleton / raw" "$(cg_total skeleton)" "$(cg_total raw)"
  cg_row "  method-call handler, inclusive" \
    "$(cg_incl skeleton '_velmor__skeleton_handle_method_call(')" \
    "$(cg_incl raw 'velmor_bench::raw_method_call(')"
  cg_row "client process, all threads: velmor / hand" "$(cg_total velmor)" "$(cg_total hand)"
  cg_row "  call function, inclusive" "$(cg_incl velmor ':velmor__call_get_user_sync ')" \
    "$(cg_incl hand 'hand_written_get_user_sync(')"
else
  echo "Callgrind: skipped (valgrind not installed)"
fi

echo
echo "Bus messages per call, seen by a monitor ($k calls of each kind)"
sed 's/^/  /' "$out/messages.txt"
