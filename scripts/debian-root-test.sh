#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Passes the test suite on a fresh Debian root (Debian 13 by default): makes
# the root with mmdebstrap from the mirror that this machine's apt uses, with
# nothing but apt in it, clones the committed tree (HEAD) into it and runs
# the README's two commands there, in a mount namespace of its own:
# scripts/test.sh, whose scripts/deps.sh installs every package, then
# scripts/demo.sh on the same build. The build must write no warning (compiler,
# g-ir-scanner, vapigen, gi-docgen) and build the GIR, the typelib, the vapi
# and the reference. Needs root; installs mmdebstrap if it is missing.
set -euo pipefail

usage() {
  cat <<'USAGE'
Usage: scripts/debian-root-test.sh [--suite SUITE] [--keep] [ROOT_DIR]

  --suite SUITE  the Debian suite of the root (default: trixie)
  --keep         leave the root in place afterwards (with the build in
                 ROOT_DIR/src/build and the log in ROOT_DIR/test.log)
  ROOT_DIR       where to make the root: a new or empty folder (default: a
                 temporary one)
  --help         this text

VELMOR_WERROR (OFF unless set) is passed to the build inside the root.
USAGE
}

suite=trixie
keep=0
root=
while [ $# -gt 0 ]; do
  case $1 in
  --suite)
    [ $# -ge 2 ] || { usage >&2; exit 2; }
    suite=$2
    shift 2
    ;;
  --keep) keep=1; shift ;;
  -h | --help) usage; exit 0 ;;
  -*)
    echo "debian-root-test.sh: unknown option: $1" >&2
    usage >&2
    exit 2
    ;;
  *)
    [ -z "$root" ] || { usage >&2; exit 2; }
    root=$1
    shift
    ;;
  esac
done

top=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "debian-root-test.sh: needs root (mmdebstrap, mounts, chroot)" >&2; exit 1; }
"$top/scripts/deps.sh" --packages mmdebstrap util-linux git

# The mirror of this machine's own Debian release, as its apt sources name
# it; it serves the other releases too.
. "$top/scripts/apt-mirror.sh"
uri=$(host_mirror "$(. /etc/os-release && echo "$VERSION_CODENAME")" | head -n 1)
[ -n "$uri" ] || { echo "debian-root-test.sh: no Debian mirror in /etc/apt's sources" >&2; exit 1; }

made_temp=0
if [ -z "$root" ]; then
  root=$(mktemp -d "${TMPDIR:-/var/tmp}/velmor-root.XXXXXX")
  made_temp=1
elif [ -e "$root" ] && [ -n "$(ls -A "$root")" ]; then
  echo "debian-root-test.sh: $root is not empty" >&2
  exit 1
fi
root=$(mkdir -p "$root" && cd "$root" && pwd)
cleanup() {
  if [ "$keep" -eq 0 ]; then
    rm -rf --one-file-system "$root"
  else
    echo "The root stays in $root"
  fi
}
trap cleanup EXIT

now() { date +%s; }
start=$(now)
echo "Making a $suite root in $root from $uri"
mmdebstrap --quiet --variant=apt --mode=root "$suite" "$root" "deb $uri $suite main"
made=$(now)

# The committed tree only, as a fresh checkout would have it.
git clone --quiet --no-hardlinks "$top" "$root/src"
git -C "$root/src" checkout --quiet --detach "$(git -C "$top" rev-parse HEAD)"
cp /etc/resolv.conf "$root/etc/resolv.conf"

# The mounts live in a private namespace and go with it.
set +e
unshare --mount --propagation private bash -euc '
  root=$1
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts" 2>/dev/null || true
  mount -t tmpfs tmpfs "$root/tmp"
  mkdir -p "$root/run"
  mount -t tmpfs tmpfs "$root/run"
  exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    TERM=dumb VELMOR_WERROR="$2" bash -c "cd /src && scripts/test.sh && scripts/demo.sh"
' root-test "$root" "${VELMOR_WERROR:-OFF}" 2>&1 | tee "$root/test.log"
status=${PIPESTATUS[0]}
set -e
tested=$(now)

# What the configure summary must say, and no warning of a compiler, the
# scanner or gi-docgen in what the build printed before the tests started
# (the configure's own notes, such as where the bus policy goes, are not
# the build's).
for part in "the GIR and typelib" "the vapi" "the HTML reference"; do
  if ! grep -q -- "--   $part (VELMOR_BUILD_[A-Z]*): yes" "$root/test.log"; then
    echo "debian-root-test.sh: $part not built in the $suite root"
    status=1
  fi
done
if sed '/^Test project /,$d' "$root/test.log" \
  | grep -v -e '^CMake Warning' -e 'warnings as errors (VELMOR_WERROR)' | grep -i "warning"; then
  echo "debian-root-test.sh: the build in the $suite root printed warnings (above)"
  status=1
fi
echo "debian-root-test.sh: $suite root made in $((made - start)) s, built and tested in $((tested - made)) s; status $status"
exit "$status"
