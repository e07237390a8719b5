#!/usr/bin/env python3
"""Runs one example script and compares its standard output with the
expected text; the run must succeed and print nothing on standard error.

usage: run_example.py BINARY SCRIPT EXPECTED_OUTPUT
"""
import subprocess
import sys


def main():
    binary, script, expected_path = sys.argv[1:4]
    with open(expected_path, "rb") as f:
        expected = f.read()
    proc = subprocess.run([binary, script], capture_output=True, timeout=60)
    if proc.returncode == 0 and proc.stdout == expected and not proc.stderr:
        return 0
    print(f"status {proc.returncode}")
    print("--- expected:\n" + expected.decode(errors="replace"))
    print("--- got:\n" + proc.stdout.decode(errors="replace"))
    print("--- stderr:\n" + proc.stderr.decode(errors="replace"))
    return 1


if __name__ == "__main__":
    sys.exit(main())
