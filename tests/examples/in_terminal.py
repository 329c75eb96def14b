#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Runs COMMAND on a new pseudo-terminal, as a terminal runs its shell (the
leader of a session whose controlling terminal it is), and talks to it.

Usage: in_terminal.py TRANSCRIPT STEP... -- COMMAND [ARGS...]

Each STEP is "expect=REGEX", which waits until what COMMAND has written
since the last match matches (Python's re, over the text with "\\r"
removed), or "send=TEXT", which types TEXT (with Python's escapes: "\\x03"
is Ctrl-C, "\\x1a" Ctrl-Z, "\\x04" Ctrl-D). All that COMMAND writes goes to
TRANSCRIPT. The exit status is COMMAND's (128 + N when signal N killed
it), or 124 when a match does not come (within a minute, so that a broken
run ends) or COMMAND ends before it."""
import codecs
import os
import pty
import re
import select
import signal
import sys
import time

WAIT = 60.0


def main():
    transcript_path, rest = sys.argv[1], sys.argv[2:]
    split = rest.index("--")
    steps, command = rest[:split], rest[split + 1:]
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    text = ""
    seen = 0
    ended = False
    with open(transcript_path, "w", encoding="utf-8", errors="replace") as transcript:

        def read(timeout):
            nonlocal text, ended
            ready, _, _ = select.select([master], [], [], timeout)
            if not ready:
                return
            try:
                data = os.read(master, 4096)
            except OSError:  # EIO: every holder of the terminal has closed it
                data = b""
            if not data:
                ended = True
                return
            chunk = data.decode("utf-8", errors="replace")
            transcript.write(chunk)
            transcript.flush()
            text += chunk.replace("\r", "")

        for step in steps:
            kind, _, value = step.partition("=")
            if kind == "send":
                os.write(master, codecs.decode(value, "unicode_escape").encode())
                continue
            pattern = re.compile(value)
            deadline = time.monotonic() + WAIT
            while True:
                match = pattern.search(text, seen)
                if match:
                    seen = match.end()
                    break
                left = deadline - time.monotonic()
                if ended or left <= 0:
                    print(f"in_terminal: no {value!r} in what came: {text[seen:]!r}", file=sys.stderr)
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    return 124
                read(left)
        # The rest, until COMMAND's side of the terminal closes and it ends.
        deadline = time.monotonic() + WAIT
        while not ended and time.monotonic() < deadline:
            read(deadline - time.monotonic())
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() >= deadline:
                print("in_terminal: COMMAND did not end", file=sys.stderr)
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                return 124
            time.sleep(0.05)
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


if __name__ == "__main__":
    sys.exit(main())
