# SPDX-License-Identifier: LGPL-2.1-or-later
"""velmor-service's error names agree wherever they are listed.

The introspection XML, the reference and the man pages are all made from
tools/man/service-errors.scd: the same names in the same order, each with
the same text, and each call's page in the reference names the errors that
its method's comment in the XML names, which are the methods that the
reference's errors page lists under each name.

Usage: check_service_errors.py XML REFERENCE_DIR [MAN_PAGE...]
"""

import html.parser
import os
import re
import sys
import unittest
import xml.dom.minidom

XML_PATH, REFERENCE = sys.argv[1], sys.argv[2]
MAN_PAGES = sys.argv[3:]
del sys.argv[1:]


def words(text):
    """The text as words, whatever the markup and the typography did to it."""
    for typographic, plain in (("\u201c", '"'), ("\u201d", '"'), ("\u2019", "'"),
                               ("\u2018", "'"), ("\xa0", " ")):
        text = text.replace(typographic, plain)
    return " ".join(text.split())


def comment_before(node):
    sibling = node.previousSibling
    while sibling is not None and sibling.nodeType == sibling.TEXT_NODE:
        sibling = sibling.previousSibling
    return sibling.data if sibling is not None and sibling.nodeType == sibling.COMMENT_NODE else ""


class Page(html.parser.HTMLParser):
    """The text of a page's main section, and its h3 headings."""

    def __init__(self):
        super().__init__()
        self.depth, self.in_heading = 0, False
        self.text, self.sections = [], []

    def handle_starttag(self, tag, attrs):
        if tag == "section" and (self.depth or dict(attrs).get("id") == "main"):
            self.depth += 1
        elif tag == "h3" and self.depth:
            self.in_heading = True
            self.sections.append(["", ""])

    def handle_endtag(self, tag):
        if tag == "section" and self.depth:
            self.depth -= 1
        elif tag == "h3":
            self.in_heading = False

    def handle_data(self, data):
        if not self.depth:
            return
        self.text.append(data)
        if self.sections:
            self.sections[-1][0 if self.in_heading else 1] += data


def page(name):
    parser = Page()
    with open(os.path.join(REFERENCE, name), encoding="utf-8") as f:
        parser.feed(f.read())
    return parser


class ServiceErrorsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        dom = xml.dom.minidom.parse(XML_PATH)
        interface = dom.getElementsByTagName("interface")[0]
        cls.service = interface.getAttribute("name")
        prefix = re.escape(cls.service + ".Error.")
        # "SERVICE.Error.NAME: text", the text running on to the next name.
        entries = re.findall(prefix + r"(\w+): (.*?)(?=\n\s*" + prefix + r"|\Z)",
                             comment_before(interface), re.S)
        cls.errors = [(name, words(text)) for name, text in entries]
        cls.method_errors = {}
        for method in interface.getElementsByTagName("method"):
            said = re.search(r"velmor-service's refusals: (.*)", comment_before(method), re.S)
            names = words(said.group(1)) if said else ""
            cls.method_errors[method.getAttribute("name")] = (
                [] if names == "none" else names.split(", "))

    def test_the_xml_lists_every_name_and_every_method(self):
        self.assertGreaterEqual(len(self.errors), 8)
        self.assertEqual(len(self.method_errors), 34)
        names = [name for name, _ in self.errors]
        for method, errors in self.method_errors.items():
            with self.subTest(method=method):
                self.assertTrue(all(e in names for e in errors), errors)
        self.assertIn("NoSuchUser", self.method_errors["GetUser"])

    def test_the_errors_page_lists_the_names_their_texts_and_calls(self):
        sections = page("service-errors.html").sections
        self.assertEqual([words(heading) for heading, _ in sections],
                         [self.service + ".Error." + name for name, _ in self.errors])
        for (heading, body), (name, text) in zip(sections, self.errors):
            with self.subTest(error=name):
                body = words(body)
                self.assertTrue(body.startswith(text), (body, text))
                calls = re.search(r"Calls that get it: (.*)\.$", body).group(1)
                listed = [] if calls == "none" else calls.split(", ")
                self.assertEqual(sorted(listed), sorted(m for m, errors in self.method_errors.items()
                                                        if name in errors))

    def test_each_calls_page_names_its_errors(self):
        said = re.compile(r"velmor-service (?:refuses (\w+) with (.*?); see|answers (\w+) with no "
                          r"error name of its own)")
        # The pages of the functions that return a call's error: the finish
        # and blocking calls, and the one-shot functions.
        returns_errors = re.compile(r"Finishes an asynchronous call of|blocks the calling thread "
                                    r"until the reply|in one blocking call on the system bus")
        pages = [f for f in os.listdir(REFERENCE)
                 if f.startswith("method.") or f.startswith("func.")]
        seen = {}
        for name in sorted(pages):
            text = words("".join(page(name).text))
            if not returns_errors.search(text):
                continue
            found = said.search(text)
            with self.subTest(page=name):
                self.assertIsNotNone(found, text[:200])
                method = found.group(1) or found.group(3)
                names = [n.rsplit(".", 1)[-1] for n in re.split(r", | or ", found.group(2))
                         ] if found.group(2) else []
                self.assertEqual(names, self.method_errors[method])
                seen[method] = seen.get(method, 0) + 1
        # The finish and blocking call of each method, and the one-shot
        # functions but velmor_set_time_of_day(), whose failures are its own.
        self.assertEqual(set(seen), set(self.method_errors))
        self.assertEqual(sum(seen.values()), 2 * 34 + 20)

    def test_the_man_pages_list_the_same_names_and_texts(self):
        if not MAN_PAGES:
            self.skipTest("no man pages built")
        for path in MAN_PAGES:
            with open(path, encoding="utf-8") as f:
                roff = f.read()
            errors = roff[roff.index("\n.SH ERRORS\n"):]
            errors = errors[:errors.find("\n.SH ", 1)]
            plain = errors.replace("\\&", "")
            plain = re.sub(r"\\f[BIRP]", "", plain)
            terms = re.findall(re.escape(self.service + ".Error.") + r"(\w+)\n\.RS 4\n(.*?)\n\.RE",
                               plain, re.S)
            # scdoc ends a paragraph with .P or, in newer versions, .PP.
            terms = [(name, words(re.sub(r"^\.(P|PP|LP)$", "", text, flags=re.M)))
                     for name, text in terms]
            with self.subTest(page=os.path.basename(path)):
                self.assertEqual(terms, self.errors)


if __name__ == "__main__":
    unittest.main(verbosity=1)
