#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# The figures that a page quotes from bench/REPORT.md are the report's:
# every number (with its sign and unit) between the lines
# "<!-- figures of bench/REPORT.md -->" and
# "<!-- end of figures of bench/REPORT.md -->" appears in the report, so
# that a new report (bench/report.sh) and the page change together.
#
#   check_figures.sh PAGE REPORT
set -eu
page=$1
report=$2
section=$(awk '/^<!-- end of figures of bench\/REPORT\.md -->/ { inside = 0 }
  inside { print }
  /^<!-- figures of bench\/REPORT\.md -->/ { inside = 1 }' "$page")
[ -n "$section" ] || { echo "$page quotes no figures of $report"; exit 1; }

figures=$(printf '%s\n' "$section" | grep -oE '[-+]?[0-9]+([.,][0-9]+)*( ?(%|×|µs|kB))?' | sort -u)
missing=0
newline='
'
IFS=$newline
for figure in $figures; do
  grep -qF -- "$figure" "$report" && continue
  echo "$page: \"$figure\" is not in $report"
  missing=$((missing + 1))
done
[ "$missing" -eq 0 ] || exit 1
echo "$(printf '%s\n' "$figures" | wc -l) figures of $page are in $report"
