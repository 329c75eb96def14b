#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# A program whose time_t differs from the library's does not compile against
# the public header, in C99, C11 and C++, and the compiler says why. The
# other width is simulated with a copy of velmor_config.h that records it.
# Usage: check_time_t.sh C_COMPILER CXX_COMPILER SOURCE_DIR BUILD_INCLUDE_DIR PKG_CONFIG [FLAGS]
# (FLAGS: the build's own, -D_TIME_BITS=64 and the like, as one word)
set -euo pipefail
cc=$1
cxx=$2
src=$3
include=$4
pkg_config=$5
read -r -a flags <<< "${6:-}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "check_time_t: $*" >&2
  exit 1
}

bits=$(sed -n 's/^#define VELMOR_TIME_T_BITS \([0-9]*\)$/\1/p' "$include/velmor_config.h")
size=$(sed -n 's/^#define VELMOR_TIMEVAL_SIZE \([0-9]*\)$/\1/p' "$include/velmor_config.h")
[ -n "$bits" ] && [ -n "$size" ] || fail "velmor_config.h records no time_t width"
if [ "$bits" = 64 ]; then other_bits=32 other_size=$((size / 2)); else other_bits=64 other_size=$((size * 2)); fi
mkdir "$work/other"
sed "s/^#define VELMOR_TIME_T_BITS .*/#define VELMOR_TIME_T_BITS $other_bits/;
     s/^#define VELMOR_TIMEVAL_SIZE .*/#define VELMOR_TIMEVAL_SIZE $other_size/" \
  "$include/velmor_config.h" > "$work/other/velmor_config.h"
printf '#include <velmor_client.h>\nint main(void) { return 0; }\n' > "$work/consumer.c"
cp "$work/consumer.c" "$work/consumer.cpp"
read -r -a glib <<< "$("$pkg_config" --cflags gio-2.0)"

for lang in c99 c11 c++; do
  case $lang in
    c++) compile=("$cxx" -std=c++17 "$work/consumer.cpp") ;;
    *) compile=("$cc" -std="$lang" -pedantic "$work/consumer.c") ;;
  esac
  compile+=(${flags[@]+"${flags[@]}"})
  "${compile[@]}" -Wall -Wextra -Werror -I"$include" -I"$src/binding" -I"$src/client" \
    "${glib[@]}" -c -o "$work/ok.o" || fail "$lang: the library's own width does not compile"
  if "${compile[@]}" -I"$work/other" -I"$src/binding" -I"$src/client" "${glib[@]}" -c \
    -o "$work/other.o" 2> "$work/errors"; then
    fail "$lang: a $other_bits-bit time_t against a $bits-bit library compiles"
  fi
  grep -q "libvelmor was built with a $other_bits-bit time_t" "$work/errors" \
    || fail "$lang: the error does not say why: $(cat "$work/errors")"
done
echo "a consumer with a $other_bits-bit time_t is refused against this $bits-bit build"
