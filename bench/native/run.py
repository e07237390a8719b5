#!/usr/bin/env python3
"""Compiled programs against the interpreter.

Compiles three workloads with `rirerede -b` and runs each executable under
qemu-aarch64 and the same script with the interpreter; both must print the
same. Reported per workload:

- instructions: the compiled program's, counted as the translation blocks
  qemu executes with one instruction per block (-singlestep -d
  exec,nochain), against the interpreter's, counted by valgrind's callgrind
  on the host; each less what an empty program takes (start-up), and their
  ratio. Counts repeat exactly from run to run; the two instruction sets
  differ, so the ratio says how much less work the compiled program does,
  not a time;
- wall times, best of --runs: the compiled program emulated, the
  interpreter native, so their ratio is only a lower bound;
- the size of the executable.

    python3 bench/native/run.py --bin build/rirerede [--runs 3]
"""
import argparse
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

WORKLOADS = {
    "fib": """fn fib(n) {
  if n < 2 { return n }
  return fib(n - 1) + fib(n - 2)
}
say "fib(30) =", fib(30)
""",
    # Without lists the sieve marks nothing; it counts primes by trial
    # division by odd numbers, which is what an integer-only sieve comes to.
    "primes": """fn is_prime(n) {
  if n < 2 { return false }
  if n % 2 == 0 { return n == 2 }
  let d = 3
  while d * d <= n {
    if n % d == 0 { return false }
    d += 2
  }
  return true
}
let count = 0
for n in range(100000) { if is_prime(n) { count += 1 } }
say "primes below 100000:", count
""",
    "loops": """let count = 0
for i in range(1000) {
  for j in range(1000) {
    if 0 == (i + j) % 3 { count += 1 }
  }
}
say "count:", count
""",
}


def best_time(cmd, runs):
    best = None
    out = None
    for _ in range(runs):
        start = time.perf_counter()
        proc = subprocess.run(cmd, capture_output=True, check=True)
        elapsed = time.perf_counter() - start
        out = proc.stdout
        best = elapsed if best is None else min(best, elapsed)
    return best, out


def qemu_instructions(exe):
    proc = subprocess.run(f"qemu-aarch64 -singlestep -d exec,nochain -D /dev/stdout '{exe}' | grep -c Trace",
                          shell=True, capture_output=True, text=True)
    return int(proc.stdout.strip())


def callgrind_instructions(binary, src, tmp):
    out = os.path.join(tmp, "callgrind.out")
    proc = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", binary, src],
                          capture_output=True, text=True)
    for line in proc.stderr.splitlines():
        if "Collected" in line:
            return int(line.split()[-1])
    raise RuntimeError(proc.stderr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--runs", type=int, default=5)
    opts = ap.parse_args()
    binary = os.path.abspath(opts.bin)
    prefix = [] if platform.machine().lower() in ("aarch64", "arm64") else [shutil.which("qemu-aarch64")]
    if prefix == [None]:
        print("qemu-aarch64 is needed on this host")
        return 1
    tmp = tempfile.mkdtemp(prefix="orvi-bench-")
    counts = shutil.which("valgrind") and prefix and shutil.which("grep")
    base_native = base_interp = 0
    if counts:
        src = os.path.join(tmp, "empty.orvi")
        with open(src, "w") as f:
            f.write("say 1\n")
        subprocess.run([binary, "-b", src, "-o", src[:-5]], capture_output=True, check=True)
        base_native = qemu_instructions(src[:-5])
        base_interp = callgrind_instructions(binary, src, tmp)
    print(f"{'workload':10} {'compiled insns':>15} {'interpreter insns':>18} {'ratio':>6} "
          f"{'compiled s':>11} {'interpreter s':>14} {'ratio':>6} {'size B':>7}")
    for name, source in WORKLOADS.items():
        src = os.path.join(tmp, name + ".orvi")
        exe = os.path.join(tmp, name)
        with open(src, "w") as f:
            f.write(source)
        proc = subprocess.run([binary, "-b", src, "-o", exe], capture_output=True)
        if proc.returncode != 0 or proc.stderr:
            print(f"{name}: compile failed or warned: {proc.stderr!r}")
            return 1
        native, out_native = best_time(prefix + [exe], opts.runs)
        interp, out_interp = best_time([binary, src], opts.runs)
        if out_native != out_interp:
            print(f"{name}: outputs differ: {out_native!r} {out_interp!r}")
            return 1
        n_native = n_interp = 0
        if counts:
            n_native = qemu_instructions(exe) - base_native
            n_interp = callgrind_instructions(binary, src, tmp) - base_interp
        ratio = n_interp / n_native if n_native else 0.0
        print(f"{name:10} {n_native:15d} {n_interp:18d} {ratio:6.1f} "
              f"{native:11.3f} {interp:14.3f} {interp / native:6.1f} {os.path.getsize(exe):7d}", flush=True)
    shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
