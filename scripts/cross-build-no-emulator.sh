#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Cross-builds libvelmor as a device build system does: the README's
# commands for one's own toolchain file, run as written in a copy of the
# tracked sources, with a toolchain file that names only the compilers (no
# emulator; binfmt_misc is not relied on). Every part whose packages are
# there is built: the tools, their man pages and completion, and the
# examples; the tests need an emulator and so are left out. Then it checks
# that
#   - no program built for the target ran during the build (every command
#     of the build is listed and none starts one), and
#   - the installed introspection XML is byte for byte the one a native
#     build installs.
#
#   scripts/cross-build-no-emulator.sh armhf|arm64 [BUILD_DIR [NATIVE_BUILD_DIR]]
#
# NATIVE_BUILD_DIR (default: build) is a configured and built native build of
# the same tree; BUILD_DIR defaults to build-noemu.
set -euo pipefail
usage() {
  echo "usage: scripts/cross-build-no-emulator.sh armhf|arm64 [BUILD_DIR [NATIVE_BUILD_DIR]]"
  echo "Cross-builds without an emulator and checks that no target program ran during the build."
}
. "$(dirname "$0")/options.sh"
no_options "$@"
top=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
  armhf) triplet=arm-linux-gnueabihf processor=arm machine="ARM, EABI5" ;;
  arm64) triplet=aarch64-linux-gnu processor=aarch64 machine="ARM aarch64" ;;
  *)
    usage >&2
    exit 2
    ;;
esac
arch=$1
build=$(realpath -m "${2:-$top/build-noemu}")
native=${3:-$top/build}

packages=("crossbuild-essential-$arch" "libglib2.0-dev:$arch" "libjson-glib-dev:$arch"
  "libcrypt-dev:$arch" file ninja-build cmake scdoc bash-completion)
"$top/scripts/deps.sh" --packages "${packages[@]}"

# The toolchain file of an SDK, reduced to what this build needs, under the
# name the README gives it; the target's pkg-config comes from the
# environment, as an SDK's does.
src=$build/src
rm -rf "$src"
mkdir -p "$src"
(cd "$top" && git ls-files -z | xargs -0 cp --parents -t "$src")
cat > "$src/sdk-toolchain.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $processor)
set(CMAKE_C_COMPILER $triplet-gcc)
set(CMAKE_CXX_COMPILER $triplet-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
TOOLCHAIN
command=$(awk '/^<!-- run by scripts\/cross-build-no-emulator\.sh -->/ { marked = 1; next }
  marked && /^```sh/ { inside = 1; next }
  inside && /^```/ { exit }
  inside { print }' "$top/README.md")
[ -n "$command" ] || { echo "README.md has no block run by $0" >&2; exit 1; }
echo "running the README's commands:"
echo "$command"
(cd "$src" && PKG_CONFIG=$triplet-pkg-config CMAKE_GENERATOR=Ninja sh -ec "$command")
build=$src/b

# Every program the build made for the target, and every command the build
# ran: none of the commands starts one of the programs.
fail=0
commands=$(ninja -C "$build" -t commands)
while IFS= read -r program; do
  if ! file -b "$program" | grep -q "^ELF.*executable, $machine"; then
    continue
  fi
  if grep -E "(^|&& )$program( |$)" <<< "$commands"; then
    echo "the build ran $program, which is built for $arch" >&2
    fail=1
  fi
done < <(find "$build" -type f -perm -u+x ! -name "*.so*" ! -name "*.sh")
[ $fail -eq 0 ] || exit 1
echo "$arch: no program built for the target ran during the build"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mv "$src/rootfs" "$root/cross"
cmake --install "$native" --component Interface --prefix "$root/native" > /dev/null
cross_xml=$(find "$root/cross" -path "*/dbus-1/interfaces/*.xml")
native_xml=$(find "$root/native" -path "*/dbus-1/interfaces/*.xml")
[ -n "$cross_xml" ] && [ -n "$native_xml" ] || {
  echo "no introspection XML installed" >&2
  exit 1
}
cmp "$native_xml" "$cross_xml"
echo "$arch: the installed $(basename "$cross_xml") is byte for byte the native build's"
# The parts whose packages are there were built and installed.
for f in usr/bin/velmorctl usr/sbin/velmor-service usr/share/man/man1/velmorctl.1 \
  usr/share/bash-completion/completions/velmorctl; do
  [ -e "$root/cross/$f" ] || { echo "the cross build did not install $f" >&2; exit 1; }
done
# What the build installed.
(cd "$root/cross" && find . -type f -o -type l | sort | sed 's/^\.\//  /')
file -b "$(find "$root/cross" -name 'libvelmor.so.*.*')" | cut -d, -f1-2
