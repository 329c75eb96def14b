#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds libvelmor and runs its test suite on private D-Bus daemons.
# Usage: scripts/test.sh [build-dir]
set -euo pipefail
usage() {
  echo "usage: scripts/test.sh [BUILD_DIR]"
  echo "Builds libvelmor (scripts/build.sh) and runs its tests (default BUILD_DIR: build)."
}
. "$(dirname "$0")/options.sh"
no_options "$@"
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}

"$top/scripts/build.sh" "$build"
ctest --test-dir "$build" --output-on-failure
