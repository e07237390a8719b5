#!/usr/bin/env python3
"""Shows that the cost of one operation does not grow with the size of what
it works on: a dictionary of 1000 keys against one of 100000 keys, and a name
used 1 block deep against one used 50 blocks deep.

Each case is a generated script that sets up its structure, then times a
fixed number of operations inside the script with time.time() and prints
the nanoseconds per loop iteration (loop overhead included, and the same for
both sizes). Every script runs several times and the best time is kept; the
last column is the large size's cost divided by the small one's.

usage: bench/scaling/run.py [--bin build/rirerede] [--runs 3] [--ops 300000]
"""
import argparse
import subprocess
import sys
import tempfile
import os

# Reads, updates and `get`s of keys that are present, in key order, plus a
# `has` of an absent key; the keys are built once before the clock starts.
DICT_SCRIPT = """import time
let N = {size}
let OPS = {ops}
let keys = []
let d = {{}}
let i = 0
while i < N {{
  let k = "key" + i
  keys.push(k)
  d[k] = i
  i += 1
}}
let t0 = time.time()
let j = 0
let at = 0
let total = 0
while j < OPS {{
  let k = keys[at]
  d[k] = d[k] + 1
  total += d.get(k, 0)
  if d.has("absent") {{ total += 1 }}
  at += 1
  if at == N {{ at = 0 }}
  j += 1
}}
let t1 = time.time()
let ns = (t1 - t0) / OPS * 1000000000
say ns, total
"""

# `depth` nested blocks, each binding a name (so each is a scope of its
# own), inside a function; the innermost loop reads the outermost block's
# name and a global, and updates a name of the outermost block.
def scope_script(depth, ops):
    opening = "".join("{ let v%d = %d\n" % (i, i) for i in range(depth))
    closing = "}" * depth
    return """import time
let g = 1
fn run() {{
{opening}  let t0 = time.time()
  let j = 0
  while j < {ops} {{
    v0 += g + v{last}
    j += 1
  }}
  let t1 = time.time()
  let ns = (t1 - t0) / {ops} * 1000000000
  say ns, v0
{closing}
}}
run()
""".format(opening=opening, closing=closing, ops=ops, last=depth - 1)


def best_ns(binary, script, runs):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "case.orvi")
        with open(path, "w") as f:
            f.write(script)
        best = None
        for _ in range(runs):
            out = subprocess.run([binary, path], capture_output=True, text=True, check=True).stdout
            ns = float(out.split()[0])
            best = ns if best is None else min(best, ns)
        return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default="build/rirerede")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--ops", type=int, default=300000)
    args = parser.parse_args()

    cases = [
        ("dictionary keys", "1000", "100000",
         DICT_SCRIPT.format(size=1000, ops=args.ops), DICT_SCRIPT.format(size=100000, ops=args.ops)),
        ("scope depth", "1", "50", scope_script(1, args.ops), scope_script(50, args.ops)),
    ]
    print("%-16s %8s %10s %8s %10s %7s" % ("case", "small", "ns/op", "large", "ns/op", "ratio"))
    for name, small, large, small_script, large_script in cases:
        a = best_ns(args.bin, small_script, args.runs)
        b = best_ns(args.bin, large_script, args.runs)
        print("%-16s %8s %10.1f %8s %10.1f %7.2f" % (name, small, a, large, b, b / a))
    return 0


if __name__ == "__main__":
    sys.exit(main())
