#!/usr/bin/env python3
"""Hashes a 100 MB string with rirerede's crypto.sha256 and compares the
time with coreutils sha256sum on the same bytes.

The string is built by file.read of a generated file (no NUL bytes, since a
string ends at its first NUL), so the script hashes exactly the file's bytes.
The hashing itself is timed inside the script with time.time(); sha256sum
is timed as a whole process (its reading is part of its work). Each side is
run several times and the best time is kept.

usage: bench/sha256/run.py [--bin build/rirerede] [--mb 100] [--runs 3]
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

SCRIPT = """import file
import crypto
import time
let s = file.read("{data}")
let t0 = time.time()
let digest = crypto.sha256(s)
let t1 = time.time()
say digest
say len(s)
say t1 - t0
"""


def make_data(path, size):
    # Bytes 1..255 in a pseudo-random order, repeated: every value but NUL.
    rng = random.Random(2024)
    chunk = bytes(rng.randrange(1, 256) for _ in range(1 << 16))
    with open(path, "wb") as f:
        left = size
        while left > 0:
            piece = chunk[:left]
            f.write(piece)
            left -= len(piece)


def run_rirerede(binary, script):
    out = subprocess.run([binary, script], capture_output=True, check=True, text=True).stdout.split()
    digest, length, seconds = out[0], int(out[1]), float(out[2])
    return digest, length, seconds


def run_sha256sum(path):
    t0 = time.perf_counter()
    out = subprocess.run(["sha256sum", path], capture_output=True, check=True, text=True).stdout
    return out.split()[0], time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/rirerede")
    ap.add_argument("--mb", type=int, default=100)
    ap.add_argument("--runs", type=int, default=3)
    opts = ap.parse_args()
    size = opts.mb * 1000 * 1000

    tmp = tempfile.mkdtemp(prefix="orvi-bench-sha256-")
    try:
        data = os.path.join(tmp, "data.bin")
        script = os.path.join(tmp, "hash.orvi")
        make_data(data, size)
        with open(script, "w") as f:
            f.write(SCRIPT.format(data=data))

        ours = [run_rirerede(os.path.abspath(opts.bin), script) for _ in range(opts.runs)]
        theirs = [run_sha256sum(data) for _ in range(opts.runs)]

        digest, length, _ = ours[0]
        reference = theirs[0][0]
        if length != size or digest != reference:
            print(f"MISMATCH: rirerede {digest} over {length} bytes, sha256sum {reference}")
            return 1
        best_ours = min(s for _, _, s in ours)
        best_theirs = min(s for _, s in theirs)
        mb = size / 1e6
        print(f"input:            {size} bytes, digest {digest} (matches sha256sum)")
        print(f"rirerede sha256:  {best_ours:.3f} s  ({mb / best_ours:.0f} MB/s, hashing only)")
        print(f"sha256sum:        {best_theirs:.3f} s  ({mb / best_theirs:.0f} MB/s, whole process)")
        print(f"ratio:            {best_ours / best_theirs:.2f} (rirerede time / sha256sum time)")
        return 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
