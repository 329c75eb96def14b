#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The Vala block of docs/languages.md and its valac line (extracted by
# readme_blocks.sh into BLOCKS/readme_vala.vala and BLOCKS/readme_vala.sh):
# the line builds the block as client.vala against the build installed into
# a scratch prefix, as a reader would against an installed libvelmor, and
# the client runs under the installed velmor-test-bus. Exit status 77
# (skipped) when this build has no vapi or there is no valac.
# Usage: readme_vala.sh BLOCKS BUILD_DIR
set -euo pipefail
blocks=$1
build=$2
command -v valac > /dev/null || { echo "no valac: skipped"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > /dev/null
[ -f "$prefix/share/vala/vapi/velmor-1.0.vapi" ] || { echo "no vapi in this build: skipped"; exit 77; }
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name libvelmor.pc)")
lib=$(dirname "$(find "$prefix" -name 'libvelmor.so.*' | head -n 1)")
# valac finds the vapi under the data folders, as it finds /usr/share's.
export PKG_CONFIG_PATH XDG_DATA_DIRS=$prefix/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}

cp "$blocks/readme_vala.vala" "$work/client.vala"
(cd "$work" && sh -e "$blocks/readme_vala.sh") 2>&1 | tee "$work/valac.out"
[ -x "$work/client" ] || { echo "readme_vala: the valac line made no client" >&2; exit 1; }
out=$(cd "$work" && LD_LIBRARY_PATH=$lib "$prefix/bin/velmor-test-bus" ./client)
echo "$out"
[ "$out" = "operator: uid 1000, group users" ] || { echo "readme_vala: unexpected output" >&2; exit 1; }
