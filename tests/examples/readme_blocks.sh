#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Extracts the C code blocks of README.md, so that the build compiles them
# and the tests run them: the README's code cannot rot unnoticed.
#
# Usage: readme_blocks.sh README OUT_DIR WRAPPER...
#
# Each ```c block of the README must follow (blank lines may come between)
# a line naming the program of this folder that compiles and runs it:
#
#   <!-- compiled and run by tests/examples/readme_client.c -->
#
# The block is written to OUT_DIR/readme_client.inc, which that wrapper
# includes at file scope and gives what the block needs: a main() that calls
# the block's function, a bus connection. The WRAPPER arguments are the
# wrappers that exist (file names like readme_client.c); every one must get
# exactly one block, and every block must have one, so that no block escapes
# the build and none disappears from it. A #line directive keeps the
# compiler's messages on the README's own lines.
set -eu

if [ $# -lt 3 ]; then
  echo "usage: $0 README OUT_DIR WRAPPER..." >&2
  exit 2
fi
readme=$1
out=$2
shift 2
mkdir -p "$out"

awk -v readme="$readme" -v out="$out" -v wrappers="$*" '
function fail(message) {
  printf "%s:%d: %s\n", readme, FNR, message > "/dev/stderr"
  failed = 1
  exit 1
}
BEGIN {
  n = split(wrappers, list, " ")
  for (i = 1; i <= n; i++)
    wanted[list[i]] = 1
}
in_block && /^```[ \t]*$/ {
  close(file)
  in_block = 0
  next
}
in_block {
  print > file
  next
}
/^```c[ \t]*$/ {
  if (marker == "")
    fail("this C block has no \"<!-- compiled and run by tests/examples/NAME.c -->\" line before it")
  if (!(marker in wanted))
    fail("tests/examples/" marker " does not exist")
  if (marker in done)
    fail("a second block for tests/examples/" marker)
  done[marker] = 1
  file = out "/" substr(marker, 1, length(marker) - 2) ".inc"
  printf "#line %d \"%s\"\n", FNR + 1, readme > file
  in_block = 1
  marker = ""
  next
}
/^<!-- compiled and run by tests\/examples\/[A-Za-z0-9_]+\.c -->[ \t]*$/ {
  marker = $6
  sub(/^tests\/examples\//, "", marker)
  next
}
/^[ \t]*$/ { next }
{ marker = "" }
END {
  if (failed)
    exit 1
  if (in_block)
    fail("the C block does not end")
  for (w in wanted)
    if (!(w in done)) {
      printf "%s: no C block for tests/examples/%s\n", readme, w > "/dev/stderr"
      exit 1
    }
}
' "$readme"
