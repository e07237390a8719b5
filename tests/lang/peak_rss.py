#!/usr/bin/env python3
"""Runs a script and checks that the interpreter's peak resident memory stays
under a bound: what a script drops must be reclaimed while it runs, not kept
to the end.

  churn  builds and drops two million strings;
  lists  builds a list of 200000 items eight times over, dropping each one
         (a few MiB) before building the next. Whether a stale word keeps
         such a block alive can depend on the address-space layout, so the
         script runs several times and the largest peak counts.

usage: peak_rss.py BINARY CASE LIMIT_MIB
"""
import os
import resource
import subprocess
import sys
import tempfile

CHURN = """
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

LISTS = """
fn build(n) {
  let items = []
  let i = 0
  while (i < n) {
    items.push(true)
    i += 1
  }
  return len(items)
}
let round = 0
let total = 0
while (round < 8) {
  total += build(200000)
  round += 1
}
say total
"""

# script, expected output, runs
CASES = {
    "churn": (CHURN, b"2000000 item number 1500000!\n", 1),
    "lists": (LISTS, b"1600000\n", 8),
}


def peak_of_run(binary, path):
    """Peak RSS in MiB of one run, and the run's result."""
    pid = os.fork()
    if pid == 0:
        # A child of its own, so that the usage counts this run only.
        proc = subprocess.run([binary, path], capture_output=True)
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        with open(path + ".result", "wb") as f:
            f.write(b"%d %d\n" % (proc.returncode, peak) + proc.stdout)
        os._exit(0)
    os.waitpid(pid, 0)
    with open(path + ".result", "rb") as f:
        head, _, stdout = f.read().partition(b"\n")
    status, peak = (int(x) for x in head.split())
    return peak / 1024, status, stdout


def main():
    binary, case, limit_mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
    script, expected, runs = CASES[case]
    worst = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, case + ".orvi")
        with open(path, "w") as f:
            f.write(script)
        for _ in range(runs):
            peak_mib, status, stdout = peak_of_run(binary, path)
            if status != 0 or stdout != expected:
                print("unexpected result:", status, stdout)
                return 1
            worst = max(worst, peak_mib)
    print(f"peak RSS {worst:.1f} MiB over {runs} run(s) (limit {limit_mib} MiB)")
    return 0 if worst < limit_mib else 1


if __name__ == "__main__":
    sys.exit(main())
