#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Cross-builds libvelmor as a device build system does: a toolchain file
# that names only the compilers (no emulator; binfmt_misc is not relied on),
# with the tools, their man pages and completion, and the examples, but not
# the tests and benchmarks, which the integrator leaves out (the tests need
# an emulator). Then it checks that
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
for arg in "$@"; do
  case $arg in
    -h | --help) usage; exit 0 ;;
    -*) usage >&2; exit 2 ;;
  esac
done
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

# The toolchain file of an SDK, reduced to what this build needs; the
# target's pkg-config comes from the environment, as an SDK's does.
mkdir -p "$build"
cat > "$build/toolchain.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $processor)
set(CMAKE_C_COMPILER $triplet-gcc)
set(CMAKE_CXX_COMPILER $triplet-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
TOOLCHAIN
PKG_CONFIG=$triplet-pkg-config cmake --fresh -S "$top" -B "$build" -G Ninja -DVELMOR_WERROR="${VELMOR_WERROR:-OFF}" \
  --toolchain "$build/toolchain.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_BENCHMARKS=OFF -DVELMOR_BUILD_TOOLS=ON \
  -DVELMOR_BUILD_MAN_PAGES=ON -DVELMOR_INSTALL_COMPLETION=ON -DVELMOR_BUILD_EXAMPLES=ON
grep -q '^CMAKE_CROSSCOMPILING_EMULATOR' "$build/CMakeCache.txt" && {
  echo "the build has an emulator" >&2
  exit 1
}
cmake --build "$build"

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
DESTDIR=$root/cross cmake --install "$build" > /dev/null
cmake --install "$native" --component Interface --prefix "$root/native" > /dev/null
cross_xml=$(find "$root/cross" -path "*/dbus-1/interfaces/*.xml")
native_xml=$(find "$root/native" -path "*/dbus-1/interfaces/*.xml")
[ -n "$cross_xml" ] && [ -n "$native_xml" ] || {
  echo "no introspection XML installed" >&2
  exit 1
}
cmp "$native_xml" "$cross_xml"
echo "$arch: the installed $(basename "$cross_xml") is byte for byte the native build's"
# What the build installed.
(cd "$root/cross" && find . -type f -o -type l | sort | sed 's/^\.\//  /')
file -b "$(find "$root/cross" -name 'libvelmor.so.*.*')" | cut -d, -f1-2
