#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Every user-facing script prints its usage on stdout and exits 0 for --help
# and -h, and prints it on stderr and exits 2 for an option it does not
# take, before it installs or creates anything. Each runs in an empty
# folder, with HOME and TMPDIR empty folders too and with stand-ins ahead in
# PATH for the programs that install, build or create, which fail loudly
# when called; all three folders and the top of the tree must stay as they
# were.
#
#   check_options.sh SOURCE_DIR
set -u
src=$(cd "$1" && pwd)
scripts=(
  scripts/build.sh
  scripts/test.sh
  scripts/demo.sh
  scripts/build-debs.sh
  scripts/cross-build-no-emulator.sh
  scripts/cross-test.sh
  scripts/deps.sh
  scripts/minimal-build.sh
  abi/dump.sh
  abi/update-baseline.sh
  fuzz/run.sh
  tests/valgrind/run.sh
  .ci/reliability
)

sandbox=$(mktemp -d)
trap 'rm -rf "$sandbox"' EXIT
mkdir "$sandbox/bin" "$sandbox/out"
calls=$sandbox/out/calls
for tool in apt-get apt sudo dpkg dpkg-buildpackage lintian git cmake ctest ninja \
  cc c++ gcc g++ clang clang++ abidw valgrind mkdir mktemp cp ln touch install mount; do
  cat > "$sandbox/bin/$tool" <<STUB
#!/bin/sh
echo "$tool \$*" >> "$calls"
echo "check_options: $tool was called" >&2
exit 97
STUB
  chmod +x "$sandbox/bin/$tool"
done
top_before=$(ls -A "$src")

passed=0
failed=0
# run SCRIPT OPTION: runs it in fresh empty folders; sets rc, out and err.
run() {
  rm -rf "$sandbox/cwd" "$sandbox/home" "$sandbox/tmp" "$calls"
  /bin/mkdir "$sandbox/cwd" "$sandbox/home" "$sandbox/tmp"
  rc=0
  (cd "$sandbox/cwd" && HOME=$sandbox/home TMPDIR=$sandbox/tmp PATH=$sandbox/bin:$PATH \
    "$src/$1" "$2" > "$sandbox/out/stdout" 2> "$sandbox/out/stderr" < /dev/null) || rc=$?
}
# created: what the last run left behind, if anything.
created() {
  [ ! -s "$calls" ] || { echo "called: $(head -n 3 "$calls" | tr "\n" ";")"; return; }
  local dir
  for dir in cwd home tmp; do
    [ -z "$(ls -A "$sandbox/$dir")" ] || { echo "left files in its $dir folder"; return; }
  done
  [ "$(ls -A "$src")" = "$top_before" ] || echo "changed the top of the tree"
}
verdict() {
  if [ -z "$2" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $1: $2"
  fi
}

for script in "${scripts[@]}"; do
  for option in --help -h; do
    run "$script" "$option"
    problem=$(created)
    [ $rc -eq 0 ] || problem="exit $rc $problem"
    grep -qi usage "$sandbox/out/stdout" || problem="no usage on stdout $problem"
    verdict "$script $option" "$problem"
  done
  run "$script" --no-such-option
  problem=$(created)
  [ $rc -eq 2 ] || problem="exit $rc $problem"
  grep -qi usage "$sandbox/out/stderr" || problem="no usage on stderr $problem"
  verdict "$script --no-such-option" "$problem"
done
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
