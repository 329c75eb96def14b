#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The README's velmor-test-bus lines (extracted by readme_blocks.sh into
# BLOCKS/readme_test_bus.sh), run as written in a folder that holds what
# they name: ./test-client (the GTest example) and the pytest example, with
# the build installed into a scratch prefix on PATH, and PYTHON (the one
# with PyGObject) as python3. Exit status 77 (skipped) without the typelib,
# PyGObject or pytest.
# Usage: readme_test_bus.sh BLOCKS BUILD_DIR GTEST_EXAMPLE PYTEST_EXAMPLE PYTHON TYPELIB_DIR
set -euo pipefail
blocks=$1
build=$2
gtest_example=$3
pytest_example=$4
python=$5
typelib_dir=$6
if [ -z "$typelib_dir" ] || ! "$python" -c 'import gi, pytest' 2> /dev/null; then
  echo "no typelib, PyGObject or pytest: skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
for component in Runtime Interface StandIn; do
  cmake --install "$build" --component "$component" --prefix "$prefix" > /dev/null
done
lib=$(dirname "$(find "$prefix" -name 'libvelmor.so.*' | head -n 1)")
mkdir "$work/app" "$work/bin"
ln -s "$python" "$work/bin/python3"
cp "$gtest_example" "$work/app/test-client"
cp "$pytest_example" "$work/app/"
export PATH=$prefix/bin:$work/bin:$PATH LD_LIBRARY_PATH=$lib GI_TYPELIB_PATH=$typelib_dir
export PYTHONDONTWRITEBYTECODE=1

(cd "$work/app" && sh -e "$blocks/readme_test_bus.sh") | tee "$work/out"
grep -qx 'ok 3 /client/no-bus-is-no-proxy' "$work/out" || { echo "the GTest program failed" >&2; exit 1; }
grep -q ' 3 passed' "$work/out" || { echo "the pytest tests failed" >&2; exit 1; }
