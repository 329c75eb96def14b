#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# The recipes of docs/deployment.md for the client group create the group
# that the sysusers.d file and the bus policy name: the blocks after
# "<!-- checked by tests/install/check_group_recipes.sh -->" are, in order,
# the sysusers.d file (which the Debian package installs under a name of its
# own, so its copy must say the same), a Buildroot users table and the lines
# of a Yocto recipe. The Buildroot lines are checked against its users-table
# syntax (nine fields, the last free text).
# Usage: check_group_recipes.sh DOC SYSUSERS_TEMPLATE POLICY_TEMPLATE DEBIAN_SYSUSERS
set -euo pipefail
doc=$1
sysusers_template=$2
policy_template=$3
debian_sysusers=$4
group=velmor # the default of VELMOR_CLIENT_GROUP, which the page shows
fail() {
  echo "check_group_recipes: $*" >&2
  exit 1
}

blocks=$(mktemp -d)
trap 'rm -rf "$blocks"' EXIT
awk -v out="$blocks" '
  /<!-- checked by tests\/install\/check_group_recipes.sh -->/ { want = 1; next }
  want && /^```/ { n++; want = 0; inside = 1; next }
  inside && /^```/ { inside = 0; next }
  inside { print > (out "/" n) }
' "$doc"
[ "$(ls "$blocks" | wc -l)" -eq 3 ] || fail "expected 3 checked blocks, found $(ls "$blocks" | wc -l)"

# The sysusers.d file as the build writes it for the default group.
diff <(sed "s/@VELMOR_CLIENT_GROUP@/$group/" "$sysusers_template" | grep -v '^#') "$blocks/1" \
  || fail "the page's sysusers.d line is not the installed file's"
diff <(grep -v '^#' "$debian_sysusers") "$blocks/1" \
  || fail "the Debian package's sysusers.d file is not the installed file's"
grep -q "group=\"@VELMOR_CLIENT_GROUP@\"" "$policy_template" \
  || fail "the bus policy does not name the client group"

# Buildroot: username uid group gid password home shell groups comment.
member=false
while read -r user uid grp gid password home shell groups comment; do
  [ -n "$comment" ] || fail "Buildroot: fewer than nine fields: $user $uid $grp $gid"
  [[ $uid =~ ^(-1|-2|[0-9]+)$ && $gid =~ ^(-1|-2|[0-9]+)$ ]] || fail "Buildroot: uid/gid $uid/$gid"
  [[ $password =~ ^(-|\*|!.*|=.*|\$.*)$ ]] || fail "Buildroot: password field $password"
  [[ $home == - || $home == /* ]] && [[ $shell == - || $shell == /* ]] \
    || fail "Buildroot: home or shell $home $shell"
  if [ "$user" = - ]; then
    [ "$grp" = "$group" ] || fail "Buildroot: the group line creates $grp"
  elif [[ ,$groups, == *,$group,* ]]; then
    member=true
  fi
done < "$blocks/2"
grep -q "^- [-0-9]* $group " "$blocks/2" || fail "Buildroot: no line that creates only the group"
$member || fail "Buildroot: no user in the group"

# Yocto: the useradd class, for a package that USERADD_PACKAGES names.
grep -qx 'inherit useradd' "$blocks/3" || fail "Yocto: no inherit useradd"
grep -qx 'USERADD_PACKAGES = "${PN}"' "$blocks/3" || fail "Yocto: no USERADD_PACKAGES"
grep -qx "GROUPADD_PARAM:\${PN} = \"--system $group\"" "$blocks/3" \
  || fail "Yocto: GROUPADD_PARAM does not create $group"
echo "the group recipes of $(basename "$doc") create $group, as the sysusers.d files do"
