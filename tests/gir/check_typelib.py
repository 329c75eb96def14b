# SPDX-License-Identifier: LGPL-2.1-or-later
"""Velmor-1.0.typelib loads and lists every function of Velmor-1.0.gir.

The typelib is read back with g-ir-generate (the build machine's, which
reads a typelib of any word size, but only of its own byte order) and, when
given, with the target's own g-ir-generate through the emulator, which
loads it with the target's libgirepository. A typelib of the other byte
order (s390x's, on x86-64) is read by the target's alone, which must then
be given. Each must list the GIR's functions, methods, constructors
and get-type functions by C symbol; with --reference, so must another
typelib (the x86-64 build's, say). Prints the count.

Usage: check_typelib.py TYPELIB GIR [--reference TYPELIB] [--target-generate COMMAND...]
(--target-generate, with its command, comes last.)
"""

import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

CORE = "{http://www.gtk.org/introspection/core/1.0}"
C = "{http://www.gtk.org/introspection/c/1.0}"
GLIB = "{http://www.gtk.org/introspection/glib/1.0}"
CALLABLES = ("function", "method", "constructor")


def functions(root):
    """The C symbols of every callable and get-type function."""
    names = set()
    for node in root.iter():
        tag = node.tag.replace(CORE, "")
        if tag in CALLABLES and node.get(C + "identifier"):
            names.add(node.get(C + "identifier"))
        if node.get(GLIB + "get-type") and node.get(GLIB + "get-type") != "intern":
            names.add(node.get(GLIB + "get-type"))
    return names


def byte_order(typelib):
    """"little" or "big": the order whose header size is the file's own.

    g-ir-compiler writes the typelib in its machine's byte order; the header
    holds the total size as a guint32 at offset 40.
    """
    with open(typelib, "rb") as f:
        data = f.read()
    for order, code in (("little", "<"), ("big", ">")):
        if len(data) >= 44 and struct.unpack_from(code + "I", data, 40)[0] == len(data):
            return order
    raise SystemExit(f"{typelib}: not a typelib (no header size matches {len(data)} bytes)")


def read_typelib(command, typelib):
    xml = subprocess.run(command + [typelib], check=True, capture_output=True, text=True).stdout
    return functions(ET.fromstring(xml))


def main(argv):
    typelib, gir = argv[1], argv[2]
    rest = argv[3:]
    reference = None
    target_generate = None
    while rest:
        if rest[0] == "--reference" and len(rest) > 1:
            reference, rest = rest[1], rest[2:]
        elif rest[0] == "--target-generate" and len(rest) > 1:
            target_generate, rest = rest[1:], []
        else:
            break
    if rest:
        print(__doc__, file=sys.stderr)
        return 2

    expected = functions(ET.parse(gir).getroot())
    failed = False
    checks = []
    if byte_order(typelib) == sys.byteorder:
        checks.append(("g-ir-generate", ["g-ir-generate"], typelib))
    elif not target_generate:
        print(f"{typelib} is {byte_order(typelib)}-endian: the build machine's g-ir-generate "
              "cannot read it, and no --target-generate was given", file=sys.stderr)
        return 1
    else:
        print(f"{typelib} is {byte_order(typelib)}-endian: read by the target's g-ir-generate only")
    if target_generate:
        checks.append(("the target's g-ir-generate", target_generate, typelib))
    if reference:
        checks.append(("g-ir-generate, as the reference", ["g-ir-generate"], reference))
    for label, command, path in checks:
        found = read_typelib(command, path)
        if found != expected:
            failed = True
            print(f"{path} read by {label}: missing {sorted(expected - found)}, "
                  f"extra {sorted(found - expected)}", file=sys.stderr)
        else:
            print(f"{path} read by {label}: {len(found)} functions, as in the GIR")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
