# SPDX-License-Identifier: LGPL-2.1-or-later
# Sourced by the scripts that make Debian roots with mmdebstrap:
# `host_mirror SUITE` prints the mirror that this machine's apt sources name
# for SUITE (deb822 .sources files, then sources.list), so that no host name
# is written into the repository.
host_mirror() {
  local suite=$1 f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk -v suite="$suite" '
      BEGIN { RS = ""; FS = "\n" }
      {
        uri = ""; deb = 0; ours = 0; enabled = 1
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^#/) continue
          if (line ~ /^Types:/ && line ~ /[ \t]deb([ \t]|$)/) deb = 1
          if (line ~ /^Enabled:[ \t]*no/) enabled = 0
          if (line ~ /^URIs:/) { sub(/^URIs:[ \t]*/, "", line); split(line, u, /[ \t]+/); uri = u[1] }
          if (line ~ /^Suites:/) {
            sub(/^Suites:[ \t]*/, "", line)
            n = split(line, w, /[ \t]+/)
            for (j = 1; j <= n; j++) if (w[j] == suite) ours = 1
          }
        }
        if (deb && ours && enabled && uri != "") { print uri; exit }
      }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" | awk -v suite="$suite" '$1 == "deb" && $3 == suite { print $2 }'
  done
}
