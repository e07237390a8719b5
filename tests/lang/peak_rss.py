#!/usr/bin/env python3
"""Runs a script that builds and drops two million strings and checks that
the interpreter's peak resident memory stays under a bound: the strings must
be reclaimed while the loop runs, not kept to the end.

usage: peak_rss.py BINARY LIMIT_MIB
"""
import os
import resource
import subprocess
import sys
import tempfile

SCRIPT = """
let i = 0
let kept = ""
while i < 2000000 {
  let s = "item number " + str(i)
  let parts = [s, s + "!"]
  if i % 500000 == 0 { kept = parts[1] }
  i += 1
}
say i, kept
"""


def main():
    binary, limit_mib = sys.argv[1], int(sys.argv[2])
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "churn.orvi")
        with open(path, "w") as f:
            f.write(SCRIPT)
        proc = subprocess.run([binary, path], capture_output=True)
    peak_mib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    print(f"peak RSS {peak_mib:.1f} MiB (limit {limit_mib} MiB)")
    if proc.returncode != 0 or proc.stdout != b"2000000 item number 1500000!\n":
        print("unexpected result:", proc.returncode, proc.stdout, proc.stderr)
        return 1
    return 0 if peak_mib < limit_mib else 1


if __name__ == "__main__":
    sys.exit(main())
