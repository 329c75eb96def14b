#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Extracts the C, shell and Vala code blocks of README.md or of a page of
# docs/, so that the build compiles them and the tests run them: the code
# that users read cannot rot unnoticed.
#
# Usage: readme_blocks.sh MARKDOWN OUT_DIR WRAPPER...
#
# Each ```c, ```sh and ```vala block of MARKDOWN must follow (blank lines
# may come between) a line naming what runs it. Most name a program or
# script of this folder:
#
#   <!-- compiled and run by tests/examples/readme_client.c -->
#   <!-- compiled and run by tests/examples/readme_vala.sh -->
#
# A C block is written to OUT_DIR/readme_client.inc, which that wrapper
# includes at file scope and gives what the block needs: a main() that calls
# the block's function, a bus connection; a #line directive keeps the
# compiler's messages on the page's own lines. A shell or Vala block is
# written to OUT_DIR/NAME.sh or OUT_DIR/NAME.vala for the wrapper NAME.sh,
# which runs it as a reader would. The WRAPPER arguments are the wrappers
# that exist (file names like readme_client.c); every one must get exactly
# one block of each language it takes (a .c wrapper C, a .sh wrapper shell
# and at most one Vala block), and every block must have one, so that no
# block escapes the build and none disappears from it. The wrappers of one
# page are given with that page; a block that names another page's wrapper
# fails.
#
# The commands that only CI can run (they build the whole tree, cross-build
# or install packages) follow
#
#   <!-- run by .ci/run -->
#
# and the minimal build's command follows <!-- run by
# scripts/minimal-build.sh -->, the commands of a cross build with one's own
# toolchain file <!-- run by scripts/cross-build-no-emulator.sh -->: those
# scripts (run by .ci/run) read the block from README.md and run it as
# written.
#
# Each command line of a block that .ci/run runs must be a command of
# .ci/run (at the top of the tree), where "$top/PATH" is written PATH and
# build or output folder arguments ("$top/NAME") are left out.
set -eu

if [ $# -lt 3 ]; then
  echo "usage: $0 MARKDOWN OUT_DIR WRAPPER..." >&2
  exit 2
fi
readme=$1
out=$2
shift 2
top=$(cd "$(dirname "$0")/../.." && pwd)
ci=$top/.ci/run
# Only the top README's blocks can be read by the scripts.
top_readme=0
[ "$(cd "$(dirname "$readme")" && pwd)/$(basename "$readme")" = "$top/README.md" ] && top_readme=1
mkdir -p "$out"

# The commands of .ci/run, as the pages write them.
ci_commands=$(sed -n 's/^[ \t]*"\$top\/\([^"]*\)"/\1/p' "$ci" \
  | sed 's/ "\$top\/[^"]*"//g; s/[ \t]*$//')

awk -v readme="$readme" -v out="$out" -v wrappers="$*" -v ci_commands="$ci_commands" \
  -v top_readme="$top_readme" '
function fail(message) {
  printf "%s:%d: %s\n", readme, FNR, message > "/dev/stderr"
  failed = 1
  exit 1
}
BEGIN {
  n = split(wrappers, list, " ")
  for (i = 1; i <= n; i++)
    wanted[list[i]] = 1
  n = split(ci_commands, list, "\n")
  for (i = 1; i <= n; i++)
    in_ci[list[i]] = 1
}
in_block && /^```[ \t]*$/ {
  if (file != "")
    close(file)
  in_block = 0
  skip_block = 0
  next
}
in_block && skip_block { next }
in_block && file == "" {
  # A command line of a block that .ci/run runs.
  line = $0
  sub(/[ \t]*#.*$/, "", line)
  if (line != "" && !(line in in_ci))
    fail("\"" line "\" is not a command of .ci/run")
  next
}
in_block {
  print > file
  next
}
/^```(c|sh|vala)[ \t]*$/ {
  lang = substr($0, 4)
  sub(/[ \t]*$/, "", lang)
  if (marker == "")
    fail("this " lang " block has no \"<!-- compiled and run by tests/examples/NAME -->\" or \"<!-- run by .ci/run -->\" line before it")
  if (marker == ".ci/run") {
    if (lang != "sh")
      fail("only shell commands can be run by .ci/run")
    file = ""
  } else if (marker ~ /^scripts\//) {
    # That script reads the block from README.md itself and runs it.
    if (lang != "sh")
      fail("only shell commands can be run by " marker)
    if (!top_readme)
      fail(marker " reads its block from README.md, not from this page")
    skip_block = 1
    file = ""
  } else {
    if (!(marker in wanted))
      fail("tests/examples/" marker " is not a wrapper given for this page")
    base = marker
    sub(/\.[a-z]+$/, "", base)
    kind = substr(marker, length(base) + 2)
    if (kind == "c" && lang != "c" || kind == "sh" && lang == "c")
      fail("tests/examples/" marker " does not take a " lang " block")
    if ((marker, lang) in done)
      fail("a second " lang " block for tests/examples/" marker)
    done[marker, lang] = 1
    if (lang == "c") {
      file = out "/" base ".inc"
      printf "#line %d \"%s\"\n", FNR + 1, readme > file
    } else
      file = out "/" base "." lang
  }
  in_block = 1
  marker = ""
  next
}
/^<!-- compiled and run by tests\/examples\/[A-Za-z0-9_]+\.(c|sh) -->[ \t]*$/ {
  marker = $6
  sub(/^tests\/examples\//, "", marker)
  next
}
/^<!-- run by \.ci\/run -->[ \t]*$/ {
  marker = ".ci/run"
  next
}
/^<!-- run by scripts\/(minimal-build|cross-build-no-emulator)\.sh -->[ \t]*$/ {
  marker = $4
  next
}
/^[ \t]*$/ { next }
{ marker = "" }
END {
  if (failed)
    exit 1
  if (in_block)
    fail("the block does not end")
  for (w in wanted) {
    lang = w
    sub(/^.*\./, "", lang)
    if (!((w, lang) in done)) {
      printf "%s: no %s block for tests/examples/%s\n", readme, lang, w > "/dev/stderr"
      exit 1
    }
  }
}
' "$readme"
