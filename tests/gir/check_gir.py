# SPDX-License-Identifier: LGPL-2.1-or-later
"""Velmor-1.0.gir describes every exported function, introspectable and documented.

Every symbol of abi/libvelmor.symbols is in the GIR (a function, method or
constructor by its C identifier, or a type's get-type function), none is
marked introspectable="0" and each has its documentation; every signal has
its documentation; and the annotations that the type mapping promises hold
for every parameter: C out locations are out values (caller frees strings,
arrays and variants), C string arrays are zero-terminated arrays.

Usage: check_gir.py GIR SYMBOLS
"""

import sys
import unittest
import xml.etree.ElementTree as ET

CORE = "{http://www.gtk.org/introspection/core/1.0}"
C = "{http://www.gtk.org/introspection/c/1.0}"
GLIB = "{http://www.gtk.org/introspection/glib/1.0}"
CALLABLES = ("function", "method", "constructor", "virtual-method")

GIR_PATH, SYMBOLS_PATH = sys.argv[1], sys.argv[2]
del sys.argv[1:3]


def exported_symbols():
    with open(SYMBOLS_PATH) as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


def has_doc(node):
    doc = node.find(CORE + "doc")
    return doc is not None and doc.text and doc.text.strip()


class GirTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = ET.parse(GIR_PATH).getroot()
        cls.namespace = cls.root.find(CORE + "namespace")
        cls.callables = {}
        for kind in CALLABLES[:-1]:
            for node in cls.namespace.iter(CORE + kind):
                # A function the scanner moved to a type stays behind as a
                # copy of the same symbol; the type's entry is the one.
                if node.get("moved-to") is None:
                    cls.callables[node.get(C + "identifier")] = node
        cls.get_types = {node.get(GLIB + "get-type"): node for node in cls.namespace
                         if node.get(GLIB + "get-type")}

    def test_names(self):
        # The interface type has a name; the proxy and skeleton theirs.
        self.assertEqual(self.namespace.get("name"), "Velmor")
        names = {node.get("name") for node in self.namespace}
        self.assertTrue({"Velmor", "Proxy", "Skeleton", "LibError"} <= names)
        self.assertNotIn("", names)

    def test_every_exported_function_is_introspectable_and_documented(self):
        symbols = exported_symbols()
        introspectable = 0
        for symbol in symbols:
            with self.subTest(symbol=symbol):
                node = self.callables.get(symbol, self.get_types.get(symbol))
                self.assertIsNotNone(node, "not in the GIR")
                self.assertNotEqual(node.get("introspectable"), "0")
                if symbol in self.callables:
                    self.assertTrue(has_doc(node), "no documentation")
                    for param in node.iter(CORE + "parameter"):
                        self.assertTrue(has_doc(param), "parameter " + param.get("name"))
                introspectable += 1
        print(f"{introspectable} of {len(symbols)} exported functions are introspectable")

    def test_every_signal_and_virtual_method_is_documented(self):
        signals = list(self.namespace.iter(GLIB + "signal"))
        self.assertEqual(len(signals), 35)
        for node in signals + list(self.namespace.iter(CORE + "virtual-method")):
            with self.subTest(name=node.get("name")):
                self.assertTrue(has_doc(node))
                for param in node.iter(CORE + "parameter"):
                    self.assertTrue(has_doc(param), "parameter " + param.get("name"))
        handle = [n for n in signals if n.get("name").startswith("handle-")]
        for node in handle:
            with self.subTest(name=node.get("name")):
                self.assertTrue(node.find(CORE + "return-value").find(CORE + "doc") is not None)

    def test_annotations_follow_the_type_mapping(self):
        nodes = [n for kind in CALLABLES for n in self.namespace.iter(CORE + kind)]
        for node in nodes:
            for param in node.iter(CORE + "parameter"):
                ctype = (param.find(CORE + "type") if param.find(CORE + "type") is not None
                         else param.find(CORE + "array"))
                ctype = ctype.get(C + "type") if ctype is not None else None
                where = f"{node.get('name')}: {param.get('name')} ({ctype})"
                with self.subTest(where=where):
                    if ctype in ("gchar**", "gchar***", "GVariant**", "gint*", "guint*",
                                 "gboolean*"):
                        self.assertEqual(param.get("direction"), "out")
                        self.assertEqual(param.get("optional"), "1")
                    if ctype in ("gchar**", "gchar***", "GVariant**"):
                        self.assertEqual(param.get("transfer-ownership"), "full")
                    if ctype in ("gchar***", "const gchar* const*"):
                        array = param.find(CORE + "array")
                        self.assertIsNotNone(array, "a string array")
                        self.assertNotIn("length", array.attrib)
                        self.assertEqual(array.find(CORE + "type").get("name"), "utf8")
                    if ctype == "GAsyncReadyCallback":
                        self.assertEqual(param.get("scope"), "async")

    def test_constructors_give_a_proxy_or_skeleton(self):
        for cls in self.namespace.iter(CORE + "class"):
            for node in cls.iter(CORE + "constructor"):
                with self.subTest(constructor=node.get(C + "identifier")):
                    ret = node.find(CORE + "return-value")
                    self.assertEqual(ret.get("transfer-ownership"), "full")
                    self.assertEqual(ret.find(CORE + "type").get("name"), cls.get("name"))


if __name__ == "__main__":
    unittest.main(verbosity=1)
