#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Compares the built library with the ABI baseline in abi/: the exported
# functions' types and the layout of every type the public headers define
# (VelmorIface, VelmorProxy, VelmorSkeleton and their class structures),
# whether a function reaches it or not. Any difference fails;
# abi/update-baseline.sh records a change that is meant.
#
#   check_abidiff.sh LIBRARY VELMOR_CONFIG_H
set -eu
if ! command -v abidiff >/dev/null 2>&1; then
  echo "abidiff (libabigail) is not installed; skipped"
  exit 77
fi
top=$(cd "$(dirname "$0")/../.." && pwd)
now=$(mktemp)
trap 'rm -f "$now"' EXIT
"$top/abi/dump.sh" "$1" "$2" "$now"
abidiff --non-reachable-types --suppressions "$top/abi/libvelmor.abignore" \
  "$top/abi/libvelmor.abi" "$now"
