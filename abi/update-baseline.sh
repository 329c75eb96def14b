#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Records the ABI of a built libvelmor as the baseline that the tests compare
# against. Run it only for a change that is meant (see the versioning policy
# in docs/abi.md), from a RelWithDebInfo build for x86-64:
#
#   abi/update-baseline.sh [build-dir]
set -eu
usage() {
  echo "usage: abi/update-baseline.sh [BUILD_DIR]"
  echo "Records the ABI of BUILD_DIR/libvelmor.so (default BUILD_DIR: build) as abi/libvelmor.abi."
}
. "$(dirname "$0")/../scripts/options.sh"
no_options "$@"
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
"$top/abi/dump.sh" "$build/libvelmor.so" "$build/include/velmor_config.h" "$top/abi/libvelmor.abi"
echo "abi/libvelmor.abi now records $build/libvelmor.so"
