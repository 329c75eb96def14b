#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# velmor-test-bus as an application developer uses it, from an installed
# tree (components Runtime, Interface, StandIn and Tools in a scratch
# prefix): the
# GTest example and the pytest example pass under it; it hands over
# COMMAND's status and a private DBUS_SYSTEM_BUS_ADDRESS; --state seeds the
# service; --policy refuses a non-member with AccessDenied; a signal stops
# everything it started and removes its folder; on a terminal (a
# pseudo-terminal here) COMMAND is a job in the foreground, which Ctrl-C
# and Ctrl-Z reach as they reach any job.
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
for component in Runtime Interface StandIn Tools; do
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

# gone PID: waits up to 30 s for process PID to end (a zombie has ended).
gone() {
  for _ in $(seq 300); do
    [ -r "/proc/$1/stat" ] || return 0
    [ "$(cut -d ' ' -f 3 "/proc/$1/stat" 2> /dev/null)" != Z ] || return 0
    sleep 0.1
  done
  return 1
}
# wait_for FILE: waits up to 30 s for FILE to have content.
wait_for() {
  for _ in $(seq 300); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  fail "$1 was never written"
}

# --- Signal dispositions: COMMAND's are those velmor-test-bus was given --------
# SigIgn: bit 1 is SIGHUP, 2 SIGINT, 4 SIGQUIT, 0x4000 SIGTERM. "env
# --default-signal" stands for a terminal's shell, "trap ''" for nohup and
# the like.
sigign() {
  "$@" "$test_bus" sh -c 'sed -n "s/^SigIgn:[[:space:]]*//p" /proc/$$/status'
}
mask=$(sigign env --default-signal=INT,QUIT)
[ $((0x$mask & 6)) -eq 0 ] || fail "COMMAND ignores SIGINT or SIGQUIT (SigIgn $mask)"
mask=$(trap '' HUP INT QUIT && sigign)
[ $((0x$mask & 0x4007)) -eq 7 ] || fail "COMMAND does not ignore SIGHUP, SIGINT and SIGQUIT as given (SigIgn $mask)"

# --- Standard streams: closed or redirected, COMMAND gets them as they are -----
# Each row: the redirection of velmor-test-bus, and what COMMAND checks.
while IFS='|' read -r redirection check; do
  eval "\"\$test_bus\" sh -c '$check' $redirection" || fail "COMMAND with $redirection failed: $check"
done << 'ROWS'
<&-|[ ! -e /proc/$$/fd/0 ]
>&-|[ ! -e /proc/$$/fd/1 ]
2>&-|[ ! -e /proc/$$/fd/2 ]
<&- >&- 2>&-|[ ! -e /proc/$$/fd/0 ] && [ ! -e /proc/$$/fd/2 ]
< "$work/state.ini"|grep -q CHECK-TEST-BUS-1
ROWS
"$test_bus" echo to-a-file > "$work/out" && [ "$(cat "$work/out")" = to-a-file ] \
  || fail "COMMAND's redirected output was lost"

# --- The bus address: absolute and escaped, whatever TMPDIR is ------------------
# escape VALUE: VALUE as a D-Bus address holds it (g_dbus_address_escape_value).
escape() {
  local c out="" i LC_ALL=C
  for ((i = 0; i < ${#1}; i++)); do
    c=${1:i:1}
    case $c in
      [-0-9A-Za-z_/.\\*]) out+=$c ;;
      *) out+=$(printf '%%%02X' "'$c") ;;
    esac
  done
  printf %s "$out"
}
mkdir "$work/dirs"
for dir in 'a space' 'a,comma' 'a;semicolon' 'a=equals' "a'quote" 'a"quote' '%41' 'back\slash' 'relative'; do
  mkdir "$work/dirs/$dir"
  (
    cd "$work/dirs"
    # The relative one is given as such; COMMAND changes directory before it
    # connects.
    [ "$dir" = relative ] && tmpdir=$dir || tmpdir=$work/dirs/$dir
    TMPDIR=$tmpdir "$test_bus" sh -c 'printf %s "$DBUS_SYSTEM_BUS_ADDRESS" > "$0"; cd /
      dbus-send --system --print-reply=literal --dest="$1" "$2" "$1.ReadSerno" > /dev/null' \
      "$work/address" "$service_name" "$object_path"
  ) || fail "COMMAND could not reach the service with TMPDIR=$dir"
  got=$(cat "$work/address")
  prefix=unix:path=$(escape "$work/dirs/$dir/velmor-test-bus.")
  [ "${got#"$prefix"}" != "$got" ] && [ "${got%/bus}" != "$got" ] \
    || fail "TMPDIR=$dir gave the address $got, not $prefix.../bus"
  [ -z "$(ls -A "$work/dirs/$dir")" ] || fail "TMPDIR=$dir: a run left $(ls "$work/dirs/$dir") behind"
done

# --- SIGKILL: the bus and the service die with velmor-test-bus ------------------
# and hold none of its output: a reader of its standard output sees the end.
# COMMAND's group gets SIGHUP from its helper, as from a terminal that hangs
# up.
mkfifo "$work/fifo"
"$test_bus" sh -c 'echo $$ > "$0"; exec sleep 60 > /dev/null' "$work/command" > "$work/fifo" &
wrapper=$!
cat "$work/fifo" > /dev/null &
reader=$!
wait_for "$work/command"
command=$(cat "$work/command")
helper=$(ps -o ppid= -p "$command" | tr -d ' ')
started=$(pgrep -P "$wrapper" | tr '\n' ' ')
for pid in $started; do
  [ "$pid" = "$helper" ] && continue
  for fd in 0 1 2; do
    [ "$(readlink "/proc/$pid/fd/$fd")" != "$(readlink "/proc/$wrapper/fd/1")" ] \
      || fail "process $pid holds velmor-test-bus's standard output as its fd $fd"
  done
done
kill -KILL "$wrapper"
wait "$wrapper" || true
for pid in $started $command; do
  gone "$pid" || fail "process $pid outlived a SIGKILL of velmor-test-bus"
done
gone "$reader" || fail "the bus or the service held velmor-test-bus's standard output"
wait "$reader"
rm -rf "$TMPDIR"/velmor-test-bus.* "$work/command"

# --- A signal at any moment ends it, with all it started ------------------------
# From the first instruction on: no folder and no process stays behind.
# Every run gets a folder of its own, which the bus's and the service's
# command lines name.
for delay in 0 0.005 0.01 0.02 0.04 0.08 0.15 0.3 0.6; do
  mkdir "$work/early"
  TMPDIR=$work/early "$test_bus" sleep 60 &
  wrapper=$!
  sleep "$delay"
  kill -TERM "$wrapper"
  rc=0
  wait "$wrapper" || rc=$?
  [ "$rc" -eq 143 ] || fail "SIGTERM after ${delay}s gave status $rc, not 143"
  [ -z "$(ls -A "$work/early")" ] || fail "SIGTERM after ${delay}s left $(ls "$work/early") behind"
  for _ in $(seq 300); do
    pgrep -f -- "$work/early" > /dev/null || break
    sleep 0.1
  done
  ! pgrep -f -- "$work/early" > /dev/null || fail "SIGTERM after ${delay}s left $(pgrep -af -- "$work/early")"
  rmdir "$work/early"
done

# --- SIGTERM and SIGINT reach COMMAND's whole process group ---------------------
# and what ignores them is killed after the grace period. Each row: the
# signal, what COMMAND and the child it starts ignore, and the grace period
# (long where the group stops at once, so that only a stopped group ends
# the run). velmor-test-bus is started as a terminal would start it, with
# SIGINT not ignored. The child notes the signal it gets.
cat > "$work/child.sh" << 'CHILD'
trap 'echo got > "$1.got"; exit 1' INT TERM
echo $$ > "$1"
while :; do sleep 1; done
CHILD
while read -r signal ignores grace number; do
  rm -f "$work/child" "$work/child.got"
  VELMOR_TEST_BUS_GRACE=$grace env --default-signal=INT "$test_bus" \
    sh -c '[ "$1" = - ] || trap "" "$1"; sh "$0/child.sh" "$0/child"; :' "$work" "$ignores" &
  wrapper=$!
  wait_for "$work/child"
  kill -s "$signal" "$wrapper"
  row="SIG$signal with $ignores ignored"
  gone "$wrapper" || fail "$row: velmor-test-bus did not end"
  rc=0
  wait "$wrapper" || rc=$?
  [ "$rc" -eq $((128 + number)) ] || fail "$row gave status $rc"
  gone "$(cat "$work/child")" || fail "$row left COMMAND's child running"
  if [ "$ignores" = - ]; then
    [ -s "$work/child.got" ] || fail "$row did not reach COMMAND's child"
  else
    [ ! -e "$work/child.got" ] || fail "$row: the child got an ignored signal"
  fi
done << 'ROWS'
TERM - 600 15
INT - 600 2
TERM TERM 1 15
INT INT 1 2
ROWS
[ -z "$(ls -A "$TMPDIR")" ] || fail "a signal left $(ls "$TMPDIR") behind"

# --- On a terminal: COMMAND is a job in its foreground --------------------------
# in_terminal.py runs what a terminal runs (the leader of a session on a new
# pseudo-terminal) and types to it. velmorctl is on PATH for COMMAND.
in_terminal() {
  "$python" "$(dirname "$0")/in_terminal.py" "$@"
}
PATH=$(dirname "$test_bus"):$PATH
export TEST_BUS=$test_bus PATH
# job.sh notes what it is on the terminal, then waits.
cat > "$work/job.sh" << 'JOB'
read -r stat < /proc/$$/stat
set -- ${stat##*) }
ctty=no
(exec 3< /dev/tty) 2> /dev/null && ctty=yes
echo "job: pid=$$ pgrp=$3 sid=$4 tty=$5 tpgid=$6 ctty=$ctty"
exec sleep 600
JOB
# A script on the terminal runs velmor-test-bus; Ctrl-C reaches COMMAND,
# not the script, which then has the foreground back.
cat > "$work/script.sh" << 'SCRIPT'
job=$1
read -r stat < /proc/$$/stat
set -- ${stat##*) }
echo "script: pgrp=$3 sid=$4"
"$TEST_BUS" sh "$job"
echo "after: rc=$? tpgid=$(cut -d ' ' -f 8 /proc/$$/stat)"
SCRIPT
in_terminal "$work/terminal" 'expect=job: .*ctty=\w+' 'send=\x03' 'expect=after: .*tpgid=-?\d+' \
  -- sh "$work/script.sh" "$work/job.sh" || fail "on a terminal: $(cat "$work/terminal")"
# The text as it came, without the terminal's echo of Ctrl-C ("^C").
seen=$(tr -d '\r' < "$work/terminal" | sed 's/\^C//g')
# field LINE NAME: NAME's value on the line that LINE: begins.
field() { echo "$seen" | sed -n "s/^$1: .*\<$2=\([^ ]*\).*/\1/p"; }
[ "$(field job pgrp)" = "$(field job pid)" ] || fail "COMMAND does not lead a process group: $seen"
[ "$(field job sid)" = "$(field script sid)" ] || fail "COMMAND is not in the terminal's session: $seen"
[ "$(field job tty)" != 0 ] && [ "$(field job ctty)" = yes ] || fail "COMMAND has no controlling terminal: $seen"
[ "$(field job tpgid)" = "$(field job pgrp)" ] || fail "COMMAND is not in the terminal's foreground: $seen"
[ "$(field after rc)" = 130 ] || fail "Ctrl-C did not end COMMAND with SIGINT: $seen"
[ "$(field after tpgid)" = "$(field script pgrp)" ] || fail "the script did not get the foreground back: $seen"

# velmorctl's password prompt turns echo off: what is typed stays unseen.
in_terminal "$work/terminal" 'expect=PASSWD: ' 'send=s3cret-word\n' 'expect=PASSWORD: ' \
  'send=s3cret-word\n' 'expect=auth: \d+' -- "$test_bus" sh -c \
  'velmorctl chpasswd-user operator - && velmorctl auth-user-basic operator -; echo "auth: $?"' \
  || fail "velmorctl's prompt: $(cat "$work/terminal")"
grep -q 'auth: 0' "$work/terminal" || fail "the password set at the prompt did not pass: $(cat "$work/terminal")"
! grep -q s3cret-word "$work/terminal" || fail "the prompt showed the password"

# An interactive shell with job control runs velmor-test-bus as a job:
# Ctrl-Z stops it whole (also at velmorctl's prompt, which gives echo back:
# velmorctl is COMMAND there, so that the job stops only once it has), fg
# resumes COMMAND in the foreground; a COMMAND that reads the terminal
# from the background, or writes to it under "stty tostop", stops it until
# fg. An interactive shell as COMMAND has job control: its own jobs get the
# foreground.
cat > "$work/lines.sh" << 'LINES'
echo "lines: ready"
while read -r line; do echo "got:$line"; done
echo "lines: end"
LINES
cd "$work"
in_terminal "$work/terminal" "send=PS1='ba''sh> '; set -b\n" 'expect=bash> ' \
  'send="$TEST_BUS" sh lines.sh\n' 'expect=lines: ready' 'send=one\n' 'expect=got:one' \
  'send=\x1a' 'expect=Stopped' 'expect=bash> ' 'send=fg\n' 'expect=lines\.sh' \
  'send=two\n' 'expect=got:two' 'send=\x04' 'expect=lines: end' 'expect=bash> ' \
  'send="$TEST_BUS" sh lines.sh &\n' 'expect=Stopped' 'send=fg\n' 'expect=lines\.sh' \
  'send=three\n' 'expect=got:three' 'send=\x04' 'expect=lines: end' 'expect=bash> ' \
  'send=stty tostop; "$TEST_BUS" echo writ""ten &\n' 'expect=Stopped' 'send=fg\n' 'expect=written' \
  'expect=bash> ' 'send=stty -tostop\n' 'expect=bash> ' \
  'send="$TEST_BUS" sh -c "velmorctl chpasswd-user operator - && exec velmorctl auth-user-basic operator -"\n' \
  'expect=PASSWD: ' 'send=s3cret-word\n' 'expect=PASSWORD: ' 'send=\x1a' 'expect=Stopped' \
  'expect=bash> ' 'send=echo vis""ible\n' 'expect=echo vis""ible\n' 'expect=bash> ' \
  'send=fg\n' 'expect=PASSWORD: ' 'send=s3cret-word\n' 'expect=bash> ' 'send=echo auth: $?\n' \
  'expect=auth: \d+' 'expect=bash> ' \
  'send="$TEST_BUS" bash --norc --noprofile --noediting -i\n' "send=PS1='in''ner> '\n" \
  'expect=inner> ' 'send=sh job.sh\n' 'expect=job: .*ctty=\w+' 'send=\x03' 'expect=inner> ' \
  'send=exit\n' 'expect=bash> ' 'send=exit 0\n' \
  -- bash --norc --noprofile --noediting -i || fail "under an interactive shell: $(cat "$work/terminal")"
seen=$(tr -d '\r' < "$work/terminal" | sed 's/\^C//g')
echo "$seen" | grep -q 'auth: 0' || fail "the password typed after fg did not pass: $seen"
! echo "$seen" | grep -q s3cret-word || fail "the prompt showed the password: $seen"
! echo "$seen" | grep -qi 'no job control' || fail "a shell under velmor-test-bus has no job control: $seen"
[ "$(field job tpgid)" = "$(field job pgrp)" ] && [ "$(field job pgrp)" = "$(field job pid)" ] \
  || fail "a job of a shell under velmor-test-bus is not in the foreground: $seen"

# Resumed with bg, it ends without taking the terminal from the shell,
# which (as dash) would then read from the background.
mkfifo "$work/go"
in_terminal "$work/terminal" "send=PS1='s''h> '\n" 'expect=sh> ' \
  'send="$TEST_BUS" sh -c "echo bg-""ready; read -r l; echo got:\\$l; read -r l < go; echo bg-""done"\n' \
  'expect=bg-ready' 'send=four\n' 'expect=got:four' 'send=\x1a' 'expect=Stopped' 'expect=sh> ' \
  'send=bg\n' 'expect=sh> ' 'send=echo > go; wait\n' 'expect=bg-done' 'expect=sh> ' \
  'send=echo still""here\n' 'expect=stillhere' 'send=exit 0\n' \
  -- sh -i || fail "resumed with bg: $(cat "$work/terminal")"
cd - > /dev/null
[ -z "$(ls -A "$TMPDIR")" ] || fail "a run on a terminal left $(ls "$TMPDIR") behind"
echo "velmor-test-bus: examples pass; status, address, state, policy, signals and terminal as documented"
