#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Cross-builds libvelmor with its tests and tools for a device architecture
# and runs the whole test suite under qemu-user.
#
#   scripts/cross-test.sh armhf|armhf-time64|arm64 [build-dir] [--build-only] [-- CTEST_ARGS...]
#
# armhf-time64 is armhf built with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64
# (cmake/toolchains/armhf-time64.cmake).
#
# It installs what it needs on Debian 12 (the cross toolchain, the target's
# multiarch -dev packages, qemu-user), and registers qemu-user with the
# kernel's binfmt_misc when that is not done yet: the tests start programs
# built for the target (velmor-service, velmorctl, the examples, and their
# own death tests, which re-run the test program), and the kernel must know
# to hand those to qemu.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
variant=${1:-}
arch=${variant%-time64}
case "$variant" in
  armhf | armhf-time64) triplet=arm-linux-gnueabihf qemu_arch=arm ;;
  arm64) triplet=aarch64-linux-gnu qemu_arch=aarch64 ;;
  *)
    echo "usage: $0 armhf|armhf-time64|arm64 [build-dir] [--build-only|--time-t-tests] [-- CTEST_ARGS...]" >&2
    exit 2
    ;;
esac
shift
build=$top/build-$variant
if [ $# -gt 0 ] && [ "$1" != "--build-only" ] && [ "$1" != "--time-t-tests" ] && [ "$1" != "--" ]; then
  build=$1
  shift
fi
build_only=false
if [ "${1:-}" = "--build-only" ]; then
  build_only=true
  shift
fi
# --time-t-tests: the suite less what does not reach the time_t ABI and
# the armhf suite already runs: the tools' own command lines, and the load
# and fault tests. What stays covers the headers, the install, every call
# family, the one-shot layer with its set-time table, the skeleton and the
# service.
time_t_skip=()
if [ "${1:-}" = "--time-t-tests" ]; then
  time_t_skip=(-E '^(test_velmorctl|test_velmorctl_hostile|test_completion|test_man_pages|test_deploy|test_service_load|test_service_limits|test_load|test_faults|test_hostile_input|static_consumer|install_components|velmor_test_bus|readme_.*)$')
  shift
fi
[ "${1:-}" = "--" ] && shift
set -- "${time_t_skip[@]}" "$@"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# binfmt_misc first, so that qemu-user-binfmt registers its handlers when it
# is installed.
if ! $build_only && [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
  $sudo mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || true
fi

"$top/scripts/deps.sh"
packages=(
  "crossbuild-essential-$arch" qemu-user qemu-user-binfmt binfmt-support file
  "libglib2.0-dev:$arch" "libgtest-dev:$arch" "libgmock-dev:$arch" "libjson-glib-dev:$arch"
  "libcrypt-dev:$arch" "libstdc++6:$arch" "libgirepository-1.0-1:$arch" "gir1.2-glib-2.0:$arch"
)
"$top/scripts/deps.sh" --packages "${packages[@]}"

# Without binfmt_misc (a container that may not mount it) only the tests
# that start no program built for the target can run; they are listed here,
# and the others are named with the reason below.
binfmt=true
if ! $build_only; then
  if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
    $sudo mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || true
  fi
  if ! grep -qx enabled "/proc/sys/fs/binfmt_misc/qemu-$qemu_arch" 2>/dev/null; then
    $sudo update-binfmts --enable "qemu-$qemu_arch" 2>/dev/null || true
  fi
  if ! grep -qx enabled "/proc/sys/fs/binfmt_misc/qemu-$qemu_arch" 2>/dev/null; then
    binfmt=false
  fi
fi
self_contained=(abi_symbols c99_calls c_header_check c_header_time_t gir_complete gir_interface_xml_docs
  gir_reference gir_typelib install_group_recipes install_pc test_answers test_calls test_get_velmor_proxy
  test_hostile_input test_interface_records test_interface_type test_introspection test_load
  test_refused_inputs test_skeleton)

# The typelib is compiled by the target's g-ir-compiler through qemu, as
# Yocto does; Debian's gobject-introspection of another architecture cannot
# be installed beside the build machine's, so its programs are unpacked.
target_gi=$build/target-gi
if [ ! -x "$target_gi/usr/bin/g-ir-compiler" ]; then
  mkdir -p "$target_gi"
  (cd "$target_gi" && apt-get download -qq "gobject-introspection:$arch" \
    && dpkg-deb -x gobject-introspection_*.deb . && rm gobject-introspection_*.deb)
fi

cmake -S "$top" -B "$build" -G Ninja -DVELMOR_WERROR="${VELMOR_WERROR:-OFF}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  --toolchain "$top/cmake/toolchains/$variant.cmake" -DVELMOR_BUILD_BENCHMARKS=OFF \
  -DVELMOR_TARGET_G_IR_COMPILER="$target_gi/usr/bin/g-ir-compiler"
cmake --build "$build"
lib=$(readlink -f "$build/libvelmor.so")
"$triplet-strip" -o "$build/libvelmor.stripped.so" "$lib"
echo "$variant: $(file -b "$lib" | cut -d, -f1-2); stripped size $(stat -c %s "$build/libvelmor.stripped.so") bytes; time_t $(sed -n "s/^#define VELMOR_TIME_T_BITS //p" "$build/include/velmor_config.h") bits"
$build_only && exit 0

# What does not run here, and why (ctest lists no such test at all):
#   abi_layout: the libabigail baseline records the x86-64 build.
# Two at a time: qemu makes every test several times slower, and the load
# tests wait for the bus to settle within bounds meant for a native run on
# a machine of two cores (nproc may count more CPUs than the quota gives).
jobs=${CROSS_TEST_JOBS:-2}
echo "not run on $arch: abi_layout (the ABI baseline records the x86-64 build)"
if $binfmt; then
  ctest --test-dir "$build" --output-on-failure --timeout 600 -j "$jobs" "$@"
else
  pattern="^($(IFS='|'; echo "${self_contained[*]}"))\$"
  echo "binfmt_misc cannot hand $arch programs to qemu here; not run, as they start programs" \
    "built for the target (the tools, the examples, or the test program itself for a death test):"
  ctest --test-dir "$build" --show-only=json-v1 \
    | grep -o '"name" *: *"[^"]*"' | sed 's/.*: *"//; s/"$//' | grep -Ev "$pattern" \
    | sed 's/^/  /' || true
  ctest --test-dir "$build" --output-on-failure --timeout 600 -j "$jobs" -R "$pattern" "$@"
fi
