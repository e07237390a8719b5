#!/usr/bin/env python3
"""Lists the tests of a build that did not run in full, with the reason for
each: those marked not to run under the emulator (the build's
skipped-under-emulation.txt) and every line of the last ctest run's log in
which a test or its driver named a case it skipped.

usage: list_skipped.py BUILD_DIR"""
import os
import re
import sys

TEST_START = re.compile(r"^\d+/\d+ Testing: (.+)$")


def main():
    build = sys.argv[1]
    lines = []
    marked = os.path.join(build, "skipped-under-emulation.txt")
    if os.path.exists(marked):
        with open(marked) as f:
            lines += ["not run: " + line.rstrip("\n") for line in f if line.strip()]
    log = os.path.join(build, "Testing", "Temporary", "LastTest.log")
    if os.path.exists(log):
        test = None
        with open(log, errors="replace") as f:
            for line in f:
                line = line.rstrip("\n")
                started = TEST_START.match(line)
                if started:
                    test = started.group(1)
                elif test and line.startswith("skipped"):
                    lines.append(f"{test}: {line}")
    print("Skipped, with the reasons:" if lines else "Nothing was skipped.")
    for line in lines:
        print("  " + line)


if __name__ == "__main__":
    main()
