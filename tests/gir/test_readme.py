# SPDX-License-Identifier: LGPL-2.1-or-later
"""The README's Python block runs against velmor-service as written.

The block follows the line <!-- run by tests/gir/test_readme.py --> in the
README; it is run unchanged, with the test's private bus as the system bus.

Usage: test_readme.py README
"""

import contextlib
import io
import re
import sys
import unittest

import gir_support as gs

README = sys.argv[1]
del sys.argv[1:2]
MARKER = "<!-- run by tests/gir/test_readme.py -->"


def python_blocks():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    return re.findall(re.escape(MARKER) + r"\s*```python\n(.*?)\n```", text, re.S)


class ReadmeTest(unittest.TestCase):
    def test_the_python_block_runs(self):
        blocks = python_blocks()
        self.assertEqual(len(blocks), 1, "one Python block after the marker")
        bus = gs.start_bus()
        service = gs.Service(bus.address)
        try:
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                exec(compile(blocks[0], README, "exec"), {})
        finally:
            service.stop()
            bus.stop()
        self.assertEqual(out.getvalue().splitlines(), [
            "operator: uid 1000, group users, groups admin, audio, video",
            "org.velmor.Velmor.Error.NoSuchUser",
        ])


if __name__ == "__main__":
    unittest.main(verbosity=1)
