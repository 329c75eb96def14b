# SPDX-License-Identifier: LGPL-2.1-or-later
# Sourced by the scripts that take no option of their own: after the
# script's usage(), `no_options "$@"` answers -h and --help with it, and
# refuses any other option with it and status 2, before anything runs.
no_options() {
  for arg in "$@"; do
    case $arg in
      -h | --help) usage; exit 0 ;;
      -*) usage >&2; exit 2 ;;
    esac
  done
}
