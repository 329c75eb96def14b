#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# g-ir-scanner --identifier-filter-cmd: reads one C identifier on standard
# input and prints the identifier that the scanner names the symbol by.
#
# The interface type's C name, Velmor, equals the namespace's identifier
# prefix, which would leave it without a name in the typelib. It is named
# as if it were VelmorVelmor (as its macros VELMOR_TYPE_VELMOR and
# VELMOR_VELMOR() already spell it): Velmor.Velmor in the typelib, its
# class structure Velmor.VelmorIface. The C names stay as they are.
IFS= read -r identifier || [ -n "$identifier" ] || exit 1
case $identifier in
  Velmor | _Velmor | VelmorIface | _VelmorIface)
    printf '%s\n' "$identifier" | sed 's/Velmor/VelmorVelmor/' ;;
  *)
    printf '%s\n' "$identifier" ;;
esac
