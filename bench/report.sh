#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds and runs the whole performance suite and writes bench/REPORT.md with
# the plots bench/latency-payload.png and bench/throughput-inflight.png.
# Every program starts a private dbus-daemon of its own; nothing touches the
# machine's buses. About 9 minutes on a 2-core machine, plus the build.
#
# Usage: bench/report.sh [build-dir]   (default ./build; configured if new)
# Needs: the project's build dependencies, libbenchmark-dev, valgrind,
# libsystemd-dev (the sd-bus client), gnuplot-nox, python3, binutils.
# Environment:
#   REPS            repetitions of each timing (default 5)
#   CALLS           calls of one callgrind run of the small calls; each runs
#                   with CALLS and 2*CALLS calls and the difference divided by
#                   CALLS is one call without start-up (default 1000)
#   PAYLOAD_CALLS   the same for the 100,000-entry calls (default 1)
#   FOOTPRINT_CALLS calls of the footprint run (default 1000000)
#   JOBS            build jobs (default 2)
#   OUT             where the raw outputs go (default BUILD/bench-report)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
build=${1:-./build}
reps=${REPS:-5}
calls=${CALLS:-1000}
payload_calls=${PAYLOAD_CALLS:-1}
footprint_calls=${FOOTPRINT_CALLS:-1000000}
jobs=${JOBS:-2}

"$top/scripts/deps.sh" --bench
for tool in cmake ninja valgrind callgrind_annotate gnuplot python3 readelf strip; do
  command -v "$tool" >/dev/null || { echo "report.sh: $tool is missing" >&2; exit 1; }
done

# --- build -----------------------------------------------------------------
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
build=$(cd "$build" && pwd)
programs=(bench_clients bench_skeleton bench_async bench_threads bench_oneshot bench_signals
  bench_payload bench_footprint)
echo "building in $build" >&2
ninja -C "$build" -j "$jobs" velmor velmor-service "${programs[@]}" >/dev/null
bin=$build/bench
out=${OUT:-$build/bench-report}
rm -rf "$out"
mkdir -p "$out"
started=$(date +%s)

# quiet LOG COMMAND...: standard output in LOG, standard error (the private
# dbus-daemon chatters there) in LOG.err; shows both if the command fails.
quiet() {
  local log=$1
  shift
  echo "$*" >>"$out/commands.txt"
  if ! "$@" >"$log" 2>"$log.err"; then
    echo "report.sh: failed: $*" >&2
    tail -n 20 "$log" "$log.err" >&2
    exit 1
  fi
}

# timing NAME [FLAGS...]: every benchmark of a program, repetitions randomly
# interleaved, aggregates (median, min, max) in NAME.json.
timing() {
  local name=$1
  shift
  echo "timing: $name" >&2
  quiet "$out/$name.log" "$bin/$name" --benchmark_repetitions="$reps" \
    --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true \
    --benchmark_out_format=json --benchmark_out="$out/$name.json" "$@"
}

# cg TAG N PROGRAM ARGS...: PROGRAM ARGS --calls=N and --calls=2N under
# callgrind, into cg.TAG.N.out and cg.TAG.2N.out.
cg() {
  local tag=$1 n=$2 name=$3
  shift 3
  local k
  for k in "$n" $((2 * n)); do
    echo "callgrind: $name $* --calls=$k" >&2
    quiet "$out/cg.$tag.$k.log" valgrind --tool=callgrind \
      --callgrind-out-file="$out/cg.$tag.$k.out" "$bin/$name" "$@" --calls="$k"
  done
}

# --- 1. client calls ---------------------------------------------------------
timing bench_clients --benchmark_min_time=0.5
clients="velmor gdbus_proxy gdbus_connection"
if "$bin/bench_clients" --has-sdbus; then
  clients="$clients sdbus_client"
fi
for v in $clients; do
  for m in get_user reboot; do
    cg "clients.${v}_$m" "$calls" bench_clients --measure="${v}_$m"
  done
done

# --- 2. the service side -----------------------------------------------------
timing bench_skeleton --benchmark_min_time=0.5
echo "allocations with G_SLICE=always-malloc" >&2
quiet "$out/slice.log" env G_SLICE=always-malloc "$bin/bench_skeleton" \
  --benchmark_filter='round_trip/(skeleton|raw_vtable)' --benchmark_repetitions=3 \
  --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true \
  --benchmark_out_format=json --benchmark_out="$out/slice.json"
cg skeleton.skeleton "$calls" bench_skeleton --serve-only=skeleton
cg skeleton.raw "$calls" bench_skeleton --serve-only=raw

# --- 3. and 4. asynchronous calls and threads ---------------------------------
timing bench_async --benchmark_min_time=0.5
timing bench_threads --benchmark_min_time=0.3

# --- 5. one-shot calls ---------------------------------------------------------
timing bench_oneshot --benchmark_min_time=0.3
quiet "$out/messages.txt" "$bin/bench_oneshot" --count-messages=100

# --- 6. signals ------------------------------------------------------------------
timing bench_signals

# --- 7. payload ------------------------------------------------------------------
timing bench_payload --benchmark_min_time=0.3
for c in get_user iod; do
  for who in velmor raw; do
    cg "payload.client.$c.$who" "$payload_calls" bench_payload --measure="$c/100000/$who"
    cg "payload.service.$c.$who" "$payload_calls" bench_payload --serve-measure="$c/100000/$who"
  done
done

# --- 8. footprint ----------------------------------------------------------------
lib=$(readlink -f "$build/libvelmor.so")
strip -o "$out/libvelmor.stripped.so" "$lib"
readelf -r -W "$lib" >"$out/relocations.txt"
readelf -S -W "$lib" >"$out/sections.txt"
nm "$lib" >"$out/symbols.txt"
echo "footprint: $footprint_calls calls to velmor-service" >&2
quiet "$out/footprint.txt" "$bin/bench_footprint" --service="$build/tools/velmor-service" \
  --state="$top/tools/service/sample-state.ini" --calls="$footprint_calls" \
  --every=$((footprint_calls / 10))

# --- the report --------------------------------------------------------------------
{
  echo "nproc=$(nproc)"
  echo "cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
  echo "kernel=$(uname -sr)"
  echo "glib=$(pkg-config --modversion glib-2.0)"
  echo "sdbus=$(pkg-config --modversion libsystemd 2>/dev/null || echo none)"
  echo "dbus=$(dbus-daemon --version | head -n 1)"
  echo "compiler=$(c++ --version | head -n 1)"
  echo "build_type=$(awk -F= '/^CMAKE_BUILD_TYPE:/ { print $2 }' "$build/CMakeCache.txt")"
  echo "load=$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "reps=$reps"
  echo "calls=$calls"
  echo "payload_calls=$payload_calls"
  echo "footprint_calls=$footprint_calls"
  echo "seconds=$(($(date +%s) - started))"
} >"$out/machine.txt"
python3 "$here/report.py" "$out" "$here" "$build"
echo "wrote $here/REPORT.md, $here/latency-payload.png, $here/throughput-inflight.png" >&2
echo "raw outputs in $out" >&2
