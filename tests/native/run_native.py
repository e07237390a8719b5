#!/usr/bin/env python3
"""Compiles programs with `rirerede -b` and runs the executables.

Suites:
  programs      each program of PROGRAMS is compiled and run; its standard
                output, standard error of the compile step and exit status
                must be exactly as listed
  differential  each program of DIFFERENTIAL and of programs/ (all inside
                the compiled language) is run by the interpreter and as a
                compiled executable; standard output, standard error and
                exit status must be identical
  driver        the compile mode's texts, output-path rules, file mode and
                failure status
  random        generated programs (gen_programs.py) with loops, branches
                and recursive functions, compiled without a warning and run
                both ways: standard output, standard error and exit status
                must be identical. --seed and --count choose the programs;
                the default is the fixed sample the test suite runs.

Executables run under qemu-aarch64, or directly on an AArch64 host. Without
either, the suites that run programs exit with status 77 (skipped).
"""
import argparse
import concurrent.futures
import os
import platform
import shutil
import stat
import subprocess
import sys
import tempfile

ESC = "\x1b"
SKIP = 77

SUCCESS = (ESC + "[1;32m[\u2713] Standalone Raw Machine-Code ELF Binary created:" + ESC + "[0m {out}\n" +
           ESC + "[1;36m[*] Zero Dependencies (0% C, 0% Python, Static Bare-Metal ELF)\n" + ESC + "[0m")
FAILURE = ESC + "[1;31m[!] Failed to emit ELF binary.\n" + ESC + "[0m"


def warning(line, column, what):
    return (ESC + "[1;33m[!] Warning" + ESC + f"[0m at {{src}}:{line}:{column}: "
            f"{what} is not compiled; passed over.\n")


# (name, source, expected standard output, expected warnings)
PROGRAMS = [
    ("empty program", "", "", ""),
    ("let only", "let x = 5\n", "", ""),
    ("strings and an integer", 'say "hello", 42, "world"\n', "hello 42 world\n", ""),
    ("right operand needing both registers", "say 2 + 3 * 4\n", "14\n", ""),
    ("subtraction through a variable", "let x = 1\nlet y = x - 2\nsay x, y\n", "1 -1\n", ""),
    ("negation and remainders", "let m = -1\nsay m, -m, 7 % 3, -7 % 3, 7 % -3, -(2 * 3)\n",
     "-1 1 1 -1 1 -6\n", ""),
    ("repeated let uses the newest slot", "let x = 1\nlet x = 2\nsay x\nx = 3\nsay x\n", "2\n3\n", ""),
    ("compound assignments", "let x = 7\nx += 5\nsay x\nx -= 2\nsay x\nx *= 3\nsay x\nx /= 5\nsay x\n"
     "let r = 17\nr %= 5\nsay r\n", "12\n10\n30\n6\n2\n", ""),
    # The interpreter holds -3.5 here, so the truncated -3 is not written.
    ("inexact compound division is passed over", "let x = -7\nx /= 2\nsay x\n", "\n",
     warning(3, 5, "say argument whose value is not an integer or boolean")),
    ("extremes", "say 9223372036854775807, -9223372036854775807 - 1, 0\n",
     "9223372036854775807 -9223372036854775808 0\n", ""),
    ("wrapping", "say 9223372036854775807 + 1, 4294967296 * 4294967296\n",
     "-9223372036854775808 0\n", ""),
    ("booleans print as words", "let t = true\nsay t, false, not t\n", "true false false\n", ""),
    ("empty say", "say()\nsay \"x\"\n", "\nx\n", ""),
    ("arguments outside the subset are passed over",
     'say "a", 1.5, "b"\n', "a b\n", warning(1, 10, "float literal")),
    ("inexact division is passed over", "say 6 / 3, 7 / 2\n", "2\n",
     warning(1, 14, "say argument whose value is not an integer or boolean")),
    ("float text of a whole number is not its digits", "say 2000000 / 1\n", "\n",
     warning(1, 13, "say argument whose value is not an integer or boolean")),
    ("branches and loops run; a function never called gives nothing",
     "let x = 1\nif x {\n  let y = 2\n  say \"yes\", y\n}\nwhile false { say 1 }\nfn f(a) { say a.b }\nsay x\n",
     "yes 2\n1\n", ""),
    ("constructs outside the compiled language", "let s = \"text\"\nlet c = 1 < 2\nlet n = null\nu = 4\nsay s, c\n",
     "true\n", warning(1, 9, "string literal") + warning(3, 9, "null literal") +
     warning(4, 1, "assignment to undeclared variable 'u'") +
     warning(5, 5, "say argument whose value is not an integer or boolean")),
    # Never a wrong value: what a construct passed over may assign is not known
    # after it, so its value is not printed.
    ("a variable assigned in a passed-over if is not printed",
     "let t = 0\nif \"x\" == \"x\" { t = 5 }\nsay t\nt = 7\nsay t\n", "\n7\n",
     warning(2, 1, "if statement (string literal at 2:4)") +
     warning(3, 5, "say argument whose value is not an integer or boolean")),
    ("a passed-over statement in a loop spoils the loop's variables",
     "let t = 0\nlet n = 0\nwhile n < 3 {\n  n += 1\n  t += n\n  if n == 2 { t = [t] }\n}\nsay n, t\n", "3\n",
     warning(5, 3, "operator '+' on a value of unknown type") + warning(6, 19, "list literal") +
     warning(8, 8, "say argument whose value is not an integer or boolean")),
    ("a break that is passed over makes its loop passed over",
     "let i = 0\nwhile i < 10 {\n  i += 1\n  if i == \"5\" { break }\n}\nsay i\n", "\n",
     warning(2, 1, "while loop, since the if statement at 4:3 is not compiled and may leave it") +
     warning(6, 5, "say argument whose value is not an integer or boolean")),
    ("a return that is passed over makes its function passed over",
     "fn f(n) {\n  if n == 1.5 { return 1 }\n  return 2\n}\nsay f(1), 3\n", "3\n",
     warning(5, 6, "call of 'f', whose body is not compiled (the if statement at 2:3 is not compiled and may leave it)")),
    ("operands the interpreter rejects are passed over",
     "say true + 1\nlet y = -false\nsay 5 % true, \"a\"\nsay y\nlet z = 0\nsay 7 % z\nlet q = 1 / z\nsay \"end\"\n",
     "\na\n\n\nend\n",
     warning(1, 10, "operator '+' on a boolean") + warning(2, 9, "unary '-' on a boolean") +
     warning(3, 7, "operator '%' on a boolean") + warning(4, 5, "say argument whose value is not an integer or boolean") +
     warning(6, 7, "remainder by zero") + warning(7, 11, "division by zero")),
    ("a call with fewer arguments than parameters is passed over",
     "fn f(a, b) { return a }\nsay f(1), f(1, 2)\n", "1\n",
     warning(2, 6, "call of 'f' with fewer arguments than parameters")),
    ("a call before the definitions it needs is passed over",
     "fn f(n) { return g(n) }\nsay f(1)\nfn g(n) { return n + 1 }\nsay f(1)\n", "\n2\n",
     warning(2, 6, "call of 'f' before every function it may call is defined")),
    ("long string literal", 'say "' + "ab" * 3000 + '", 1\n', "ab" * 3000 + " 1\n", ""),
    ("many variables",
     "".join(f"let v{i} = {i}\n" for i in range(100)) + "say " + " + ".join(f"v{i}" for i in range(100)) +
     ", v0, v99\n", "4950 0 99\n", ""),
    ("thousands of variables",
     "".join(f"let v{i} = {i}\n" for i in range(5000)) + "let s = v4999 * 2 + v0\nv4998 += 1\nsay s, v4998\n",
     "9998 4999\n", ""),
]

# Programs compiled without a warning: standard output, standard error and
# exit status must be the interpreter's.
DIFFERENTIAL = [
    # Control flow.
    "let t = 0\nwhile t < 3 { t += 1 }\nsay t\n",
    "let total = 0\nfor n in range(1, 11) {\n  total += n\n}\nsay \"1 + 2 + ... + 10 =\", total\n",
    "for i in range(10, 0, -3) { print i, \"\" }\nsay()\nfor i in range(3) { if i == 1 { continue } say i }\n"
    "for i in range(0) { say i }\nfor i in range(5, 1) { say i }\nfor i in range(1, 8, 0) { print i }\nsay()\n",
    "let n = 0\nwhile true { n += 1 if n > 4 { break } }\nsay n, not n, !0, 3 <= 3, true < false, true <= false, 1 == true\n",
    "say 0 or false, 1 and true, 0 and true, 5 or 0, false or 7, true && false, false || true\n"
    "if true and 0 or 3 { say \"mixed\" }\nif not (1 < 2 and 2 < 1) { say \"not\" }\n",
    "let x = 1\n{\n  let x = 2\n  say x\n  x = 3\n  say x\n}\nsay x\nif x == 1 { let x = true say x } else { say \"no\" }\nsay x\n",
    "for i in range(3) { for j in range(3) { if j > i { break } print i * 10 + j, \"\" } }\nsay()\nsay i\n",
    "let i = 0\nfor i in range(4) { }\nsay i\nbreak\nsay \"after a top-level break\"\n",
    "let a = 5\nif a > 3 { say \"big\" } else if a > 1 { say \"mid\" } else { say \"small\" }\n",
    # Functions.
    "fn fib(n) {\n  if n < 2 { return n }\n  return fib(n - 1) + fib(n - 2)\n}\nsay \"fib(20) =\", fib(20)\n",
    "fn even(n) { if n == 0 { return true } return odd(n - 1) }\n"
    "fn odd(n) { if n == 0 { return false } return even(n - 1) }\nsay even(10), odd(7), even(7)\n",
    "fn g() { say \"side\" return 1 }\nfn f(a) { return a * 2 }\nsay f(4, g())\nsay g() + f(1)\n",
    "fn show(n) { say \"in\", n }\nsay show(3)\nlet r = show(4)\nsay r\nfn early(n) { while true { break } }\n"
    "say early(1), \"x\"\n",
    "fn nested(n) { if n == 0 { return 0 } say \"level\", n, nested(n - 1) return n }\nsay \"top\", nested(3)\n",
    "fn sum_to(n) {\n  if n == 0 { return 0 }\n  return n + sum_to(n - 1)\n}\nsay \"sum_to(10000) =\", sum_to(10000)\n",
    "fn gcd(a, b) { if b == 0 { return a } return gcd(b, a % b) }\nsay gcd(1071, 462), gcd(17, 0), gcd(-12, 18)\n",
    "fn pick(flag, a, b) { if flag { return a } return b }\nsay pick(true, 1, 2), pick(1 > 2, 1, 2)\n",
    # The interpreter's reports at run time, output written so far included.
    "fn f(n) { return f(n + 1) }\nsay \"start\"\nsay 1, f(0)\n",
    "let z = 3\nlet i = 0\nwhile i < 5 {\n  z -= 1\n  say \"r\", 10 % z, \"ok\"\n  i += 1\n}\n",
    "let z = 2\nfor i in range(4) {\n  z -= 1\n  let q = 10 / z\n  say \"ok\", i\n}\n",
    "fn div(a, b) { return a % b }\nsay \"x\", div(7, 2), div(1, 0)\n",
    # Straight-line arithmetic.
    "let r = (1 + 2) * (3 - 4) - 5 * (6 - (7 - 8))\nsay r, 1 + (2 + 3) * 4\n",
    "say 1 - (2 - (3 - (4 - 5))), 2 * (3 + 4 * (5 - 6 * (7 + 8)))\n",
    "let a = 12\nlet b = 5\nsay a * b - a / 4 + b % 3\n",
    "say 100 / 4 / 5, 1000 / 8, -81 / 9, 123456 / 3\n",
    "let x = 10\nx += 5\nx -= 3\nx *= 4\nx /= 6\nsay x\n",
    "let y = 17\ny %= 5\nlet z = -17\nz %= 5\nlet w = 17\nw %= -5\nsay y, z, w\n",
    "let p = 3\np *= p + 1 * 2\np -= (p - 1) * (p - 2)\nsay p\n",
    "say 9223372036854775807 + 1, -9223372036854775807 - 2\n",
    "let big = 3037000500\nsay big * big, 4294967296 * 4294967297, 65536 * 65536 * 65536\n",
    "let n = -9223372036854775807 - 1\nsay n, -n, n % -1, n % 10\n",
    "say \"sum:\", 1 + 2, \"and\", 3 * 4, \"done\"\n",
    "let x = 1\nlet x = x + 1\nlet x = x * 10\nsay x\n",
    "".join(f"let v{i} = {i * 7 - 50}\n" for i in range(40)) +
    "say " + ", ".join(f"v{i} * v{39 - i}" for i in range(40)) + "\n",
    "let a = 1\nlet b = a + 1\nlet c = b * b - a\nlet d = (c - b) * (c + b) % 7\nsay a, b, c, d\n",
    "say 0 - 0, 0 * -5, 5 % 5, -(-(-3))\n",
]


def runner_prefix():
    machine = platform.machine().lower()
    if machine in ("aarch64", "arm64"):
        return []
    qemu = shutil.which("qemu-aarch64")
    if qemu:
        return [qemu]
    return None


class Suite:
    def __init__(self, binary, tmp):
        self.binary = binary
        self.tmp = tmp
        self.failures = []
        self.count = 0

    def fail(self, name, message):
        self.failures.append(f"FAIL {name}\n{message}")

    def write_source(self, name, source):
        self.count += 1
        path = os.path.join(self.tmp, f"p{self.count}.orvi")
        with open(path, "w", encoding="utf-8") as f:
            f.write(source)
        return path

    def run(self, args, **kw):
        return subprocess.run(args, capture_output=True, timeout=60, **kw)

    def compile(self, name, source):
        """Compiles a source; returns (path, executable, stderr text) or None."""
        src = self.write_source(name, source)
        exe = src[:-len(".orvi")]
        proc = self.run([self.binary, "-b", src, "-o", exe])
        out = proc.stdout.decode("utf-8", "replace")
        if proc.returncode != 0 or out != SUCCESS.format(out=exe):
            self.fail(name, f"compile status {proc.returncode}\nstdout {out!r}\nstderr {proc.stderr!r}")
            return None
        return src, exe, proc.stderr.decode("utf-8", "replace")

    def execute(self, name, prefix, exe):
        proc = self.run(prefix + [exe])
        if proc.returncode != 0:
            self.fail(name, f"executable exited with {proc.returncode}; stderr {proc.stderr!r}\n" +
                      disassembly(exe))
        return proc.stdout.decode("utf-8", "replace")


def disassembly(exe):
    objdump = shutil.which("aarch64-linux-gnu-objdump")
    if not objdump:
        return ""
    proc = subprocess.run([objdump, "-D", "-b", "binary", "-m", "aarch64", "--adjust-vma=0x400000",
                           "--start-address=0x400078", exe], capture_output=True, text=True)
    return proc.stdout


def suite_programs(s, prefix):
    suite_writes(s, prefix)
    for name, source, want_out, want_err in PROGRAMS:
        compiled = s.compile(name, source)
        if not compiled:
            continue
        src, exe, err = compiled
        if err != want_err.replace("{src}", src):
            s.fail(name, f"warnings expected {want_err.replace('{src}', src)!r}\ngot {err!r}")
        got = s.execute(name, prefix, exe)
        if got != want_out:
            s.fail(name, f"stdout expected {want_out!r}\ngot {got!r}\n" + disassembly(exe))


def small_programs():
    """The small everyday programs of programs/: FizzBuzz, GCD, factorials
    and the like."""
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "programs")
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            yield f.read()


def suite_writes(s, prefix):
    """One write call per line of say or print, whatever it holds."""
    if not prefix:
        tracer = shutil.which("strace")
        if not tracer:
            return
        trace = [tracer, "-f", "-e", "trace=write"]
    else:
        trace = prefix + ["-strace"]
    source = ('say "a", 1, true, "b", -25, false\nlet n = 0\nwhile n < 3 { n += 1 say "n =", n, n > 1 }\n'
              'print "x", 2\nsay()\nsay "' + "long " * 400 + '", 7\n')
    compiled = s.compile("one write per line", source)
    if not compiled:
        return
    src, exe, err = compiled
    proc = s.run(trace + [exe])
    writes = [line for line in proc.stderr.decode("utf-8", "replace").splitlines() if "write(" in line]
    if len(writes) != 7:
        s.fail("one write per line", f"expected 7 write calls, got {len(writes)}:\n" + "\n".join(writes))
    want = s.run([s.binary, src]).stdout
    if proc.stdout != want:
        s.fail("one write per line", f"output {proc.stdout!r}, interpreter {want!r}")


def suite_differential(s, prefix):
    for source in DIFFERENTIAL + list(small_programs()):
        name = source.splitlines()[0][:60]
        compiled = s.compile(name, source)
        if not compiled:
            continue
        src, exe, err = compiled
        if err:
            s.fail(name, f"a program of the compiled language gave warnings: {err!r}")
        interp = s.run([s.binary, src])
        native = s.run(prefix + [exe])
        for what, want, got in [("stdout", interp.stdout, native.stdout), ("stderr", interp.stderr, native.stderr),
                                ("status", interp.returncode, native.returncode)]:
            if want != got:
                s.fail(name, f"{what}: interpreter {want!r}\ncompiled {got!r}\n" + disassembly(exe))


def check(s, name, proc, stdout=None, stderr=None, status=0):
    out = proc.stdout.decode("utf-8", "replace")
    err = proc.stderr.decode("utf-8", "replace")
    problems = []
    if stdout is not None and out != stdout:
        problems.append(f"stdout expected {stdout!r}, got {out!r}")
    if stderr is not None and err != stderr:
        problems.append(f"stderr expected {stderr!r}, got {err!r}")
    if proc.returncode != status:
        problems.append(f"status expected {status}, got {proc.returncode}")
    if problems:
        s.fail(name, "\n".join(problems))


def suite_driver(s, prefix):
    src = s.write_source("driver", "let x = 5\n")
    # Output-path rules, each in a fresh working directory.
    for args, out in [(["-b", src], "a.out"), (["-b", src, "x", "-o", "out"], "out"),
                      (["-b", src, "-o"], "a.out"), (["-b", src, "-o", "-o"], "-o"),
                      (["--emit-elf", src, "-o", "out"], "out")]:
        work = tempfile.mkdtemp(dir=s.tmp)
        proc = s.run([s.binary] + args, cwd=work)
        name = "output path for " + " ".join(args[:1] + ["in.orvi"] + args[2:])
        check(s, name, proc, stdout=SUCCESS.format(out=out), stderr="")
        if os.listdir(work) != [out]:
            s.fail(name, f"directory holds {os.listdir(work)}, expected [{out!r}]")
            continue
        with open(os.path.join(work, out), "rb") as f:
            image = f.read()
        if len(image) != 120 + 4 * 7 or image[:4] != b"\x7fELF" or image[24:32] != (0x400078).to_bytes(8, "little"):
            s.fail(name, f"unexpected image of {len(image)} bytes")

    proc = s.run([s.binary, "--emit-elf"])
    check(s, "--emit-elf without input", proc, stdout="",
          stderr=ESC + "[1;31m[!] Error: -b requires an input .orvi file.\n" + ESC + "[0m", status=1)

    # Mode 0755 whatever the umask, also when replacing a file.
    out = os.path.join(s.tmp, "moded")
    with open(out, "wb") as f:
        f.write(b"x" * 5000)
    os.chmod(out, 0o600)
    proc = s.run(["sh", "-c", 'umask 077 && exec "$0" -b "$1" -o "$2"', s.binary, src, out])
    check(s, "mode under umask 077", proc, stdout=SUCCESS.format(out=out), stderr="")
    st = os.stat(out)
    if stat.S_IMODE(st.st_mode) != 0o755 or st.st_size != 148:
        s.fail("mode under umask 077", f"mode {oct(stat.S_IMODE(st.st_mode))}, size {st.st_size}")

    # Failures are reported, and the mode is not applied to a device.
    for name, target in [("missing directory", os.path.join(s.tmp, "no", "such", "out")),
                         ("directory as output", s.tmp), ("full device", "/dev/full")]:
        if target == "/dev/full" and not os.access(target, os.W_OK):
            continue
        proc = s.run([s.binary, "-b", src, "-o", target])
        check(s, name, proc, stdout="", stderr=FAILURE, status=1)
    if os.path.exists(os.path.join(s.tmp, "no")):
        s.fail("missing directory", "something was created")
    before = os.stat("/dev/null").st_mode
    proc = s.run([s.binary, "-b", src, "-o", "/dev/null"])
    check(s, "device output", proc, stdout=SUCCESS.format(out="/dev/null"), stderr="")
    if os.stat("/dev/null").st_mode != before:
        s.fail("device output", "the mode of /dev/null changed")

    # A syntax error compiles nothing and writes no file.
    bad = s.write_source("syntax", "let = 5\n")
    work = tempfile.mkdtemp(dir=s.tmp)
    proc = s.run([s.binary, "-b", bad], cwd=work)
    if proc.stdout or not proc.stderr or os.listdir(work):
        s.fail("syntax error", f"status {proc.returncode}, stdout {proc.stdout!r}, files {os.listdir(work)}")

    if prefix is not None:
        exe = os.path.join(s.tmp, "moded")
        got = s.execute("compiled by the driver", prefix, exe)
        if got != "":
            s.fail("compiled by the driver", f"printed {got!r}")


def suite_random(s, prefix, seed, count, jobs):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import gen_programs

    def one(n):
        source = gen_programs.generate(n)
        path = os.path.join(s.tmp, f"r{n}.orvi")
        with open(path, "w", encoding="utf-8") as f:
            f.write(source)
        exe = path[:-len(".orvi")]
        comp = subprocess.run([s.binary, "-b", path, "-o", exe], capture_output=True, timeout=120)
        if comp.returncode != 0 or comp.stderr:
            return f"seed {n}: compile status {comp.returncode}, warnings {comp.stderr.decode('utf-8', 'replace')}"
        interp = subprocess.run([s.binary, path], capture_output=True, timeout=120)
        native = subprocess.run(prefix + [exe], capture_output=True, timeout=120)
        problems = []
        for what, a, b in [("stdout", interp.stdout, native.stdout), ("stderr", interp.stderr, native.stderr),
                           ("status", interp.returncode, native.returncode)]:
            if a != b:
                problems.append(f"{what}: interpreter {a!r}\n        compiled    {b!r}")
        for p in (path, exe):
            os.remove(p)
        if problems:
            return f"seed {n}:\n" + source + "\n".join(problems)
        return None

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for message in pool.map(one, range(seed, seed + count)):
            s.count += 1
            if message:
                s.fail("random program", message)
    print(f"{count} generated programs from seed {seed}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--suite", required=True, choices=["programs", "differential", "driver", "random"])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--jobs", type=int, default=2)
    opts = ap.parse_args()
    binary = os.path.abspath(opts.bin)

    prefix = runner_prefix()
    if prefix is None and opts.suite != "driver":
        print("SKIPPED: qemu-aarch64 is not installed and this host is not AArch64; "
              "install qemu-user to run compiled programs")
        return SKIP

    tmp = tempfile.mkdtemp(prefix="orvi-native-")
    try:
        s = Suite(binary, tmp)
        if opts.suite == "random":
            suite_random(s, prefix, opts.seed, opts.count, opts.jobs)
        else:
            {"programs": suite_programs, "differential": suite_differential,
             "driver": suite_driver}[opts.suite](s, prefix)
        if s.failures:
            print("\n\n".join(s.failures))
            print(f"{len(s.failures)} failure(s)")
            return 1
        return 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
