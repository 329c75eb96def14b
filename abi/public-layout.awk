# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Lists, from a libabigail ABI dump, the size of every structure that the
# public headers define and the offset of each of its members, one a line:
# what a program compiled against the headers relies on, told the same way
# whichever compiler and libabigail wrote the dump.
#
#   awk -f abi/public-layout.awk DUMP | sort -u
function attr(n,   m) { if (match($0, " " n "='[^']*'")) { m = substr($0, RSTART + length(n) + 3, RLENGTH - length(n) - 4); return m } return "" }
/<class-decl / {
  depth++
  if (depth == 1 && attr("name") ~ /^_Velmor/ && attr("is-declaration-only") != "yes" &&
      attr("filepath") ~ /(^|\/)(velmor_generated|velmor_client|velmor_config)\.h$/) {
    cur = attr("name"); print cur " " attr("size-in-bits") " bits"
  }
  if ($0 ~ /\/>[ \t]*$/) depth--
  next
}
/<\/class-decl>/ { depth--; if (depth == 0) cur = ""; next }
cur != "" && depth == 1 && /<data-member / { off = attr("layout-offset-in-bits"); next }
cur != "" && depth == 1 && /<var-decl / && off != "" { print cur "." attr("name") " at bit " off; off = "" }
