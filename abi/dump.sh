#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Writes the ABI of a built libvelmor as libabigail XML: the exported
# functions and every type that the public headers define, with file names
# but no paths, so that two builds in different folders compare alike.
#
#   abi/dump.sh LIBRARY VELMOR_CONFIG_H OUT
set -eu
usage() {
  echo "usage: abi/dump.sh LIBRARY VELMOR_CONFIG_H OUT"
  echo "Writes the ABI of LIBRARY as libabigail XML to OUT."
}
. "$(dirname "$0")/../scripts/options.sh"
no_options "$@"
[ $# -eq 3 ] || { usage >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
abidw --load-all-types --no-corpus-path --no-comp-dir-path --short-locs \
  --hf "$top/binding/velmor_generated.h" --hf "$top/client/velmor_client.h" --hf "$2" \
  --out-file "$3" "$1"
