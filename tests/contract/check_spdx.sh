#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Every tracked source, header, script and build file names its licence in
# an SPDX-License-Identifier line near its top. Data (fuzz corpora, images,
# the ABI baseline, sample logs) and the Debian packaging files, which
# debian/copyright covers, are left out; a file that takes no comment has a
# FILE.license beside it.
#
#   check_spdx.sh SOURCE_DIR
set -eu
cd "$1"
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "not a git checkout; skipped"
  exit 77
fi
missing=0
for f in $(git ls-files); do
  case "$f" in
    fuzz/corpus/* | fuzz/state-corpus/* | *.png | abi/libvelmor.abi | COPYING | debian/* | \
      tools/service/sample-logs/* | *.license) continue ;;
  esac
  [ -f "$f" ] || continue
  if head -n 5 "$f" | grep -q "SPDX-License-Identifier: " || [ -f "$f.license" ]; then
    continue
  fi
  echo "no SPDX-License-Identifier line: $f"
  missing=$((missing + 1))
done
[ "$missing" -eq 0 ]
