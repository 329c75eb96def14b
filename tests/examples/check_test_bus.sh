#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# velmor-test-bus as an application developer uses it, from an installed
# tree (components Runtime, Interface and StandIn in a scratch prefix): the
# GTest example and the pytest example pass under it; it hands over
# COMMAND's status and a private DBUS_SYSTEM_BUS_ADDRESS; --state seeds the
# service; --policy refuses a non-member with AccessDenied; a signal stops
# everything it started and removes its folder.
#
# Usage: check_test_bus.sh BUILD_DIR GTEST_EXAMPLE PYTEST_EXAMPLE PYTHON [TYPELIB_DIR]
set -euo pipefail
build=$1
gtest_example=$2
pytest_example=$3
python=$4
typelib_dir=${5:-}
service_name=$(sed -n 's/^#define VELMOR_SERVICE_NAME "\(.*\)"$/\1/p' "$build/include/velmor_config.h")
object_path=/$(echo "$service_name" | tr . /)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "check_test_bus: $*" >&2
  exit 1
}
prefix=$work/prefix
for component in Runtime Interface StandIn; do
  cmake --install "$build" --component "$component" --prefix "$prefix" > /dev/null
done
# A user without the group must be able to run the installed tree.
chmod 755 "$work"
lib=$(dirname "$(find "$prefix" -name 'libvelmor.so.*' | head -n 1)")
export LD_LIBRARY_PATH=$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
test_bus=$prefix/bin/velmor-test-bus
# The folders it makes go here, so that the test sees them go.
export TMPDIR=$work/tmp
mkdir "$TMPDIR"

# status EXPECTED COMMAND...: runs COMMAND, which must exit with EXPECTED.
status() {
  local expected=$1 rc=0
  shift
  "$@" || rc=$?
  [ "$rc" -eq "$expected" ] || fail "$* exited with $rc, not $expected"
}

# --- The examples --------------------------------------------------------------
echo "--- velmor-test-bus $(basename "$gtest_example")"
"$test_bus" "$gtest_example" | tee "$work/gtest.out"
grep -qx 'ok 3 /client/no-bus-is-no-proxy' "$work/gtest.out" || fail "the GTest example did not pass"

if [ -n "$typelib_dir" ] && "$python" -c 'import gi, pytest' 2> /dev/null; then
  echo "--- velmor-test-bus $python -m pytest $(basename "$pytest_example")"
  GI_TYPELIB_PATH=$typelib_dir PYTHONDONTWRITEBYTECODE=1 \
    "$test_bus" "$python" -m pytest -p no:cacheprovider "$pytest_example" | tee "$work/pytest.out"
  grep -q '3 passed' "$work/pytest.out" || fail "the pytest example did not pass"
else
  echo "--- no typelib, PyGObject or pytest: the pytest example is not run"
fi

# --- COMMAND's environment and status ------------------------------------------
# The address is a socket in the folder of this run, never a machine bus.
status 7 "$test_bus" sh -c 'case $DBUS_SYSTEM_BUS_ADDRESS in
  unix:path=$TMPDIR/velmor-test-bus.*) exit 7 ;; esac; exit 1'
status 3 "$test_bus" -- sh -c 'exit 3'
status 127 "$test_bus" velmor-no-such-command
status 125 "$test_bus"
status 125 "$test_bus" --no-such-option true
status 125 "$test_bus" --state "$work/no-such-state" true
[ -z "$(ls -A "$TMPDIR")" ] || fail "a run left $(ls "$TMPDIR") behind"

# read_serno [TEST_BUS_OPTION...]: the serial number that COMMAND reads.
read_serno() {
  "$test_bus" "$@" dbus-send --system --print-reply=literal --dest="$service_name" \
    "$object_path" "$service_name.ReadSerno" 2>&1
}
printf '[device]\nserial_number=CHECK-TEST-BUS-1\n' > "$work/state.ini"
[ "$(read_serno --state "$work/state.ini" | tr -d ' ')" = CHECK-TEST-BUS-1 ] \
  || fail "--state did not seed the service"
[ "$(read_serno | tr -d ' ')" = "$(sed -n 's/^serial_number=//p' "$prefix"/share/velmor/sample-state.ini)" ] \
  || fail "the service did not start with the sample state"

# --- --policy: the device policy, as a user outside the group sees it ---------
# Root may call under the device policy; a user without the group may not.
if [ "$(id -u)" -eq 0 ]; then
  read_serno --policy | grep -q '^ *[^ ]' || fail "root was refused under --policy"
  as_outsider=(setpriv --reuid=65534 --regid=65534 --clear-groups env TMPDIR=/tmp)
elif id -Gn | tr ' ' '\n' | grep -qx "$(sed -n 's/.*<policy group="\([^"]*\)">.*/\1/p' \
  "$prefix"/share/dbus-1/system.d/"$service_name".conf)"; then
  as_outsider=()
  echo "--- this user is in the service's group: --policy's refusal is not checked"
else
  as_outsider=(env)
fi
if [ ${#as_outsider[@]} -gt 0 ]; then
  "${as_outsider[@]}" "$test_bus" --policy dbus-send --system --print-reply \
    --dest="$service_name" "$object_path" "$service_name.ReadSerno" > "$work/denied" 2>&1 || true
  grep -q '^Error org\.freedesktop\.DBus\.Error\.AccessDenied' "$work/denied" \
    || fail "a non-member was not refused under --policy: $(cat "$work/denied")"
  "${as_outsider[@]}" "$test_bus" dbus-send --system --print-reply \
    --dest="$service_name" "$object_path" "$service_name.ReadSerno" > /dev/null \
    || fail "a non-member was refused without --policy"
fi

# --- A signal ------------------------------------------------------------------
"$test_bus" sh -c 'echo "$DBUS_SYSTEM_BUS_ADDRESS" > "$0"; exec sleep 60' "$work/address" &
wrapper=$!
for _ in $(seq 100); do
  [ -s "$work/address" ] && break
  sleep 0.1
done
[ -s "$work/address" ] || fail "COMMAND did not start"
started=$(pgrep -P "$wrapper" | tr '\n' ' ')
[ "$(echo "$started" | wc -w)" -eq 3 ] || fail "not a bus, a service and a command: $started"
kill -TERM "$wrapper"
rc=0
wait "$wrapper" || rc=$?
[ "$rc" -eq 143 ] || fail "SIGTERM gave status $rc, not 143"
for pid in $started; do
  ! kill -0 "$pid" 2> /dev/null || fail "process $pid outlived velmor-test-bus"
done
[ -z "$(ls -A "$TMPDIR")" ] || fail "SIGTERM left $(ls "$TMPDIR") behind"
echo "velmor-test-bus: examples pass; status, address, state, policy and signals as documented"
