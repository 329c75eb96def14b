# SPDX-License-Identifier: LGPL-2.1-or-later
"""The installed introspection XML documents each method, the signal and the errors.

A comment stands before the interface, each method and the signal; each
method's comment describes every argument; and the error names listed
before the interface are exactly those of velmor-service's error domain.

Usage: check_interface_xml.py XML MODEL_CPP
"""

import re
import sys
import unittest
import xml.dom.minidom

XML_PATH, MODEL_PATH = sys.argv[1], sys.argv[2]
del sys.argv[1:3]


def comment_before(node):
    sibling = node.previousSibling
    while sibling is not None and sibling.nodeType == sibling.TEXT_NODE:
        sibling = sibling.previousSibling
    return sibling.data if sibling is not None and sibling.nodeType == sibling.COMMENT_NODE else None


class InterfaceXmlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dom = xml.dom.minidom.parse(XML_PATH)
        cls.interface = cls.dom.getElementsByTagName("interface")[0]

    def test_every_method_and_the_signal_has_its_comment(self):
        members = (self.interface.getElementsByTagName("method")
                   + self.interface.getElementsByTagName("signal"))
        self.assertEqual(len(members), 35)
        for member in members:
            name = member.getAttribute("name")
            with self.subTest(member=name):
                comment = comment_before(member)
                self.assertIsNotNone(comment)
                self.assertRegex(comment.strip(), "^" + name + ": [A-Z].*[.]")
                for arg in member.getElementsByTagName("arg"):
                    self.assertRegex(comment, r"\n\s+%s \(%s, %s\): \S" % (
                        arg.getAttribute("name"), arg.getAttribute("direction"),
                        re.escape(arg.getAttribute("type"))))

    def test_the_errors_are_those_of_the_stand_in_service(self):
        name = self.interface.getAttribute("name")
        listed = set(re.findall(re.escape(name) + r"\.Error\.(\w+):", comment_before(self.interface)))
        with open(MODEL_PATH, encoding="utf-8") as f:
            registered = set(re.findall(r'VELMOR_SERVICE_NAME "\.Error\.(\w+)"', f.read()))
        self.assertTrue(registered)
        self.assertEqual(listed, registered)


if __name__ == "__main__":
    unittest.main(verbosity=1)
