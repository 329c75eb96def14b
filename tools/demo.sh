#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# A short velmorctl session against velmor-service on a private message bus.
#
# Usage: tools/demo.sh [BUILD_DIR]     (BUILD_DIR defaults to ./build)
#
# Starts its own dbus-daemon (tools/deploy/demo-bus.conf, listening in a
# temporary folder), velmor-service on it with the sample state, and runs
# velmorctl with --address of that bus. Everything it starts is stopped when
# it ends, also on Ctrl-C. Exit status 0 when every step went as expected.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:-./build}
if ! build=$(cd "$build" 2>/dev/null && pwd); then
  echo "demo: no build folder ${1:-./build}" >&2
  exit 2
fi
service_bin=$build/tools/velmor-service
ctl_bin=$build/tools/velmorctl
for bin in "$service_bin" "$ctl_bin"; do
  if [ ! -x "$bin" ]; then
    echo "demo: $bin is missing; build the tools first" >&2
    exit 2
  fi
done
command -v dbus-daemon >/dev/null || { echo "demo: dbus-daemon is not installed" >&2; exit 2; }

tmp=$(mktemp -d -t velmor-demo.XXXXXX)
bus_pid="" service_pid="" monitor_pid=""

stop() {
  local pid=$1 signal=$2
  [ -n "$pid" ] || return 0
  kill "-$signal" "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
cleanup() {
  stop "$monitor_pid" INT
  stop "$service_pid" TERM
  stop "$bus_pid" TERM
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo "demo: interrupted" >&2; exit 130' INT
trap 'echo "demo: terminated" >&2; exit 143' TERM

# Waits up to 10 s until file $1 contains a line matching $2.
wait_for_line() {
  local i
  for ((i = 0; i < 100; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# --- The bus and the service ----------------------------------------------
dbus-daemon --config-file="$here/deploy/demo-bus.conf" --nofork --print-address=3 \
  --address="unix:dir=$tmp" 3>"$tmp/address" 2>"$tmp/bus.log" &
bus_pid=$!
wait_for_line "$tmp/address" "^unix:" || { echo "demo: the bus did not start" >&2; exit 1; }
address=$(head -n 1 "$tmp/address")

"$service_bin" --address "$address" --state "$here/service/sample-state.ini" \
  2>"$tmp/service.log" &
service_pid=$!
if ! wait_for_line "$tmp/service.log" "serving"; then
  echo "demo: velmor-service did not start:" >&2
  cat "$tmp/service.log" >&2
  exit 1
fi

velmorctl() { "$ctl_bin" --address "$address" "$@"; }

# --- The session --------------------------------------------------------------
failures=0
steps=0
# step EXPECTED_EXIT SHOWN_COMMAND [STDIN_TEXT] -- ARGS...
#   Echoes SHOWN_COMMAND, runs velmorctl ARGS (STDIN_TEXT on its standard
#   input, if given), prints its output and exit status.
step() {
  local expected=$1 shown=$2 input="" rc
  shift 2
  if [ "$1" != "--" ]; then
    input=$1
    shift
  fi
  shift
  steps=$((steps + 1))
  echo "\$ $shown"
  if [ -n "$input" ]; then
    printf '%s\n' "$input" | velmorctl "$@" 2>&1
    rc=${PIPESTATUS[1]}
  else
    velmorctl "$@" 2>&1
    rc=$?
  fi
  if [ "$rc" -eq "$expected" ]; then
    echo "[exit $rc]"
  else
    echo "[exit $rc, expected $expected]"
    failures=$((failures + 1))
  fi
  echo
}

# Waits for the monitor's line number $1 and shows it.
monitor_reports() {
  local i
  steps=$((steps + 1))
  for ((i = 0; i < 100; i++)); do
    [ "$(wc -l <"$tmp/monitor.out")" -ge "$1" ] && break
    sleep 0.1
  done
  if [ "$(wc -l <"$tmp/monitor.out")" -ge "$1" ]; then
    echo "[monitor] $(sed -n "${1}p" "$tmp/monitor.out")"
  else
    echo "[monitor] (nothing reported)"
    failures=$((failures + 1))
  fi
  echo
}

first_password="Demo-first-$$-$RANDOM"
second_password="Demo-second-$$-$RANDOM"

echo "velmor-service is serving on a private bus; \"velmorctl\" below is"
echo "  $ctl_bin --address <that bus>"
echo "Passwords go to velmorctl as \"-\", on its standard input or in a file; they"
echo "are never on its command line, and never shown."
echo

step 0 "velmorctl get-user-list" -- get-user-list

echo "\$ velmorctl monitor &"
"$ctl_bin" --address "$address" monitor >"$tmp/monitor.out" 2>"$tmp/monitor.err" &
monitor_pid=$!
steps=$((steps + 1))
if wait_for_line "$tmp/monitor.err" "monitoring"; then
  sed 's/^/[monitor] /' "$tmp/monitor.err"
else
  echo "[monitor did not start]"
  failures=$((failures + 1))
fi
echo

step 0 "velmorctl add-user dana - users video 'Dana (demo user)'   # password on stdin" \
  "$first_password" -- add-user dana - users video "Dana (demo user)"
monitor_reports 1
step 0 "velmorctl check-user dana" -- check-user dana
step 0 "velmorctl get-user dana" -- get-user dana
step 0 "velmorctl --json get-user dana" -- --json get-user dana
step 0 "velmorctl chpasswd-user dana -   # new password on stdin" \
  "$second_password" -- chpasswd-user dana -
monitor_reports 2
step 0 "velmorctl auth-user-basic dana -   # the new password" \
  "$second_password" -- auth-user-basic dana -
step 1 "velmorctl auth-user-basic dana -   # the old password, now wrong" \
  "$first_password" -- auth-user-basic dana -
# A password file that only its owner can read, instead of standard input.
(umask 077 && printf '%s\n' "$second_password" >"$tmp/dana.password")
step 0 "velmorctl --password-file dana.password auth-user-basic dana -" \
  -- --password-file "$tmp/dana.password" auth-user-basic dana -
step 2 "velmorctl auth-user-basic dana not-a-secret   # refused: others could read it" \
  -- auth-user-basic dana not-a-secret
step 0 "velmorctl read-log-file messages" -- read-log-file messages
step 0 "velmorctl read-serno" -- read-serno
step 1 "velmorctl read-log-file ../../etc/passwd" -- read-log-file ../../etc/passwd

# The service's own log of the session: simulated actions and changes, never
# a password.
echo "--- velmor-service log ---"
sed -E 's/^(velmor-service-[A-Za-z]+): [0-9:.]+: /\1: /' "$tmp/service.log"
echo "--------------------------"
steps=$((steps + 1))
if grep -q -e "$first_password" -e "$second_password" "$tmp/service.log" "$tmp/monitor.out" \
  "$tmp/monitor.err"; then
  echo "demo: a password appeared in a log"
  failures=$((failures + 1))
fi

if [ "$failures" -eq 0 ]; then
  echo "demo: all $steps steps went as expected"
  exit 0
fi
echo "demo: $failures of $steps steps did not go as expected"
exit 1
