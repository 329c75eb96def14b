# SPDX-License-Identifier: LGPL-2.1-or-later
"""The HTML reference has a page for every exported function and every signal,
and every link inside it leads to a page (and an anchor) that exists.

Pages are found by the names gi-docgen gives them, from the GIR: func.NAME,
method.TYPE.NAME, ctor.TYPE.NAME, type_func.TYPE.NAME and signal.TYPE.NAME.
A type's get-type function is documented on its type's page.

Usage: check_reference.py REFERENCE_DIR GIR SYMBOLS
"""

import html.parser
import os
import sys
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

CORE = "{http://www.gtk.org/introspection/core/1.0}"
C = "{http://www.gtk.org/introspection/c/1.0}"
GLIB = "{http://www.gtk.org/introspection/glib/1.0}"

REFERENCE, GIR_PATH, SYMBOLS_PATH = sys.argv[1], sys.argv[2], sys.argv[3]
del sys.argv[1:4]

TYPE_PAGES = {"class": "class", "interface": "iface"}


def pages_by_symbol(namespace):
    """C identifier -> the page that documents it."""
    pages = {}
    for node in namespace.findall(CORE + "function"):
        if node.get("moved-to") is None:
            pages[node.get(C + "identifier")] = f"func.{node.get('name')}.html"
    for kind, prefix in TYPE_PAGES.items():
        for type_node in namespace.findall(CORE + kind):
            name = type_node.get("name")
            pages[type_node.get(GLIB + "get-type")] = f"{prefix}.{name}.html"
            for element, page in (("method", "method"), ("constructor", "ctor"),
                                  ("function", "type_func")):
                for node in type_node.findall(CORE + element):
                    pages[node.get(C + "identifier")] = f"{page}.{name}.{node.get('name')}.html"
    return pages


def signal_pages(namespace):
    return [f"signal.{type_node.get('name')}.{signal.get('name')}.html"
            for kind in TYPE_PAGES for type_node in namespace.findall(CORE + kind)
            for signal in type_node.findall(GLIB + "signal")]


class Links(html.parser.HTMLParser):
    """The links and the anchors of one page."""

    def __init__(self):
        super().__init__()
        self.links, self.anchors = [], set()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        for key in ("id", "name"):
            if attrs.get(key):
                self.anchors.add(attrs[key])
        for key in ("href", "src"):
            if attrs.get(key) is not None:
                self.links.append(attrs[key])


def parse(path):
    parser = Links()
    with open(path, encoding="utf-8") as f:
        parser.feed(f.read())
    return parser


class ReferenceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.namespace = ET.parse(GIR_PATH).getroot().find(CORE + "namespace")

    def test_every_exported_function_has_a_page(self):
        pages = pages_by_symbol(self.namespace)
        with open(SYMBOLS_PATH) as f:
            symbols = [line.strip() for line in f if line.strip() and not line.startswith("#")]
        for symbol in symbols:
            with self.subTest(symbol=symbol):
                self.assertIn(symbol, pages)
                path = os.path.join(REFERENCE, pages[symbol])
                self.assertTrue(os.path.isfile(path), pages[symbol])
                if not pages[symbol].split(".")[0] in TYPE_PAGES.values():
                    with open(path, encoding="utf-8") as page:
                        self.assertIn(symbol, page.read())

    def test_every_signal_has_a_page(self):
        pages = signal_pages(self.namespace)
        self.assertEqual(len(pages), 35)
        for page in pages:
            with self.subTest(page=page):
                self.assertTrue(os.path.isfile(os.path.join(REFERENCE, page)))

    def test_internal_links_resolve(self):
        parsed = {}

        def page(path):
            if path not in parsed:
                parsed[path] = parse(path)
            return parsed[path]

        files = [f for f in os.listdir(REFERENCE) if f.endswith(".html")]
        self.assertGreater(len(files), 200)
        checked = 0
        for name in files:
            path = os.path.join(REFERENCE, name)
            for link in page(path).links:
                url = urllib.parse.urlsplit(link)
                if url.scheme or url.netloc:
                    continue  # another site, or javascript: (urlmap.js resolves those)
                target = (os.path.normpath(os.path.join(REFERENCE, urllib.parse.unquote(url.path)))
                          if url.path else path)
                with self.subTest(page=name, link=link):
                    self.assertTrue(os.path.isfile(target))
                    if url.fragment and target.endswith(".html"):
                        self.assertIn(urllib.parse.unquote(url.fragment), page(target).anchors)
                checked += 1
        self.assertGreater(checked, 1000)


if __name__ == "__main__":
    unittest.main(verbosity=1)
