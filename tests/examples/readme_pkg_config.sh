#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The README's pkg-config line (extracted by readme_blocks.sh into
# BLOCKS/readme_pkg_config.sh), run against the build installed into a
# scratch prefix: it names the installed headers and the library.
# Usage: readme_pkg_config.sh BLOCKS BUILD_DIR
set -euo pipefail
blocks=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > /dev/null
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name libvelmor.pc)")
export PKG_CONFIG_PATH

flags=$(cd "$work" && sh -e "$blocks/readme_pkg_config.sh")
echo "$flags"
# The -I and -L folders, wherever the .pc file says they are relative to it.
includes=" " libdirs=" "
for flag in $flags; do
  case $flag in
    -I*) includes+="$(cd "${flag#-I}" && pwd -P) " ;;
    -L*) libdirs+="$(cd "${flag#-L}" && pwd -P) " ;;
  esac
done
fail() {
  echo "readme_pkg_config: $* in the output of the README's pkg-config line" >&2
  exit 1
}
[[ $includes == *" $(cd "$prefix/include/velmor" && pwd -P) "* ]] || fail "no installed headers"
[[ $libdirs == *" $(cd "$(dirname "$(find "$prefix" -name libvelmor.so)")" && pwd -P) "* ]] \
  || fail "no installed library folder"
[[ " $flags " == *" -lvelmor "* ]] || fail "no -lvelmor"
