#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Cross-builds libvelmor with its tests and tools for a device architecture
# and runs the whole test suite under qemu-user.
#
#   scripts/cross-test.sh armhf|armhf-time64|arm64|s390x [build-dir] [--build-only|--time-t-tests] [-- CTEST_ARGS...]
#
# armhf-time64 is armhf built with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64
# (cmake/toolchains/armhf-time64.cmake).
#
# armhf and arm64 build against the target's multiarch -dev packages on the
# build machine. s390x (big-endian) builds against a root of the target's
# packages instead, made with mmdebstrap from the main archive of the
# machine's own Debian release alone (the security archive has no s390x) and
# kept for the next run: cmake/toolchains/s390x-sysroot.cmake takes it as
# the compilers' sysroot, pkg-config's and qemu-user's.
#
# It installs what it needs on Debian 12 (the cross toolchain, the target's
# multiarch -dev packages or mmdebstrap, qemu-user), and registers qemu-user
# with the kernel's binfmt_misc when that is not done yet: the tests start
# programs built for the target (velmor-service, velmorctl, the examples,
# and their own death tests, which re-run the test program), and the kernel
# must know to hand those to qemu.
#
# Environment: CROSS_TEST_JOBS (ctest's -j, 2), VELMOR_WERROR (OFF),
# VELMOR_SYSROOT_CACHE (where the s390x root is kept; default
# /var/cache/velmor for root, else ${XDG_CACHE_HOME:-~/.cache}/velmor).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  echo "usage: $0 armhf|armhf-time64|arm64|s390x [build-dir] [--build-only|--time-t-tests] [-- CTEST_ARGS...]"
}
variant=${1:-}
case "$variant" in
  -h | --help)
    usage
    exit 0
    ;;
  armhf | armhf-time64) arch=armhf triplet=arm-linux-gnueabihf qemu_arch=arm ;;
  arm64) arch=arm64 triplet=aarch64-linux-gnu qemu_arch=aarch64 ;;
  s390x) arch=s390x triplet=s390x-linux-gnu qemu_arch=s390x ;;
  *)
    usage >&2
    exit 2
    ;;
esac
shift
# Every word is read before anything is installed or made.
build=""
build_only=false
time_t_tests=false
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help)
      usage
      exit 0
      ;;
    --build-only) build_only=true ;;
    --time-t-tests) time_t_tests=true ;;
    --)
      shift
      ctest_args=("$@")
      break
      ;;
    -*)
      echo "$0: unknown option $1" >&2
      usage >&2
      exit 2
      ;;
    *)
      if [ -n "$build" ]; then
        echo "$0: a second build directory: $1" >&2
        usage >&2
        exit 2
      fi
      build=$1
      ;;
  esac
  shift
done
build=${build:-$top/build-$variant}
build=$(realpath -m "$build")
# --time-t-tests: the suite less what does not reach the time_t ABI and
# the armhf suite already runs: the tools' own command lines, and the load
# and fault tests. What stays covers the headers, the install, every call
# family, the one-shot layer with its set-time table, the skeleton and the
# service.
time_t_skip=()
if $time_t_tests; then
  time_t_skip=(-E '^(test_velmorctl|test_velmorctl_hostile|test_completion|test_man_pages|test_deploy|test_service_load|test_service_limits|test_load|test_faults|test_hostile_input|static_consumer|install_components|velmor_test_bus|readme_.*)$')
fi
set -- ${time_t_skip[@]+"${time_t_skip[@]}"} ${ctest_args[@]+"${ctest_args[@]}"}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# binfmt_misc first, so that qemu-user-binfmt registers its handlers when it
# is installed.
if ! $build_only && [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
  $sudo mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || true
fi

"$top/scripts/deps.sh"
if [ "$arch" = s390x ]; then
  packages=("crossbuild-essential-$arch" qemu-user qemu-user-binfmt binfmt-support file mmdebstrap)
else
  packages=(
    "crossbuild-essential-$arch" qemu-user qemu-user-binfmt binfmt-support file
    "libglib2.0-dev:$arch" "libgtest-dev:$arch" "libgmock-dev:$arch" "libjson-glib-dev:$arch"
    "libcrypt-dev:$arch" "libstdc++6:$arch" "libgirepository-1.0-1:$arch" "gir1.2-glib-2.0:$arch"
  )
fi
"$top/scripts/deps.sh" --packages "${packages[@]}"

# The main archive of this machine's Debian release, as its apt sources
# name it.
. "$top/scripts/apt-mirror.sh"

# s390x: the root of the target's packages, made once and kept. The stamp
# records what it was made from; a root made otherwise is made again.
if [ "$arch" = s390x ]; then
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  mirror=$(host_mirror "$suite" | head -n 1)
  if [ -z "$mirror" ]; then
    echo "$0: no apt source of this machine names the suite $suite" >&2
    exit 1
  fi
  # What the build and the suite take from the target: the libraries with
  # their headers, GoogleTest, the target's gobject-introspection for the
  # typelib (g-ir-compiler, g-ir-generate), and the bus programs. The C++
  # headers are the target's too: the cross compiler looks for them in its
  # sysroot. valgrind for its client-request header, bash-completion for
  # its .pc file.
  root_packages=(libc6-dev libstdc++-12-dev libstdc++6 libglib2.0-dev libgtest-dev libgmock-dev
    libjson-glib-dev libcrypt-dev gobject-introspection libgirepository-1.0-1 gir1.2-glib-2.0
    dbus-daemon dbus-bin valgrind bash-completion)
  # Readable by every user: a test runs the target's programs as nobody too.
  if [ "$(id -u)" -eq 0 ]; then
    cache=${VELMOR_SYSROOT_CACHE:-/var/cache/velmor}
  else
    cache=${VELMOR_SYSROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velmor}
  fi
  root=$cache/sysroot-$arch-$suite
  stamp="$arch $suite $mirror main, extracted: ${root_packages[*]}"
  if [ "$(cat "$root/.velmor-root" 2>/dev/null)" != "$stamp" ]; then
    echo "Making the $arch root in $root from $mirror $suite"
    rm -rf "$root" "$root.new"
    mkdir -p "$cache"
    # extract: the packages are unpacked, not configured, so nothing of the
    # target runs, and no emulator is needed for the chroot. The loader and
    # the libraries lie where the target's loader looks for them.
    mmdebstrap --quiet --variant=extract --arch="$arch" --components=main \
      --include="$(IFS=,; echo "${root_packages[*]}")" "$suite" "$root.new" "$mirror"
    # qemu-user's -L takes a path from the root where the root has it: the
    # device nodes and /tmp are the build machine's (a pty, say).
    rm -rf "$root.new/dev" "$root.new/tmp"
    chmod 755 "$root.new"
    echo "$stamp" > "$root.new/.velmor-root"
    mv "$root.new" "$root"
  else
    echo "Using the $arch root in $root"
  fi
  # Programs of the target that a test starts through binfmt_misc find the
  # loader and libraries there too.
  export QEMU_LD_PREFIX=$root
fi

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
# Yocto does. In the s390x root it is installed; Debian's
# gobject-introspection of another architecture cannot be installed beside
# the build machine's, so for a multiarch build its programs are unpacked.
if [ "$arch" = s390x ]; then
  cmake -S "$top" -B "$build" -G Ninja -DVELMOR_WERROR="${VELMOR_WERROR:-OFF}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    --toolchain "$top/cmake/toolchains/$arch-sysroot.cmake" -DVELMOR_SYSROOT="$root" \
    -DVELMOR_BUILD_BENCHMARKS=OFF
else
  target_gi=$build/target-gi
  if [ ! -x "$target_gi/usr/bin/g-ir-compiler" ]; then
    mkdir -p "$target_gi"
    (cd "$target_gi" && apt-get download -qq "gobject-introspection:$arch" \
      && dpkg-deb -x gobject-introspection_*.deb . && rm gobject-introspection_*.deb)
  fi
  cmake -S "$top" -B "$build" -G Ninja -DVELMOR_WERROR="${VELMOR_WERROR:-OFF}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    --toolchain "$top/cmake/toolchains/$variant.cmake" -DVELMOR_BUILD_BENCHMARKS=OFF \
    -DVELMOR_TARGET_G_IR_COMPILER="$target_gi/usr/bin/g-ir-compiler"
fi
cmake --build "$build"
echo "$variant: built in ${SECONDS}s"
lib=$(readlink -f "$build/libvelmor.so")
"$triplet-strip" -o "$build/libvelmor.stripped.so" "$lib"
echo "$variant: $(file -b "$lib" | cut -d, -f1-2); stripped size $(stat -c %s "$build/libvelmor.stripped.so") bytes; time_t $(sed -n "s/^#define VELMOR_TIME_T_BITS //p" "$build/include/velmor_config.h") bits"
$build_only && exit 0

# What does not run here, and why (ctest lists no such test at all):
#   abi_layout: the libabigail baseline records the x86-64 build;
#   the Python and Vala programs: the build machine's Python would load the
#   target's library.
# Two at a time: qemu makes every test several times slower, and the load
# tests wait for the bus to settle within bounds meant for a native run on
# a machine of two cores (nproc may count more CPUs than the quota gives).
jobs=${CROSS_TEST_JOBS:-2}
echo "not run on $arch: abi_layout (the ABI baseline records the x86-64 build)"
echo "not run in a cross build: gir_python_client gir_python_service gir_readme_python gir_vala_client" \
  "(they would load the target's library into the build machine's Python)"
echo "skipped in a cross build: readme_test_bus (its pytest example would too)"
suite_start=$SECONDS
trap 'echo "$variant: suite ran in $((SECONDS - suite_start))s"' EXIT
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
