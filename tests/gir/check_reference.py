# SPDX-License-Identifier: LGPL-2.1-or-later
"""The HTML reference has a page for every exported function and every signal,
and every link inside it leads to a page (and an anchor) that exists. The
section pages (the headers' overviews) link every function they name, the
one-shot page each one-shot function and the calls page every call; no page
or search text shows link or type markup as written, and no table row is
empty. Each section page shows example code, and every line of it is a
line of a file that the tests build or run (examples/, the install test's
CMake project), in order. Each parameter's transfer is said for its
direction (an out parameter's data is the caller's, freed with the function
its description names), and the interface's structure and the search's
entries of its slots carry the header's C names.

Pages are found by the names gi-docgen gives them, from the GIR: func.NAME,
method.TYPE.NAME, ctor.TYPE.NAME, type_func.TYPE.NAME and signal.TYPE.NAME.
A type's get-type function is documented on its type's page.

Usage: check_reference.py REFERENCE_DIR GIR SYMBOLS SOURCE_DIR
"""

import html.parser
import json
import os
import re
import sys
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

CORE = "{http://www.gtk.org/introspection/core/1.0}"
C = "{http://www.gtk.org/introspection/c/1.0}"
GLIB = "{http://www.gtk.org/introspection/glib/1.0}"

REFERENCE, GIR_PATH, SYMBOLS_PATH, SOURCE_DIR = sys.argv[1:5]
del sys.argv[1:5]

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


class Text(html.parser.HTMLParser):
    """The text of a page's main section without its code blocks, the code
    blocks (<pre>), and its table rows' cells."""

    def __init__(self):
        super().__init__()
        self.depth = 0  # inside <section id="main">, by nesting of sections
        self.text = []
        self.code, self.in_pre = [], False
        self.rows, self.cells = [], None

    def handle_starttag(self, tag, attrs):
        if tag == "section" and (self.depth or dict(attrs).get("id") == "main"):
            self.depth += 1
        elif tag == "pre" and self.depth:
            self.in_pre = True
            self.code.append("")
        elif tag == "tr":
            self.cells = []
        elif tag in ("td", "th") and self.cells is not None:
            self.cells.append("")

    def handle_endtag(self, tag):
        if tag == "section" and self.depth:
            self.depth -= 1
        elif tag == "pre":
            self.in_pre = False
        elif tag == "tr" and self.cells is not None:
            self.rows.append(self.cells)
            self.cells = None

    def handle_data(self, data):
        if self.in_pre:
            self.code[-1] += data
        elif self.depth:
            self.text.append(data)
        if self.cells:
            self.cells[-1] += data


def text_of(path):
    parser = Text()
    with open(path, encoding="utf-8") as f:
        parser.feed(f.read())
    return parser


# Markup of the doc comments that a page or a search text must not show as
# written: a gi-docgen link, a gtk-doc type, constant or parameter.
RAW_LINK = re.compile(r"\[(?:alias|callback|class|const|ctor|enum|error|flags|func|id|iface|"
                      r"method|property|signal|struct|type|vfunc)@")
RAW_SIGIL = re.compile(r"(?<![\w&])[#%@][A-Za-z_]")

# The section pages: the pages of the headers' SECTION blocks.
SECTION_PAGES = ("binding.html", "calls.html", "skeleton.html", "completions.html",
                 "one-shot.html")
# The pages with example code: the section pages and how to build and test.
EXAMPLE_PAGES = SECTION_PAGES + ("compiling.html",)
# The files whose code the pages may show: what the tests build and run.
EXAMPLE_SOURCES = ["examples/" + name for name in sorted(os.listdir(os.path.join(SOURCE_DIR, "examples")))]
EXAMPLE_SOURCES.append("tests/install/CMakeLists.txt")


def is_subsequence(lines, of):
    """Whether `lines` are lines of `of`, in order."""
    rest = iter(of)
    return all(any(line == other for other in rest) for line in lines)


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

    def test_section_pages_link_each_function_they_name(self):
        pages = pages_by_symbol(self.namespace)
        with open(SYMBOLS_PATH) as f:
            symbols = {line.strip() for line in f if line.strip() and not line.startswith("#")}
        for name in SECTION_PAGES:
            path = os.path.join(REFERENCE, name)
            links = {urllib.parse.urlsplit(link).path for link in parse(path).links}
            named = set(re.findall(r"\bvelmor_\w+", "".join(text_of(path).text))) & symbols
            for symbol in sorted(named):
                with self.subTest(page=name, symbol=symbol):
                    self.assertIn(pages[symbol], links)

    def test_example_code_is_code_of_the_sources(self):
        sources = {}
        for name in EXAMPLE_SOURCES:
            with open(os.path.join(SOURCE_DIR, name), encoding="utf-8") as f:
                sources[name] = [line.strip() for line in f]
        for page in EXAMPLE_PAGES:
            blocks = text_of(os.path.join(REFERENCE, page)).code
            with self.subTest(page=page):
                self.assertTrue(blocks, "no example code")
            for block in blocks:
                lines = [line.strip() for line in block.splitlines() if line.strip()]
                with self.subTest(page=page, block=lines[:2]):
                    self.assertGreater(len(lines), 2)
                    found = [name for name, source in sources.items() if is_subsequence(lines, source)]
                    self.assertTrue(found, "not the code of any of " + ", ".join(sources))

    def test_each_transfer_is_said_for_its_direction(self):
        arg = re.compile(r'<dd class="arg-description">(.*?)</dd>', re.S)
        transfer = re.compile(r'<td title="transfer: (\w+)">([^<]*(?:<code>[^<]*</code>[^<]*)*)</td>')
        free = re.compile(r"free it\s+with\s+<code>(\w+)\(\)</code>")
        seen = {"out": 0, "in": 0}
        for name in sorted(f for f in os.listdir(REFERENCE) if f.endswith(".html")):
            with open(os.path.join(REFERENCE, name), encoding="utf-8") as f:
                page = f.read()
            for dd in arg.findall(page):
                said = transfer.search(dd)
                if said is None:
                    continue
                direction = "out" if 'title="direction: out"' in dd else "in"
                with self.subTest(page=name, direction=direction, said=said.group(2)):
                    self.assertNotIn("responsible for freeing it", said.group(2).replace(
                        "The caller owns the data stored here and is responsible for freeing it", ""))
                    if direction == "out" and said.group(1) == "full":
                        seen["out"] += 1
                        frees = free.search(dd)
                        self.assertTrue(said.group(2).startswith("The caller owns the data"))
                        if frees:
                            self.assertIn("frees it with <code>%s()</code>" % frees.group(1),
                                          said.group(2))
                    elif direction == "in" and said.group(1) == "none":
                        seen["in"] += 1
                        self.assertIn("does not take ownership", said.group(2))
        self.assertGreater(seen["out"], 20)
        self.assertGreater(seen["in"], 400)

    def test_the_interface_carries_the_headers_names(self):
        iface = self.namespace.find(CORE + "interface")
        struct = self.namespace.find(CORE + "record[@" + GLIB + "is-gtype-struct-for='%s']"
                                     % iface.get("name"))
        c_struct = struct.get(C + "type")
        self.assertEqual(c_struct, "VelmorIface")
        with open(os.path.join(REFERENCE, "iface.%s.html" % iface.get("name")), encoding="utf-8") as f:
            page = f.read()
        self.assertIn("struct %s {" % c_struct, page)
        self.assertNotIn("VelmorVelmor", page)
        with open(os.path.join(REFERENCE, "index.json"), encoding="utf-8") as f:
            symbols = json.load(f)["symbols"]
        slots = {s["name"]: s for s in symbols if s["type"] == "vfunc"
                 and s["type_name"] == iface.get("name")}
        self.assertEqual(len(slots), 35)
        for slot in slots.values():
            self.assertEqual(slot.get("shown_type"), c_struct)
        signals = [s for s in symbols if s["type"] == "signal" and s["type_name"] == iface.get("name")]
        self.assertEqual({s.get("shown_type") for s in signals}, {iface.get(C + "type")})
        # search.js shows what the entries name, as the header writes it.
        with open(os.path.join(REFERENCE, "search.js"), encoding="utf-8") as f:
            search = f.read()
        self.assertNotIn("return meta.ns + doc.type_name", search)
        self.assertIn('(doc.shown_type || meta.ns + doc.type_name) + "." + doc.name', search)

    def test_family_pages_link_every_member(self):
        """The one-shot page links each one-shot function, the calls page
        each call, the completions page each completion and the skeleton's
        page each handle signal."""
        functions = [f"func.{node.get('name')}.html" for node in self.namespace.findall(CORE + "function")
                     if node.get("moved-to") is None]
        iface = self.namespace.find(CORE + "interface")
        methods = [node.get("name") for node in iface.findall(CORE + "method")]
        families = {
            "one-shot.html": functions,
            "calls.html": [f"method.{iface.get('name')}.{m}.html" for m in methods
                           if m.startswith("call_")],
            "completions.html": [f"method.{iface.get('name')}.{m}.html" for m in methods
                                 if m.startswith("complete_")],
            "skeleton.html": [f"signal.{iface.get('name')}.{node.get('name')}.html"
                              for node in iface.findall(GLIB + "signal")
                              if node.get("name").startswith("handle-")],
        }
        self.assertEqual(len(functions), 22)  # 21 one-shot functions and the error quark
        self.assertEqual(len(families["calls.html"]), 102)
        self.assertEqual(len(families["completions.html"]), 34)
        self.assertEqual(len(families["skeleton.html"]), 34)
        for name, members in families.items():
            links = {urllib.parse.urlsplit(link).path
                     for link in parse(os.path.join(REFERENCE, name)).links}
            for member in members:
                with self.subTest(page=name, member=member):
                    self.assertIn(member, links)

    def test_no_page_shows_markup_or_empty_rows(self):
        files = sorted(f for f in os.listdir(REFERENCE) if f.endswith(".html"))
        for name in files:
            page = text_of(os.path.join(REFERENCE, name))
            text = "".join(page.text)
            with self.subTest(page=name):
                self.assertIsNone(RAW_LINK.search(text))
                self.assertNotIn("#Velmor", text)
                # A row with a name and no value (a layout row may leave its
                # first cell empty).
                for row in page.rows:
                    self.assertTrue(all(cell.strip() for cell in row[1:]), row)

    def test_search_texts_show_no_markup(self):
        with open(os.path.join(REFERENCE, "index.json"), encoding="utf-8") as f:
            symbols = json.load(f)["symbols"]
        self.assertGreater(len(symbols), 200)
        for symbol in symbols:
            summary = symbol.get("summary", "")
            with self.subTest(symbol=symbol.get("name"), summary=summary):
                self.assertIsNone(RAW_LINK.search(summary))
                self.assertIsNone(RAW_SIGIL.search(summary.lstrip("# ")))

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
