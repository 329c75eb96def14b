#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds libvelmor and its tools, then runs the demo session: a private bus,
# the example service on it, and a scripted velmorctl session.
# Usage: scripts/demo.sh [build-dir]
set -euo pipefail
usage() {
  echo "usage: scripts/demo.sh [BUILD_DIR]"
  echo "Builds libvelmor and its tools, then runs the demo session on a private bus (default BUILD_DIR: build)."
}
. "$(dirname "$0")/options.sh"
no_options "$@"
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}

"$top/scripts/build.sh" "$build"
exec "$top/tools/demo.sh" "$build"
