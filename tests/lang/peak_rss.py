#!/usr/bin/env python3
"""Runs a script and checks that the interpreter's peak resident memory stays
under a bound: what a script drops must be reclaimed while it runs, not kept
to the end.

  churn  builds and drops two million strings;
  lists  builds a list of 200000 items eight times over, dropping each one
         (a few MiB) before building the next. Whether a stale word keeps
         such a block alive can depend on the address-space layout, so the
         script runs several times and the largest peak counts.
  big_list  pushes 10^7 values onto one list: 153 MiB of values in an
         array of 256 MiB. Growing it by copying holds the old array and the
         new one at once (and clearing the new one touches all of it); its
         growth must cost little more than the values themselves.

Under an emulator (ORVI_EMULATED=1) the peak RSS is the emulator's as much
as the interpreter's, so there the collector's own heap size is held under
HEAP_LIMIT_MIB instead: its statistics (GC_PRINT_STATS) go to a log file
(GC_LOG_FILE), and the largest heap it reports counts.

usage: peak_rss.py BINARY CASE LIMIT_MIB HEAP_LIMIT_MIB
"""
import os
import re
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

BIG_LIST = """
let items = []
let i = 0
while (i < 10000000) {
  items.push(i % 1000)
  i += 1
}
let total = 0
for v in items { total += v }
say len(items), total
"""

# script, expected output, runs
CASES = {
    "churn": (CHURN, b"2000000 item number 1500000!\n", 1),
    "lists": (LISTS, b"1600000\n", 8),
    "big_list": (BIG_LIST, b"10000000 4995000000\n", 1),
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


HEAP_SIZE = re.compile(rb"heap (\d+) KiB|Grow heap to (\d+) KiB")


def heap_of_run(binary, path):
    """Largest collected heap in MiB of one run, and the run's result."""
    log = path + ".gclog"
    if os.path.exists(log):
        os.remove(log)
    env = dict(os.environ, GC_PRINT_STATS="1", GC_LOG_FILE=log)
    proc = subprocess.run([binary, path], capture_output=True, env=env)
    with open(log, "rb") as f:
        sizes = [int(a or b) for a, b in HEAP_SIZE.findall(f.read())]
    return max(sizes, default=0) / 1024, proc.returncode, proc.stdout


def main():
    binary, case, limit_mib, heap_limit_mib = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    script, expected, runs = CASES[case]
    emulated = os.environ.get("ORVI_EMULATED") == "1"
    measure, what, limit = (heap_of_run, "collected heap", heap_limit_mib) if emulated else \
        (peak_of_run, "peak RSS", limit_mib)
    worst = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, case + ".orvi")
        with open(path, "w") as f:
            f.write(script)
        for _ in range(runs):
            peak_mib, status, stdout = measure(binary, path)
            if status != 0 or stdout != expected:
                print("unexpected result:", status, stdout)
                return 1
            worst = max(worst, peak_mib)
    print(f"{what} {worst:.1f} MiB over {runs} run(s) (limit {limit} MiB)")
    return 0 if worst < limit else 1


if __name__ == "__main__":
    sys.exit(main())
