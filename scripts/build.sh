#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs what is missing, then configures and builds libvelmor with its
# tests, tools and benchmarks. Usage: scripts/build.sh [build-dir]
set -euo pipefail
usage() {
  echo "usage: scripts/build.sh [BUILD_DIR]"
  echo "Installs what is missing, then configures and builds libvelmor (default BUILD_DIR: build)."
}
# Before anything is installed or made: an option is never a folder.
. "$(dirname "$0")/options.sh"
no_options "$@"
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}

"$top/scripts/deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DVELMOR_WERROR="${VELMOR_WERROR:-OFF}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build"
