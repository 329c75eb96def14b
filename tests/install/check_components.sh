#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# The install components, each into a prefix of its own: what each holds and
# that nothing is left out of all of them. Then a build that asks for the
# stand-in's activation files installs them with the paths of the prefix
# given at install time, and systemd-analyze verifies the unit there.
# Usage: check_components.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "check_components: $*" >&2
  exit 1
}

# COMPONENT PATTERN...: every file of the component matches one of the
# patterns (extended regular expressions over the path under the prefix).
check() {
  local component=$1
  shift
  cmake --install "$build" --component "$component" --prefix "$work/$component" > /dev/null
  local pattern
  pattern="^($(IFS='|'; echo "$*"))\$"
  local files
  files=$(cd "$work/$component" && find . \( -type f -o -type l \) | sed 's#^\./##' | sort)
  [ -n "$files" ] || fail "$component installs nothing"
  local stray
  stray=$(echo "$files" | grep -Ev "$pattern" || true)
  [ -z "$stray" ] || fail "$component installs what is not its own: $stray"
  echo "$component: $(echo "$files" | wc -l) files"
}
check Runtime 'lib/(.*/)?libvelmor\.so\.[0-9.]+' 'lib/(.*/)?girepository-1\.0/Velmor-1\.0\.typelib'
check Development 'include/velmor/velmor_(generated|client|config)\.h' 'lib/(.*/)?libvelmor\.(so|a)' \
  'lib/(.*/)?pkgconfig/libvelmor\.pc' 'lib/(.*/)?cmake/libvelmor/.*\.cmake' \
  'share/gir-1\.0/Velmor-1\.0\.gir' 'share/vala/vapi/.*'
check Interface 'share/dbus-1/interfaces/.*\.xml' 'share/dbus-1/system\.d/.*\.conf' \
  'lib/sysusers\.d/velmor\.conf'
check Tools 'bin/velmorctl' 'share/man/man1/velmorctl\.1' 'share/bash-completion/completions/velmorctl'
check StandIn 'sbin/velmor-service' 'share/man/man8/velmor-service\.8' 'share/velmor/.*' \
  'bin/velmor-test-bus' 'libexec/velmor/velmor-test-bus-helper' 'share/man/man1/velmor-test-bus\.1'

components=(Runtime Development Interface Tools StandIn Documentation)

# The examples' sources, with the reference when it is built.
check Documentation 'share/doc/Velmor-1\.0/.*' \
  'share/doc/libvelmor-doc/examples/([a-z_]+\.(c|py)|Makefile)'
[ -f "$work/Documentation/share/doc/libvelmor-doc/examples/Makefile" ] \
  || fail "the examples' Makefile is not installed"

# The reference, where the installed header says it is, with the devhelp
# book that devhelp finds beside it (named as its folder).
if [ -f "$build/docs/Velmor-1.0/index.html" ]; then
  header=$work/Development/include/velmor/velmor_generated.h
  docs=$(sed -n 's/.*(installed in \(share\/doc\/[^ ,)]*\).*/\1/p' "$header")
  [ -n "$docs" ] || fail "velmor_generated.h does not say where the reference is installed"
  for page in index.html "$(basename "$docs").devhelp2" method.Velmor.call_get_user_sync.html \
    func.reboot.html signal.Velmor.handle-get-user.html one-shot.html compiling.html service-errors.html; do
    [ -f "$work/Documentation/$docs/$page" ] || fail "no $page in $docs, where the header points"
  done
  echo "Documentation: the reference is in $docs, as velmor_generated.h says"
fi

# Every file of a plain install belongs to one of the components.
cmake --install "$build" --prefix "$work/all" > /dev/null
all=$(cd "$work/all" && find . \( -type f -o -type l \) | sed 's#^\./##' | sort)
parts=$(for c in "${components[@]}"; do
  (cd "$work/$c" && find . \( -type f -o -type l \) | sed 's#^\./##')
done | sort)
[ "$all" = "$parts" ] || fail "files outside every component: $(comm -23 <(echo "$all") <(echo "$parts"))"

# By default no activation file or unit: on a device they would start the
# stand-in under the real service's name.
if grep -rqs 'SystemdService=\|BusName=' "$work/StandIn"; then
  fail "the stand-in's activation files are installed without being asked for"
fi

# Asked for, they name the prefix of the install, and the unit verifies.
cmake -S "$src" -B "$work/build-activation" -G Ninja -DVELMOR_BUILD_TESTS=OFF \
  -DVELMOR_BUILD_BENCHMARKS=OFF -DVELMOR_BUILD_EXAMPLES=OFF -DVELMOR_BUILD_INTROSPECTION=OFF \
  -DVELMOR_BUILD_DOCS=OFF -DVELMOR_INSTALL_STANDIN_ACTIVATION=ON \
  -DCMAKE_INSTALL_PREFIX=/nonexistent > /dev/null
cmake --build "$work/build-activation" > /dev/null
prefix=$work/standin-prefix
cmake --install "$work/build-activation" --component StandIn --prefix "$prefix" > /dev/null
unit=$(find "$prefix" -name velmor-service.service)
activation=$(find "$prefix" -path '*system-services/*.service')
[ -n "$unit" ] && [ -n "$activation" ] || fail "the activation files were not installed"
grep -qx "ExecStart=$prefix/sbin/velmor-service --system --state $prefix/share/velmor/sample-state.ini" "$unit" \
  || fail "ExecStart does not name the install prefix: $(grep ExecStart "$unit")"
grep -qx "Exec=$prefix/sbin/velmor-service .*" "$activation" || fail "Exec does not name the install prefix"
grep -q '^Documentation=' "$unit" || fail "the unit has no Documentation= line"
if command -v systemd-analyze > /dev/null; then
  # Documentation= names the man page, which the same component installs.
  MANPATH=$prefix/share/man systemd-analyze verify "$unit"
fi
echo "components: each holds its own files; the stand-in's activation files follow the install prefix"
