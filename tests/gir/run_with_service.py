# SPDX-License-Identifier: LGPL-2.1-or-later
"""Runs a program against velmor-service on a private bus given as the system bus.

Usage: run_with_service.py PROGRAM [ARG...]; the exit status is the program's.
"""

import subprocess
import sys

import gir_support as gs


def main():
    bus = gs.start_bus()
    try:
        service = gs.Service(bus.address)
        try:
            return subprocess.run(sys.argv[1:]).returncode
        finally:
            service.stop()
    finally:
        bus.stop()


if __name__ == "__main__":
    sys.exit(main())
