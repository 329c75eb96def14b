#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Compares the built library with the ABI baseline in abi/:
# - the exported functions with every type they reach, GLib's included (a
#   parameter that becomes a gint where it was a gconstpointer is a change
#   of GLib's typedef, as libabigail sees it);
# - the types the public headers define (VelmorIface, VelmorProxy,
#   VelmorSkeleton and their class structures), whether a function reaches
#   them or not, and no other type;
# - the sizes and member offsets of those structures, as plain lines: across
#   compilers libabigail lets a harmless difference in a parent structure
#   (GDBusProxyClass as GCC and clang describe it) hide a real change.
# Any difference fails; abi/update-baseline.sh records a change that is meant.
#
#   check_abidiff.sh LIBRARY VELMOR_CONFIG_H
set -eu
if ! command -v abidiff >/dev/null 2>&1; then
  echo "abidiff (libabigail) is not installed; skipped"
  exit 77
fi
top=$(cd "$(dirname "$0")/../.." && pwd)
now=$(mktemp)
was_layout=$(mktemp)
now_layout=$(mktemp)
trap 'rm -f "$now" "$was_layout" "$now_layout"' EXIT
"$top/abi/dump.sh" "$1" "$2" "$now"
status=0
echo "The exported functions and the types they reach:"
abidiff --suppressions "$top/abi/libvelmor.abignore" "$top/abi/libvelmor.abi" "$now" || status=1
echo "The types of the public headers:"
abidiff --non-reachable-types --suppressions "$top/abi/libvelmor.abignore" \
  --suppressions "$top/abi/unreachable.abignore" "$top/abi/libvelmor.abi" "$now" || status=1
echo "The layout of the public structures:"
awk -f "$top/abi/public-layout.awk" "$top/abi/libvelmor.abi" | sort -u >"$was_layout"
awk -f "$top/abi/public-layout.awk" "$now" | sort -u >"$now_layout"
if [ ! -s "$was_layout" ]; then
  echo "no public structure found in abi/libvelmor.abi"
  status=1
fi
diff -u "$was_layout" "$now_layout" || status=1
exit $status
